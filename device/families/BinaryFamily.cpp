/*
 * Routes a binary-family exchange by its payload. The 0xD0 request with payload '0', on profiles
 * that offer it, reads a fixed 129-byte answer with no status. Payloads of at least nRawFrom bytes
 * go out in a raw frame answered by one status byte, and all others go through the engine's binary
 * command. Each path turns a missing engine, a short write or read, or a thrown std::exception
 * into the no-answer status. RestoreNormalMode and LeaveMode drive the engine's resync, mode
 * switch and parameter block write.
 */
#include "device/families/BinaryFamily.h"

#include "device/UpdateStepReports.h"
#include "device/commands/WzCommands.h"
#include "device/common/Callback.h"
#include "device/texts/StringTable.h"
#include "device/update/UpdateErrors.h"

#include <exception>

namespace Device::BinaryFamily
{

namespace
{

constexpr uint8_t kRawFrameByte = 0xC1;
constexpr uint8_t kCmdD0 = 0xD0;
constexpr uint8_t kD0Payload = '0';
constexpr int kDefaultTimeoutMs = 1000;
constexpr uint8_t kNormalModeReenumerating = 24;
constexpr int kLeaveFactorPercent = 150;

// Frame byte and command, the time-outs, then the payload. False when any of it did not go out.
bool SendRaw(CWzCommands& engine, uint8_t command, const uint8_t* payload, uint32_t n, int timeoutMs)
{
    if (!engine.BeginRawExchange(timeoutMs)) return false;
    StreamIO::CIoStream& stream = *engine.GetStream();
    const uint8_t head[2] = {kRawFrameByte, command};
    if (stream.Write(&head[0], 1) != 1 || stream.Write(&head[1], 1) != 1) return false;
    // Time-outs are set again after the head, so the payload write runs under them.
    if (!stream.SetTimeouts(timeoutMs, timeoutMs)) return false;
    return stream.Write(payload, n) == n;
}

// data must hold 129 bytes; Exchange checks the capacity before calling.
int ExchangeD0(CWzCommands& engine, uint8_t* data, int timeoutMs)
{
    if (!SendRaw(engine, kCmdD0, data, 1, timeoutMs)) return CWzCommands::kStatusNoAnswer;
    StreamIO::CIoStream& stream = *engine.GetStream();
    // No status: the 129 bytes are the whole answer.
    return stream.Read(data, kD0AnswerBytes) == static_cast<uint32_t>(kD0AnswerBytes)
               ? kD0AnswerBytes
               : CWzCommands::kStatusNoAnswer;
}

int ExchangeRaw(CWzCommands& engine, uint8_t command, const uint8_t* data, int n, int timeoutMs)
{
    if (!SendRaw(engine, command, data, static_cast<uint32_t>(n), timeoutMs))
        return CWzCommands::kStatusNoAnswer;
    StreamIO::CIoStream& stream = *engine.GetStream();
    uint8_t status = 0;
    if (stream.Read(&status, 1) != 1) return CWzCommands::kStatusNoAnswer;
    if (status == 0 || status >= CWzCommands::kFirstErrorStatus) return status;
    return CWzCommands::kStatusNoAnswer; // the raw form carries no answer data, so a count is a failure
}

} // namespace

int Exchange(const SExchangeProfile& profile, CWzCommands* engine, int command, int n, uint8_t* data,
             int capacity, int timeoutMs)
{
    if (engine == nullptr || engine->GetStream() == nullptr || data == nullptr || capacity <= 0 || n < 0)
        return CWzCommands::kStatusNoAnswer;
    // A negative time-out means the default of one second.
    const int timeout = timeoutMs < 0 ? kDefaultTimeoutMs : timeoutMs;
    try
    {
        const uint8_t cmd = static_cast<uint8_t>(command);
        if (profile.bOffersD0 && cmd == kCmdD0 && n == 1 && data[0] == kD0Payload)
            return capacity < kD0AnswerBytes ? CWzCommands::kStatusNoAnswer
                                             : ExchangeD0(*engine, data, timeout);
        // With nRawFrom at 40, a 40-byte payload goes raw and a 39-byte one goes through
        // SendBinaryCommand.
        if (n >= profile.nRawFrom) return ExchangeRaw(*engine, cmd, data, n, timeout);
        return engine->SendBinaryCommand(command, n, data, capacity, timeout);
    }
    catch (const std::exception&)
    {
        return CWzCommands::kStatusNoAnswer;
    }
}

bool RestoreNormalMode(StreamIO::CIoStream* stream, CWzCommands* engine)
{
    if (stream == nullptr || engine == nullptr) return false;
    try
    {
        // Without an answered resync, no mode switch is tried.
        if (!engine->Resync()) return false;
    }
    catch (const std::exception&)
    {
        return false;
    }
    try
    {
        bool switched = false;
        engine->SwitchOperationMode(kNormalModeReenumerating, &switched, nullptr, 100);
    }
    catch (const std::exception&)
    {
        // The switch's result is not looked at, however it failed.
    }
    return true;
}

int LeaveMode(const SLeaveContext& context, const CPackageHeader& package, const SUpdateBlock& block)
{
    if (IsAbortRequested()) return ecAborted;
    bool switched = true;
    if (context.pEngine == nullptr) return ecNotReady;
    UpdateReports::Status(context.pCallback, idsLeaveMode, context.strSuffix);
    // A switch is made when the low four bits of exit and entry mode differ, or when exit has bit
    // 0x10 set: exit 0x12 after entry 0x02 still switches.
    if ((block.nExitMode & 0x0F) != (block.nEntryMode & 0x0F) || (block.nExitMode & 0x10) != 0)
    {
        if (!context.pEngine->SwitchOperationMode(block.nExitMode, &switched, context.pCallback,
                                                  kLeaveFactorPercent))
            return ecModeChange;
    }
    // switched starts true, so with no switch the block is always written; only when a switch ran
    // and reported switched as false is it skipped, and then only if the block went out earlier.
    if ((block.nExitMode & 0x01) != 0 && (switched || !context.bParamBlockSent))
    {
        if (!context.pEngine->WriteBlock128(package.m_ParamBlock.data(), context.nChecksumType))
            return ecBlockWrite;
        // bParamBlockSent refers to the device's flag, so it outlives this call.
        context.bParamBlockSent = true;
    }
    UpdateReports::OperationDone(context.pCallback);
    return ecOk;
}

} // namespace Device::BinaryFamily
