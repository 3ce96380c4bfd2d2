#include "tools/wzsim/transports/PortLink.h"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace wzsim
{
namespace
{

// The folder, locked for one look-and-change: every program that links ports through CPortLink takes
// the lock, so two of them never both find the same leftover link and replace it one after the other.
// A folder that cannot be locked (some network file systems) is used without.
class CLockedFolder
{
public:
    explicit CLockedFolder(const std::string& folder)
        : m_nFd(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
        if (m_nFd < 0) throw std::system_error(errno, std::generic_category(), folder);
        while (flock(m_nFd, LOCK_EX) != 0 && errno == EINTR)
        {
        }
    }
    ~CLockedFolder() { close(m_nFd); } // also releases the lock
    CLockedFolder(const CLockedFolder&) = delete;
    CLockedFolder& operator=(const CLockedFolder&) = delete;

    int Fd() const { return m_nFd; }

private:
    int m_nFd;
};

// Where the link at name leads; empty when it is no link or cannot be read.
std::string ReadLinkAt(int folder, const char* name)
{
    char buffer[4096];
    const ssize_t n = readlinkat(folder, name, buffer, sizeof buffer);
    if (n < 0 || static_cast<size_t>(n) >= sizeof buffer) return {};
    return std::string(buffer, static_cast<size_t>(n));
}

// A name a pseudo-terminal's slave has: a number in the folder of our own slave (/dev/pts).
bool IsSlaveName(const std::filesystem::path& path, const std::filesystem::path& slaveFolder)
{
    const std::string name = path.filename().string();
    return path.parent_path() == slaveFolder && !name.empty() &&
           name.find_first_not_of("0123456789") == std::string::npos;
}

} // namespace

CPortLink::CPortLink(const std::string& folder, unsigned port, const std::string& target)
    : m_Path(std::filesystem::path(folder) / ("COM" + std::to_string(port))), m_strTarget(target)
{
    const std::string name = m_Path.filename().string();
    const std::string taken = m_Path.string() + " is taken: ";
    CLockedFolder locked(folder);
    struct stat standing = {};
    if (fstatat(locked.Fd(), name.c_str(), &standing, AT_SYMLINK_NOFOLLOW) == 0)
    {
        if (S_ISREG(standing.st_mode)) throw CPortTaken(taken + "a file, not a link (left as it is)", false);
        if (S_ISDIR(standing.st_mode)) throw CPortTaken(taken + "a folder (left as it is)", false);
        if (!S_ISLNK(standing.st_mode)) throw CPortTaken(taken + "not a link (left as it is)", false);
        // A slave node exists exactly while its master is open, so a link to one that exists leads to a
        // line that some process serves (perhaps under a reused number: that cannot be told from here,
        // and a link that may be another program's is never taken). A link to a slave that is gone is
        // what a run that was killed leaves behind, and so is one to our own slave: its number was the
        // killed run's and came to us.
        const std::string leadsTo = ReadLinkAt(locked.Fd(), name.c_str());
        struct stat node = {};
        const bool slaveName = IsSlaveName(leadsTo, std::filesystem::path(target).parent_path());
        const bool gone =
            leadsTo == target || (!leadsTo.empty() && lstat(leadsTo.c_str(), &node) != 0 && errno == ENOENT);
        if (!slaveName)
            throw CPortTaken(taken + "it leads to " + (leadsTo.empty() ? "?" : leadsTo) +
                                 ", not to a pseudo-terminal (left as it is)",
                             false);
        if (!gone)
            throw CPortTaken(
                taken + "it leads to " + leadsTo +
                    ", a pseudo-terminal that is open (is another simulator serving it?); left as it is",
                true);
        if (unlinkat(locked.Fd(), name.c_str(), 0) != 0 && errno != ENOENT)
            throw std::system_error(errno, std::generic_category(), m_Path.string());
    }
    else if (errno != ENOENT)
        throw std::system_error(errno, std::generic_category(), m_Path.string());
    if (symlinkat(target.c_str(), locked.Fd(), name.c_str()) != 0)
    {
        // Only a program that does not take the lock can have put something there since the look.
        if (errno == EEXIST)
            throw CPortTaken(taken + "something appeared there meanwhile (left as it is)", false);
        throw std::system_error(errno, std::generic_category(), m_Path.string());
    }
}

CPortLink::~CPortLink()
{
    try
    {
        CLockedFolder locked(m_Path.parent_path().string());
        const std::string name = m_Path.filename().string();
        if (ReadLinkAt(locked.Fd(), name.c_str()) == m_strTarget) unlinkat(locked.Fd(), name.c_str(), 0);
    }
    catch (const std::system_error&)
    {
        // The folder is gone or unreadable: there is no link of ours to remove.
    }
}

} // namespace wzsim
