#include "streamio/IoStream.h"

#include "util/ForkChild.h"
#include "util/NeverDestroyed.h"

#include <mutex>
#include <vector>

namespace StreamIO
{
namespace
{

// The registry's state has static lifetime, so streams that outlive the stream layer's stop can still
// be destroyed safely: they find the registry closed and nothing to remove.
struct SRegistry
{
    std::recursive_mutex lock;
    std::vector<CIoStream*> entries;
    uint32_t counter = 0x400;
    bool open = true;
};

SRegistry& TheRegistry()
{
    // Never destroyed: destructors may run at process exit. Kept in static storage, not on the heap,
    // so unloading the library leaves nothing behind.
    return wz::NeverDestroyed<SRegistry>();
}

uint32_t Register(CIoStream* stream)
{
    SRegistry& r = TheRegistry();
    std::lock_guard guard(r.lock);
    if (!r.open) return 0;
    size_t index = 0;
    while (index < r.entries.size() && r.entries[index] != nullptr)
        ++index;
    if (index >= kMaxRegisteredStreams) return 0;
    if (index == r.entries.size()) r.entries.push_back(nullptr);
    r.entries[index] = stream;
    uint32_t id = static_cast<uint32_t>(index) | (r.counter & 0xFFFFFC00u);
    r.counter += 0x400;
    if (r.counter == 0) // the addition overflowed 32 bits
        r.counter = 0x400;
    return id;
}

void Unregister(CIoStream* stream, uint32_t id)
{
    if (id == 0) return;
    SRegistry& r = TheRegistry();
    std::lock_guard guard(r.lock);
    size_t index = id & 0x3FF;
    if (index < r.entries.size() && r.entries[index] == stream) r.entries[index] = nullptr;
}

} // namespace

CIoStream::CIoStream(const wchar_t* name) : m_strName(name ? name : L"")
{
    m_nId = Register(this);
}

CIoStream::~CIoStream()
{
    Unregister(this, m_nId);
}

void CIoStream::Raise(int code)
{
    m_nLastError = code;
    if (code != errNone) throw CStreamException(code, m_strName);
}

void CIoStream::Close()
{
    try
    {
        CloseOrThrow();
    }
    catch (const CStreamException&)
    {
    }
}

void CIoStream::PurgeInput() {}
uint32_t CIoStream::GetInputCount()
{
    return 0;
}
void CIoStream::Flush() {}
uint32_t CIoStream::GetByteRate()
{
    return 0;
}
bool CIoStream::GetTimeouts(int&, int&)
{
    return false;
}
bool CIoStream::SetTimeouts(int, int)
{
    return false;
}
bool CIoStream::AbortTransfers()
{
    return false;
}
bool CIoStream::HasError()
{
    return GetError() != errNone;
}
bool CIoStream::IsTimeoutError()
{
    return IsTimeoutCode(GetError());
}
int CIoStream::GetError()
{
    return m_nLastError;
}

int CIoStream::ReadByte()
{
    // A byte that did not arrive reads as 0; GetError tells a byte from a time-out.
    uint8_t value = 0;
    if (Read(&value, 1) != 1) value = 0;
    return value;
}

uint32_t CIoStream::WriteByte(uint8_t value)
{
    return Write(&value, 1);
}
bool CIoStream::CanSeek()
{
    return false;
}
uint32_t CIoStream::GetLength()
{
    return 0;
}
uint32_t CIoStream::GetPosition()
{
    return 0;
}
uint32_t CIoStream::Seek(int32_t, int)
{
    return 0;
}
uint32_t CIoStream::SeekTo(uint32_t)
{
    return 0;
}
void CIoStream::Truncate() {}

namespace Registry
{

void Activate()
{
    SRegistry& r = TheRegistry();
    std::lock_guard guard(r.lock);
    r.open = true;
}

void ShutdownAll()
{
    SRegistry& r = TheRegistry();
    std::lock_guard guard(r.lock);
    // The count is read again after each stream: a destructor may run re-entrantly under the lock.
    for (size_t i = 0; i < r.entries.size(); ++i)
    {
        CIoStream* stream = r.entries[i];
        if (stream == nullptr) continue;
        if (stream->GetDeleteAtShutdown())
            delete stream;
        else
            stream->Close();
    }
    r.entries.clear();
    r.entries.shrink_to_fit();
    r.open = false;
}

uint32_t LiveCount()
{
    SRegistry& r = TheRegistry();
    std::lock_guard guard(r.lock);
    uint32_t n = 0;
    for (CIoStream* s : r.entries)
        n += s != nullptr;
    return n;
}

void LockForFork()
{
    TheRegistry().lock.lock();
}

void UnlockAfterFork()
{
    TheRegistry().lock.unlock();
}

void ForgetInForkedChild()
{
    SRegistry& r = TheRegistry();
    wz::RenewInForkedChild(r.lock);
    // The streams stay alive with their owners and are never closed here: their descriptors are the
    // parent's connections too. Destroyed some day, they find no entry of theirs.
    r.entries.clear();
}

void ResetForTesting(uint32_t counter)
{
    SRegistry& r = TheRegistry();
    std::lock_guard guard(r.lock);
    r.entries.clear();
    r.counter = counter;
    r.open = true;
}

} // namespace Registry

} // namespace StreamIO
