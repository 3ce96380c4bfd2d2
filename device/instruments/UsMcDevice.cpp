#include "device/instruments/UsMcDevice.h"

#include "device/DeviceFactory.h"
#include "device/UpdateErrors.h"
#include "device/instruments/DriverTables.h"

namespace Device
{

namespace
{

// Unlike the common frame, a missing last field fails at once and leaves the caller's record as it was.
// The bootloader version is no field of the answer.
constexpr Identification::SIdentifyPolicy<SBootloaderIdentity> kIdentify{
    .fields = Identification::kFiveFields<SBootloaderIdentity>,
    .ePasses = Identification::EEmptyFieldPasses::Repeated,
    .bLastMayBeMissing = false,
};

} // namespace

CUsMcDevice::CUsMcDevice() : CWzDevice(18, L"Sanvero MC", ifSerial, 23)
{
    Identification::ApplyPortValues(m_Settings, {115200, 0, 500, 50});
}

CUsMcDevice::~CUsMcDevice() = default;

CWzDevice* CUsMcDevice::CreateInstance()
{
    return NewDevice<CUsMcDevice>();
}

bool CUsMcDevice::Identify(SDeviceInfo& info)
{
    return Identification::IdentifyByQuery(kIdentify, ReadyCommands(), m_Identity, info, m_nProductCode);
}

const std::wstring& CUsMcDevice::GetInfoText()
{
    return Identification::FillInfoText(Identification::kBootloaderInfo, m_Identity, m_strInfoText);
}

const std::wstring& CUsMcDevice::GetSerialNumber()
{
    return m_Identity.strSerialNumber;
}

bool CUsMcDevice::GetVersionList(CContents& list)
{
    return Identification::BuildVersionList(*this, Identification::kApplicationVersions, m_Identity, list);
}

bool CUsMcDevice::ReconnectAfterUpdate(SDeviceInfo&, int, int*)
{
    return true; // the instrument needs no new identification after an update
}

} // namespace Device
