#include "device/instruments/TavenorDevice.h"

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
    .szDashSerial = L"TV00-000-0000",
};

} // namespace

CTavenorDevice::CTavenorDevice() : CWzDevice(7, L"Tavenor", ifSerial, 10)
{
    Identification::ApplyPortValues(m_Settings, {19200, 0, 1500, 50});
}

CTavenorDevice::~CTavenorDevice() = default;

CWzDevice* CTavenorDevice::CreateInstance()
{
    return NewDevice<CTavenorDevice>();
}

bool CTavenorDevice::Identify(SDeviceInfo& info)
{
    if (m_bLiveOutput) StopLive(true);
    return Identification::IdentifyWith(kIdentify, ReadyCommands(), m_Identity, info, m_nProductCode,
                                        [this](CWzCommands& engine, std::wstring& answer)
                                        {
                                            return Identification::QueryApplicationOrBootloader(
                                                engine, answer, m_nMode, nullptr,
                                                [this](std::wstring& text)
                                                { return QueryBootloaderId(text); });
                                        });
}

const std::wstring& CTavenorDevice::GetInfoText()
{
    return Identification::FillInfoText(Identification::kFirmwareInfo, m_Identity, m_strInfoText);
}

const std::wstring& CTavenorDevice::GetSerialNumber()
{
    return m_Identity.strSerialNumber;
}

bool CTavenorDevice::GetVersionList(CContents& list)
{
    return Identification::BuildVersionList(*this, Identification::kSignedApplicationVersions, m_Identity,
                                            list);
}

int CTavenorDevice::UpdateWrite(const SUpdateBlock&)
{
    return ecOk; // programming is part of the S-record transfer
}

int CTavenorDevice::UpdateLeaveMode(const CPackageHeader&, const SUpdateBlock&)
{
    return ecOk; // the bootloader is left once, when the update finishes
}

void CTavenorDevice::GetIdentity(SIdentity& out)
{
    out = m_Identity;
}

bool CTavenorDevice::QueryBootloaderId(std::wstring&)
{
    // Not available in this build yet: an instrument in its bootloader is not recognised.
    return false;
}

bool CTavenorDevice::StopLive(bool)
{
    // Not available in this build yet: the live output is not stopped.
    return false;
}

} // namespace Device
