#include "device/instruments/OstreluxDevice.h"

#include "device/DeviceFactory.h"
#include "device/UpdateErrors.h"
#include "device/instruments/DriverTables.h"

namespace Device
{

namespace
{

constexpr Identification::SIdentifyPolicy<SSignedIdentity> kIdentify{
    .fields = Identification::kFiveFields<SSignedIdentity>,
    .ePasses = Identification::EEmptyFieldPasses::One,
    .bLastMayBeMissing = false,
};

} // namespace

COstreluxDevice::COstreluxDevice() : CWzDevice(3, L"Ostrevanda", ifSerial, 6)
{
    Identification::ApplyPortValues(m_Settings, {19200, 0, 1500, 50});
}

COstreluxDevice::~COstreluxDevice() = default;

CWzDevice* COstreluxDevice::CreateInstance()
{
    return NewDevice<COstreluxDevice>();
}

bool COstreluxDevice::Identify(SDeviceInfo& info)
{
    return Identification::IdentifyWith(kIdentify, ReadyCommands(), m_Identity, info, m_nProductCode,
                                        [this](CWzCommands& engine, std::wstring& answer)
                                        {
                                            return Identification::QueryApplicationOrBootloader(
                                                engine, answer, m_nMode, &m_nBootTarget,
                                                [this](std::wstring& text)
                                                { return QueryBootloaderId(text); });
                                        });
}

const std::wstring& COstreluxDevice::GetInfoText()
{
    return Identification::FillInfoText(Identification::kFirmwareInfo, m_Identity, m_strInfoText);
}

const std::wstring& COstreluxDevice::GetSerialNumber()
{
    return m_Identity.strSerialNumber;
}

bool COstreluxDevice::GetVersionList(CContents& list)
{
    return Identification::BuildVersionList(*this, Identification::kSignedApplicationVersions, m_Identity,
                                            list);
}

int COstreluxDevice::UpdateWrite(const SUpdateBlock&)
{
    return ecOk; // programming is part of the S-record transfer
}

int COstreluxDevice::UpdateLeaveMode(const CPackageHeader&, const SUpdateBlock&)
{
    return ecOk; // the bootloader is left once, when the update finishes
}

void COstreluxDevice::GetIdentity(SIdentity& out)
{
    out = m_Identity;
}

bool COstreluxDevice::QueryBootloaderId(std::wstring&)
{
    // Not available in this build yet: an instrument in its bootloader is not recognised.
    return false;
}

} // namespace Device
