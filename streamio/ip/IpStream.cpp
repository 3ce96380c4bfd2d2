#include "streamio/ip/IpStream.h"

#include "streamio/ip/TcpSocket.h"
#include "streamio/ip/UdpSocket.h"
#include "streamio/ip/Winsock.h"
#include "util/Clock.h"
#include "util/Deadline.h"
#include "util/Text.h"

#include <climits>
#include <vector>

namespace StreamIO
{
namespace
{

bool HasIpPrefix(const std::wstring& name)
{
    return name.size() >= 3 && wz::AsciiUpper(name.substr(0, 3)) == L"IP:";
}

// The codes of a broken connection, after which the stream reconnects.
bool IsConnectionLost(int code)
{
    return code == errWsaConnAborted || code == errWsaConnReset;
}

// The codes a transfer reports without raising.
bool IsTolerated(int code)
{
    return code == errNone || code == errTimeout || IsConnectionLost(code);
}

int ChunkSize(uint32_t count)
{
    return count > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
}

// Bounds the draining of a purge when datagrams keep arriving.
constexpr int kMaxPurgeRounds = 1024;

} // namespace

CIpStream::~CIpStream()
{
    if (!m_pSocket) return;
    Close();
}

bool CIpStream::Open(const std::wstring& name, uint32_t flags)
{
    if (m_pSocket)
    {
        SetError(errNotSupported);
        return false;
    }
    m_strName = HasIpPrefix(name) ? name : L"IP:" + name;
    m_nOpenFlags = flags;
    ClearError();
    Raise(StartWinsock());
    std::unique_ptr<CIpSocket> socket;
    if (flags & ofUdp)
        socket = std::make_unique<CUdpSocket>(m_strName);
    else
        socket = std::make_unique<CTcpSocket>(m_strName);
    Raise(socket->Connect());
    m_pSocket = std::move(socket);
    return true;
}

bool CIpStream::Reopen()
{
    if (m_strName.empty()) return false;
    return Open(m_strName, m_nOpenFlags);
}

void CIpStream::CloseOrThrow()
{
    ClearError();
    if (!m_pSocket) Raise(errInvalidHandle);
    int code = m_pSocket->Disconnect();
    m_pSocket.reset();
    Raise(code);
}

void CIpStream::PurgeInput()
{
    if (!m_pSocket || m_pSocket->GetInputCount() == 0) return;
    // Purging drains what is there and never waits for more.
    const wz::CDeadline now(0);
    std::vector<char> scratch;
    for (int round = 0; round < kMaxPurgeRounds; ++round)
    {
        const uint32_t pending = m_pSocket->GetInputCount();
        if (pending == 0) break;
        scratch.resize(pending);
        int received = 0;
        SetError(m_pSocket->Receive(scratch.data(), ChunkSize(pending), received, now));
        if (GetError() != errNone || received == 0) break;
    }
}

uint32_t CIpStream::GetInputCount()
{
    return m_pSocket ? m_pSocket->GetInputCount() : 0;
}

bool CIpStream::GetTimeouts(int& readMs, int& writeMs)
{
    if (!m_pSocket) return false;
    readMs = TimeValToMs(m_pSocket->GetReadTimeout());
    writeMs = TimeValToMs(m_pSocket->GetWriteTimeout());
    return true;
}

bool CIpStream::SetTimeouts(int readMs, int writeMs)
{
    if (!m_pSocket) return false;
    m_pSocket->SetReadTimeout(MsToTimeVal(readMs));
    m_pSocket->SetWriteTimeout(MsToTimeVal(writeMs));
    return true;
}

bool CIpStream::AbortTransfers()
{
    if (!m_pSocket) return false;
    m_pSocket->SetAbort(true);
    m_pSocket->Disconnect();
    wz::SleepMs(50);
    const int code = m_pSocket->Connect();
    m_pSocket->SetAbort(false);
    Raise(code);
    return true;
}

bool CIpStream::IsConnected()
{
    return m_pSocket && m_pSocket->IsConnected();
}

void CIpStream::Reconnect()
{
    int readMs = 0;
    int writeMs = 0;
    GetTimeouts(readMs, writeMs);
    Close();
    if (Reopen())
    {
        ClearError();
        SetTimeouts(readMs, writeMs);
    }
}

uint32_t CIpStream::Read(void* buffer, uint32_t count)
{
    ClearError();
    if (!m_pSocket) Raise(errInvalidHandle);
    if (!(m_nOpenFlags & ofRead)) Raise(errReadFault);
    // One deadline for every receive of the read, a wait for a server's client included: each waits only
    // for what is left of the time-out, and once it has run out a receive takes only what has arrived
    // and ends the read with 1460 when nothing has. A reconnect keeps the deadline.
    const wz::CDeadline deadline = SocketDeadline(m_pSocket->GetReadTimeout());
    uint32_t total = 0;
    for (;;)
    {
        int received = 0;
        const int code = m_pSocket->Receive(static_cast<char*>(buffer) + total, ChunkSize(count - total),
                                            received, deadline);
        SetError(code);
        if (!IsTolerated(code)) Raise(code);
        total += static_cast<uint32_t>(received);
        if (IsConnectionLost(code))
            Reconnect();
        else if (received == 0 && count != 0 && code != errTimeout)
        {
            SetError(errHandleEof);
            break;
        }
        if (GetError() != errNone || total >= count) break;
    }
    return total;
}

uint32_t CIpStream::Write(const void* buffer, uint32_t count)
{
    ClearError();
    if (!m_pSocket) Raise(errInvalidHandle);
    if (!(m_nOpenFlags & ofWrite)) Raise(errWriteFault);
    // A job whose cancel is raised writes nothing to its instrument (the stream takes nothing); a raise
    // waits for a write that passed the gate before it (util/Clock.h).
    const wz::CWriteGate gate;
    if (gate.IsShut())
    {
        SetError(errOperationAborted);
        return 0;
    }
    int sent = 0;
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        const int code = m_pSocket->Send(static_cast<const char*>(buffer), ChunkSize(count), sent);
        SetError(code);
        if (!IsTolerated(code)) Raise(code);
        if (!IsConnectionLost(code)) break;
        Reconnect();
        // Data is never sent twice; but a connection found broken before any of it went out sends it
        // once, on the new connection, so a command after an instrument's reset is not lost.
        if (sent != 0) break;
    }
    if (sent == 0 && count != 0 && GetError() != errTimeout) SetError(errHandleEof);
    return static_cast<uint32_t>(sent);
}

} // namespace StreamIO
