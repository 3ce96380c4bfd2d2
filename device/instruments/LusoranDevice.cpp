#include "device/instruments/LusoranDevice.h"

#include "device/DeviceFactory.h"
#include "device/UpdateErrors.h"
#include "device/instruments/DriverTables.h"

namespace Device
{

namespace
{

constexpr Identification::SIdentifyPolicy<SSignedIdentity> kIdentify{
    .fields = Identification::kFiveFields<SSignedIdentity>,
    .ePasses = Identification::EEmptyFieldPasses::Repeated,
    .bLastMayBeMissing = false,
    .szDashSerial = L"LU00-000-0000",
};

} // namespace

CLusoranDevice::CLusoranDevice() : CWzDevice(8, L"Lusoran", ifSerial, 11)
{
    Identification::ApplyPortValues(m_Settings, {19200, 0, 1500, 1000});
}

CLusoranDevice::~CLusoranDevice() = default;

CWzDevice* CLusoranDevice::CreateInstance()
{
    return NewDevice<CLusoranDevice>();
}

bool CLusoranDevice::Identify(SDeviceInfo& info)
{
    if (m_bLiveOutput) StopLive(true, false);
    return Identification::IdentifyWith(kIdentify, ReadyCommands(), m_Identity, info, m_nProductCode,
                                        [this](CWzCommands& engine, std::wstring& answer)
                                        {
                                            return Identification::QueryApplicationOrBootloader(
                                                engine, answer, m_nMode, nullptr,
                                                [this](std::wstring& text)
                                                { return QueryBootloaderId(text); });
                                        });
}

const std::wstring& CLusoranDevice::GetInfoText()
{
    return Identification::FillInfoText(Identification::kFirmwareInfo, m_Identity, m_strInfoText);
}

const std::wstring& CLusoranDevice::GetSerialNumber()
{
    return m_Identity.strSerialNumber;
}

bool CLusoranDevice::GetVersionList(CContents& list)
{
    return Identification::BuildVersionList(*this, Identification::kSignedApplicationVersions, m_Identity,
                                            list);
}

int CLusoranDevice::UpdateWrite(const SUpdateBlock&)
{
    return ecOk; // programming is part of the S-record transfer
}

int CLusoranDevice::UpdateLeaveMode(const CPackageHeader&, const SUpdateBlock&)
{
    return ecOk; // the bootloader is left once, when the update finishes
}

void CLusoranDevice::GetIdentity(SIdentity& out)
{
    out = m_Identity;
}

bool CLusoranDevice::QueryBootloaderId(std::wstring&)
{
    // Not available in this build yet: an instrument in its bootloader is not recognised.
    return false;
}

bool CLusoranDevice::StopLive(bool, bool)
{
    // Not available in this build yet: the live output is not stopped.
    return false;
}

} // namespace Device
