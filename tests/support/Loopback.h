// Loopback peers for tests of IP transports: TCP and UDP sockets on 127.0.0.1 with ephemeral ports,
// blocking helpers bounded in time, and a small threaded TCP server that runs a script (or echoes) for
// each connection it accepts.
//
// Every wait is bounded, so a test whose other side misbehaves fails instead of hanging.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace wztest
{

// An address of 127.0.0.0/8 of this process's own (127.x.y.<host> from the process id): tests that must
// use a fixed port, as the connect job's 3728, bind it there, so two test runs on one machine never
// collide. A test that needs two instruments on that port puts them on two hosts (1 to 254).
std::string ProcessLoopbackAddress(unsigned host = 1);

// One end of a TCP connection owned by a test.
class CLoopbackSocket
{
public:
    explicit CLoopbackSocket(int fd = -1) : m_nFd(fd) {}
    CLoopbackSocket(CLoopbackSocket&& other) noexcept : m_nFd(other.m_nFd) { other.m_nFd = -1; }
    CLoopbackSocket& operator=(CLoopbackSocket&& other) noexcept;
    ~CLoopbackSocket() { Close(); }

    bool IsValid() const { return m_nFd >= 0; }
    int Fd() const { return m_nFd; }
    // Sends every byte; false when the connection failed.
    bool Send(std::string_view data);
    // Collects up to count bytes until they are all in, the peer closed or timeoutMs passed.
    std::string Receive(size_t count, int timeoutMs = 2000);
    // Whatever arrives within timeoutMs, at most one receive's worth.
    std::string ReceiveSome(int timeoutMs = 2000);
    // True when the peer closed (or reset) the connection within timeoutMs.
    bool WaitForClose(int timeoutMs = 2000);
    // Closes with SO_LINGER 0: the peer sees a reset instead of an orderly close.
    void Reset();
    void Close();

private:
    int m_nFd;
};

// A listening TCP socket on 127.0.0.1 with an ephemeral port.
class CLoopbackListener
{
public:
    explicit CLoopbackListener(int backlog = 8);
    ~CLoopbackListener();
    CLoopbackListener(const CLoopbackListener&) = delete;
    CLoopbackListener& operator=(const CLoopbackListener&) = delete;

    uint16_t Port() const { return m_nPort; }
    int Fd() const { return m_nFd; }
    // The next client, or an invalid socket when none came within timeoutMs.
    CLoopbackSocket Accept(int timeoutMs = 2000);

private:
    int m_nFd = -1;
    uint16_t m_nPort = 0;
};

// Connects to 127.0.0.1:port; an invalid socket (errno kept) when the connection is refused.
CLoopbackSocket ConnectLoopback(uint16_t port, int timeoutMs = 2000);

// A port on 127.0.0.1 that is bound but not listening, held for the object's lifetime: connects to it
// are refused, and no other program can take it meanwhile.
class CClosedPort
{
public:
    CClosedPort();
    ~CClosedPort();
    CClosedPort(const CClosedPort&) = delete;
    CClosedPort& operator=(const CClosedPort&) = delete;
    uint16_t Port() const { return m_nPort; }

private:
    int m_nFd = -1;
    uint16_t m_nPort = 0;
};

// A UDP socket on 127.0.0.1 with an ephemeral port (or a given one, to take over a port just released).
class CLoopbackUdpPeer
{
public:
    explicit CLoopbackUdpPeer(uint16_t port = 0);
    ~CLoopbackUdpPeer();
    CLoopbackUdpPeer(const CLoopbackUdpPeer&) = delete;
    CLoopbackUdpPeer& operator=(const CLoopbackUdpPeer&) = delete;

    bool IsValid() const { return m_nFd >= 0; }
    uint16_t Port() const { return m_nPort; }
    bool SendTo(uint16_t port, std::string_view data);
    // One datagram, or nullopt when none arrived within timeoutMs; remembers its sender.
    std::optional<std::string> Receive(int timeoutMs = 2000);
    // Sends to the sender of the last datagram received.
    bool Reply(std::string_view data);
    void Close();

private:
    int m_nFd = -1;
    uint16_t m_nPort = 0;
    uint16_t m_nLastSender = 0;
};

// A TCP server on 127.0.0.1 that accepts one connection at a time on its own thread and hands each to
// the handler (with its 0-based index). Destruction stops accepting, shuts the current connection down
// (so a handler blocked in a receive returns) and joins the thread.
class CLoopbackServer
{
public:
    using Handler = std::function<void(CLoopbackSocket& connection, unsigned index)>;

    explicit CLoopbackServer(Handler handler);
    ~CLoopbackServer();
    CLoopbackServer(const CLoopbackServer&) = delete;
    CLoopbackServer& operator=(const CLoopbackServer&) = delete;

    uint16_t Port() const { return m_Listener.Port(); }
    // Connections accepted so far.
    unsigned Accepted() const { return m_nAccepted.load(); }
    // True when the handler may stop: the server is being destroyed.
    bool Stopping() const { return m_bStopping.load(); }

    // A handler that sends every byte back until the client closes.
    static Handler Echo();

private:
    void Run();

    CLoopbackListener m_Listener;
    Handler m_Handler;
    std::atomic<bool> m_bStopping{false};
    std::atomic<unsigned> m_nAccepted{0};
    std::mutex m_Lock;
    int m_nCurrentFd = -1;
    std::thread m_Thread;
};

} // namespace wztest
