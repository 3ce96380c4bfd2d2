/*
 * Drives the Tavenor over a serial port: identification and firmware update go through an S-record
 * link built on each call from the driver's mode and signature. The instrument may be sending live
 * output, which m_bLiveOutput tracks. Identify stops that output first with a pause, and the
 * destructor stops it without one. UpdateFinish hands over to the base step only after the
 * bootloader was left.
 */
#include "device/instruments/TavenorDevice.h"

#include "device/common/NewDevice.h"
#include "device/families/DriverTables.h"
#include "device/update/UpdateErrors.h"

namespace Device
{

namespace
{

// Uses the five signed-identity fields, and the last of them must be present.
constexpr Identification::SIdentifyPolicy<SSignedIdentity> kIdentify{
    .fields = Identification::kFiveFields<SSignedIdentity>,
    .ePasses = Identification::EEmptyFieldPasses::Repeated,
    .bLastMayBeMissing = false,
    .szDashSerial = L"TV00-000-0000",
};

// How long the instrument is given to end its live output, when the caller waits.
constexpr uint32_t kLivePauseMs = 2000;

constexpr SRecord::STraits kTraits{0xD2, true, 5, SRecord::ETargets::Target1, 15000, true};

} // namespace

CTavenorDevice::CTavenorDevice() : CWzDevice(7, L"Tavenor", ifSerial, 10)
{
    Identification::ApplyPortValues(m_Settings, {19200, 0, 1500, 50});
}

CTavenorDevice::~CTavenorDevice()
{
    // Stops live output without the 2000 ms pause while closing.
    SayBeforeClosing([this] { StopLive(false); });
}

SRecord::CSRecordLink CTavenorDevice::Link()
{
    // Gives the link no boot-target field; it works on m_nMode and the signature that
    // identification read.
    return SRecord::CSRecordLink(DriverParts(), kTraits, m_nMode, nullptr, m_Identity.strSignature);
}

CWzDevice* CTavenorDevice::CreateInstance()
{
    return NewDevice<CTavenorDevice>();
}

bool CTavenorDevice::Identify(SDeviceInfo& info)
{
    // Runs only while live output is known to be on, and then waits the full 2000 ms.
    if (m_bLiveOutput) StopLive(true);
    return Identification::IdentifyWith(kIdentify, ReadyCommands(), m_Identity, info, m_nProductCode,
                                        [this](CWzCommands& engine, std::wstring& answer)
                                        {
                                            // The query sets m_nMode to tell the application from
                                            // the bootloader.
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

bool CTavenorDevice::GetShortId(SDeviceInfo& info)
{
    return Link().GetShortId(info);
}

uint32_t CTavenorDevice::GetSignature()
{
    return Link().GetSignature();
}

int CTavenorDevice::UpdateInit(const CPackageHeader& header)
{
    return Link().UpdateInit(header);
}

int CTavenorDevice::UpdateEnterMode(const CPackageHeader&, const SUpdateBlock& block)
{
    return Link().UpdateEnterMode(block);
}

int CTavenorDevice::UpdateTransfer(const SUpdateBlock& block)
{
    return Link().UpdateTransfer(block);
}

int CTavenorDevice::UpdateWrite(const SUpdateBlock&)
{
    return ecOk; // programming is part of the S-record transfer
}

int CTavenorDevice::UpdateLeaveMode(const CPackageHeader&, const SUpdateBlock&)
{
    return ecOk; // the bootloader is left once, when the update finishes
}

int CTavenorDevice::UpdateFinish()
{
    // If leaving the bootloader fails, that code is returned and the base step is skipped.
    const int left = Link().LeaveBootloader();
    return left != ecOk ? left : CWzDevice::UpdateFinish();
}

void CTavenorDevice::GetIdentity(SIdentity& out)
{
    out = m_Identity;
}

bool CTavenorDevice::QueryBootloaderId(std::wstring& text)
{
    return Link().QueryBootloaderId(text);
}

bool CTavenorDevice::StopLive(bool wait)
{
    // wait chooses the pause, 2000 ms or none. The stream and m_bLiveOutput are handed to
    // StopLiveOutput.
    return SRecord::StopLiveOutput(m_pStream, m_bLiveOutput, false, wait ? kLivePauseMs : 0);
}

} // namespace Device
