#include "streamio/ip/IpSocket.h"

#include "streamio/StreamErrors.h"
#include "util/Clock.h"
#include "util/Text.h"

#include <cerrno>
#include <climits>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace StreamIO
{
namespace
{

// A port is decimal digits only, 0 to 65535. The resolver would take more: "70000" wraps to 4464, a sign
// or leading blanks ("+70000", " 70000", "-4294901760") are read as part of a number and wrap too, and a
// service name would make the instrument's port depend on the machine's services file.
bool IsValidPortText(const std::string& port)
{
    if (port.empty()) return false;
    unsigned value = 0;
    for (char c : port)
    {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 65535) return false;
    }
    return true;
}

class CAddressList
{
public:
    // Resolves host (null for the local side) and port for the hints; 0 or the resolver's code.
    int Resolve(const char* host, const char* port, const addrinfo& hints)
    {
        int r = getaddrinfo(host, port, &hints, &m_pList);
        if (r != 0)
        {
            m_pList = nullptr;
            return SocketErrorFromResolver(r, errno);
        }
        return errNone;
    }
    ~CAddressList()
    {
        if (m_pList) freeaddrinfo(m_pList);
    }
    const addrinfo* First() const { return m_pList; }

private:
    addrinfo* m_pList = nullptr;
};

addrinfo MakeHints(int type, int protocol, int flags)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = type;
    hints.ai_protocol = protocol;
    hints.ai_flags = flags;
    return hints;
}

int OpenSocket(const addrinfo& a, int& fd)
{
    fd = socket(a.ai_family, a.ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a.ai_protocol);
    return fd < 0 ? SocketErrorFromErrno(errno) : errNone;
}

void SetFlagOption(int fd, int level, int option)
{
    int one = 1;
    // Failing to set an option only loses a refinement; the connection itself works.
    (void)setsockopt(fd, level, option, &one, sizeof one);
}

} // namespace

