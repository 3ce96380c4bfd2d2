/*
 * Drives one instrument of the Live family and its Bluetooth module over a command engine and a
 * raw stream. Identify tries "@ID@", then the bootloader's identification frames, then leaving the
 * module bootloader and asking again; it fills the cached record m_Identity and then the module's
 * fields, which GetShortId, GetSignature, GetInfoQuery and the write checks read later. m_nMode
 * records whether the application or a bootloader last answered; identification and the update
 * steps set it, and Identify leaves the module bootloader first whenever it is not application
 * mode. The update steps take one of two paths, chosen by IsModulePackage in both UpdateInit and
 * UpdateLeaveMode. The module path uses raw text and byte frames; the instrument path uses reset,
 * probes, target select, erase and the S-record transfer.
 */
#include "device/families/LiveFamily.h"

#include "device/WzDevice.h"
#include "device/commands/WzCommands.h"
#include "device/families/BootloaderSteps.h"
#include "device/families/DriverTables.h"
#include "device/update/UpdateErrors.h"
#include "util/Clock.h"
#include "util/Format.h"
#include "util/Scan.h"
#include "util/Text.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <string_view>

namespace Device::Live
{

namespace
{

using Bootloader::SendFrame;
using Bootloader::STimeouts;

// Size of every text and C9 answer buffer here; QueryOkWith also refuses a command line of this
// length or more.
constexpr int kAnswerBuffer = 64;
constexpr int kQueryTimeoutMs = 4000;
constexpr int kModuleQueryTimeoutMs = 400;
constexpr int kModuleAttempts = 4;
constexpr int kRawTimeoutMs = 1000;
// The raw text frame is 0x10, up to 254 text bytes and CR, so it fits the 256-byte frame buffer in
// SendRawText.
constexpr int kMaxRawText = 254;
// Read sizes for the raw answers: up to 255 bytes for a text frame, 50 for a byte frame and 66 for
// the bootloader identification.
constexpr uint32_t kRawTextAnswer = 255;
constexpr uint32_t kRawBytesAnswer = 50;
constexpr uint32_t kBootloaderIdAnswer = 66;
constexpr int kC9Timeout = 3000;
constexpr uint8_t kCmdC9 = 0xC9;
constexpr uint8_t kSubReset = 0x01;
constexpr uint8_t kSubStatusFlag = 0x34;
constexpr uint8_t kSubCoVe = 0x23;
constexpr uint8_t kSub64BitId = 0x41;
// InitModule counts the module bootloader as entered only when the enter frame is answered by
// exactly this many bytes.
constexpr size_t kModuleEnterAnswer = 15;
constexpr int kBootTimeoutMs = 3000;
constexpr int kEraseTimeoutMs = 15000;
// Five probes, each after a 50 ms pause and read with a 50 ms read time-out.
constexpr int kProbes = 5;
constexpr int kProbeTimeoutMs = 50;

// Lines the module sends that are never a field value; compared whole, so "BLE_RDY2" is not one.
constexpr const char* kStatusLines[] = {"BLE_CON_NOK", "BLE_RDY", "?"};
// Further lines read after a status line, within one attempt.
constexpr int kLinesAfterStatus = 6;

bool IsStatusLine(std::string_view line)
{
    return std::find(std::begin(kStatusLines), std::end(kStatusLines), line) != std::end(kStatusLines);
}

// A caller's text as it goes into a command: 8-bit, without control characters (a CR or a 0x10 would
// end the command or start another).
std::optional<std::string> CommandText(std::wstring_view text)
{
    // A text that does not convert to 8 bits is refused like one with control characters.
    std::optional<std::string> bytes = wz::WideToAnsi(text);
    if (!bytes) return std::nullopt;
    // Bytes below 0x20 and DEL are refused; bytes of 0x80 and above pass.
    for (unsigned char c : *bytes)
        if (c < 0x20 || c == 0x7F) return std::nullopt;
    return bytes;
}

std::wstring TextOf(const char* bytes, size_t count)
{
    // Stops at the first NUL inside count, so a buffer without a NUL gives all count bytes.
    return wz::AnsiToWide(std::string_view(bytes, strnlen(bytes, count)));
}

// A line that ReadLine gave, without its line end and, in the echo form, without the echoed command.
std::string_view LineValue(std::string_view line)
{
    // Every trailing CR or LF is dropped: BLE_RDY followed by CR LF gives BLE_RDY, and a lone LF
    // gives an empty line.
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n'))
        line.remove_suffix(1);
    return line;
}

uint16_t BigEndian16(const uint8_t* bytes)
{
    // The first byte is the high one: bytes 0x01, 0x02 give 0x0102, which is 258.
    return static_cast<uint16_t>(bytes[0] << 8 | bytes[1]);
}

} // namespace

// A package counts as a module package when any of its entries is of the Bluetooth-module kind.
bool IsModulePackage(const CPackageHeader& header)
{
    const auto& entries = header.m_Contents.m_Entries;
    return std::any_of(entries.begin(), entries.end(),
                       [](const SContentEntry& entry) { return entry.nKind == ckBluetoothModule; });
}

// ---- Identification and the module ----

bool CLiveLink::AskAgainAfterLeaving(bool textOnly, std::wstring& answer)
{
    // Leaves the module bootloader (textOnly: by exit text only), waits 100 ms, reopens the raw
    // exchange and asks "@ID@" again; only an answer sets application mode.
    if (wz::IsCancelRaised()) return false;
    // Its result is not checked; the question that follows decides.
    ExitModuleBootloader(textOnly, 0);
    if (!wz::SleepMs(100)) return false;
    if (!m_Parts.pCommands->BeginRawExchange(kRawTimeoutMs)) return false;
    if (!m_Parts.pReady->QueryIdentification(answer, Identification::kIdTimeoutMs)) return false;
    m_nMode = Identification::kModeApplication;
    return true;
}

// Asks the four module fields in a fixed order, each with up to kModuleAttempts tries.
bool CLiveLink::QueryModuleFields()
{
    static constexpr struct
    {
        const char* szCommand;
        std::wstring SModuleIdentity::*pField;
    } kModuleFields[] = {
        {"RMInNa", &SModuleIdentity::strModuleName},
        {"RMSeNu", &SModuleIdentity::strModuleSerial},
        {"RMFWVe", &SModuleIdentity::strModuleAppVersion},
        {"RMHWVe", &SModuleIdentity::strModuleHwRev},
    };
    // The first query that fails empties its field and ends the chain; the later fields stay as they were.
    // A cancel ends it too: a cancelled job begins no exchange.
    for (const auto& field : kModuleFields)
        if (!QueryModule(field.szCommand, m_Identity.*field.pField, kModuleAttempts))
        {
            (m_Identity.*field.pField).clear();
            return false;
        }
    return true;
}

// Order matters: application "@ID@", then the bootloader frames, then leaving the module
// bootloader; after that, a one-character answer or BLE_CON_NOK leads to another leave and ask.
// kLiveIdentify keeps repeated empty fields, needs all five fields and turns a serial "-" into its
// fixed text.
bool CLiveLink::Identify(SDeviceInfo& info)
{
    try
    {
        if (m_Parts.pReady == nullptr) return false;
        CWzCommands& engine = *m_Parts.pReady;
        // Stays false unless this call reads the module fields again, so a failed identification
        // never leaves older module data marked valid.
        m_bModuleInfoValid = false;
        // Not in application mode (bootloader, or no mode yet), the module bootloader may still
        // hold the line, so it is left first.
        if (m_nMode != Identification::kModeApplication) ExitModuleBootloader(false, 0);

        std::wstring answer;
        if (engine.QueryIdentification(answer, Identification::kIdTimeoutMs))
            m_nMode = Identification::kModeApplication;
        else if (!wz::IsCancelRaised() && QueryBootloaderId(answer))
            m_nMode = Identification::kModeBootloader;
        else if (!AskAgainAfterLeaving(false, answer))
            return false;
        // One character: the module bootloader answered in the instrument's place.
        if (answer.size() == 1 && !AskAgainAfterLeaving(false, answer)) return false;
        // BLE_CON_NOK means leaving by exit text and asking again; a second BLE_CON_NOK ends the
        // identification.
        if (answer.find(L"BLE_CON_NOK") != std::wstring::npos &&
            (!AskAgainAfterLeaving(true, answer) || answer.find(L"BLE_CON_NOK") != std::wstring::npos))
            return false;

        const Identification::SIdentifyOutcome outcome = Identification::TakeIdentity(
            Identification::kLiveIdentify, answer, m_Identity, info, m_Parts.nProductCode);
        // A signature that is not hexadecimal ends here without asking the module.
        if (!outcome.bSignatureRead) return false;
        // The module's fields are asked also of an instrument in its bootloader; they never decide.
        m_bModuleInfoValid = QueryModuleFields();
        return outcome.bIdentified;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

// Flushes, opens a raw exchange, selects target 1 (acknowledged), sends the identify frame without
// reading an answer, then reads up to 66 bytes itself.
bool CLiveLink::QueryBootloaderId(std::wstring& text)
{
    try
    {
        if (m_Parts.pStream == nullptr || m_Parts.pCommands == nullptr) return false;
        StreamIO::CIoStream& stream = *m_Parts.pStream;
        stream.Flush();
        if (!m_Parts.pCommands->BeginRawExchange(kRawTimeoutMs)) return false;
        if (!SendFrame(m_Parts, kSFrameSelectTarget1, kAckTarget) || !SendFrame(m_Parts, kSFrameIdentify, 0))
            return false;
        char answer[kBootloaderIdAnswer];
        const uint32_t got = stream.Read(answer, sizeof answer);
        // Three bytes or fewer are not taken as an identification: an answer of 3 bytes gives
        // false, one of 4 gives text.
        if (got <= 3) return false;
        text = TextOf(answer, got);
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

// Binary path: the leave frame (its answer dropped), a wait of waitMs, a reopened raw exchange,
// then the exit text. Text path: the exit text twice, 100 ms apart. False only when a sleep
// returns false.
bool CLiveLink::ExitModuleBootloader(bool textOnly, int waitMs)
{
    if (!textOnly)
    {
        uint8_t ignored[64];
        SendRawBytes(kModuleFrameLeave.data(), static_cast<int>(kModuleFrameLeave.size()), ignored);
        // A negative waitMs waits 0 ms.
        if (!wz::SleepMs(static_cast<uint32_t>(std::max(waitMs, 0)))) return false;
        if (m_Parts.pCommands != nullptr) m_Parts.pCommands->BeginRawExchange(kRawTimeoutMs);
    }
    else
    {
        SendExitText();
        if (!wz::SleepMs(100)) return false;
    }
    SendExitText();
    return true;
}

// Returns the length of the answer text; 0 when nothing went out or nothing came back.
int CLiveLink::SendExitText()
{
    const std::wstring answer =
        SendRawText(m_Traits.szExitText, static_cast<int>(strlen(m_Traits.szExitText)));
    return static_cast<int>(answer.size());
}

// The raw exchange is begun once with 400 ms; each attempt then sends the command again and reads
// with the same time-out.
bool CLiveLink::QueryModule(const char* command, std::wstring& value, int attempts)
{
    if (command == nullptr || attempts <= 0 || m_Parts.pCommands == nullptr) return false;
    CWzCommands& engine = *m_Parts.pCommands;
    try
    {
        if (!engine.BeginRawExchange(kModuleQueryTimeoutMs)) return false;
    }
    catch (const std::exception&)
    {
        return false;
    }
    for (int attempt = 0; attempt < attempts; ++attempt)
    {
        char answer[kAnswerBuffer] = {};
        const int got = engine.QueryText(command, answer, sizeof answer, kModuleQueryTimeoutMs);
        // No answer at all: the next attempt.
        if (got < 1) continue;
        std::string_view line(answer);
        // A status line of the module is never its value; the value may follow on further lines. A
        // module that ends its lines with CR LF leaves the LF behind each CR, which reads as an empty
        // line: those are passed over (as many as there are lines) and do not count as lines.
        bool status = IsStatusLine(line);
        // Example: the answer BLE_RDY, then a lone LF (empty, skipped, empty becomes 1), then AB12
        // (not a status line, more becomes 1) ends the loop with AB12 as the value. Past six empty
        // lines, an empty line counts as a line and clears status.
        for (int more = 0, empty = 0; status && more < kLinesAfterStatus;)
        {
            // No further line: status keeps its last value, so a pending status line makes the
            // attempt fail.
            if (engine.ReadLine(answer, sizeof answer) == 0) break;
            line = LineValue(answer);
            if (line.empty() && empty++ < kLinesAfterStatus) continue;
            status = IsStatusLine(line);
            ++more;
        }
        // A status line at the end, or an empty value, counts as a failed attempt.
        if (status || line.empty()) continue;
        value = wz::AnsiToWide(line);
        return true;
    }
    return false;
}

// Example: "OBTRST" with length 6 gives an 8-byte frame. The stream keeps the 1 s time-outs
// afterwards.
std::wstring CLiveLink::SendRawText(const char* text, int length)
{
    // The frame is 0x10, the text and CR; a length outside 0 to 254 sends nothing.
    if (text == nullptr || length < 0 || length > kMaxRawText || m_Parts.pStream == nullptr) return {};
    StreamIO::CIoStream& stream = *m_Parts.pStream;
    uint8_t frame[kMaxRawText + 2];
    frame[0] = 0x10;
    std::memcpy(frame + 1, text, static_cast<size_t>(length));
    frame[length + 1] = 0x0D;
    // A cancelled job writes nothing more (MayWriteRaw), as the engine's exchanges do not.
    if (m_Parts.pCommands == nullptr || !m_Parts.pCommands->MayWriteRaw(kRawTimeoutMs)) return {};
    stream.SetTimeouts(kRawTimeoutMs, kRawTimeoutMs);
    const auto size = static_cast<uint32_t>(length + 2);
    // A short write gives an empty text, as does an answer of no bytes.
    if (stream.Write(frame, size) != size) return {};
    char answer[kRawTextAnswer];
    const uint32_t got = stream.Read(answer, sizeof answer);
    if (got == 0) return {};
    return TextOf(answer, got);
}

// Returns -1 for bad arguments or a failed write, otherwise the byte count read (0 to 50), copied
// into answer; answer must hold 50 bytes, and callers pass 64.
int CLiveLink::SendRawBytes(const uint8_t* data, int length, uint8_t* answer)
{
    if (data == nullptr || answer == nullptr || length <= 0 || m_Parts.pStream == nullptr) return -1;
    StreamIO::CIoStream& stream = *m_Parts.pStream;
    // A cancelled job writes nothing more (MayWriteRaw), as the engine's exchanges do not.
    if (m_Parts.pCommands == nullptr || !m_Parts.pCommands->MayWriteRaw(kRawTimeoutMs)) return -1;
    stream.SetTimeouts(kRawTimeoutMs, kRawTimeoutMs);
    if (stream.Write(data, static_cast<uint32_t>(length)) != static_cast<uint32_t>(length)) return -1;
    uint8_t received[kRawBytesAnswer];
    const uint32_t got = stream.Read(received, sizeof received);
    std::memcpy(answer, received, got);
    return static_cast<int>(got);
}

// Uses the cached record when name, serial number and application version are all non-empty;
// otherwise the short query, which also marks application mode, and last a full identification.
bool CLiveLink::GetShortId(SDeviceInfo& info)
{
    if (m_Parts.pCommands == nullptr) return false;
    // A cached identity is not asked again.
    if (!m_Identity.strDeviceName.empty() && !m_Identity.strSerialNumber.empty() &&
        !m_Identity.strAppVersion.empty())
    {
        info = static_cast<const SDeviceInfo&>(m_Identity);
        return true;
    }
    if (m_Parts.pCommands->QueryShortId(info))
    {
        m_nMode = Identification::kModeApplication;
        return true;
    }
    return m_Parts.device.Identify(info);
}

uint32_t CLiveLink::GetSignature()
{
    // kNoSignature when there is no engine, the identification fails or the signature is not
    // hexadecimal.
    if (m_Parts.pCommands == nullptr) return CWzCommands::kNoSignature;
    if (m_Identity.strSignature.empty())
    {
        SDeviceInfo scratch;
        if (!m_Parts.device.Identify(scratch)) return CWzCommands::kNoSignature;
    }
    uint32_t value = 0;
    return Identification::ReadSignature(m_Identity.strSignature, value) ? value : CWzCommands::kNoSignature;
}

// Pairs keys 0 to 8 with the cached fields, module fields included even when they were not read;
// any exception gives an empty query.
std::wstring CLiveLink::GetInfoQuery() const
{
    static constexpr struct
    {
        int nKey;
        std::wstring SModuleIdentity::*pField;
    } kPairs[] = {
        {0, &SModuleIdentity::strDeviceName},
        {1, &SModuleIdentity::strAppVersion},
        {2, &SModuleIdentity::strSerialNumber},
        {3, &SModuleIdentity::strSignature},
        {4, &SModuleIdentity::strHwRev},
        {5, &SModuleIdentity::strModuleName},
        {6, &SModuleIdentity::strModuleAppVersion},
        {7, &SModuleIdentity::strModuleSerial},
        {8, &SModuleIdentity::strModuleHwRev},
    };
    try
    {
        std::wstring query;
        for (const auto& pair : kPairs)
            AppendInfoPair(query, pair.nKey, m_Identity.*pair.pField);
        return query;
    }
    catch (const std::exception&)
    {
        return {};
    }
}

// ---- Model-specific commands ----

int CLiveLink::Query(const char* command, std::string& answer)
{
    // Does not check pCommands; each caller does first. The buffer is zeroed, so answer is the
    // text up to the first NUL, while the return value is the engine's count.
    char buffer[kAnswerBuffer] = {};
    const int got = m_Parts.pCommands->QueryText(command, buffer, sizeof buffer, kQueryTimeoutMs);
    answer = buffer;
    return got;
}

bool CLiveLink::QueryOk(const char* command)
{
    std::string answer;
    // Success needs a count of exactly 2 and the text "ok".
    return Query(command, answer) == 2 && answer == "ok";
}

bool CLiveLink::QueryOkWith(const char* command, const std::string& text)
{
    const std::string line = command + text;
    // Example: "WDSeNu" plus a 16-character serial makes 22 characters, well inside the limit.
    if (line.size() >= kAnswerBuffer) return false;
    return QueryOk(line.c_str());
}

int CLiveLink::QueryC9(uint8_t subCommand, uint8_t* answer, int timeoutMs)
{
    // The sub-command is the one data byte sent; answer must hold kAnswerBuffer bytes, since the
    // reply is written into the same buffer.
    answer[0] = subCommand;
    return m_Parts.device.ExchangeBinary(kCmdC9, 1, answer, kAnswerBuffer, timeoutMs);
}

bool CLiveLink::WriteIdentity(const std::wstring& serial, const std::wstring& hwRev, const std::wstring& seDa)
{
    // Reads RDSeDa first and writes nothing when the cached serial number, hardware revision and
    // the read value already match. Otherwise it writes the three values 100 ms apart, identifies
    // again and compares once more.
    if (m_Parts.pCommands == nullptr || serial.empty() || hwRev.empty() || seDa.empty()) return false;
    const std::optional<std::string> serialText = CommandText(serial);
    const std::optional<std::string> hwRevText = CommandText(hwRev);
    const std::optional<std::string> seDaText = CommandText(seDa);
    if (!serialText || !hwRevText || !seDaText) return false;

    std::string held;
    if (Query("RDSeDa", held) < 1) return false;
    if (m_Identity.strSerialNumber == serial && m_Identity.strHwRev == hwRev && wz::AnsiToWide(held) == seDa)
        return true;

    wz::SleepMs(100);
    // Each length limit (16, 4, 10 characters) is checked just before its own write, so a hardware
    // revision of 5 characters fails after the serial number is already written.
    if (serial.size() > 16 || !QueryOkWith("WDSeNu", *serialText)) return false;
    wz::SleepMs(100);
    if (hwRev.size() > 4 || !QueryOkWith("WDHWVe", *hwRevText)) return false;
    wz::SleepMs(100);
    if (seDa.size() > 10 || !QueryOkWith("WDSeDa", *seDaText)) return false;

    // The comparison below reads the cached record, so the identification run here must be the one
    // that refreshed it.
    SDeviceInfo scratch;
    if (!m_Parts.device.Identify(scratch)) return false;
    if (Query("RDSeDa", held) < 1) return false;
    return m_Identity.strSerialNumber == serial && m_Identity.strHwRev == hwRev &&
           wz::AnsiToWide(held) == seDa;
}

bool CLiveLink::WriteModuleIdentity(const std::wstring& serial, const std::wstring& hwRev)
{
    if (m_Parts.pCommands == nullptr || serial.empty() || hwRev.empty()) return false;
    const std::optional<std::string> serialText = CommandText(serial);
    const std::optional<std::string> hwRevText = CommandText(hwRev);
    if (!serialText || !hwRevText) return false;
    // Unchanged values skip the writes; unlike WriteIdentity, no value is read from the instrument
    // first.
    if (m_Identity.strModuleSerial == serial && m_Identity.strModuleHwRev == hwRev) return true;

    wz::SleepMs(100);
    if (serial.size() > 16 || !QueryOkWith("WMSeNu", *serialText)) return false;
    wz::SleepMs(100);
    if (hwRev.size() > 4 || !QueryOkWith("WMHWVe", *hwRevText)) return false;

    SDeviceInfo scratch;
    // The module fields must have been read again by this identification, or the written values
    // cannot be checked.
    if (!m_Parts.device.Identify(scratch) || !m_bModuleInfoValid) return false;
    return m_Identity.strModuleSerial == serial && m_Identity.strModuleHwRev == hwRev;
}

bool CLiveLink::ReadSeDa(std::wstring& out)
{
    if (m_Parts.pCommands == nullptr) return false;
    std::string answer;
    if (Query("RDSeDa", answer) < 1) return false;
    out = wz::AnsiToWide(answer);
    return true;
}

bool CLiveLink::SetObe(bool on)
{
    if (m_Parts.pCommands == nullptr) return false;
    std::string answer;
    // "?" is the instrument's refusal.
    return Query(on ? "OBE_ON" : "OBE_OFF", answer) >= 1 && answer.find('?') == std::string::npos;
}

bool CLiveLink::SetOtm(bool on)
{
    // m_bOtmOn follows only an acknowledged switch.
    if (m_Parts.pCommands == nullptr || !QueryOk(on ? "OTM_ON" : "OTM_OFF")) return false;
    m_bOtmOn = on;
    return true;
}

bool CLiveLink::QueryStatusFlag()
{
    if (m_Parts.pCommands == nullptr) return false;
    uint8_t answer[kAnswerBuffer] = {};
    // A 50 ms time-out; the flag is bit 0x40 of the first of exactly 2 answer bytes.
    return QueryC9(kSubStatusFlag, answer, 50) == 2 && (answer[0] & 0x40) != 0;
}

bool CLiveLink::ReadValues(uint8_t subCommand, SValueTriple& out)
{
    if (m_Parts.pCommands == nullptr) return false;
    uint8_t answer[kAnswerBuffer] = {};
    // Exactly 6 bytes, three big-endian values: 00 0A 01 00 FF FF gives 10, 256 and 65535.
    if (QueryC9(subCommand, answer) != 6) return false;
    for (int i = 0; i < 3; ++i)
        out.nValues[i] = BigEndian16(answer + 2 * i);
    return true;
}

bool CLiveLink::ReadValueSet(SValueSet& out)
{
    if (m_Parts.pCommands == nullptr) return false;
    // Sub-commands 0x12, 0x13, 0x14, then 0x11 fill slots 1, 2, 3, then 0. A failure returns false
    // with the earlier slots already written.
    for (uint8_t sub : {uint8_t{0x12}, uint8_t{0x13}, uint8_t{0x14}, uint8_t{0x11}})
    {
        uint8_t answer[kAnswerBuffer] = {};
        if (QueryC9(sub, answer) != 2) return false;
        out.nValues[sub - 0x11] = BigEndian16(answer);
    }
    return ReadCoVe(out.coVe, false);
}

bool CLiveLink::ReadCoVe(SCoVeRecord& out, bool refresh)
{
    // Without both cache pointers nothing is read; a cached version of 0 means nothing is cached
    // yet.
    if (m_CoVe.pVersion == nullptr || m_CoVe.pData == nullptr) return false;
    if (m_CoVe.pVersion->Value() == 0 || refresh)
    {
        if (m_Parts.pCommands == nullptr) return false;
        std::string version;
        // The version text must have at least 5 characters and the C9 answer exactly 16 bytes.
        if (Query("RDCoVe", version) < 5) return false;
        uint8_t answer[kAnswerBuffer] = {};
        if (QueryC9(kSubCoVe, answer) != 16) return false;
        // Version and data are taken together, so the cache never holds a version without its data.
        *m_CoVe.pVersion = CVersion(wz::AnsiToWide(version));
        std::copy(answer, answer + 16, m_CoVe.pData->begin());
    }
    out.version = *m_CoVe.pVersion;
    out.data = *m_CoVe.pData;
    return true;
}

bool CLiveLink::WriteCorA(const SValueTriple& in)
{
    if (m_Parts.pCommands == nullptr || m_Parts.pStream == nullptr) return false;
    // 0x10, "WDCorA", three big-endian values and CR: 14 bytes, so 0x1234 goes to bytes 7 and 8 as
    // 0x12, 0x34.
    uint8_t frame[14] = {0x10, 'W', 'D', 'C', 'o', 'r', 'A'};
    for (int i = 0; i < 3; ++i)
    {
        frame[7 + 2 * i] = static_cast<uint8_t>(in.nValues[i] >> 8);
        frame[8 + 2 * i] = static_cast<uint8_t>(in.nValues[i]);
    }
    frame[13] = 0x0D;
    StreamIO::CIoStream& stream = *m_Parts.pStream;
    if (stream.Write(frame, sizeof frame) != sizeof frame) return false;
    uint8_t answer[4];
    // Success means 4 answer bytes arrived; their contents are not checked.
    return stream.Read(answer, sizeof answer) == sizeof answer;
}

bool CLiveLink::Read64BitId(std::wstring& out)
{
    if (m_Parts.pCommands == nullptr) return false;
    uint8_t answer[kAnswerBuffer] = {};
    // A second exchange only when the first does not give 8 bytes.
    if (QueryC9(kSub64BitId, answer) != 8 && QueryC9(kSub64BitId, answer) != 8) return false;
    std::wstring digits;
    // Two upper-case hexadecimal digits per byte, 16 in all: 0x0A gives "0A".
    for (int i = 0; i < 8; ++i)
        digits += wz::Format(L"%02X", static_cast<unsigned>(answer[i]));
    out = digits;
    return true;
}

// ---- Update steps ----

bool CLiveLink::ResetToBootloader()
{
    // Answer room of one byte; any status below kFirstErrorStatus counts as success.
    uint8_t data[1] = {kSubReset};
    return m_Parts.device.ExchangeBinary(kCmdC9, 1, data, 1, kC9Timeout) < CWzCommands::kFirstErrorStatus;
}

bool CLiveLink::EnterModuleBootloader()
{
    // RetryOnce: one more "BBS" after 3 s. Otherwise: reset, 3 s, "BBS"; then "OBTRST" as raw
    // text, an acknowledged "BMR", 6 s and a last "BBS".
    if (QueryOk("BBS")) return true;
    if (m_Traits.eModuleEntry == EModuleEntry::RetryOnce)
    {
        wz::SleepMs(3000);
        return QueryOk("BBS");
    }
    if (!ResetToBootloader()) return false;
    wz::SleepMs(3000);
    if (QueryOk("BBS")) return true;
    // Its answer is not checked; "BMR" must answer "ok".
    SendRawText("OBTRST", 6);
    if (!QueryOk("BMR")) return false;
    wz::SleepMs(6000);
    return QueryOk("BBS");
}

int CLiveLink::InitModule()
{
    if (m_Parts.pCommands == nullptr || m_Parts.pStream == nullptr) return ecNotReady;
    if (IsAbortRequested()) return ecAborted;
    m_Parts.Status(idsDeviceInit);
    if (!EnterModuleBootloader()) return ecCommunication;
    // Its answer is dropped; the 1 s pause comes before the enter frame in both entry kinds.
    if (m_Traits.eModuleEntry == EModuleEntry::ResetAndRetry) SendRawText("ORST", 4);
    wz::SleepMs(1000);
    uint8_t answer[64];
    if (SendRawBytes(kModuleFrameEnter.data(), static_cast<int>(kModuleFrameEnter.size()), answer) !=
        static_cast<int>(kModuleEnterAnswer))
        return ecCommunication;
    // Bootloader mode makes the next Identify leave the module bootloader first.
    m_nMode = Identification::kModeBootloader;
    return ecOk;
}

int CLiveLink::InitInstrument(const CPackageHeader& header)
{
    // The base class's step runs first, called directly past any override.
    const int base = m_Parts.device.CWzDevice::UpdateInit(header);
    if (base != ecOk) return base;
    if (m_Parts.pStream == nullptr) return ecNotReady;
    StreamIO::CIoStream& stream = *m_Parts.pStream;
    // Time-outs of at least 3 s for the bootloader frames that follow.
    if (!Bootloader::RaiseTimeouts(stream, kBootTimeoutMs)) return ecCommunication;

    if (m_nMode != Identification::kModeBootloader)
    {
        STimeouts kept;
        if (!kept.Read(stream)) return ecCommunication;
        // Only an instrument not already in its bootloader is reset and probed.
        if (!ResetToBootloader()) return ecModeChange;
        // A short read time-out for the probes; the write time-out keeps its kept value.
        stream.SetTimeouts(kProbeTimeoutMs, kept.nWrite);
        // The kept time-outs go back after the probes whatever they give, and when the line fails.
        const Bootloader::CTimeoutsBackOnThrow keptOnThrow(stream, kept);
        bool answered = false;
        for (int probe = 0; probe < kProbes && !answered; ++probe)
        {
            wz::SleepMs(kProbeTimeoutMs);
            answered = SendFrame(m_Parts, kSFrameProbe, kAckProbe);
        }
        // Put back on every normal path; the guard covers only an exception from the probes.
        kept.Restore(stream);
        if (!answered) return ecModeChange;
        m_nMode = Identification::kModeBootloader;
        // Drops whatever the probes left unread before the target is selected.
        stream.PurgeInput();
    }

    m_Parts.Status(idsEraseMemory, true);
    m_Parts.Progress(0, 1);
    // Target 1 is selected, with one retry after purging the input.
    if (!SendFrame(m_Parts, kSFrameSelectTarget1, kAckTarget))
    {
        stream.PurgeInput();
        if (!SendFrame(m_Parts, kSFrameSelectTarget1, kAckTarget)) return ecCommunication;
    }
    STimeouts kept;
    // The erase may take up to 15 s before its acknowledgement.
    if (!kept.Read(stream) || !stream.SetTimeouts(kEraseTimeoutMs, kEraseTimeoutMs)) return ecCommunication;
    // An erase that fails, unacknowledged or with the line, puts the kept time-outs back.
    const Bootloader::CTimeoutsBackOnThrow keptOnThrow(stream, kept);
    if (!SendFrame(m_Parts, kSFrameErase, kAckErase))
    {
        stream.PurgeInput();
        if (!SendFrame(m_Parts, kSFrameErase, kAckErase))
        {
            // A second unacknowledged erase puts the kept time-outs back before failing.
            kept.Restore(stream);
            return ecCommunication;
        }
    }
    // The long time-outs stay for the transfer.
    m_Parts.Progress(100, 1);
    return ecOk;
}

int CLiveLink::UpdateInit(const CPackageHeader& header)
{
    // The same package test in UpdateLeaveMode keeps both steps on one path.
    return IsModulePackage(header) ? InitModule() : InitInstrument(header);
}

// Checks and a status text only; the mode change already happened in UpdateInit.
int CLiveLink::UpdateEnterMode()
{
    if (m_Parts.pCommands == nullptr || m_Parts.pStream == nullptr) return ecNotReady;
    if (IsAbortRequested()) return ecAborted;
    m_Parts.Status(idsEnterMode, true);
    return ecOk;
}

int CLiveLink::UpdateTransfer(const SUpdateBlock& block)
{
    uint8_t sent = 0;
    // With moduleImages set, module-image blocks go too; sent tells which format went, and only an
    // S-record block is verified, when the traits ask for it.
    const int result = Bootloader::TransferTextBlock(m_Parts, block, true, &sent);
    if (result != ecOk) return result;
    if (sent == bfSRecords && m_Traits.bVerifyRecords && !SendFrame(m_Parts, kSFrameVerify, kAckVerify))
        return ecCommunication;
    return ecOk;
}

int CLiveLink::UpdateLeaveMode(const CPackageHeader& header)
{
    if (m_Parts.pCommands == nullptr || m_Parts.pStream == nullptr) return ecNotReady;
    if (IsModulePackage(header))
    {
        // Module path: the leave frame with a 2 s wait, its result unchecked; application mode is
        // set whatever the line did.
        ExitModuleBootloader(false, 2000);
        m_nMode = Identification::kModeApplication;
        if (m_Traits.bResetAfterModule)
        {
            if (!ResetToBootloader()) return ecModeChange;
            wz::SleepMs(2000);
        }
        return ecOk;
    }
    // Instrument path: select target 1, the exit frame, then 500 ms before the application is
    // addressed.
    if (!SendFrame(m_Parts, kSFrameSelectTarget1, kAckTarget) || !SendFrame(m_Parts, kSFrameExit, kAckExit))
        return ecCommunication;
    m_nMode = Identification::kModeApplication;
    wz::SleepMs(500);
    return ecOk;
}

int CLiveLink::UpdateFinish()
{
    // The base class's finish, called directly past any override.
    return m_Parts.device.CWzDevice::UpdateFinish();
}

} // namespace Device::Live
