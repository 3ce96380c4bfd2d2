/*
 * Wraps the POSIX pseudo-terminal calls in CPty, links a COM<n> name to a path with LinkPort, and
 * makes a temporary port folder with CPortFolder. CPty opens the master first and derives the
 * slave path from it. HoldSlave opens that path, so SetSlaveRaw only succeeds after HoldSlave.
 */
#include "tools/wzsim/transports/Pty.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace wzsim
{

CPty::CPty()
{
    m_nMaster = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (m_nMaster < 0) throw std::system_error(errno, std::generic_category(), "posix_openpt");
    char name[128];
    // The three calls run in order and stop at the first failure. errno is saved before close can
    // change it. The master is closed here because a throwing constructor runs no destructor.
    if (grantpt(m_nMaster) != 0 || unlockpt(m_nMaster) != 0 || ptsname_r(m_nMaster, name, sizeof name) != 0)
    {
        int e = errno;
        close(m_nMaster);
        throw std::system_error(e, std::generic_category(), "pty slave");
    }
    m_strSlave = name;
}

CPty::~CPty()
{
    if (m_nHeldSlave >= 0) close(m_nHeldSlave);
    CloseMaster();
}

void CPty::CloseMaster()
{
    if (m_nMaster >= 0) close(m_nMaster);
    m_nMaster = -1;
}

void CPty::HoldSlave()
{
    if (m_nHeldSlave < 0) m_nHeldSlave = open(m_strSlave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
}

bool CPty::SetSlaveRaw()
{
    termios settings{};
    if (m_nHeldSlave < 0 || tcgetattr(m_nHeldSlave, &settings) != 0) return false;
    cfmakeraw(&settings);
    return tcsetattr(m_nHeldSlave, TCSANOW, &settings) == 0;
}

void LinkPort(const std::string& folder, unsigned port, const std::string& target)
{
    std::filesystem::path link = std::filesystem::path(folder) / ("COM" + std::to_string(port));
    std::error_code ec;
    // Whatever stands at the name is removed first, and its error is ignored, since create_symlink
    // fails on a name that exists.
    std::filesystem::remove(link, ec);
    std::filesystem::create_symlink(target, link); // throws filesystem_error (a system_error)
}

CPortFolder::CPortFolder()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/wzports-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr)
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    m_strPath = pattern;
}

CPortFolder::~CPortFolder()
{
    std::error_code ec;
    std::filesystem::remove_all(m_strPath, ec);
}

} // namespace wzsim
