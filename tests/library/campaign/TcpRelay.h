// A relay on Ethernet: it listens on ADDRESS:3728, where the library connects, and for each connection
// it takes opens one to the instrument's TCP port on 127.0.0.1 and copies every byte between the two,
// recording each one as it takes it in. Each connection is a channel of the record. Either side's
// close closes the other; an instrument that is not there (no port, or refused) closes the library's
// connection at once. The copying runs on a thread of the relay's with poll.
#pragma once

#include "tests/library/campaign/WireRecord.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <string>
#include <thread>

namespace wzcampaign
{

// The port the library connects to.
inline constexpr uint16_t kInstrumentPort = 3728;

class CTcpRelay
{
public:
    // Listens on address:3728; throws std::system_error when the port cannot be had.
    CTcpRelay(CWireRecord& record, const std::string& address);
    ~CTcpRelay();
    CTcpRelay(const CTcpRelay&) = delete;
    CTcpRelay& operator=(const CTcpRelay&) = delete;

    // The instrument's port on 127.0.0.1 for the connections taken from now on (0: no instrument).
    void SetInstrumentPort(uint16_t port) { m_nInstrumentPort = port; }

private:
    struct SPair
    {
        int nHost = -1;
        int nInstrument = -1;
        bool bConnecting = true;
        unsigned nChannel = 0;
        std::string strToInstrument;
        std::string strToHost;
    };

    void Run();
    void Accept();
    // One round of copying for a pair whose descriptors poll reported; false when it is to be closed.
    bool Copy(SPair& pair, short hostEvents, short instrumentEvents);

    CWireRecord& m_Record;
    std::string m_strAddress;
    int m_nListener = -1;
    int m_nWake = -1;
    std::atomic<uint16_t> m_nInstrumentPort{0};
    std::atomic<bool> m_bStop{false};
    std::list<SPair> m_Pairs;
    std::thread m_Thread;
};

} // namespace wzcampaign
