// What a relay saw on one instrument's line: every byte with its direction, the time the relay took it
// in (before passing it on) and the channel it went over. A channel is one stretch of line between the
// library and one running instrument: on a serial port the time from the relay's attaching to an
// instrument until that instrument goes (a restart opens the next), on Ethernet one TCP connection. The
// instrument answers in order only within a channel, so the checker reads each channel on its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace wzcampaign
{

using Clock = std::chrono::steady_clock;

// Nanoseconds on the steady clock, the time unit of the records and of the calls' logs.
int64_t NowNs();
// Milliseconds since the program's start, for the logs.
double SinceStartMs(int64_t timeNs);

struct SWireByte
{
    int64_t nTimeNs = 0;
    unsigned nChannel = 0;
    bool bFromHost = false; // false: from the instrument
    uint8_t nByte = 0;
};

class CWireRecord
{
public:
    // Opens a channel and returns its number (from 1).
    unsigned OpenChannel(std::string description);
    // Appends bytes that went over a channel in one direction, all taken in at timeNs.
    void Append(unsigned channel, bool fromHost, std::string_view bytes, int64_t timeNs);
    // Bytes the host sent while no instrument was on the line (the relay dropped them), counted only.
    void CountDropped(size_t count);

    std::vector<SWireByte> Bytes() const;
    std::vector<std::string> ChannelDescriptions() const;
    size_t Dropped() const;

private:
    mutable std::mutex m_Lock;
    std::vector<SWireByte> m_Bytes;
    std::vector<std::string> m_Channels;
    size_t m_nDropped = 0;
};

} // namespace wzcampaign
