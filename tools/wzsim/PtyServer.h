// Serves a simulated instrument on the master side of a pseudo-terminal, on a thread of its own, so
// that the library can open the slave side as a serial port. Delays are real time here.
#pragma once

#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/Pty.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace wzsim
{

class CPtyServer
{
public:
    // Opens a pseudo-terminal and starts serving; the instrument must outlive the server. Throws
    // std::system_error when no pseudo-terminal can be had.
    explicit CPtyServer(CInstrument& instrument);
    // Stops serving at once (also in the middle of a delayed answer) and closes the master.
    ~CPtyServer();
    CPtyServer(const CPtyServer&) = delete;
    CPtyServer& operator=(const CPtyServer&) = delete;

    const std::string& SlavePath() const { return m_Pty.SlavePath(); }
    CInstrument& Instrument() { return m_Instrument; }
    // Links <folder>/COM<port> to the slave. Throws std::system_error on failure.
    void LinkAs(const std::string& folder, unsigned port) const;
    // Drops the line now, as an instrument that is switched off: the master closes and the slave side
    // sees a hang-up. Returns once the master is closed.
    void HangUp();
    // False once the line has been dropped (by HangUp or the hang-up fault).
    bool IsServing() const { return !m_bClosed.load(); }

private:
    void Serve();
    void ServeInput();
    void Deliver(const SOutput& output);
    bool WriteAll(const std::string& bytes);
    // Waits for up to ms (-1: no limit) or until woken; true when woken.
    bool WaitForWake(int ms);
    bool HandleWake();
    void CloseMaster();

    CInstrument& m_Instrument;
    CPty m_Pty;
    int m_nWakeFd = -1;
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bHangUpRequested{false};
    std::atomic<bool> m_bClosed{false};
    std::mutex m_Mutex;
    std::condition_variable m_Closed;
    std::thread m_Thread;
};

} // namespace wzsim
