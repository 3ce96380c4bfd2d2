// The faults a simulated instrument can be told to show, the ways a real line or instrument lets the
// host down. They apply to every dialect, since they act where the instrument sends its bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace wzsim
{

struct SFaults
{
    bool bSilent = false;      // answers nothing at all, not even the reply byte
    bool bNoReplyByte = false; // leaves out the byte that acknowledges the start of an exchange
    uint32_t nDelayMs = 0;     // waits this long before each answer
    uint32_t nByteGapMs = 0;   // and this long between the bytes of an answer
    bool bGarbage = false;     // sends random bytes instead of each answer
    // Hangs up when an exchange begins after this many exchanges have begun; -1 never.
    int nHangUpAfter = -1;

    bool operator==(const SFaults&) const = default;
};

// Applies one fault given as text: "silent", "noreply", "slow:<ms>[:<gap ms>]", "garbage",
// "hangup[:<exchanges>]", or "none" (clears every fault). False for anything else, faults unchanged.
bool ApplyFault(std::string_view text, SFaults& faults);
// The faults as the text that ApplyFault reads ("none" when there are none), for messages.
std::string DescribeFaults(const SFaults& faults);

} // namespace wzsim
