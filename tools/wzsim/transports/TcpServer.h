// Serves a simulated instrument over TCP on the loopback interface, as an instrument on Ethernet does:
// CTcpServer listens (the library's client stream connects, "IP:127.0.0.1:<port>"), CTcpClient connects
// to a library-side one-connection server stream ("IP::<port>"). One connection is served at a time; a
// connection that the host closes or resets is followed by the next one (accepted, or connected again).
//
// Besides the instrument's faults, which apply unchanged, a connection can be reset (SO_LINGER 0) at
// once or after a number of answer bytes, as a network that breaks in the middle of an answer.
#pragma once

#include "tools/wzsim/transports/LineServer.h"

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wzsim
{

// The loopback address every network transport of the simulator binds or connects to by default.
inline constexpr const char* kLoopbackAddress = "127.0.0.1";
// The port an instrument on Ethernet listens on.
inline constexpr uint16_t kInstrumentPort = 3728;

struct SNetFaults
{
    // Resets the connection once, when this many more answer bytes have gone out; -1 never.
    int64_t nResetAfterBytes = -1;

    bool operator==(const SNetFaults&) const = default;
};

// Whether text is an IPv4 address in dotted form, as the servers bind to.
bool IsIpv4Address(const std::string& text);

// Applies a network fault given as text: "reset[:<bytes>]" (0, at the first answer byte, without
// bytes). False for anything else, faults unchanged.
bool ApplyNetFault(std::string_view text, SNetFaults& faults);
// The faults as ApplyNetFault reads them; empty when there are none.
std::string DescribeNetFaults(const SNetFaults& faults);

// What the TCP transports share: one connection and its faults.
class CTcpLine : public CLineServer
{
public:
    // Resets the connection now (the host sees ECONNRESET); nothing without one. Returns at once.
    void ResetConnection();
    // Arms the reset fault (any thread).
    void SetNetFaults(const SNetFaults& faults);
    // Connections served so far (accepted or connected).
    unsigned Connections() const { return m_nConnections.load(); }
    // Connections reset so far; counted once the reset has gone out.
    unsigned Resets() const { return m_nResets.load(); }

protected:
    CTcpLine(CInstrument& instrument, const SNetFaults& faults);

    int LineFd() const override { return m_nConnection; }
    ssize_t ReadInput(char* buffer, size_t size) override;
    void OnLineDown() override { DropConnection(false); }
    ssize_t WriteOutput(std::string_view bytes) override;
    void CloseLine() override;
    void OnWake() override;

    // A new connection to serve (SOCK_NONBLOCK, SOCK_CLOEXEC).
    void TakeConnection(int fd);
    // Closes the connection, with a reset when asked.
    void DropConnection(bool reset);
    // Closes what the transport holds besides the connection (the listener), for good.
    virtual void CloseTransport() {}

private:
    int m_nConnection = -1;
    std::atomic<bool> m_bResetRequested{false};
    std::atomic<int64_t> m_nResetAfter; // the reset fault's bytes still to go; -1 unarmed
    std::atomic<unsigned> m_nConnections{0};
    std::atomic<unsigned> m_nResets{0};
};

class CTcpServer final : public CTcpLine
{
public:
    // Listens on address:port (port 0: an ephemeral one) and starts serving. Throws std::system_error
    // when the address cannot be had.
    CTcpServer(CInstrument& instrument, const std::string& address = kLoopbackAddress, uint16_t port = 0,
               const SNetFaults& faults = {});
    ~CTcpServer() override;

    uint16_t Port() const { return m_nPort; }
    const std::string& Address() const { return m_strAddress; }
    // The library's stream name for this instrument.
    std::wstring StreamName() const;

private:
    void AwaitLine() override;
    void CloseTransport() override;

    std::string m_strAddress;
    int m_nListener = -1;
    uint16_t m_nPort = 0;
};

class CTcpClient final : public CTcpLine
{
public:
    // Connects to address:port, and again whenever the connection ends, until destroyed.
    CTcpClient(CInstrument& instrument, uint16_t port, const std::string& address = kLoopbackAddress,
               const SNetFaults& faults = {});
    ~CTcpClient() override;

private:
    void AwaitLine() override;
    // One connection attempt, bounded and watching the wake event; -1 when it failed.
    int ConnectOnce();

    std::string m_strAddress;
    uint16_t m_nPort;
};

} // namespace wzsim
