/*
 * Drives a serial instrument that is updated by S-record transfer. Link() builds a temporary
 * SRecord::CSRecordLink from the driver parts, the traits, m_nMode, the address of m_nBootTarget
 * and the stored signature text. Identification runs a query of its own that can ask either the
 * application or the bootloader. It records the mode and boot target that later links use. During
 * an update, the transfer does the programming and the write and leave steps do nothing. The
 * bootloader is left once, in UpdateFinish, before the base finish runs.
 */
#include "device/instruments/ZediVezDevice.h"

#include "device/commands/WzCommands.h"
#include "device/common/NewDevice.h"
#include "device/families/DriverTables.h"
#include "device/update/UpdateErrors.h"

#include <algorithm>
#include <optional>

namespace Device
{

namespace
{

// Five fields, one pass for empty fields, and the last field required. The signature value is also
// stored in nSignatureValue.
constexpr Identification::SIdentifyPolicy<SValueIdentity> kIdentify{
    .fields = Identification::kFiveFields<SValueIdentity>,
    .ePasses = Identification::EEmptyFieldPasses::One,
    .bLastMayBeMissing = false,
    .pSignatureValue = &SValueIdentity::nSignatureValue,
};

// The 0xCE here is the same command byte that WriteIdentity sends.
constexpr SRecord::STraits kTraits{0xCE, false, 15, SRecord::ETargets::Target2, 35000, false};

} // namespace

CZediVezDevice::CZediVezDevice() : CWzDevice(13, L"ZediVez", ifSerial, 16)
{
    Identification::ApplyPortValues(m_Settings, {115200, 0, 1500, 50});
}

CZediVezDevice::~CZediVezDevice() = default;

SRecord::CSRecordLink CZediVezDevice::Link()
{
    // The boot target goes in by address, so a link can update m_nBootTarget for later calls.
    return SRecord::CSRecordLink(DriverParts(), kTraits, m_nMode, &m_nBootTarget, m_Identity.strSignature);
}

CWzDevice* CZediVezDevice::CreateInstance()
{
    return NewDevice<CZediVezDevice>();
}

bool CZediVezDevice::Identify(SDeviceInfo& info)
{
    // The policy and product code are as usual, but the answer comes from the lambda instead of
    // the common query.
    return Identification::IdentifyWith(kIdentify, ReadyCommands(), m_Identity, info, m_nProductCode,
                                        [this](CWzCommands& engine, std::wstring& answer)
                                        {
                                            // Sets m_nMode and m_nBootTarget from the answer, and
                                            // can fall back to this driver's QueryBootloaderId to
                                            // get the text.
                                            return Identification::QueryApplicationOrBootloader(
                                                engine, answer, m_nMode, &m_nBootTarget,
                                                [this](std::wstring& text)
                                                { return QueryBootloaderId(text); });
                                        });
}

const std::wstring& CZediVezDevice::GetInfoText()
{
    // Uses the firmware-info table, which is different from the bootloader and module tables the
    // other drivers use.
    return Identification::FillInfoText(Identification::kFirmwareInfo, m_Identity, m_strInfoText);
}

const std::wstring& CZediVezDevice::GetSerialNumber()
{
    return m_Identity.strSerialNumber;
}

bool CZediVezDevice::GetVersionList(CContents& list)
{
    // The version list comes from the signed-application table and the stored identity.
    return Identification::BuildVersionList(*this, Identification::kSignedApplicationVersions, m_Identity,
                                            list);
}

bool CZediVezDevice::GetShortId(SDeviceInfo& info)
{
    return Link().GetShortId(info);
}

uint32_t CZediVezDevice::GetSignature()
{
    return Link().GetSignature();
}

int CZediVezDevice::UpdateInit(const CPackageHeader& header)
{
    return Link().UpdateInit(header);
}

int CZediVezDevice::UpdateEnterMode(const CPackageHeader&, const SUpdateBlock& block)
{
    return Link().UpdateEnterMode(block);
}

int CZediVezDevice::UpdateTransfer(const SUpdateBlock& block)
{
    return Link().UpdateTransfer(block);
}

int CZediVezDevice::UpdateWrite(const SUpdateBlock&)
{
    return ecOk; // programming is part of the S-record transfer
}

int CZediVezDevice::UpdateLeaveMode(const CPackageHeader&, const SUpdateBlock&)
{
    return ecOk; // the bootloader is left once, when the update finishes
}

int CZediVezDevice::UpdateFinish()
{
    // If leaving the bootloader fails, that error is returned and the base finish is skipped.
    // Otherwise the base finish decides the result.
    const int left = Link().LeaveBootloader();
    return left != ecOk ? left : CWzDevice::UpdateFinish();
}

void CZediVezDevice::GetIdentity(SIdentity& out)
{
    out = m_Identity;
}

// The third text is ignored; only the serial and hardware revision are written.
bool CZediVezDevice::WriteIdentity(std::wstring serial, std::wstring hardwareRevision, std::wstring)
{
    // Without an engine nothing is written, which must not read as done.
    if (m_pCommands == nullptr) return false;
    const std::optional<std::string> serialBytes = SRecord::ByteText(serial);
    const std::optional<std::string> revisionBytes = SRecord::ByteText(hardwareRevision);
    // If either text cannot be turned into bytes, nothing is sent and the call fails.
    if (!serialBytes || !revisionBytes) return false;
    // Layout: the byte 0x10, at most 13 serial bytes, ';', then at most 2 revision bytes. That is
    // 17 bytes at most, well inside the 48-byte buffer. For example, serial "A123" with revision
    // "B1" gives 8 bytes.
    std::string payload = "\x10" + serialBytes->substr(0, 13) + ";" + revisionBytes->substr(0, 2);
    uint8_t data[48] = {};
    std::copy(payload.begin(), payload.end(), data);
    // Sent with an answer capacity of 1 and a 3000 ms timeout. Any result below the first error
    // status counts as written.
    return ExchangeBinary(0xCE, static_cast<int>(payload.size()), data, 1, 3000) <
           CWzCommands::kFirstErrorStatus;
}

bool CZediVezDevice::QueryBootloaderId(std::wstring& text)
{
    // Used by the identification lambda as its bootloader fallback.
    return Link().QueryBootloaderId(text);
}

bool CZediVezDevice::SelectBootTarget2()
{
    // Asks the link to select target 2, which it records through m_nBootTarget.
    return Link().SelectBootTarget(Identification::kBootTarget2);
}

} // namespace Device
