// The socket layer under CIpStream: one data socket (plus a listener for a TCP server) whose every wait
// is bounded by the stream's time-outs and also ends on the process-wide cancel signal.
//
// Every operation returns a Windows Sockets number: 0 for success, errTimeout (1460) for a wait that ran
// out. Sockets are non-blocking and close-on-exec; sends never raise SIGPIPE.
#pragma once

#include "util/Deadline.h"

#include <cstdint>
#include <optional>
#include <string>

namespace StreamIO
{

// A socket time-out as the library keeps it: seconds -1 means no limit.
struct STimeVal
{
    int32_t nSeconds = 0;
    int32_t nMicroseconds = 0;
};

// Milliseconds of a time-out, -1 for no limit; values that the stream cannot tell from a negative
// number wrap as they always did (SetTimeouts takes any other value as unsigned).
int TimeValToMs(const STimeVal& tv);
STimeVal MsToTimeVal(int ms);

// The text scans as four dot-separated decimal numbers of up to three digits, each at most 255.
bool IsDottedQuad(const char* text);

// How long a connect to an instrument may take before it fails with errWsaTimedOut.
inline constexpr int kConnectTimeoutMs = 10000;

class CIpSocket
{
public:
    // Splits an "IP:host:port" name; an empty host selects server mode.
    explicit CIpSocket(const std::wstring& name);
    CIpSocket(const CIpSocket&) = delete;
    CIpSocket& operator=(const CIpSocket&) = delete;

    virtual ~CIpSocket();
    virtual int Connect() = 0;
    virtual int Disconnect();
    // Receives what has arrived, up to size bytes, waiting for the first of them at most until the
    // deadline; once it has passed, only what has already arrived is taken (errTimeout without any). A
    // stream's read passes one deadline to all its receives, so its time-out bounds the whole read.
    virtual int Receive(char* buffer, int size, int& received, const wz::CDeadline& deadline) = 0;
    virtual int Send(const char* buffer, int size, int& sent) = 0;
    // Bytes received and not yet read, which Receive delivers without a wait; 0 without a data socket
    // or when the query fails.
    virtual uint32_t GetInputCount() const;
    // The local port of the socket that clients reach (listener or data socket); 0 without one.
    virtual uint16_t GetLocalPort() const;

    // The data socket's descriptor, -1 without one; for diagnostics and tests.
    int GetDataHandle() const { return m_hSocket; }

    bool IsServer() const { return !m_pszHost.has_value(); }
    bool IsConnected() const { return m_bConnected; }
    const std::optional<std::string>& GetHost() const { return m_pszHost; }
    const std::optional<std::string>& GetPort() const { return m_pszPort; }

    const STimeVal& GetReadTimeout() const { return m_tvRead; }
    const STimeVal& GetWriteTimeout() const { return m_tvWrite; }
    void SetReadTimeout(const STimeVal& tv) { m_tvRead = tv; }
    void SetWriteTimeout(const STimeVal& tv) { m_tvWrite = tv; }
    void SetAbort(bool abort) { m_bAbort = abort; }

protected:
    // Resolves host and port and connects the first address that accepts; the data socket and
    // m_bConnected are set on success.
    int ConnectToHost(int type, int protocol);
    // Resolves the local port and binds a socket of the type to it (all interfaces); on success fd holds it.
    int BindLocal(int type, int protocol, int& fd);
    // The name's own failure (a malformed name or port), 0 when it can be resolved.
    int NameError() const { return m_nNameError; }
    // Ends a Receive or Send: while an abort is in progress every transfer pauses 50 ms.
    int EndTransfer(int code);
    void CloseDataSocket();

    std::optional<std::string> m_pszHost;
    std::optional<std::string> m_pszPort;
    int m_hSocket = -1;
    STimeVal m_tvRead{0, 500000};
    STimeVal m_tvWrite{0, 100000};
    bool m_bConnected = false;
    bool m_bAbort = false;
    // The lost-connection code of a data socket whose connection broke (0 while it is sound). Linux
    // reports a reset to one call only and reads 0, as an orderly close, after it; the socket remembers
    // it, so every later transfer sees the broken connection as the stream rules expect.
    int m_nBroken = 0;

private:
    void SplitName(const std::wstring& name);
    int m_nNameError = 0;
};

// The deadline of a wait bounded by a socket time-out (seconds -1: no limit).
wz::CDeadline SocketDeadline(const STimeVal& tv);

// Waits until fd reports one of the poll events, an error or a hang-up. Returns 0 with ready set (or
// cleared when the time ran out), or the code of a wait that failed or was cancelled.
int WaitForSocket(int fd, short events, const wz::CDeadline& deadline, bool& ready);

// Sends every write of a TCP socket at once (TCP_NODELAY); a refusal only loses the refinement.
void SetNoDelay(int fd);

// The Windows Sockets number of a failed name resolution (a getaddrinfo result).
int SocketErrorFromResolver(int gaiCode, int errnoValue);

} // namespace StreamIO
