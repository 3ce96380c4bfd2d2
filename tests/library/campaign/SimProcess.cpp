/*
 * Starts wzsim as a child process with arguments built from the spec, then reads up to four of its
 * first lines to learn where it serves. Each started child's pid goes into one set shared by the
 * whole process, guarded by its own lock. The destructor resumes and stops its child and removes
 * the pid. StopEverySimulator walks the same set, so any child still registered is continued and
 * killed.
 */
#include "tests/library/campaign/SimProcess.h"

#include <csignal>
#include <mutex>
#include <set>

namespace wzcampaign
{
namespace
{

// The lock and the set are function-local statics, built on first use, so they exist whenever a
// destructor or StopEverySimulator reaches them.
std::mutex& ChildrenLock()
{
    static std::mutex lock;
    return lock;
}

std::set<pid_t>& Children()
{
    static std::set<pid_t> children;
    return children;
}

} // namespace

CSimProcess::CSimProcess(const SSimSpec& spec)
{
    std::vector<std::string> arguments = {WZSIM_PATH};
    // TCP asks for port 0 so the system picks the port, which is read back below; serial always
    // serves COM1 in the spec's folder.
    if (spec.bTcp)
        arguments.insert(arguments.end(), {"--tcp", "127.0.0.1:0"});
    else
        arguments.insert(arguments.end(), {"--ports", spec.strFolder, "--com", "1"});
    arguments.insert(arguments.end(), {"--model", std::to_string(spec.nModel)});
    for (const std::string& fault : spec.faults)
        arguments.insert(arguments.end(), {"--fault", fault});
    if (spec.bSpareSetUp) arguments.push_back("--spare-setup");
    m_pChild = std::make_unique<wztest::CChildProcess>(arguments, true);
    m_nPid = m_pChild->Pid();
    // A pid that is not positive means no child is registered, and Pause, Resume and the
    // destructor then do nothing.
    if (m_nPid > 0)
    {
        std::lock_guard lock(ChildrenLock());
        Children().insert(m_nPid);
    }
    // "tcp 127.0.0.1:PORT: model ..." or "DIR/COM1 -> /dev/pts/N: model ..."; notes may come first.
    for (int i = 0; i < 4 && !m_bReady; ++i)
    {
        std::optional<std::string> line = m_pChild->ReadLine(5000);
        // No line in time ends the search with m_bReady still false.
        if (!line) break;
        // Keeps the last line read, so after a failure it shows what wzsim said last.
        m_strDescription = *line;
        if (spec.bTcp && line->rfind("tcp 127.0.0.1:", 0) == 0)
        {
            m_nTcpPort = static_cast<uint16_t>(std::stoul(line->substr(14)));
            m_bReady = m_nTcpPort != 0;
        }
        else if (!spec.bTcp)
        {
            const size_t arrow = line->find(" -> ");
            const size_t end = line->find(": model ");
            if (arrow != std::string::npos && end != std::string::npos && end > arrow)
            {
                // For "DIR/COM1 -> /dev/pts/5: model ..." the text starts 4 past the arrow and
                // runs up to ": model ", giving "/dev/pts/5".
                m_strSerialPort = line->substr(arrow + 4, end - arrow - 4);
                m_bReady = true;
            }
        }
    }
}

CSimProcess::~CSimProcess()
{
    if (m_nPid > 0)
    {
        // SIGCONT first, so a paused child is running again when it is stopped.
        kill(m_nPid, SIGCONT);
        m_pChild->Stop();
        std::lock_guard lock(ChildrenLock());
        Children().erase(m_nPid);
    }
}

void CSimProcess::Pause()
{
    if (m_nPid > 0) kill(m_nPid, SIGSTOP);
}

void CSimProcess::Resume()
{
    if (m_nPid > 0) kill(m_nPid, SIGCONT);
}

void StopEverySimulator()
{
    std::lock_guard lock(ChildrenLock());
    for (pid_t pid : Children())
    {
        kill(pid, SIGCONT);
        kill(pid, SIGKILL);
    }
}

} // namespace wzcampaign
