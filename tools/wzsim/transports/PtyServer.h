// Serves a simulated instrument on the master side of a pseudo-terminal, on a thread of its own, so
// that the library can open the slave side as a serial port. Delays are real time here.
#pragma once

#include "tools/wzsim/transports/LineServer.h"
#include "tools/wzsim/transports/Pty.h"

#include <string>

namespace wzsim
{

class CPtyServer final : public CLineServer
{
public:
    // Opens a pseudo-terminal and starts serving; the instrument must outlive the server. Throws
    // std::system_error when no pseudo-terminal can be had.
    explicit CPtyServer(CInstrument& instrument);
    // Stops serving at once (also in the middle of a delayed answer) and closes the master.
    ~CPtyServer() override;

    const std::string& SlavePath() const { return m_Pty.SlavePath(); }
    // Links <folder>/COM<port> to the slave, replacing what stands there (LinkPort: for tests in a folder
    // of their own). Throws std::system_error on failure.
    void LinkAs(const std::string& folder, unsigned port) const;
    // The slave descriptor the server keeps open: tests pause the line's output (tcflow) through it, as an
    // instrument that holds the host off does.
    int HeldSlaveFd() const { return m_Pty.HeldSlaveFd(); }
    // HangUp() drops the line as an instrument that is switched off: the master closes and the slave
    // side sees a hang-up.

private:
    int LineFd() const override { return m_Pty.MasterFd(); }
    ssize_t ReadInput(char* buffer, size_t size) override;
    void OnLineDown() override;
    ssize_t WriteOutput(std::string_view bytes) override;
    void CloseLine() override { m_Pty.CloseMaster(); }

    CPty m_Pty;
};

} // namespace wzsim
