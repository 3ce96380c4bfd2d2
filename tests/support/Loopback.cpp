#include "tests/support/Loopback.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace wztest
{
namespace
{

sockaddr_in LoopbackAddress(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Returns 0 when getsockname fails, and callers keep 0 as their port.
uint16_t BoundPort(int fd)
{
    sockaddr_in a{};
    socklen_t len = sizeof a;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
    return ntohs(a.sin_port);
}

int BindLoopback(int type, uint16_t port)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a = LoopbackAddress(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// True when fd became ready for events within timeoutMs.
bool WaitReady(int fd, short events, int timeoutMs)
{
    pollfd p{fd, events, 0};
    for (;;)
    {
        int r = poll(&p, 1, timeoutMs);
        // An interrupted poll restarts with the full timeoutMs, so the total wait can exceed it. A
        // hang-up or error on the socket also counts as ready, so the recv that follows sees the
        // close.
        if (r < 0 && errno == EINTR) continue;
        return r > 0;
    }
}

int64_t NowMs()
{
    using namespace std::chrono;
    // The steady clock cannot jump, so the deadlines computed from it hold.
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

} // namespace

std::string ProcessLoopbackAddress(unsigned host)
{
    // Takes the middle octets from bits 8 to 15 and 0 to 7 of the process id: pid 4660 (0x1234)
    // with host 1 gives 127.18.52.1.
    const unsigned pid = static_cast<unsigned>(getpid());
    return "127." + std::to_string((pid >> 8) & 0xFF) + "." + std::to_string(pid & 0xFF) + "." +
           std::to_string(host);
}

CLoopbackSocket& CLoopbackSocket::operator=(CLoopbackSocket&& other) noexcept
{
    // Without this guard, moving a socket into itself would close its own descriptor.
    if (this != &other)
    {
        Close();
        m_nFd = other.m_nFd;
        other.m_nFd = -1;
    }
    return *this;
}

bool CLoopbackSocket::Send(std::string_view data)
{
    size_t done = 0;
    while (done < data.size())
    {
        // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE,
        // so the test gets false rather than being killed.
        ssize_t n = send(m_nFd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        // A result of 0 counts as failure, so the loop cannot spin without progress.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string CLoopbackSocket::Receive(size_t count, int timeoutMs)
{
    std::string out;
    // One deadline covers all the reads together, not each one.
    const int64_t end = NowMs() + timeoutMs;
    while (out.size() < count)
    {
        int64_t left = end - NowMs();
        if (left <= 0 || !WaitReady(m_nFd, POLLIN, static_cast<int>(left))) break;
        char buffer[4096];
        // Each recv asks for no more than is still missing, so bytes beyond count stay queued for
        // the next call.
        size_t want = count - out.size() < sizeof buffer ? count - out.size() : sizeof buffer;
        ssize_t n = recv(m_nFd, buffer, want, 0);
        // 0 means the peer closed. What was collected is returned even when it is shorter than
        // count.
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    return out;
}

std::string CLoopbackSocket::ReceiveSome(int timeoutMs)
{
    if (!WaitReady(m_nFd, POLLIN, timeoutMs)) return {};
    char buffer[4096];
    ssize_t n = recv(m_nFd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

bool CLoopbackSocket::WaitForClose(int timeoutMs)
{
    const int64_t end = NowMs() + timeoutMs;
    for (;;)
    {
        int64_t left = end - NowMs();
        if (left <= 0 || !WaitReady(m_nFd, POLLIN, static_cast<int>(left))) return false;
        char buffer[4096];
        ssize_t n = recv(m_nFd, buffer, sizeof buffer, 0);
        // End of file and a receive error (such as a reset) both count as closed.
        if (n <= 0) return true; // data still arriving is read and dropped
    }
}

void CLoopbackSocket::Reset()
{
    if (m_nFd < 0) return;
    // Linger on with time 0: close drops unsent data and sends a reset.
    linger l{1, 0};
    setsockopt(m_nFd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
}

void CLoopbackSocket::Close()
{
    if (m_nFd >= 0) close(m_nFd);
    m_nFd = -1;
}

CLoopbackListener::CLoopbackListener(int backlog)
{
    m_nFd = BindLoopback(SOCK_STREAM, 0);
    // When bind or listen fails, Port stays 0.
    if (m_nFd >= 0 && listen(m_nFd, backlog) == 0) m_nPort = BoundPort(m_nFd);
}

CLoopbackListener::~CLoopbackListener()
{
    if (m_nFd >= 0) close(m_nFd);
}

CLoopbackSocket CLoopbackListener::Accept(int timeoutMs)
{
    if (!WaitReady(m_nFd, POLLIN, timeoutMs)) return CLoopbackSocket();
    // A failed accept4 gives -1, which makes an invalid socket.
    return CLoopbackSocket(accept4(m_nFd, nullptr, nullptr, SOCK_CLOEXEC));
}

CLoopbackSocket ConnectLoopback(uint16_t port, int timeoutMs)
{
    // Non-blocking, so that poll can bound the connect by timeoutMs.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return CLoopbackSocket();
    sockaddr_in a = LoopbackAddress(port);
    int r = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    // A refusal can come at once from connect or later through SO_ERROR. When poll times out, r
    // stays nonzero and the socket is closed below.
    if (r != 0 && errno == EINPROGRESS && WaitReady(fd, POLLOUT, timeoutMs))
    {
        int error = 0;
        socklen_t len = sizeof error;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len);
        r = error == 0 ? 0 : -1;
        errno = error;
    }
    if (r != 0)
    {
        // close may change errno, so the connect error is restored for the caller.
        int saved = errno;
        close(fd);
        errno = saved;
        return CLoopbackSocket();
    }
    // The test side blocks in its helpers; only the connect itself needed a bound.
    int one = 0;
    ioctl(fd, FIONBIO, &one);
    return CLoopbackSocket(fd);
}

CClosedPort::CClosedPort()
{
    m_nFd = BindLoopback(SOCK_STREAM, 0);
    // Bound but never listening, so a connect to this port is refused.
    if (m_nFd >= 0) m_nPort = BoundPort(m_nFd);
}

CClosedPort::~CClosedPort()
{
    if (m_nFd >= 0) close(m_nFd);
}

CLoopbackUdpPeer::CLoopbackUdpPeer(uint16_t port)
{
    m_nFd = BindLoopback(SOCK_DGRAM, port);
    if (m_nFd >= 0) m_nPort = BoundPort(m_nFd);
}

CLoopbackUdpPeer::~CLoopbackUdpPeer()
{
    Close();
}

void CLoopbackUdpPeer::Close()
{
    if (m_nFd >= 0) close(m_nFd);
    m_nFd = -1;
}

bool CLoopbackUdpPeer::SendTo(uint16_t port, std::string_view data)
{
    sockaddr_in a = LoopbackAddress(port);
    // True only when the whole datagram was sent.
    return sendto(m_nFd, data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&a), sizeof a) ==
           static_cast<ssize_t>(data.size());
}

std::optional<std::string> CLoopbackUdpPeer::Receive(int timeoutMs)
{
    if (!WaitReady(m_nFd, POLLIN, timeoutMs)) return std::nullopt;
    // Large enough for any UDP payload.
    char buffer[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(m_nFd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) return std::nullopt;
    m_nLastSender = ntohs(from.sin_port);
    return std::string(buffer, static_cast<size_t>(n));
}

bool CLoopbackUdpPeer::Reply(std::string_view data)
{
    // Before any datagram has arrived, the port is 0, and Reply fails without sending.
    return m_nLastSender != 0 && SendTo(m_nLastSender, data);
}

// m_Thread is the last member, so it starts only after the listener, handler, flags and lock are
// constructed.
CLoopbackServer::CLoopbackServer(Handler handler) : m_Handler(std::move(handler)), m_Thread([this] { Run(); })
{
}

CLoopbackServer::~CLoopbackServer()
{
    // Set before the shutdown, so that both Run's loop and its check after publishing see the
    // stop.
    m_bStopping = true;
    {
        std::lock_guard guard(m_Lock);
        // shutdown rather than close: the connection object still owns the descriptor. The
        // shutdown makes a handler blocked in a receive see end of file.
        if (m_nCurrentFd >= 0) shutdown(m_nCurrentFd, SHUT_RDWR);
    }
    m_Thread.join();
}

void CLoopbackServer::Run()
{
    while (!m_bStopping)
    {
        // The 20 ms accept limit bounds how long the loop takes to notice m_bStopping.
        CLoopbackSocket connection = m_Listener.Accept(20);
        if (!connection.IsValid()) continue;
        {
            std::lock_guard guard(m_Lock);
            m_nCurrentFd = connection.Fd();
        }
        // Checked after publishing: a stop that found no connection to shut down must still win.
        if (!m_bStopping) m_Handler(connection, m_nAccepted++);
        std::lock_guard guard(m_Lock);
        // This runs while the connection is still open, because the guard is destroyed before the
        // connection closes its descriptor. So the destructor never shuts down a number that has
        // already been closed and reused.
        m_nCurrentFd = -1;
    }
}

CLoopbackServer::Handler CLoopbackServer::Echo()
{
    return [](CLoopbackSocket& connection, unsigned)
    {
        for (;;)
        {
            // An empty result (time-out, close, error or the destructor's shutdown) or a failed
            // send ends the handler.
            std::string data = connection.ReceiveSome(60'000);
            if (data.empty() || !connection.Send(data)) return;
        }
    };
}

} // namespace wztest
