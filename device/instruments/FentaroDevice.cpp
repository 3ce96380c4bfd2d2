/*
 * Builds the Fentaro driver on the Tolvrik one, setting only its constructor values and port
 * values. CreateInstance makes another Fentaro.
 */
#include "device/instruments/FentaroDevice.h"

#include "device/common/NewDevice.h"
#include "device/families/CommonIdentify.h"

namespace Device
{

CFentaroDevice::CFentaroDevice() : CTolvrikDevice(4, L"Fentaro", ifSerial, 7)
{
    Identification::ApplyPortValues(m_Settings, {38400, StreamIO::rfCtsRts, 1000, 50});
}

CFentaroDevice::~CFentaroDevice() = default;

CWzDevice* CFentaroDevice::CreateInstance()
{
    return NewDevice<CFentaroDevice>();
}

} // namespace Device
