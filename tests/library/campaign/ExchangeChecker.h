// Reads a relay's record by the text dialect's wire format and judges each WZ_SendCMD by it.
//
// The host opens each exchange with 0x10, the instrument answers one reply byte, the host sends the
// command text and CR, and the instrument answers one line: "<answer>\r" in CR mode, "<command name>
// <answer>\r\n" in CR LF mode. The instrument answers in order: each 0x10 gets one reply byte, each
// command line one answer line, in the order the host sent them. So, walking a channel's bytes in the
// order the relay took them in, every host 0x10 and every host CR (ending a command line) queues what the
// instrument owes for it, and every instrument byte that does not continue a line pays the oldest debt:
// a reply byte, or the first byte of an answer line, which runs to its CR (and a LF right after it).
// A 0x10 before the CR abandons the command line begun: no line is owed for it. An instrument byte that
// comes while nothing is owed is a stray. Host bytes outside any exchange belong to another of the
// model's protocols (a Lusoran's live output commands, say); what the instrument owes for such a run of
// bytes is asked of the caller (the simulated model knows how many bytes it answers), and it is owed
// in its place in the order as well.
//
// A WZ_SendCMD success is its exchange's own when the call sent its command line (the line with its
// text whose CR the host sent while the call ran), the instrument's line for that command line had come
// (to its CR) before the call returned, and the call's answer is that line's answer: after the first
// blank when the line holds a LF, up to its last CR, the copy cut to answer size - 1, the return value
// the full length (a host in CR mode ends a CR LF line at its CR and takes it whole, its echo included:
// that is the line's answer too). A line that never ends within the call may also be returned as far as it
// came, once it has run past the answer size (the header's rule for lines without end). Anything else, the
// answer of another command, a piece of one or a reply byte in it, is a wrong answer.
#pragma once

#include "tests/library/campaign/WireRecord.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace wzcampaign
{

// One command line the host sent, and the line the instrument answered it with.
struct SCommandLine
{
    unsigned nChannel = 0;
    size_t nIndex = 0;                // among the channel's command lines, from 0
    std::string strText;              // the command text between 0x10 and CR
    int64_t nOpenedNs = 0;            // the 0x10 that opened its exchange
    int64_t nSentNs = 0;              // its CR
    std::string strLine;              // the instrument's answer line as far as it came
    std::vector<int64_t> lineTimesNs; // when each of its bytes came
    int64_t nLineStartNs = -1;        // the line's first byte; -1: no line came
    int64_t nLineEndNs = -1;          // the line's CR; -1: it did not end
};

struct SReplyByte
{
    unsigned nChannel = 0;
    int64_t nOpenedNs = 0; // the 0x10 it answers
    int64_t nTimeNs = -1;  // -1: none came
    uint8_t nByte = 0;
};

struct SStrayByte
{
    unsigned nChannel = 0;
    int64_t nTimeNs = 0;
    uint8_t nByte = 0;
};

struct SReading
{
    std::vector<SCommandLine> lines;
    std::vector<SReplyByte> replies;
    std::vector<SStrayByte> strays;
    // Runs of host bytes outside any exchange (another protocol's), with the instrument's bytes taken as
    // their answers.
    struct SForeign
    {
        unsigned nChannel = 0;
        int64_t nSentNs = 0;
        std::string strRun;
        size_t nOwed = 0;
        std::string strAnswer;
    };
    std::vector<SForeign> foreign;
};

// How many bytes the instrument answers a run of host bytes of another protocol sent on a channel.
using ForeignAnswer = std::function<size_t(unsigned channel, const std::string& run)>;

// Reads every channel of the record; without foreign, runs of another protocol are owed nothing.
SReading ReadRecord(const std::vector<SWireByte>& bytes, const ForeignAnswer& foreign = {});

// The answer a line gives by the rules above; nullopt for a line with a LF and nothing after a blank.
std::optional<std::string> AnswerOfLine(const std::string& line);

// One WZ_SendCMD as the caller saw it.
struct SCall
{
    std::string strCommand;
    int64_t nStartNs = 0;
    int64_t nEndNs = 0;
    int32_t nResult = 0;
    std::string strAnswer; // the copy, up to its NUL
    uint32_t nAnswerSize = 0;
    // What the instrument answers this command when nothing goes wrong (from the simulator itself);
    // empty: not known.
    std::string strExpected;
};

struct SVerdict
{
    bool bOwn = true;      // false: a success that is not its exchange's own
    bool bChecked = false; // a success that was checked
    std::string strWhy;    // for a wrong answer: what was returned and whose it is
};

SVerdict JudgeCall(const SReading& reading, const SCall& call);

// Bytes as text for the logs: printable characters as they are, others as \xNN (CR \r, LF \n).
std::string Printable(const std::string& bytes);

} // namespace wzcampaign
