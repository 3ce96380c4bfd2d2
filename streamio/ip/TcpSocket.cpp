#include "streamio/ip/TcpSocket.h"

#include "streamio/StreamErrors.h"

#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace StreamIO
{
namespace
{

// The codes by which a server learns that its client has gone.
bool IsLostClient(int code)
{
    return code == errWsaNetReset || code == errWsaConnAborted || code == errWsaConnReset ||
           code == errWsaNotConn || code == errWsaTimedOut;
}

bool IsRetryable(int errnoValue)
{
    return errnoValue == EAGAIN || errnoValue == EWOULDBLOCK || errnoValue == EINTR;
}

// The code the stream reconnects on for a connection that broke with code.
int StreamLostCode(int code)
{
    return code == errWsaConnAborted ? errWsaConnAborted : errWsaConnReset;
}

void SetOption(int fd, int option)
{
    int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, option, &one, sizeof one);
}

} // namespace

CTcpSocket::~CTcpSocket()
{
    if (m_hListener >= 0) close(m_hListener);
}

int CTcpSocket::Connect()
{
    if (!IsServer()) return ConnectToHost(SOCK_STREAM, IPPROTO_TCP);
    return Listen();
}

int CTcpSocket::Listen()
{
    int fd = -1;
    int code = BindLocal(SOCK_STREAM, IPPROTO_TCP, fd);
    if (fd < 0) return code;
    if (listen(fd, 1) != 0)
    {
        code = SocketErrorFromErrno(errno);
        close(fd);
        return code;
    }
    m_hListener = fd;
    m_hSocket = -1;
    return errNone;
}

int CTcpSocket::Disconnect()
{
    m_ReadAhead.Clear();
    int code = CIpSocket::Disconnect();
    if (m_hListener >= 0)
    {
        if (close(m_hListener) != 0 && errno != EINTR) code = SocketErrorFromErrno(errno);
        m_hListener = -1;
    }
    return code;
}

int CTcpSocket::AcceptClient(const wz::CDeadline& deadline)
{
    for (;;)
    {
        bool ready = false;
        int code = WaitForSocket(m_hListener, POLLIN, deadline, ready);
        if (code != errNone) return code;
        if (!ready) return errTimeout;
        int fd = accept4(m_hListener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0)
        {
            // A client that gave up between the wait and the accept leaves nothing to accept.
            if (IsRetryable(errno) || errno == ECONNABORTED) continue;
            return SocketErrorFromErrno(errno);
        }
        SetOption(fd, SO_OOBINLINE);
        SetOption(fd, SO_KEEPALIVE);
        SetNoDelay(fd);
        m_hSocket = fd;
        m_bConnected = true;
        // One client at a time: while it is served, further clients are refused.
        close(m_hListener);
        m_hListener = -1;
        return errNone;
    }
}

int CTcpSocket::ConnectAgain()
{
    Disconnect();
    return Connect();
}

int CTcpSocket::HandleWaitFailure(int code)
{
    if (IsServer() && IsLostClient(code)) return ConnectAgain();
    return code;
}

int CTcpSocket::Receive(char* buffer, int size, int& received, const wz::CDeadline& deadline)
{
    received = 0;
    if (size <= 0) return errNone; // a zero-byte receive could not tell a closed peer from an idle one
    // Bytes already delivered come first and need no wait; a connection that has broken since hands
    // them out before its failure, as the socket would have.
    if (!m_ReadAhead.IsEmpty())
    {
        received = static_cast<int>(m_ReadAhead.Take(buffer, static_cast<size_t>(size)));
        return EndTransfer(errNone);
    }
    // The wait for a client and the wait for its bytes share the deadline.
    if (IsServer() && !m_bConnected)
    {
        int code = AcceptClient(deadline);
        if (code != errNone) return EndTransfer(code);
    }
    // A connection known to be broken fails this receive as it failed the call that saw it break.
    if (m_nBroken != errNone) return EndTransfer(ConnectAgain());
    for (;;)
    {
        bool ready = false;
        int code = WaitForSocket(m_hSocket, POLLIN, deadline, ready);
        if (code != errNone) return EndTransfer(HandleWaitFailure(code));
        if (!ready) return EndTransfer(errTimeout);
        // One receive takes all that has arrived: a line read byte by byte costs one call, not one a byte.
        ssize_t n = m_ReadAhead.Read(buffer, static_cast<size_t>(size),
                                     [this](void* destination, size_t length)
                                     { return recv(m_hSocket, destination, length, 0); });
        if (n > 0)
        {
            received = static_cast<int>(n);
            return EndTransfer(errNone);
        }
        if (n < 0 && IsRetryable(errno)) continue;
        if (n == 0 && !IsServer())
            return EndTransfer(errNone); // the instrument closed its side; the stream reports 38
        // The peer closed (server) or the connection broke: connect again, or listen for the next client.
        return EndTransfer(ConnectAgain());
    }
}

int CTcpSocket::Send(const char* buffer, int size, int& sent)
{
    sent = 0;
    if (size <= 0) return errNone;
    if (IsServer() && !m_bConnected)
    {
        // The read time-out bounds the wait for a client of a send too.
        int code = AcceptClient(SocketDeadline(m_tvRead));
        if (code != errNone) return EndTransfer(code);
    }
    // Nothing goes out on a connection known to be broken: the stream connects again and sends it there.
    if (m_nBroken != errNone) return EndTransfer(m_nBroken);
    if (m_hSocket < 0) return EndTransfer(errWsaNotSocket);
    // Sends go out at once while the send buffer has room; the write time-out bounds each wait for
    // room, not the whole send.
    while (sent < size)
    {
        ssize_t n = send(m_hSocket, buffer + sent, static_cast<size_t>(size - sent), MSG_NOSIGNAL);
        if (n >= 0)
        {
            sent += static_cast<int>(n);
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK)
        {
            bool ready = false;
            int code = WaitForSocket(m_hSocket, POLLOUT, SocketDeadline(m_tvWrite), ready);
            if (code != errNone) return EndTransfer(HandleWaitFailure(code));
            if (!ready) return EndTransfer(errTimeout);
            continue;
        }
        if (errno == EINTR) continue;
        const int code = SocketErrorFromErrno(errno);
        if (!IsLostClient(code)) return EndTransfer(code);
        if (IsServer()) return EndTransfer(ConnectAgain()); // listen for the next client
        m_nBroken = StreamLostCode(code);
        // Before any byte of this call went out, the stream connects again and sends the whole buffer
        // there. After a part, the count tells what went; the next transfer finds the connection broken.
        return EndTransfer(sent == 0 ? m_nBroken : errNone);
    }
    return EndTransfer(errNone);
}

uint32_t CTcpSocket::GetInputCount() const
{
    return CIpSocket::GetInputCount() + static_cast<uint32_t>(m_ReadAhead.Count());
}

uint16_t CTcpSocket::GetLocalPort() const
{
    if (m_hListener < 0) return CIpSocket::GetLocalPort();
    sockaddr_in address{};
    socklen_t len = sizeof address;
    if (getsockname(m_hListener, reinterpret_cast<sockaddr*>(&address), &len) != 0) return 0;
    return ntohs(address.sin_port);
}

} // namespace StreamIO
