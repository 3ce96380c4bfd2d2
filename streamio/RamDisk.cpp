/*
 * Names a store once at construction and guards its file table with the store's lock for counting
 * and teardown.
 */
#include "streamio/RamDisk.h"

#include "streamio/IoStream.h"

namespace StreamIO
{

CRamFile::~CRamFile() = default;

std::wstring CRamDisk::NormalizeName(const std::wstring& name)
{
    // "RAM" becomes "RAM:", "RAM:" is kept as it is, and "R:AM" yields empty, which the
    // constructor rejects with errInvalidName.
    size_t colon = name.find(L':');
    if (colon == std::wstring::npos) return name + L':';
    if (colon + 1 != name.size()) return std::wstring();
    return name;
}

CRamDisk::CRamDisk(const std::wstring& name) : m_strName(NormalizeName(name))
{
    if (m_strName.empty()) throw CStreamException(errInvalidName, name);
}

CRamDisk::~CRamDisk()
{
    std::lock_guard guard(m_Lock);
    while (!m_Files.empty())
        m_Files.erase(m_Files.begin());
}

size_t CRamDisk::GetFileCount() const
{
    std::lock_guard guard(m_Lock);
    return m_Files.size();
}

} // namespace StreamIO
