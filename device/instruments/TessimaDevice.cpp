/*
 * Drives one binary-command serial instrument by handing most work to the shared family helpers,
 * each given this model's own policy or exchange profile. Identify fills m_Identity, and
 * GetInfoText, GetSerialNumber, GetVersionList and GetIdentity then read that record, so they show
 * whatever the latest identification stored. MapModelWord is the one step of its own:
 * identification calls it through the policy's adjust hook to swap the reported model word for a
 * display name. AttachStream must run before any exchange, because it sets the line mode the
 * family needs.
 */
#include "device/instruments/TessimaDevice.h"

#include "device/common/NewDevice.h"
#include "device/families/BinaryFamily.h"
#include "device/families/DriverTables.h"
#include "device/update/UpdateErrors.h"

namespace Device
{

namespace
{

// The model words the instrument reports, matched exactly, and the names they stand for.
struct SModelWord
{
    const wchar_t* szWord;
    const wchar_t* szName;
};
// The comparison is exact, so the trailing space in two of the words belongs to them; a word not
// listed here leaves the reported name unchanged.
constexpr SModelWord kModelWords[] = {
    {L"TESSIMA", L"Durovan Tessima 1"},
    {L"VINTARO", L"Durovan Vintaro 1"},
    {L"Tessi2 ", L"Durovan Tessima 2"},
    {L"Vinta2 ", L"Durovan Vintaro 2"},
};

// Scans the table in order and stops at the first exact match, so the name is replaced at most
// once; for example, "VINTARO" becomes "Durovan Vintaro 1".
void MapModelWord(SBootloaderIdentity& identity)
{
    for (const SModelWord& word : kModelWords)
        if (identity.strDeviceName == word.szWord)
        {
            identity.strDeviceName = word.szName;
            return;
        }
}

// The binary family's fields, one pass over empty fields, and MapModelWord applied to the fields
// that were read.
constexpr Identification::SIdentifyPolicy<SBootloaderIdentity> kIdentify{
    .fields = Identification::kBinaryFamilyFields,
    .ePasses = Identification::EEmptyFieldPasses::One,
    .pfnAdjustFields = &MapModelWord,
};

// Payloads from 32 bytes go raw; the 0xD0 exchange is this model's own.
constexpr BinaryFamily::SExchangeProfile kExchange{32, true};

} // namespace

CTessimaDevice::CTessimaDevice() : CWzDevice(1, L"Durovan Tessima / Durovan Vintaro", ifSerial, 4)
{
    // The constructor applies the port values itself, since the base constructor is given none of
    // them.
    Identification::ApplyPortValues(m_Settings, {38400, StreamIO::rfCtsRts, 1000, 50});
}

CTessimaDevice::~CTessimaDevice() = default;

CWzDevice* CTessimaDevice::CreateInstance()
{
    return NewDevice<CTessimaDevice>();
}

bool CTessimaDevice::AttachStream(StreamIO::CIoStream* stream, int interfaceType)
{
    // If the base attach fails, the line mode is left alone and the failure is passed on.
    if (!CWzDevice::AttachStream(stream, interfaceType)) return false;
    // The family's instruments answer with CR alone; said once more after the base attach.
    m_pCommands->SetLineMode(false, false);
    return true;
}

int CTessimaDevice::GetTransferChunkSize()
{
    return 0; // firmware data goes in one piece
}

int CTessimaDevice::GetChecksumType()
{
    return CWzCommands::kChecksumCrc16;
}

bool CTessimaDevice::RestoreNormalMode()
{
    return BinaryFamily::RestoreNormalMode(m_pStream, m_pCommands);
}

bool CTessimaDevice::Identify(SDeviceInfo& info)
{
    // The identity is written into m_Identity, which the getters below read later.
    return Identification::IdentifyByQuery(kIdentify, ReadyCommands(), m_Identity, info, m_nProductCode);
}

const std::wstring& CTessimaDevice::GetInfoText()
{
    return Identification::FillInfoText(Identification::kBootloaderInfo, m_Identity, m_strInfoText);
}

const std::wstring& CTessimaDevice::GetSerialNumber()
{
    return m_Identity.strSerialNumber;
}

bool CTessimaDevice::GetVersionList(CContents& list)
{
    return Identification::BuildVersionList(*this, Identification::kBinaryFamilyVersions, m_Identity, list);
}

int CTessimaDevice::ExchangeBinary(int command, int dataLength, uint8_t* data, int capacity, int timeoutMs)
{
    // The profile sets the 32-byte raw threshold and turns on this model's own exchange.
    return BinaryFamily::Exchange(kExchange, m_pCommands, command, dataLength, data, capacity, timeoutMs);
}

int CTessimaDevice::UpdateLeaveMode(const CPackageHeader& package, const SUpdateBlock& block)
{
    // Hands over the engine, callback, progress suffix, parameter-block flag and this driver's
    // CRC-16 type, so that leaving update mode checks with the same checksum as the rest of the
    // update.
    return BinaryFamily::LeaveMode(
        {m_pCommands, m_pCallback, m_strProgressSuffix, m_bParamBlockSent, GetChecksumType()}, package,
        block);
}

bool CTessimaDevice::GetIdentity(SIdentity& out)
{
    // The copy cannot fail, so the result is always true.
    out = m_Identity;
    return true;
}

} // namespace Device
