#include "tests/support/ScriptedStream.h"

#include "util/Clock.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

namespace wztest
{

using namespace StreamIO;

CScriptedStream::CScriptedStream(const wchar_t* name, bool open) : CIoStream(name)
{
    // The engine keeps what an instrument owes with the port's name for the next engine on it: each
    // scripted line of the default name is a port of its own, so no test meets another's instrument.
    static std::atomic<unsigned> lines{0};
    if (m_strName == L"SCRIPT:") m_strName += std::to_wstring(++lines);
    m_bOpen = open;
    if (open) m_nOpenFlags = ofReadWrite;
}

CScriptedStream::~CScriptedStream()
{
    Close();
}

bool CScriptedStream::Open(const std::wstring& name, uint32_t flags)
{
    if (m_bOpen)
    {
        SetError(errNotSupported);
        return false;
    }
    m_strName = name;
    m_nOpenFlags = flags;
    ClearError();
    m_bOpen = true;
    m_bHungUp = false;
    return true;
}

bool CScriptedStream::Reopen()
{
    if (m_strName.empty()) return false;
    return Open(m_strName, m_nOpenFlags);
}

void CScriptedStream::CloseOrThrow()
{
    ClearError();
    m_bOpen = false;
}

void CScriptedStream::CheckUsable(bool write)
{
    if (!m_bOpen) Raise(errInvalidHandle);
    if (m_bHungUp) Raise(errBrokenPipe);
    if (write && !(m_nOpenFlags & ofWrite)) Raise(errWriteFault);
    if (!write && !(m_nOpenFlags & ofRead)) Raise(errReadFault);
}

void CScriptedStream::PurgeInput()
{
    ClearError();
    ++m_nPurges;
    const uint64_t now = wz::NowMs();
    // Only what has already arrived is dropped; delayed bytes are still on their way.
    while (!m_Inbound.empty() && m_Inbound.front().nReadyAt <= now)
        m_Inbound.pop_front();
}

uint32_t CScriptedStream::GetInputCount()
{
    const uint64_t now = wz::NowMs();
    size_t n = 0;
    for (const SChunk& c : m_Inbound)
        if (c.nReadyAt <= now) n += c.bytes.size();
    return static_cast<uint32_t>(n);
}

bool CScriptedStream::GetTimeouts(int& readMs, int& writeMs)
{
    readMs = m_nReadTimeout;
    writeMs = m_nWriteTimeout;
    return true;
}

bool CScriptedStream::SetTimeouts(int readMs, int writeMs)
{
    if (m_bFailSetTimeouts)
    {
        SetError(errNotSupported);
        return false;
    }
    m_nReadTimeout = readMs;
    m_nWriteTimeout = writeMs;
    return true;
}

bool CScriptedStream::AbortTransfers()
{
    return true;
}

size_t CScriptedStream::Pending() const
{
    size_t n = 0;
    for (const SChunk& c : m_Inbound)
        n += c.bytes.size();
    return n;
}

void CScriptedStream::Push(const void* data, size_t count, uint32_t delayMs)
{
    if (count == 0) return;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint64_t readyAt = wz::NowMs() + delayMs;
    // Bytes on one line arrive in order: a chunk is never ready before the one pushed ahead of it.
    if (!m_Inbound.empty()) readyAt = std::max(readyAt, m_Inbound.back().nReadyAt);
    m_Inbound.push_back({readyAt, std::vector<uint8_t>(p, p + count)});
}

uint32_t CScriptedStream::Read(void* buffer, uint32_t count)
{
    CheckUsable(false);
    ClearError();
    if (count == 0) return 0;
    uint8_t* out = static_cast<uint8_t*>(buffer);
    const int timeout = m_nReadTimeout;
    const uint64_t start = wz::NowMs();
    const uint64_t deadline = timeout < 0 ? UINT64_MAX : start + static_cast<uint64_t>(timeout);
    uint32_t got = 0;
    while (got < count)
    {
        if (m_Inbound.empty())
        {
            // Nobody can push while we wait: a bounded wait just uses up its time.
            if (timeout > 0)
            {
                uint64_t now = wz::NowMs();
                if (now < deadline) wz::SleepMs(static_cast<uint32_t>(deadline - now));
            }
            break;
        }
        SChunk& chunk = m_Inbound.front();
        uint64_t now = wz::NowMs();
        if (chunk.nReadyAt > now)
        {
            if (chunk.nReadyAt > deadline)
            {
                if (timeout > 0 && now < deadline) wz::SleepMs(static_cast<uint32_t>(deadline - now));
                break;
            }
            wz::SleepMs(static_cast<uint32_t>(chunk.nReadyAt - now));
            continue;
        }
        uint32_t take = static_cast<uint32_t>(std::min<size_t>(chunk.bytes.size(), count - got));
        std::memcpy(out + got, chunk.bytes.data(), take);
        chunk.bytes.erase(chunk.bytes.begin(), chunk.bytes.begin() + take);
        if (chunk.bytes.empty()) m_Inbound.pop_front();
        got += take;
    }
    // As on a serial port: a read that delivered nothing is 38; a short read is no error.
    if (got == 0) SetError(errHandleEof);
    return got;
}

uint32_t CScriptedStream::Write(const void* buffer, uint32_t count)
{
    CheckUsable(true);
    ClearError();
    const uint8_t* p = static_cast<const uint8_t*>(buffer);
    m_strWritten.append(reinterpret_cast<const char*>(p), count);
    if (m_Peer && count > 0) m_Peer(*this, p, count);
    return count;
}

} // namespace wztest
