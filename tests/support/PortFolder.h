// WZLINK_PORTS leads to a folder of the test's own (empty until a simulated instrument links itself
// there) for the object's lifetime, so no real port is ever touched; what was set before comes back.
#pragma once

#include "tools/wzsim/transports/Pty.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace wztest
{

class CScopedPortFolder
{
public:
    CScopedPortFolder()
    {
        if (const char* old = std::getenv("WZLINK_PORTS")) m_Previous = old;
        setenv("WZLINK_PORTS", m_Folder.Path().c_str(), 1);
    }
    ~CScopedPortFolder()
    {
        if (m_Previous)
            setenv("WZLINK_PORTS", m_Previous->c_str(), 1);
        else
            unsetenv("WZLINK_PORTS");
    }
    CScopedPortFolder(const CScopedPortFolder&) = delete;
    CScopedPortFolder& operator=(const CScopedPortFolder&) = delete;
    const std::string& Path() const { return m_Folder.Path(); }

private:
    wzsim::CPortFolder m_Folder;
    std::optional<std::string> m_Previous;
};

} // namespace wztest
