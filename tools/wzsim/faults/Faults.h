// The faults a simulated instrument can be told to show, the ways a real line or instrument lets the
// host down. They apply to every dialect, since they act where the instrument sends its bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wzsim
{

// One fault on the line itself, at one byte of one direction, counted from the moment the faults were
// set: the line drops there, that byte arrives changed, or a burst of noise arrives before it.
struct SLineFault
{
    enum class EDirection
    {
        None,
        ToInstrument, // the bytes the host sends
        ToHost        // the bytes the instrument answers
    };
    enum class EKind
    {
        Close,  // the line drops before the byte (the bytes before it still arrive)
        Change, // the byte arrives with its bits changed
        Noise   // noise arrives before the byte
    };
    EDirection eDirection = EDirection::None;
    EKind eKind = EKind::Close;
    uint32_t nPosition = 0;

    bool operator==(const SLineFault&) const = default;
};

// The noise a line fault inserts.
inline constexpr std::string_view kLineNoise{"\x13\xF0\x7E\x00\xC3\x0A\xFF\x55", 8};

// How the text dialect's answer lines end: as the line mode says, without any line end (the line
// never ends), or with CR alone also in CR LF mode (the LF never comes).
enum class ELineEnd
{
    Kept,
    Missing,
    CrOnly
};

struct SFaults
{
    bool bSilent = false;       // answers nothing at all, not even the reply byte
    bool bNoReplyByte = false;  // leaves out the byte that acknowledges the start of an exchange
    uint32_t nReplyDelayMs = 0; // sends that byte this long late, as an instrument held up meanwhile
    uint32_t nDelayMs = 0;      // waits this long before each answer
    uint32_t nByteGapMs = 0;    // and this long between the bytes of an answer
    bool bGarbage = false;      // sends random bytes instead of each answer
    // Hangs up when an exchange begins after this many exchanges have begun; -1 never.
    int nHangUpAfter = -1;
    SLineFault line{};
    ELineEnd eLineEnd = ELineEnd::Kept; // the text answers' line end
    // The faults above but the line fault spare the set-up, so a host gets the instrument going and
    // then meets them on its own commands: the answers of the set-up commands (line mode, identification,
    // module reads: IsSetUpCommand in TextDialect.h) keep their form, and every exchange that begins
    // before the first identification has been answered is served as by a sound instrument, its reply
    // byte included (which goes out before the command is known). Hang-up counts only the exchanges after.
    bool bSpareSetUp = false;

    bool operator==(const SFaults&) const = default;
};

// Applies one fault given as text: "silent", "noreply", "lateack:<ms>", "slow:<ms>[:<gap ms>]", "garbage",
// "hangup[:<exchanges>]", "line:<in|out>:<byte>:<close|change|noise>" (in: the bytes the host sends,
// out: the answer's), "unended" or "cronly" (the text answers' line end), or "none" (clears every
// fault). False for anything else, faults unchanged.
bool ApplyFault(std::string_view text, SFaults& faults);
// The faults as the text that ApplyFault reads ("none" when there are none), for messages.
std::string DescribeFaults(const SFaults& faults);

} // namespace wzsim
