// Pseudo-terminals for the simulator and the tests: the simulated instrument sits on the master side,
// the library opens the slave side as a serial port through a COM<n> link in a port folder.
#pragma once

#include <string>

namespace wzsim
{

class CPty
{
public:
    CPty();  // opens a master (non-blocking, close-on-exec) and unlocks its slave; throws on failure
    ~CPty(); // closes the master (the slave side then sees a hang-up)
    CPty(const CPty&) = delete;
    CPty& operator=(const CPty&) = delete;

    int MasterFd() const { return m_nMaster; }
    const std::string& SlavePath() const { return m_strSlave; }
    // Closes the master now; the slave side sees a hang-up.
    void CloseMaster();
    // Keeps one slave descriptor open on our side, so the master does not report a hang-up (EIO) while
    // no other process has the port open.
    void HoldSlave();
    // Puts the held slave in raw mode (no echo, no line editing, no CR/LF translation), as a serial
    // port is, so the line carries the bytes unchanged also before a host has set it up; false when no
    // slave is held or the terminal refuses.
    bool SetSlaveRaw();
    // The descriptor HoldSlave keeps, -1 without one; tests read the line settings and pause output
    // (tcflow) through it.
    int HeldSlaveFd() const { return m_nHeldSlave; }

private:
    int m_nMaster = -1;
    int m_nHeldSlave = -1;
    std::string m_strSlave;
};

// Creates (or replaces, whatever stands there) the link <folder>/COM<n> leading to target: for tests in a
// folder of their own, which also replug a port this way. A program that links ports in a user's folder
// uses CPortLink (PortLink.h). Throws std::system_error on failure.
void LinkPort(const std::string& folder, unsigned port, const std::string& target);

// A fresh private folder under $TMPDIR (or /tmp), removed with its links on destruction.
class CPortFolder
{
public:
    CPortFolder();
    ~CPortFolder();
    CPortFolder(const CPortFolder&) = delete;
    CPortFolder& operator=(const CPortFolder&) = delete;
    const std::string& Path() const { return m_strPath; }

private:
    std::string m_strPath;
};

} // namespace wzsim
