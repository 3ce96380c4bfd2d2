// The cover meter's own exchanges: the sub-commands of binary command 0xD2, the baud-rate switch and
// the byte-level monitor.
#include "device/instruments/OstreluxDevice.h"

#include "device/commands/WzCommands.h"
#include "streamio/serial/Rs232Stream.h"
#include "streamio/serial/SerialLine.h"
#include "util/Clock.h"
#include "util/Format.h"
#include "util/Text.h"

#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

namespace Device
{

namespace
{

// Every 0xD2 subcommand exchange gets three seconds for its answer.
constexpr int kSubcommandTimeoutMs = 3000;
constexpr int kTextCapacity = 100;
constexpr int kStatusCapacity = 10;
// WriteNameValue enforces this limit: '0', name, ';' and value must fit, so name and value
// together may hold at most 45 characters.
constexpr int kMaxFrameData = 47;
constexpr uint8_t kPollAnswerDone = 0;
// RunSubcommandAndWait sleeps 50 ms, then polls up to 50 times, 100 ms apart, so it gives up after
// about 5.05 s of sleeping plus the exchange times.
constexpr int kRunPolls = 50;
constexpr uint32_t kRunFirstWaitMs = 50;
constexpr uint32_t kRunPollWaitMs = 100;

constexpr int kBaudQueryTimeoutMs = 4000;
// SetBaudRate sends this clock divided by the wanted rate, rounded to the nearest whole number:
// 19200 gives 208.33, sent as 208, and 9600 gives 416.67, sent as 417.
constexpr double kBaudClock = 4000000.0;
constexpr int kMinDivisor = 1;
constexpr int kMaxDivisor = 999;
constexpr uint32_t kBaudSettleMs = 20;

// The same 0xC1 frame byte as the family's raw frame, then the binary command and 0x04; it is
// written as raw bytes and no answer is read.
constexpr uint8_t kMonitorEnter[] = {0xC1, COstreluxDevice::kCommand, 0x04};
constexpr uint32_t kMonitorEnterMs = 200;
constexpr uint32_t kMonitorAddressMs = 50;
constexpr uint32_t kMonitorResetMs = 500;
constexpr uint32_t kMonitorPollMs = 200;
constexpr int kMonitorPolls = 100;
// The most hex characters read for one monitor block; DecodeHexBytes turns each pair into one byte
// in place.
constexpr uint32_t kMonitorBlockChars = 99;
// Every monitor command is four characters and a letter, so exactly five bytes go out and a
// string's terminating zero is never sent.
constexpr int kMonitorCommandSize = 5;

// True only for exactly four characters, each a digit or an uppercase A to F; null, lowercase
// letters or any other length are refused.
bool IsResetCode(const char* text)
{
    if (text == nullptr || std::strlen(text) != 4) return false;
    for (const char* c = text; *c != '\0'; ++c)
        if (!((*c >= '0' && *c <= '9') || (*c >= 'A' && *c <= 'F'))) return false;
    return true;
}

int HexDigitValue(char c)
{
    // Expects a digit or an uppercase A to F: '7' gives 7, and 'C' gives 67 - 55 = 12.
    return c <= '9' ? c - '0' : c - 55;
}

} // namespace

std::string CoverResetCode()
{
    // The environment variable wins when it holds a valid code; otherwise the build's default is
    // used when valid, and "0000" when it is not.
    const char* configured = std::getenv("WZLINK_COVER_RESET_CODE");
    if (IsResetCode(configured)) return configured;
    return IsResetCode(WZ_DEFAULT_COVER_RESET_CODE) ? WZ_DEFAULT_COVER_RESET_CODE : "0000";
}

int COstreluxDevice::Subcommand(const uint8_t* data, int length, uint8_t* answer, int capacity)
{
    // memmove, because every caller passes one buffer as both request and answer; ExchangeBinary
    // sends the request as command kCommand and overwrites the buffer with the reply.
    std::memmove(answer, data, static_cast<size_t>(length));
    return ExchangeBinary(kCommand, length, answer, capacity, kSubcommandTimeoutMs);
}

std::wstring COstreluxDevice::ReadSubcommandText()
{
    if (ReadyCommands() == nullptr) return {};
    // Subcommand '3' answers with text; the rest of the buffer is zero-initialised.
    uint8_t buffer[kTextCapacity] = {'3'};
    const int result = Subcommand(buffer, 1, buffer, kTextCapacity);
    if (result >= CWzCommands::kFirstErrorStatus) return {};
    // A result below the error range is taken as the answer length and capped at the buffer's 100
    // bytes before conversion.
    const size_t count = static_cast<size_t>(std::min(result, kTextCapacity));
    return wz::AnsiToWide(std::string_view(reinterpret_cast<const char*>(buffer), count));
}

bool COstreluxDevice::SendSubcommandDigit1()
{
    if (ReadyCommands() == nullptr) return false;
    uint8_t buffer[kStatusCapacity] = {'1'};
    return Subcommand(buffer, 1, buffer, kStatusCapacity) < CWzCommands::kFirstErrorStatus;
}

bool COstreluxDevice::SendSubcommandDigit2()
{
    if (ReadyCommands() == nullptr) return false;
    uint8_t buffer[kStatusCapacity] = {'2'};
    return Subcommand(buffer, 1, buffer, kStatusCapacity) < CWzCommands::kFirstErrorStatus;
}

bool COstreluxDevice::WriteNameValue(const std::wstring& name, const std::wstring& value)
{
    if (ReadyCommands() == nullptr) return false;
    // '0', name, ';', value: the frame carries at most 47 data bytes.
    if (name.size() + value.size() + 2 > static_cast<size_t>(kMaxFrameData)) return false;
    // Each wide character keeps only its low byte. For example, name "ab" and value "c" go out as
    // '0','a','b',';','c', with length 5.
    uint8_t buffer[kMaxFrameData] = {'0'};
    int length = 1;
    for (wchar_t c : name)
        buffer[length++] = static_cast<uint8_t>(c & 0xFF);
    buffer[length++] = ';';
    for (wchar_t c : value)
        buffer[length++] = static_cast<uint8_t>(c & 0xFF);
    return Subcommand(buffer, length, buffer, kMaxFrameData) < CWzCommands::kFirstErrorStatus;
}

bool COstreluxDevice::SetSwitchText(bool on)
{
    if (ReadyCommands() == nullptr) return false;
    // The fifth byte carries the switch: '0' for off, '1' for on; the other eight bytes are fixed.
    uint8_t buffer[9] = {'4', '0', '6', '0', '0', '0', '0', '0', '0'};
    if (on) buffer[4] = '1';
    return Subcommand(buffer, 9, buffer, 1) < CWzCommands::kFirstErrorStatus;
}

uint8_t COstreluxDevice::ReadSubcommandByte()
{
    if (ReadyCommands() == nullptr) return 0;
    uint8_t buffer[kTextCapacity] = {0x13};
    // The exchange's result is not looked at: the first byte of the buffer is returned as it
    // stands afterwards.
    Subcommand(buffer, 1, buffer, kTextCapacity);
    return buffer[0];
}

bool COstreluxDevice::CheckSubcommandStatus()
{
    if (ReadyCommands() == nullptr) return false;
    uint8_t buffer[kStatusCapacity] = {0x06};
    // Done only when the answer is exactly one byte and that byte is 0.
    return Subcommand(buffer, 1, buffer, kStatusCapacity) == 1 && buffer[0] == kPollAnswerDone;
}

bool COstreluxDevice::RunSubcommandAndWait()
{
    if (ReadyCommands() == nullptr) return false;
    uint8_t buffer[kStatusCapacity] = {0x02};
    if (Subcommand(buffer, 1, buffer, kStatusCapacity) >= CWzCommands::kFirstErrorStatus) return false;
    wz::SleepMs(kRunFirstWaitMs);
    for (int poll = 0; poll < kRunPolls; ++poll)
    {
        wz::SleepMs(kRunPollWaitMs);
        // The request byte is set again on each poll, because the previous answer overwrote
        // buffer[0].
        buffer[0] = 0x05;
        if (Subcommand(buffer, 1, buffer, kStatusCapacity) == 1 && buffer[0] == kPollAnswerDone) return true;
    }
    return false;
}

bool COstreluxDevice::SetBaudRate(int baudRate)
{
    CWzCommands* engine = ReadyCommands();
    if (engine == nullptr) return false;
    // Asking for the rate already in use succeeds without any exchange.
    if (baudRate == static_cast<int>(m_Settings.nBaudRate)) return true;

    // Everything that can refuse the switch does so before the instrument hears of it: a line that is
    // no serial port, a rate the port cannot run at, a divisor the command cannot carry.
    auto* port = dynamic_cast<StreamIO::CRs232Stream*>(m_pStream);
    if (port == nullptr || baudRate <= 0) return false;
    // Example: 115200 gives 34.72 + 0.5, truncated to 35, so the command below becomes "BR 035\r".
    const int divisor = static_cast<int>(kBaudClock / baudRate + 0.5);
    if (divisor < kMinDivisor || divisor > kMaxDivisor) return false;
    StreamIO::SRs232Settings wanted = m_Settings;
    wanted.nBaudRate = static_cast<uint32_t>(baudRate);
    if (StreamIO::SerialLine::CheckSettings(wanted) != 0) return false;

    // The instrument counts as answering at the current rate when it returns at least one
    // character and the first is not '?'.
    auto answersQuery = [engine]
    {
        char answer[CWzCommands::kAnswerSize] = {};
        const int length =
            engine->QueryText("BR ?", answer, static_cast<int>(sizeof answer), kBaudQueryTimeoutMs);
        return length >= 1 && answer[0] != '?';
    };
    // Checked at the old rate first, so an instrument that does not answer is never told to
    // switch.
    if (!answersQuery()) return false;

    const std::string command = wz::FormatA("BR %03d\r", divisor);
    std::string ignored(command.size(), '\0');
    // The answer and result of the switch are ignored; success is judged only by the query at the
    // new rate below.
    engine->QueryText(command.c_str(), ignored.data(), static_cast<int>(ignored.size()), kBaudQueryTimeoutMs);

    // Applies m_Settings to the port; an exception counts as a refusal.
    auto apply = [port, this]
    {
        try
        {
            return port->SetSettings(m_Settings);
        }
        catch (const std::exception&)
        {
            return false;
        }
    };
    // m_Settings changes first because apply reads it. On failure the old rate is put back and
    // applied again, so the port returns to its previous rate; the result of that restore is not
    // checked.
    const uint32_t oldRate = m_Settings.nBaudRate;
    m_Settings.nBaudRate = static_cast<uint32_t>(baudRate);
    const bool applied = apply();
    wz::SleepMs(kBaudSettleMs);
    if (applied && answersQuery()) return true;

    m_Settings.nBaudRate = oldRate;
    apply();
    return false;
}

bool COstreluxDevice::WriteRaw(const void* bytes, uint32_t count)
{
    return StreamIO::WriteAll(*m_pStream, bytes, count);
}

bool COstreluxDevice::EnterMonitor()
{
    // Writes the monitor frame raw, then waits 200 ms; no answer is read.
    if (!WriteRaw(kMonitorEnter, sizeof kMonitorEnter)) return false;
    wz::SleepMs(kMonitorEnterMs);
    return true;
}

// Decodes hex pairs in place, front to back: out never overtakes in, since in advances two
// characters per byte written. A lowercase 'a' to 'd' is skipped as one character, and a trailing
// odd character is dropped. Example: "1Fa20" with count 5 gives 0x1F, skips 'a', gives 0x20, and
// ends with count 2.
void COstreluxDevice::DecodeHexBytes(char* buffer, int& count)
{
    if (buffer == nullptr || count < 0)
    {
        count = 0;
        return;
    }
    int in = 0, out = 0;
    while (count - in >= 2)
    {
        if (buffer[in] >= 'a' && buffer[in] <= 'd')
        {
            ++in;
            continue;
        }
        const int value = HexDigitValue(buffer[in]) * 16 + HexDigitValue(buffer[in + 1]);
        buffer[out++] = static_cast<char>(value & 0xFF);
        in += 2;
    }
    count = out;
}

bool COstreluxDevice::ReadMonitorBlock(SMonitorBlock& block)
{
    if (ReadyCommands() == nullptr) return false;
    try
    {
        // Sends "1000s", waits, drops input already received, then sends "002Cn"; the block is
        // read from that answer.
        if (!EnterMonitor() || !WriteRaw("1000s", kMonitorCommandSize)) return false;
        wz::SleepMs(kMonitorAddressMs);
        m_pStream->PurgeInput();
        if (!WriteRaw("002Cn", kMonitorCommandSize)) return false;
        char answer[kMonitorBlockChars] = {};
        // One read of up to 99 characters; fewer characters leave fewer decoded bytes.
        int count = static_cast<int>(m_pStream->Read(answer, kMonitorBlockChars));
        DecodeHexBytes(answer, count);
        // A block is only what the instrument sent in full; a short answer is no block.
        if (count < static_cast<int>(sizeof block.bytes)) return false;
        std::memcpy(block.bytes, answer, sizeof block.bytes);
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

bool COstreluxDevice::ResetViaMonitor()
{
    if (ReadyCommands() == nullptr) return false;
    try
    {
        if (!EnterMonitor() || !WriteRaw("1128s", kMonitorCommandSize)) return false;
        wz::SleepMs(kMonitorAddressMs);
        m_pStream->PurgeInput();
        // Four code characters plus 't' make the five bytes sent.
        const std::string reset = CoverResetCode() + "t";
        if (!WriteRaw(reset.data(), kMonitorCommandSize)) return false;
        wz::SleepMs(kMonitorResetMs);
        // Up to 100 polls, each taking 400 ms of sleep, so about 40 s in all; it is done once bit
        // 0 of the first decoded byte is clear.
        for (int poll = 0; poll < kMonitorPolls; ++poll)
        {
            if (!WriteRaw("1128s", kMonitorCommandSize)) return false;
            wz::SleepMs(kMonitorPollMs);
            if (!WriteRaw("0001n", kMonitorCommandSize)) return false;
            wz::SleepMs(kMonitorPollMs);
            char answer[3] = {};
            int count = static_cast<int>(m_pStream->Read(answer, sizeof answer));
            // Fewer than two characters carry no flag byte yet: the next poll asks again.
            if (count < 2) continue;
            DecodeHexBytes(answer, count);
            if (count >= 1 && (static_cast<uint8_t>(answer[0]) & 0x01) == 0) return true;
        }
        return false;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

} // namespace Device
