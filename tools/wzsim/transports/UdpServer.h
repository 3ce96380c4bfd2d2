// Serves a simulated instrument over UDP on the loopback interface: the library's datagram client
// ("IP:127.0.0.1:<port>" with the UDP open flag) sends its bytes as datagrams, and the instrument
// answers the sender of the first datagram it received; datagrams of anyone else are dropped. Each
// answer goes out as one datagram (a slow answer: one per delayed part).
#pragma once

#include "tools/wzsim/transports/LineServer.h"
#include "tools/wzsim/transports/TcpServer.h"

#include <netinet/in.h>
#include <string>

namespace wzsim
{

class CUdpServer final : public CLineServer
{
public:
    // Binds address:port (port 0: an ephemeral one) and starts serving. Throws std::system_error when
    // the address cannot be had.
    explicit CUdpServer(CInstrument& instrument, const std::string& address = kLoopbackAddress,
                        uint16_t port = 0);
    ~CUdpServer() override;

    uint16_t Port() const { return m_nPort; }
    std::wstring StreamName() const;

private:
    int LineFd() const override { return m_nSocket; }
    ssize_t ReadInput(char* buffer, size_t size) override;
    void OnLineDown() override {}
    ssize_t WriteOutput(std::string_view bytes) override;
    void CloseLine() override;

    std::string m_strAddress;
    int m_nSocket = -1;
    uint16_t m_nPort = 0;
    bool m_bHasPeer = false;
    sockaddr_in m_Peer{};
};

} // namespace wzsim
