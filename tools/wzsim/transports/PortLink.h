// The COM<n> link of a program that serves a pseudo-terminal in a port folder the user may share with
// other programs, other simulators and real ports: it is made only where no port is, and removed only
// while it is still the one made.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>

namespace wzsim
{

// A port that is not ours to take: the message names the path and what stands there.
class CPortTaken : public std::runtime_error
{
public:
    // served: what stands there is a line that another program serves (it goes when that one ends).
    CPortTaken(const std::string& message, bool served) : std::runtime_error(message), m_bServed(served) {}
    bool Served() const { return m_bServed; }

private:
    bool m_bServed;
};

class CPortLink
{
public:
    // Links <folder>/COM<port> to target, the slave of a pseudo-terminal the caller holds. Where the
    // name is free, or holds the link of a run that ended (one that leads to a pseudo-terminal of
    // target's folder that no longer exists: a slave node goes with its master), the link is made;
    // anything else is left as it stands and CPortTaken thrown. Throws std::system_error when the folder
    // cannot be read or written.
    CPortLink(const std::string& folder, unsigned port, const std::string& target);
    // Removes the link if it still leads to target (someone may have replaced it meanwhile).
    ~CPortLink();
    CPortLink(const CPortLink&) = delete;
    CPortLink& operator=(const CPortLink&) = delete;

    const std::filesystem::path& Path() const { return m_Path; }

private:
    std::filesystem::path m_Path;
    std::string m_strTarget;
};

} // namespace wzsim
