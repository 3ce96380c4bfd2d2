#include "device/instruments/PelmaroDevice.h"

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
    .szDashSerial = L"PE00-000-0000",
};

} // namespace

CPelmaroDevice::CPelmaroDevice() : CWzDevice(9, L"PM-2", ifSerial, 12)
{
    Identification::ApplyPortValues(m_Settings, {19200, 0, 1500, 50});
}

CPelmaroDevice::~CPelmaroDevice() = default;

CWzDevice* CPelmaroDevice::CreateInstance()
{
    return NewDevice<CPelmaroDevice>();
}

bool CPelmaroDevice::Identify(SDeviceInfo& info)
{
    return Identification::IdentifyWith(kIdentify, ReadyCommands(), m_Identity, info, m_nProductCode,
                                        [this](CWzCommands& engine, std::wstring& answer)
                                        {
                                            return Identification::QueryApplicationOrBootloader(
                                                engine, answer, m_nMode, nullptr,
                                                [this](std::wstring& text)
                                                { return QueryBootloaderId(text); });
                                        });
}

const std::wstring& CPelmaroDevice::GetInfoText()
{
    return Identification::FillInfoText(Identification::kFirmwareInfo, m_Identity, m_strInfoText);
}

const std::wstring& CPelmaroDevice::GetSerialNumber()
{
    return m_Identity.strSerialNumber;
}

bool CPelmaroDevice::GetVersionList(CContents& list)
{
    return Identification::BuildVersionList(*this, Identification::kSignedApplicationVersions, m_Identity,
                                            list);
}

int CPelmaroDevice::UpdateWrite(const SUpdateBlock&)
{
    return ecOk; // programming is part of the S-record transfer
}

int CPelmaroDevice::UpdateLeaveMode(const CPackageHeader&, const SUpdateBlock&)
{
    return ecOk; // the bootloader is left once, when the update finishes
}

void CPelmaroDevice::GetIdentity(SIdentity& out)
{
    out = m_Identity;
}

bool CPelmaroDevice::QueryBootloaderId(std::wstring&)
{
    // Not available in this build yet: an instrument in its bootloader is not recognised.
    return false;
}

} // namespace Device
