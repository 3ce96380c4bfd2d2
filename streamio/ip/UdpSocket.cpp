#include "streamio/ip/UdpSocket.h"

#include "streamio/StreamErrors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>

namespace StreamIO
{
namespace
{

// A port-unreachable answer to an earlier datagram surfaces as ECONNREFUSED on the next call; it means
// the instrument's end went away, which the stream treats as a reset connection and reconnects.
int UdpErrorFromErrno(int errnoValue)
{
    return errnoValue == ECONNREFUSED ? errWsaConnReset : SocketErrorFromErrno(errnoValue);
}

bool IsRetryable(int errnoValue)
{
    return errnoValue == EAGAIN || errnoValue == EWOULDBLOCK || errnoValue == EINTR;
}

// Send failures that only mean the datagram did not go out.
bool IsLostDatagram(int code)
{
    return code == errWsaConnAborted || code == errWsaConnReset || code == errWsaTimedOut;
}

} // namespace

int CUdpSocket::Connect()
{
    if (!IsServer()) return ConnectToHost(SOCK_DGRAM, IPPROTO_UDP);
    int fd = -1;
    int code = BindLocal(SOCK_DGRAM, IPPROTO_UDP, fd);
    if (fd >= 0) m_hSocket = fd;
    return code;
}

int CUdpSocket::Disconnect()
{
    int code = CIpSocket::Disconnect();
    FreeDatagram();
    m_nPeerLen = 0;
    return code;
}

void CUdpSocket::FreeDatagram()
{
    m_pDatagram.reset();
    m_pDatagramPos = nullptr;
    m_nDatagramLeft = 0;
}

int CUdpSocket::TakeFromRest(char* buffer, int size)
{
    const int count = std::min(size, m_nDatagramLeft);
    std::memcpy(buffer, m_pDatagramPos, static_cast<size_t>(count));
    m_pDatagramPos += count;
    m_nDatagramLeft -= count;
    if (m_nDatagramLeft == 0) FreeDatagram();
    return count;
}

bool CUdpSocket::IsFromPeer(const sockaddr_storage& from, socklen_t len) const
{
    if (from.ss_family != m_Peer.ss_family) return false;
    if (from.ss_family == AF_INET)
    {
        const auto& a = reinterpret_cast<const sockaddr_in&>(from);
        const auto& b = reinterpret_cast<const sockaddr_in&>(m_Peer);
        return a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
    }
    return len == m_nPeerLen && std::memcmp(&from, &m_Peer, len) == 0;
}

int CUdpSocket::ReceiveDatagram(char* buffer, int size, int& received)
{
    received = -1;
    // A datagram larger than the caller's buffer is received whole and its rest kept for the next reads.
    int pending = 0;
    std::unique_ptr<char[]> whole;
    char* target = buffer;
    int capacity = size;
    if (ioctl(m_hSocket, FIONREAD, &pending) == 0 && pending > size)
    {
        whole = std::make_unique<char[]>(static_cast<size_t>(pending));
        target = whole.get();
        capacity = pending;
    }
    sockaddr_storage from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(m_hSocket, target, static_cast<size_t>(capacity), 0,
                         reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return IsRetryable(errno) ? errNone : UdpErrorFromErrno(errno);
    if (IsServer())
    {
        if (m_bConnected && !IsFromPeer(from, len)) return errNone; // another sender: not our instrument
        if (!m_bConnected && n > 0)
        {
            m_Peer = from;
            m_nPeerLen = len;
            m_bConnected = true;
        }
    }
    // Only what the receive returned is data: the rest of the buffer was never written.
    const int count = static_cast<int>(n);
    if (!whole)
    {
        received = count;
        return errNone;
    }
    const int given = std::min(size, count);
    std::memcpy(buffer, whole.get(), static_cast<size_t>(given));
    if (count > given)
    {
        m_pDatagram = std::move(whole);
        m_pDatagramPos = m_pDatagram.get() + given;
        m_nDatagramLeft = count - given;
    }
    received = given;
    return errNone;
}

int CUdpSocket::Receive(char* buffer, int size, int& received, const wz::CDeadline& deadline)
{
    received = 0;
    if (size <= 0) return errNone; // receiving into nothing would discard a whole datagram
    if (m_nDatagramLeft > 0)
    {
        received = TakeFromRest(buffer, size);
        return EndTransfer(errNone);
    }
    // Datagrams of other senders than a server's peer are dropped within the same deadline.
    for (;;)
    {
        bool ready = false;
        int code = WaitForSocket(m_hSocket, POLLIN, deadline, ready);
        if (code != errNone) return EndTransfer(code);
        if (!ready) return EndTransfer(errTimeout);
        int got = -1;
        code = ReceiveDatagram(buffer, size, got);
        if (code != errNone) return EndTransfer(code);
        if (got >= 0)
        {
            received = got;
            return EndTransfer(errNone);
        }
    }
}

int CUdpSocket::Send(const char* buffer, int size, int& sent)
{
    sent = 0;
    if (size <= 0 || !m_bConnected) // a server that has heard from nobody has nobody to answer
        return EndTransfer(errNone);
    const wz::CDeadline deadline = SocketDeadline(m_tvWrite);
    for (;;)
    {
        bool ready = false;
        int code = WaitForSocket(m_hSocket, POLLOUT, deadline, ready);
        if (code != errNone) return EndTransfer(code);
        if (!ready) return EndTransfer(errTimeout);
        ssize_t n = IsServer() ? sendto(m_hSocket, buffer, static_cast<size_t>(size), MSG_NOSIGNAL,
                                        reinterpret_cast<const sockaddr*>(&m_Peer), m_nPeerLen)
                               : send(m_hSocket, buffer, static_cast<size_t>(size), MSG_NOSIGNAL);
        if (n >= 0)
        {
            sent = static_cast<int>(n);
            return EndTransfer(errNone);
        }
        if (IsRetryable(errno)) continue;
        code = UdpErrorFromErrno(errno);
        return EndTransfer(IsLostDatagram(code) ? errNone : code);
    }
}

uint32_t CUdpSocket::GetInputCount() const
{
    if (m_nDatagramLeft > 0) return static_cast<uint32_t>(m_nDatagramLeft);
    return CIpSocket::GetInputCount();
}

} // namespace StreamIO
