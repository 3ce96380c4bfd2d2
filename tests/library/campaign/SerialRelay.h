// A relay on a serial line: the library opens the slave of a pseudo-terminal of the relay's own, linked
// as COM<n> in the port folder WZLINK_PORTS leads to, and the relay copies every byte between that line
// and the port an instrument serves (the slave of the instrument's pseudo-terminal), recording each one
// as it takes it in. The line settings the library gives its side (the rate) are given to the
// instrument's side before the bytes they came with, so the instrument hears the line as if it were the
// library's own. The copying runs on a thread of the relay's with poll; attaching and detaching are
// handed to it and waited for.
#pragma once

#include "tests/library/campaign/WireRecord.h"
#include "tools/wzsim/transports/Pty.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <termios.h>
#include <thread>

namespace wzcampaign
{

class CSerialRelay
{
public:
    // Links <folder>/COM<port> to the relay's line; throws std::system_error when that fails.
    CSerialRelay(CWireRecord& record, const std::string& folder, unsigned port);
    ~CSerialRelay();
    CSerialRelay(const CSerialRelay&) = delete;
    CSerialRelay& operator=(const CSerialRelay&) = delete;

    // Opens the instrument's port (a pseudo-terminal slave) and copies to and from it in a new channel;
    // false when it cannot be opened.
    bool Attach(const std::string& instrumentPort);
    // Lets go of the instrument's port (the instrument has gone); bytes the library sends are dropped
    // until the next Attach.
    void Detach();

private:
    struct SRequest
    {
        bool bAttach = false;
        std::string strPort;
    };

    void Run();
    bool Serve(const SRequest& request);
    void CloseInstrument();
    void MirrorRate();

    CWireRecord& m_Record;
    wzsim::CPty m_Line; // the library's side
    int m_nWake = -1;
    int m_nInstrument = -1;
    unsigned m_nChannel = 0;
    std::optional<speed_t> m_Rate;
    std::string m_strToInstrument;
    std::string m_strToHost;

    std::mutex m_Lock;
    std::condition_variable m_Served;
    std::optional<SRequest> m_Request;
    bool m_bLastResult = false;
    bool m_bStop = false;
    std::thread m_Thread;
};

} // namespace wzcampaign
