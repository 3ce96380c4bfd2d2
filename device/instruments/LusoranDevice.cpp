/*
 * Implements the Lusoran driver on the S-record family. Update steps, short id, signature and
 * bootloader queries go through a CSRecordLink built per call. Identification runs the shared
 * five-field policy with an application-or-bootloader query. Live output from the instrument is
 * stopped before identifying and again when the object is destroyed. The bootloader is left only
 * in UpdateFinish, and only then does the base's finish run.
 */
#include "device/instruments/LusoranDevice.h"

#include "device/common/NewDevice.h"
#include "device/families/DriverTables.h"
#include "device/update/UpdateErrors.h"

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

// How long the instrument is given to end its live output, when the caller waits.
constexpr uint32_t kLivePauseMs = 500;

constexpr SRecord::STraits kTraits{0xD2, true, 5, SRecord::ETargets::Target1, 15000, true};

} // namespace

CLusoranDevice::CLusoranDevice() : CWzDevice(8, L"Lusoran", ifSerial, 11)
{
    Identification::ApplyPortValues(m_Settings, {19200, 0, 1500, 1000});
}

CLusoranDevice::~CLusoranDevice()
{
    // The instrument is told to stop its live output before the stream closes.
    SayBeforeClosing([this] { StopLive(true, false); });
}

SRecord::CSRecordLink CLusoranDevice::Link()
{
    // No boot-target pointer is given, as this driver keeps none; the signature string comes from
    // the stored identity.
    return SRecord::CSRecordLink(DriverParts(), kTraits, m_nMode, nullptr, m_Identity.strSignature);
}

CWzDevice* CLusoranDevice::CreateInstance()
{
    return NewDevice<CLusoranDevice>();
}

bool CLusoranDevice::Identify(SDeviceInfo& info)
{
    // Forced and without a pause, so live output is stopped before the identification query is
    // sent.
    if (m_bLiveOutput) StopLive(true, false);
    return Identification::IdentifyWith(kIdentify, ReadyCommands(), m_Identity, info, m_nProductCode,
                                        [this](CWzCommands& engine, std::wstring& answer)
                                        {
                                            // m_nMode goes to the shared query, with no boot
                                            // target. A bootloader answer is fetched through this
                                            // driver's QueryBootloaderId, and so through a link.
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

bool CLusoranDevice::GetShortId(SDeviceInfo& info)
{
    return Link().GetShortId(info);
}

uint32_t CLusoranDevice::GetSignature()
{
    return Link().GetSignature();
}

int CLusoranDevice::UpdateInit(const CPackageHeader& header)
{
    return Link().UpdateInit(header);
}

int CLusoranDevice::UpdateEnterMode(const CPackageHeader&, const SUpdateBlock& block)
{
    return Link().UpdateEnterMode(block);
}

int CLusoranDevice::UpdateTransfer(const SUpdateBlock& block)
{
    return Link().UpdateTransfer(block);
}

int CLusoranDevice::UpdateWrite(const SUpdateBlock&)
{
    return ecOk; // programming is part of the S-record transfer
}

int CLusoranDevice::UpdateLeaveMode(const CPackageHeader&, const SUpdateBlock&)
{
    return ecOk; // the bootloader is left once, when the update finishes
}

int CLusoranDevice::UpdateFinish()
{
    // Example: a LeaveBootloader result of ecCommunication is returned as is, and the base
    // UpdateFinish is skipped. Only ecOk lets the base finish run and decide the result.
    const int left = Link().LeaveBootloader();
    return left != ecOk ? left : CWzDevice::UpdateFinish();
}

void CLusoranDevice::GetIdentity(SIdentity& out)
{
    out = m_Identity;
}

bool CLusoranDevice::QueryBootloaderId(std::wstring& text)
{
    return Link().QueryBootloaderId(text);
}

bool CLusoranDevice::StopLive(bool force, bool wait)
{
    // With wait true the instrument gets kLivePauseMs, 500 ms, to end its output; with false, 0 is
    // passed.
    return SRecord::StopLiveOutput(m_pStream, m_bLiveOutput, force, wait ? kLivePauseMs : 0);
}

} // namespace Device
