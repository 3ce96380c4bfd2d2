/*
 * Keeps one growing byte log, the channel descriptions and a drop count behind one mutex, so relay
 * threads can append while a reader takes copies.
 */
#include "tests/library/campaign/WireRecord.h"

#include <utility>

namespace wzcampaign
{

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double SinceStartMs(int64_t timeNs)
{
    // The reference time is fixed at the first call of this function.
    static const int64_t start = NowNs();
    return static_cast<double>(timeNs - start) / 1e6;
}

unsigned CWireRecord::OpenChannel(std::string description)
{
    std::lock_guard lock(m_Lock);
    m_Channels.push_back(std::move(description));
    // The number is the count after the push: the first channel is 1, found at index 0 of
    // ChannelDescriptions.
    return static_cast<unsigned>(m_Channels.size());
}

void CWireRecord::Append(unsigned channel, bool fromHost, std::string_view bytes, int64_t timeNs)
{
    std::lock_guard lock(m_Lock);
    // Each byte gets its own entry, all with the same time.
    for (char c : bytes)
        m_Bytes.push_back({timeNs, channel, fromHost, static_cast<uint8_t>(c)});
}

void CWireRecord::CountDropped(size_t count)
{
    std::lock_guard lock(m_Lock);
    m_nDropped += count;
}

std::vector<SWireByte> CWireRecord::Bytes() const
{
    std::lock_guard lock(m_Lock);
    // Returns a copy, so the caller reads it while relays keep appending.
    return m_Bytes;
}

std::vector<std::string> CWireRecord::ChannelDescriptions() const
{
    std::lock_guard lock(m_Lock);
    return m_Channels;
}

size_t CWireRecord::Dropped() const
{
    std::lock_guard lock(m_Lock);
    return m_nDropped;
}

} // namespace wzcampaign
