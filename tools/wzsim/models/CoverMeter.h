// The cover meter's own protocol: the sub-commands of binary command 0xD2 (text and status queries,
// name-value writes, the switch text, a job run with its polls, entering the bootloader, the two
// downloads of its stored data sets), the byte-level monitor, and the baud-rate switch "BR" of the
// text dialect. The instrument's UART runs at 4 MHz divided by the divisor "BR" sets (208: 19200
// baud); input at another line rate is lost.
//
// Monitor: entered with the frame C1 D2 04 (no answer). Commands are four upper-case hexadecimal
// digits and a letter: 's' sets the address, 'n' answers that many bytes from it as upper-case
// hexadecimal digits and CR, 't' writes the 16-bit value at the address (low byte first). Writing the
// reset code at 0x1128 starts a reset: the flag byte there reads 01 for a few reads, then 00. Any byte
// that cannot be part of a command (0x10, a binary frame) leaves the monitor and starts its exchange.
//
// Downloads: 0x12 answers the record form (1, count, record size 262, the records), 0x10 the text form
// ("1;<count>;" and each set's data-file text followed by "<eof>"), both as extended blocks with a
// CRC-16; with nothing stored the status 243.
#pragma once

#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/Models.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace wzsim
{

struct SCoverState
{
    static constexpr uint16_t kResetFlagAddress = 0x1128;
    static constexpr uint16_t kBlockAddress = 0x1000;

    unsigned nDivisor = 208;
    bool bRefuseRateQuery = false;           // "BR ?" is answered "?"
    bool bKeepRate = false;                  // "BR <divisor>" is answered but the UART keeps its rate
    std::string strText = "OSTREVANDA 1.12"; // answered to '3'
    uint8_t nStatusByte = 0x2A;              // answered to 0x13
    uint8_t nCheckAnswer = 0;                // answered to 0x06
    unsigned nRunPolls = 3;                  // 0x05 polls answered "busy" after a 0x02
    bool bRunNeverEnds = false;              // every poll answers "busy"
    unsigned nPollsLeft = 0;
    unsigned nDigit1 = 0, nDigit2 = 0, nBootEntries = 0, nRuns = 0, nMonitorEntries = 0, nResets = 0;
    std::vector<std::pair<std::string, std::string>> pairs; // written with '0'
    std::string strSwitch;                                  // the last switch text
    std::array<uint8_t, 65536> memory{};
    uint16_t nAddress = 0;
    uint16_t nResetCode = 0;  // from WZLINK_COVER_RESET_CODE or the compiled-in default
    unsigned nResetReads = 2; // reads of the flag that still show the reset running
    unsigned nResetReadsLeft = 0;
    unsigned nShortAnswers = 0;              // the next n monitor answers send only their first character
    std::vector<std::string> records;        // stored sets, record form, 262 bytes each
    std::vector<std::string> texts;          // stored sets, text form, each a data-file text
    std::optional<std::string> recordAnswer; // when set, sent verbatim to 0x12 instead of the records

    SCoverState();
};

SCoverState& CoverMeter(CInstrument& instrument);

// A 262-byte record of the record form.
struct SCoverRecord
{
    uint8_t nMajor = 1, nMinor = 0;
    std::string strName{}, strSerial{}, strSoftware{}, strHardware{}, strSignature{};
    uint8_t nUnit = 0;
    char cStorage = 'M';
    uint8_t nDefaultBar = 0, nCorrection = 0;
    uint16_t nObjectNumber = 0;
    uint8_t nCount = 0;
    std::vector<std::pair<uint8_t, uint8_t>> covers{}; // cover, raw diameter per measurement
};
std::string CoverRecordBytes(const SCoverRecord& record);

std::span<const STextCommand> CoverMeterTextCommands();
std::unique_ptr<IDialect> MakeCoverMeterDialect();

} // namespace wzsim