void SetNoDelay(int fd)
{
    // An exchange is small writes, each waiting for its answer: Nagle's algorithm would hold every
    // write behind the peer's delayed acknowledgement (40 ms and more).
    int one = 1;
    (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

namespace
{

// A non-blocking connect that waits at most kConnectTimeoutMs and ends on the cancel signal.
int ConnectBounded(int fd, const addrinfo& a)
{
    if (connect(fd, a.ai_addr, a.ai_addrlen) == 0) return errNone;
    if (errno != EINPROGRESS && errno != EINTR) return SocketErrorFromErrno(errno);
    bool ready = false;
    int code = WaitForSocket(fd, POLLOUT, wz::CDeadline(kConnectTimeoutMs), ready);
    if (code != errNone) return code;
    if (!ready) return errWsaTimedOut;
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return SocketErrorFromErrno(errno);
    return error == 0 ? errNone : SocketErrorFromErrno(error);
}

} // namespace

int TimeValToMs(const STimeVal& tv)
{
    if (tv.nSeconds == -1) return -1;
    uint32_t ms =
        static_cast<uint32_t>(tv.nSeconds) * 1000u + static_cast<uint32_t>(tv.nMicroseconds) / 1000u;
    return static_cast<int>(ms);
}

STimeVal MsToTimeVal(int ms)
{
    if (ms == -1) return {-1, 0};
    uint32_t value = static_cast<uint32_t>(ms);
    return {static_cast<int32_t>(value / 1000u), static_cast<int32_t>((value % 1000u) * 1000u)};
}

bool IsDottedQuad(const char* text)
{
    if (text == nullptr) return false;
    const char* p = text;
    for (int part = 0; part < 4; ++part)
    {
        if (part > 0 && *p++ != '.') return false;
        unsigned value = 0;
        int digits = 0;
        while (digits < 3 && *p >= '0' && *p <= '9')
        {
            value = value * 10 + static_cast<unsigned>(*p++ - '0');
            ++digits;
        }
        if (digits == 0 || value > 255) return false;
    }
    return true;
}

int SocketErrorFromResolver(int gaiCode, int errnoValue)
{
    switch (gaiCode)
    {
    case EAI_NONAME:
        return errWsaHostNotFound;
    case EAI_AGAIN:
        return errWsaTryAgain;
    case EAI_FAIL:
        return errWsaNoRecovery;
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY:
#endif
        return errWsaNoData;
    case EAI_SERVICE:
        return errWsaTypeNotFound;
    case EAI_SOCKTYPE:
        return errWsaSockTypeNotSupported;
    case EAI_FAMILY:
        return errWsaAfNotSupported;
    case EAI_BADFLAGS:
        return errWsaInvalid;
    case EAI_MEMORY:
        return errNotEnoughMemory;
    case EAI_SYSTEM:
        return SocketErrorFromErrno(errnoValue);
    default:
        return errWsaNoRecovery;
    }
}

wz::CDeadline SocketDeadline(const STimeVal& tv)
{
    // Seconds other than -1 are taken as unsigned: a huge value is a very long wait, not "no limit".
    if (tv.nSeconds == -1) return wz::CDeadline(-1);
    return wz::CDeadline(static_cast<int64_t>(static_cast<uint32_t>(tv.nSeconds)) * 1000 +
                         static_cast<uint32_t>(tv.nMicroseconds) / 1000);
}

int WaitForSocket(int fd, short events, const wz::CDeadline& deadline, bool& ready)
{
    ready = false;
    if (fd < 0) return errWsaNotSocket;
    for (;;)
    {
        int r = wz::PollFd(fd, events, deadline.RemainingMs());
        if (r == wz::kPollCancelled) return errWsaInterrupted; // the library is stopping
        if (r == wz::kPollFailed) return SocketErrorFromErrno(errno);
        if (r & POLLNVAL) return errWsaNotSocket;
        if (r != 0)
        {
            ready = true;
            return errNone;
        }
        // A wait longer than poll can express ends early; go on until the deadline itself has passed.
        if (deadline.RemainingMs() == 0) return errNone;
    }
}

CIpSocket::CIpSocket(const std::wstring& name)
{
    SplitName(name);
}

CIpSocket::~CIpSocket()
{
    CloseDataSocket();
}

void CIpSocket::SplitName(const std::wstring& name)
{
    const size_t c1 = name.find(L':');
    const size_t c2 = name.rfind(L':');
    // A name needs a host part and a port part: with a single colon ("IP:3728") nothing tells them
    // apart, and guessing would resolve the prefix itself as a host.
    if (c1 == std::wstring::npos || c1 == c2)
    {
        m_nNameError = errWsaInvalid;
        return;
    }
    const std::wstring host = name.substr(c1 + 1, c2 - c1 - 1);
    const std::wstring port = name.substr(c2 + 1);
    if (!host.empty())
    {
        std::optional<std::string> ansi = wz::WideToAnsi(host);
        if (!ansi)
            m_nNameError = errWsaInvalid;
        else
            m_pszHost = std::move(*ansi);
    }
    if (!port.empty())
    {
        std::optional<std::string> ansi = wz::WideToAnsi(port);
        if (ansi) m_pszPort = std::move(*ansi);
    }
    if (!m_pszPort || !IsValidPortText(*m_pszPort)) m_nNameError = errWsaInvalid;
}

int CIpSocket::ConnectToHost(int type, int protocol)
{
    if (m_nNameError != errNone) return m_nNameError;
    const int flags = IsDottedQuad(m_pszHost->c_str()) ? AI_NUMERICHOST : 0;
    CAddressList list;
    int code = list.Resolve(m_pszHost->c_str(), m_pszPort->c_str(), MakeHints(type, protocol, flags));
    if (code != errNone) return code;
    code = errWsaHostNotFound; // an empty answer list connects nothing
    for (const addrinfo* a = list.First(); a != nullptr && m_hSocket < 0; a = a->ai_next)
    {
        int fd = -1;
        code = OpenSocket(*a, fd);
        if (code != errNone) continue;
        code = ConnectBounded(fd, *a);
        if (code != errNone)
        {
            close(fd);
            if (code == errWsaInterrupted) break; // cancelled: trying further addresses would ignore the stop
            continue;
        }
        SetFlagOption(fd, SOL_SOCKET, SO_OOBINLINE);
        if (type == SOCK_STREAM) SetNoDelay(fd);
        m_hSocket = fd;
        m_bConnected = true;
    }
    return code;
}

int CIpSocket::BindLocal(int type, int protocol, int& fd)
{
    fd = -1;
    if (m_nNameError != errNone) return m_nNameError;
    CAddressList list;
    int code =
        list.Resolve(nullptr, m_pszPort->c_str(), MakeHints(type, protocol, AI_PASSIVE | AI_NUMERICHOST));
    if (code != errNone) return code;
    code = errWsaAddrNotAvail;
    for (const addrinfo* a = list.First(); a != nullptr && fd < 0; a = a->ai_next)
    {
        int candidate = -1;
        code = OpenSocket(*a, candidate);
        if (code != errNone) continue;
        // A listener must bind again at once after its client left, past the old connection's TIME_WAIT.
        if (type == SOCK_STREAM) SetFlagOption(candidate, SOL_SOCKET, SO_REUSEADDR);
        if (bind(candidate, a->ai_addr, a->ai_addrlen) != 0)
        {
            code = SocketErrorFromErrno(errno);
            close(candidate);
            continue;
        }
        fd = candidate;
    }
    return code;
}

int CIpSocket::Disconnect()
{
    int code = errNone;
    if (m_hSocket >= 0)
    {
        // A peer that already reset the connection (or a datagram socket without a connected peer)
        // leaves nothing to shut down: that is not a failure of the close.
        if (m_bConnected && shutdown(m_hSocket, SHUT_RDWR) != 0 && errno != ENOTCONN)
            code = SocketErrorFromErrno(errno);
        m_bConnected = false;
        if (close(m_hSocket) != 0 && errno != EINTR) code = SocketErrorFromErrno(errno);
        m_hSocket = -1;
    }
    m_bConnected = false;
    m_nBroken = errNone;
    return code;
}

void CIpSocket::CloseDataSocket()
{
    if (m_hSocket >= 0) close(m_hSocket);
    m_hSocket = -1;
    m_bConnected = false;
    m_nBroken = errNone;
}

uint32_t CIpSocket::GetInputCount() const
{
    int pending = 0;
    if (m_hSocket < 0 || ioctl(m_hSocket, FIONREAD, &pending) != 0 || pending < 0) return 0;
    return static_cast<uint32_t>(pending);
}

uint16_t CIpSocket::GetLocalPort() const
{
    if (m_hSocket < 0) return 0;
    sockaddr_in address{};
    socklen_t len = sizeof address;
    if (getsockname(m_hSocket, reinterpret_cast<sockaddr*>(&address), &len) != 0) return 0;
    return ntohs(address.sin_port);
}

int CIpSocket::EndTransfer(int code)
{
    if (m_bAbort) wz::SleepMs(50);
    return code;
}

} // namespace StreamIO
