// wzsim as a child process serving one instrument: on a pseudo-terminal linked as COM1 in a folder of
// its own, or on an ephemeral TCP port of 127.0.0.1. As a process it can be paused (SIGSTOP, SIGCONT)
// and killed, as an instrument that is held up or switched off. Every wzsim started is known to
// StopEverySimulator, which a watchdog calls before it ends a stuck program, so no paused child is left.
#pragma once

#include "tests/support/ChildProcess.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wzcampaign
{

struct SSimSpec
{
    unsigned nModel = 0;
    bool bTcp = false;
    std::string strFolder;           // the folder of its COM1 (serial only)
    std::vector<std::string> faults; // --fault values
    bool bSpareSetUp = false;
};

class CSimProcess
{
public:
    // Starts wzsim and reads where it serves; Ready() says whether it does.
    explicit CSimProcess(const SSimSpec& spec);
    // Lets it run again if paused, and stops it.
    ~CSimProcess();
    CSimProcess(const CSimProcess&) = delete;
    CSimProcess& operator=(const CSimProcess&) = delete;

    bool Ready() const { return m_bReady; }
    // The instrument's serial port (the pseudo-terminal slave) or TCP port.
    const std::string& SerialPort() const { return m_strSerialPort; }
    uint16_t TcpPort() const { return m_nTcpPort; }
    // What wzsim said it serves, or what went wrong.
    const std::string& Description() const { return m_strDescription; }

    void Pause();
    void Resume();

private:
    std::unique_ptr<wztest::CChildProcess> m_pChild;
    pid_t m_nPid = -1;
    bool m_bReady = false;
    std::string m_strSerialPort;
    uint16_t m_nTcpPort = 0;
    std::string m_strDescription;
};

// Kills every wzsim still running (SIGCONT, then SIGKILL): for a program that ends at once.
void StopEverySimulator();

} // namespace wzcampaign
