// The in-memory file store: a named container of in-memory files, kept by name. The stream layer
// holds one store, "RAM:", for the library's lifetime; nothing in the library puts files into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace StreamIO
{

class CRamFile
{
public:
    CRamFile() = default;
    ~CRamFile();
    CRamFile(const CRamFile&) = delete;
    CRamFile& operator=(const CRamFile&) = delete;

private:
    std::vector<uint8_t> m_Data;
    std::mutex m_Lock;
};

class CRamDisk
{
public:
    // Raises CStreamException with errInvalidName when the name holds a ':' anywhere but at its end;
    // a name without a ':' gets one appended.
    explicit CRamDisk(const std::wstring& name);
    ~CRamDisk();
    CRamDisk(const CRamDisk&) = delete;
    CRamDisk& operator=(const CRamDisk&) = delete;

    const std::wstring& GetName() const { return m_strName; }
    size_t GetFileCount() const;

    // The store's name for a requested name, or empty when the name is not acceptable.
    static std::wstring NormalizeName(const std::wstring& name);

private:
    std::wstring m_strName;
    std::unordered_map<std::wstring, std::unique_ptr<CRamFile>> m_Files;
    mutable std::mutex m_Lock;
};

} // namespace StreamIO
