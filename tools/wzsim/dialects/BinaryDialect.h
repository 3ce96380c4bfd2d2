// The binary dialect: frames of a count byte 0xC0 + n, a command byte and n data bytes, answered by a
// status byte and answer bytes or an extended checksummed block. Besides the commands a test programs
// (SBinaryState::answers), the instrument knows the engine's own: 0xF1 signature, 0xF4 operation
// modes and mode timer, 0xF6 resynchronisation, and 0xF8 parameter block, firmware data (whole or in
// chunks, with their checks verified) and programming.
#pragma once

#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/dialects/LittleEndian.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wzsim
{

// How the instrument answers a programmed command.
struct SBinaryAnswer
{
    enum class EForm
    {
        Status,   // the status byte alone
        Counted,  // status = data length (1 to 238), then the data
        Extended, // status 239, check kind, 24-bit length, data, check
    };
    EForm eForm = EForm::Status;
    uint8_t nStatus = 0;
    std::string strData;
    uint8_t nCheckKind = 2; // extended: 1 CRC-8, 2 CRC-16, 4 CRC-32, anything else no check

    static SBinaryAnswer Status(uint8_t status) { return {EForm::Status, status, {}, 0}; }
    static SBinaryAnswer Counted(std::string data) { return {EForm::Counted, 0, std::move(data), 0}; }
    static SBinaryAnswer Extended(std::string data, uint8_t checkKind)
    {
        return {EForm::Extended, 0, std::move(data), checkKind};
    }
};

struct SBinaryFaults
{
    bool bWrongCheck = false; // extended answers carry a check that does not match their data
    int nWithholdStatus =
        0; // the next n firmware statuses (parameter block, data, chunk, programming) are not sent
    int nWrongStatus = 0;    // the next n firmware statuses are an error status
    int nResendChunk = -1;   // chunk k (from 0) of the next chunked transfer is asked for once more
    int nWithholdChunk = -1; // the status of chunk k of the next chunked transfer is not sent
    bool bDeafToResync = false;
};

struct SBinaryState
{
    static constexpr uint8_t kErrorStatus = 0xF3;

    std::optional<uint32_t> signature;    // unset: the model's identification signature
    uint8_t nMode = 12;                   // the operation mode the instrument is in
    uint16_t nKnownModes = 0xFFFF;        // bit m: mode m exists
    std::array<uint32_t, 16> switchMs;    // time the switch into each mode takes
    std::array<uint8_t, 16> switchTarget; // the mode a switch into each mode ends in
    // The checks the instrument expects: bit 0 CRC-16, bit 1 CRC-32. Binary() gives a state whose 0
    // became the model's own (SModel::nChecksumType).
    int nChecksumType = 0;
    uint32_t nProgramMs = 3000;                     // answered to 0xF8 0x04
    std::optional<uint32_t> secondProgramMs = 5000; // answered to 0xF8 0x03; unset: refused
    std::optional<uint8_t> modeTimerS;              // set by the mode timer commands
    unsigned nModeD0 = 0;                           // 0xF4 0x12 0xD0 received
    std::optional<std::array<uint8_t, 128>> paramBlock;
    std::string strFirmware; // the data of the last complete transfer
    // What each accepted programming command wrote: the data of the transfer before it, in order.
    std::vector<std::string> programmed;
    unsigned nTransfers = 0, nChunks = 0, nResends = 0, nResyncs = 0, nPrograms = 0;
    std::map<uint8_t, SBinaryAnswer> answers;
    SBinaryFaults faults;

    SBinaryState();
};

SBinaryState& Binary(CInstrument& instrument);

// A row handler (SBinaryCommand) for a command that takes every frame it is offered: it sends what
// Answer returns, or stays silent when that is nothing.
template <std::optional<std::string> (*Answer)(CInstrument& instrument, std::string_view data)>
bool AnswerWith(CInstrument& instrument, uint8_t, std::string_view data)
{
    if (std::optional<std::string> bytes = Answer(instrument, data)) instrument.SendAnswer(*bytes);
    return true;
}

// The counted answer: status = the number of bytes (1 to 238), then the bytes.
std::string CountedAnswer(std::string_view bytes);

// An extended block: head, data and (unless wrongCheck) the right check of the given kind.
std::string ExtendedBlock(uint8_t checkKind, std::string_view data, bool wrongCheck = false);

std::unique_ptr<IDialect> MakeBinaryDialect();

} // namespace wzsim
