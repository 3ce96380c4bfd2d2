// A pseudo-terminal between the library and a simulated instrument served on a pseudo-terminal of its own
// (CPtyServer): the library opens the relay's slave as its serial port, and the relay passes every byte
// on both ways at once, keeping what the host sent and when.
//
// A served instrument reads nothing while it waits out a delayed answer, so what it received tells late,
// if at all, when the host wrote a byte. The relay reads the host's side whatever the instrument does:
// Mark() takes in everything the host had written when it was called (a read of the master flushes what
// the slave's writes left on its way), so the bytes after the mark are those the host wrote later.
#pragma once

#include "tools/wzsim/transports/Pty.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wztest
{

class CRelayedLine
{
public:
    // Relays to the instrument behind instrumentSlave (a served instrument's SlavePath()). Throws
    // std::system_error when a pseudo-terminal or the instrument's side cannot be had.
    explicit CRelayedLine(const std::string& instrumentSlave);
    ~CRelayedLine();
    CRelayedLine(const CRelayedLine&) = delete;
    CRelayedLine& operator=(const CRelayedLine&) = delete;

    // Links <folder>/COM<port> to the relay's slave (LinkPort).
    void LinkAs(const std::string& folder, unsigned port) const;
    // Takes in all that the host wrote before the call and returns how many bytes the host has sent.
    size_t Mark();
    // Everything the host sent, in order.
    std::string Sent() const;
    // The host's bytes from offset on, each piece as it arrived with its time in ms after the last mark,
    // control bytes in hex: for messages.
    std::string DescribeSentFrom(size_t offset) const;

private:
    struct SPiece
    {
        size_t nOffset;
        int64_t nAtMs;
    };

    void Run();
    // Reads what the host has written and passes it on; false once nothing is left to read now.
    bool ForwardFromHost();
    void ForwardFromInstrument();
    static void WriteAll(int fd, const char* bytes, size_t count);
    void Wake();

    wzsim::CPty m_Host;
    int m_nInstrument = -1;
    int m_nWake = -1;
    mutable std::mutex m_Mutex;
    std::condition_variable m_Marked;
    std::string m_Sent;
    std::vector<SPiece> m_Pieces;
    int64_t m_nMarkMs = 0;
    unsigned m_nMarkRequests = 0;
    unsigned m_nMarksDone = 0;
    bool m_bStop = false;
    std::thread m_Thread;
};

} // namespace wztest
