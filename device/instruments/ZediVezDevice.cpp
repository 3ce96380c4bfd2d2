#include "device/instruments/ZediVezDevice.h"

#include "device/DeviceFactory.h"
#include "device/UpdateErrors.h"
#include "device/instruments/DriverTables.h"

namespace Device
{

namespace
{

constexpr Identification::SIdentifyPolicy<SValueIdentity> kIdentify{
    .fields = Identification::kFiveFields<SValueIdentity>,
    .ePasses = Identification::EEmptyFieldPasses::One,
    .bLastMayBeMissing = false,
    .pSignatureValue = &SValueIdentity::nSignatureValue,
};

} // namespace

CZediVezDevice::CZediVezDevice() : CWzDevice(13, L"ZediVez", ifSerial, 16)
{
    Identification::ApplyPortValues(m_Settings, {115200, 0, 1500, 50});
}

CZediVezDevice::~CZediVezDevice() = default;

CWzDevice* CZediVezDevice::CreateInstance()
{
    return NewDevice<CZediVezDevice>();
}

bool CZediVezDevice::Identify(SDeviceInfo& info)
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

const std::wstring& CZediVezDevice::GetInfoText()
{
    return Identification::FillInfoText(Identification::kFirmwareInfo, m_Identity, m_strInfoText);
}

const std::wstring& CZediVezDevice::GetSerialNumber()
{
    return m_Identity.strSerialNumber;
}

bool CZediVezDevice::GetVersionList(CContents& list)
{
    return Identification::BuildVersionList(*this, Identification::kSignedApplicationVersions, m_Identity,
                                            list);
}

int CZediVezDevice::UpdateWrite(const SUpdateBlock&)
{
    return ecOk; // programming is part of the S-record transfer
}

int CZediVezDevice::UpdateLeaveMode(const CPackageHeader&, const SUpdateBlock&)
{
    return ecOk; // the bootloader is left once, when the update finishes
}

void CZediVezDevice::GetIdentity(SIdentity& out)
{
    out = m_Identity;
}

bool CZediVezDevice::QueryBootloaderId(std::wstring&)
{
    // Not available in this build yet: an instrument in its bootloader is not recognised.
    return false;
}

} // namespace Device
