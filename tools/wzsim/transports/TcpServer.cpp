/*
 * Does the socket work of the TCP transports. CTcpLine holds the one connection and the reset
 * fault. CTcpServer accepts connections on a listener and CTcpClient connects out; each passes the
 * new descriptor to TakeConnection from AwaitLine. WriteOutput counts the reset fault down over
 * answer bytes and drops the connection with SO_LINGER 0 when it reaches zero. ResetConnection
 * only sets a flag and wakes the serving thread, whose OnWake does the drop.
 */
#include "tools/wzsim/transports/TcpServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace wzsim
{
namespace
{

constexpr int kAcceptRetryMs = 20;
// Bound on one outgoing connect; past it ConnectOnce fails and the client pauses before trying
// again.
constexpr int kConnectTimeoutMs = 2000;
// A client whose host is not listening tries again after this pause.
constexpr int kReconnectPauseMs = 100;

// Throws EINVAL for anything inet_pton does not take as dotted IPv4, such as a host name; the port
// is stored in network byte order.
sockaddr_in MakeAddress(const std::string& address, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
        throw std::system_error(EINVAL, std::generic_category(), "not an IPv4 address: " + address);
    return a;
}

int NewTcpSocket()
{
    // Non-blocking, so connect returns EINPROGRESS and recv or send return EAGAIN instead of
    // stalling the serving thread.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "socket");
    return fd;
}

} // namespace

bool IsIpv4Address(const std::string& text)
{
    in_addr address{};
    return inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool ApplyNetFault(std::string_view text, SNetFaults& faults)
{
    // A bare "reset" arms the fault at 0 bytes: the next WriteOutput drops the connection before
    // sending anything.
    if (text == "reset")
    {
        faults.nResetAfterBytes = 0;
        return true;
    }
    if (!text.starts_with("reset:")) return false;
    text.remove_prefix(6);
    uint32_t bytes = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    // Rejects "reset:" with nothing after it, a value past uint32_t, and trailing text such as
    // "reset:12x"; faults is written only after every check passes.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return false;
    faults.nResetAfterBytes = bytes;
    return true;
}

std::string DescribeNetFaults(const SNetFaults& faults)
{
    // A negative count means unarmed and gives the empty string; 0 gives "reset:0", which
    // ApplyNetFault reads back to the same value.
    return faults.nResetAfterBytes < 0 ? std::string() : "reset:" + std::to_string(faults.nResetAfterBytes);
}

// ---- CTcpLine

CTcpLine::CTcpLine(CInstrument& instrument, const SNetFaults& faults)
    : CLineServer(instrument), m_nResetAfter(faults.nResetAfterBytes)
{
}

void CTcpLine::ResetConnection()
{
    // Only the flag is set on the calling thread; the drop itself happens in OnWake once Wake has
    // roused the serving thread.
    m_bResetRequested = true;
    Wake();
}

void CTcpLine::SetNetFaults(const SNetFaults& faults)
{
    m_nResetAfter = faults.nResetAfterBytes;
}

void CTcpLine::OnWake()
{
    // exchange clears the flag as it reads it, so one request gives at most one reset however
    // often the thread is woken.
    if (m_bResetRequested.exchange(false)) DropConnection(true);
}

void CTcpLine::TakeConnection(int fd)
{
    // SO_OOBINLINE puts urgent data in the normal byte stream, so ReadInput receives it like any
    // other byte.
    int one = 1;
    (void)setsockopt(fd, SOL_SOCKET, SO_OOBINLINE, &one, sizeof one);
    // An instrument's answer goes out as it is written, not held for the host's delayed acknowledgement.
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    m_nConnection = fd;
    ++m_nConnections;
}

void CTcpLine::DropConnection(bool reset)
{
    if (m_nConnection < 0) return;
    if (reset)
    {
        // Linger on with zero seconds makes close discard unsent data and send RST, so the host
        // sees a reset rather than an orderly end.
        linger l{1, 0};
        (void)setsockopt(m_nConnection, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    close(m_nConnection);
    m_nConnection = -1;
    if (reset) ++m_nResets;
}

void CTcpLine::CloseLine()
{
    DropConnection(false);
    CloseTransport();
}

ssize_t CTcpLine::ReadInput(char* buffer, size_t size)
{
    ssize_t n = recv(m_nConnection, buffer, size, 0);
    if (n > 0) return n;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
    return -1; // the host closed or the connection broke
}

ssize_t CTcpLine::WriteOutput(std::string_view bytes)
{
    // For example, with 5 bytes left and a 12-byte answer, only 5 are offered. If all 5 go, the
    // count becomes 0 and the next call resets before sending. A short send of 3 leaves 2.
    int64_t left = m_nResetAfter.load();
    if (left == 0)
    {
        // Disarmed before the drop, so the fault fires once and later connections run without it.
        m_nResetAfter = -1;
        DropConnection(true);
        return -1;
    }
    if (left > 0 && static_cast<uint64_t>(left) < bytes.size())
        bytes = bytes.substr(0, static_cast<size_t>(left));
    ssize_t n = send(m_nConnection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0)
    {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
        // Any other send failure ends the connection without a reset and without counting one.
        DropConnection(false);
        return -1;
    }
    if (left > 0) m_nResetAfter = left - n; // reaching 0 resets before the next byte
    return n;
}

// ---- CTcpServer

CTcpServer::CTcpServer(CInstrument& instrument, const std::string& address, uint16_t port,
                       const SNetFaults& faults)
    : CTcpLine(instrument, faults), m_strAddress(address)
{
    sockaddr_in a = MakeAddress(address, port);
    m_nListener = NewTcpSocket();
    int one = 1;
    (void)setsockopt(m_nListener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Port 0 asks for an ephemeral port; getsockname reads back the one bound, so Port and
    // StreamName report the real number.
    socklen_t len = sizeof a;
    if (bind(m_nListener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(m_nListener, 1) != 0 ||
        getsockname(m_nListener, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    {
        // errno is saved before close can change it; the listener is closed because the throwing
        // constructor runs no destructor.
        int e = errno;
        close(m_nListener);
        throw std::system_error(e, std::generic_category(),
                                "listen on " + address + ":" + std::to_string(port));
    }
    m_nPort = ntohs(a.sin_port);
    Start();
}

CTcpServer::~CTcpServer()
{
    Stop();
    DropConnection(false);
    CloseTransport();
}

std::wstring CTcpServer::StreamName() const
{
    std::string name = "IP:" + m_strAddress + ":" + std::to_string(m_nPort);
    return std::wstring(name.begin(), name.end());
}

void CTcpServer::AwaitLine()
{
    // With the listener closed, no connection can come, so the thread waits on the wake event
    // alone with no timeout.
    if (m_nListener < 0)
    {
        WaitForWake(-1);
        return;
    }
    // Any outcome but Ready returns without accepting.
    if (WaitReady(m_nListener, POLLIN, -1) != EReady::Ready) return;
    // The accepted socket is non-blocking and close-on-exec, as TakeConnection expects.
    int fd = accept4(m_nListener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0)
        TakeConnection(fd);
    else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
        WaitForWake(kAcceptRetryMs); // out of descriptors or the like: no busy loop
}

void CTcpServer::CloseTransport()
{
    if (m_nListener >= 0) close(m_nListener);
    m_nListener = -1;
}

// ---- CTcpClient

CTcpClient::CTcpClient(CInstrument& instrument, uint16_t port, const std::string& address,
                       const SNetFaults& faults)
    : CTcpLine(instrument, faults), m_strAddress(address), m_nPort(port)
{
    MakeAddress(address, port); // refuses a bad address here, not on the thread
    Start();
}

CTcpClient::~CTcpClient()
{
    Stop();
    DropConnection(false);
}

void CTcpClient::AwaitLine()
{
    int fd = ConnectOnce();
    if (fd >= 0)
        TakeConnection(fd);
    else if (ShouldRun())
        WaitForWake(kReconnectPauseMs);
}

int CTcpClient::ConnectOnce()
{
    int fd = -1;
    try
    {
        fd = NewTcpSocket();
    }
    catch (const std::system_error&)
    {
        return -1;
    }
    // The constructor already checked this address, so MakeAddress does not throw here.
    sockaddr_in a = MakeAddress(m_strAddress, m_nPort);
    int r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // A non-blocking connect normally reports EINPROGRESS, and the result is read from SO_ERROR
    // once the socket turns writable within kConnectTimeoutMs. A timeout or any other error leaves
    // r nonzero.
    if (r != 0 && errno == EINPROGRESS && WaitReady(fd, POLLOUT, kConnectTimeoutMs) == EReady::Ready)
    {
        int error = 0;
        socklen_t len = sizeof error;
        r = getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0 ? 0 : -1;
    }
    if (r != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace wzsim
