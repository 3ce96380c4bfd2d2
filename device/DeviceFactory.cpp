/*
 * Turns a model number into a new driver object for that model, and tells which USB transport the
 * model uses. CreateDevice looks the number up in kMakers and calls the maker found there, while
 * UsbTransportOf decides from the number alone. The two never consult each other.
 */
#include "device/DeviceFactory.h"

#include "device/instruments/Calvenor2Device.h"
#include "device/instruments/DedadaruDevice.h"
#include "device/instruments/Durovan3SeDevice.h"
#include "device/instruments/DurovanDIDDevice.h"
#include "device/instruments/FentaroDevice.h"
#include "device/instruments/KettrinDevice.h"
#include "device/instruments/LusoranDevice.h"
#include "device/instruments/NolvestDevice.h"
#include "device/instruments/OstreluxDevice.h"
#include "device/instruments/PelmaroDevice.h"
#include "device/instruments/SanveroLabDevice.h"
#include "device/instruments/TavenorDevice.h"
#include "device/instruments/TessimaDevice.h"
#include "device/instruments/TolvrikDevice.h"
#include "device/instruments/TolvrikLiveDevice.h"
#include "device/instruments/UCILiveDevice.h"
#include "device/instruments/UsMcDevice.h"
#include "device/instruments/ZediVezDevice.h"

#include <iterator>

namespace Device
{

namespace
{

// Indexed by model number; a number without a driver class has no maker.
using MakeDevice = CWzDevice* (*)();

// The position in this table is the model number, so inserting or removing an entry shifts every
// later model. For example, index 20 makes the Tolvrik Live. The gaps at 11, 12, 15, 16 and 19
// hold nullptr.
constexpr MakeDevice kMakers[] = {
    &NewDevice<CDurovan3SeDevice>,  // 0
    &NewDevice<CTessimaDevice>,     // 1
    &NewDevice<CTolvrikDevice>,     // 2
    &NewDevice<COstreluxDevice>,    // 3
    &NewDevice<CFentaroDevice>,     // 4
    &NewDevice<CCalvenor2Device>,   // 5
    &NewDevice<CSanveroLabDevice>,  // 6
    &NewDevice<CTavenorDevice>,     // 7
    &NewDevice<CLusoranDevice>,     // 8
    &NewDevice<CPelmaroDevice>,     // 9
    &NewDevice<CDedadaruDevice>,    // 10
    nullptr,                        // 11
    nullptr,                        // 12
    &NewDevice<CZediVezDevice>,     // 13
    &NewDevice<CKettrinDevice>,     // 14
    nullptr,                        // 15
    nullptr,                        // 16
    &NewDevice<CDurovanDIDDevice>,  // 17
    &NewDevice<CUsMcDevice>,        // 18
    nullptr,                        // 19
    &NewDevice<CTolvrikLiveDevice>, // 20
    &NewDevice<CUCILiveDevice>,     // 21
    &NewDevice<CNolvestDevice>,     // 22
};

// The model whose USB connection is an HID probe, and the one on WinUSB.
constexpr unsigned kProbeDeviceType = 5;
constexpr unsigned kWinUsbDeviceType = 10;

} // namespace

// The number is never checked against kMakers. A number without a driver class, such as 11 or 99,
// still gets BulkDriver.
EUsbTransport UsbTransportOf(unsigned deviceType)
{
    switch (deviceType)
    {
    case kProbeDeviceType:
        return EUsbTransport::HidProbe;
    case kWinUsbDeviceType:
        return EUsbTransport::WinUsb;
    default:
        return EUsbTransport::BulkDriver;
    }
}

CWzDevice* CreateDevice(unsigned deviceType)
{
    // The size check comes first, so the table is never read past its end. Numbers from 23 up
    // return nullptr, as do the gap numbers.
    if (deviceType >= std::size(kMakers) || kMakers[deviceType] == nullptr) return nullptr;
    return kMakers[deviceType]();
}

} // namespace Device
