// The TCP side of CIpStream: a client connection to an instrument, or a server that accepts one
// instrument connection at a time and listens again when it is gone.
#pragma once

#include "streamio/ip/IpSocket.h"

namespace StreamIO
{

class CTcpSocket final : public CIpSocket
{
public:
    explicit CTcpSocket(const std::wstring& name) : CIpSocket(name) {}
    ~CTcpSocket() override;

    int Connect() override;
    int Disconnect() override;
    int Receive(char* buffer, int size, int& received) override;
    int Send(const char* buffer, int size, int& sent) override;
    uint16_t GetLocalPort() const override;

private:
    int Listen();
    // Waits for the first client within the read time-out and makes it the data socket.
    int AcceptClient();
    // The connection is gone: a client connects again, a server listens for the next client.
    int ConnectAgain();
    // A wait on the data socket failed with code: a server whose client went away listens again.
    int HandleWaitFailure(int code);

    int m_hListener = -1;
};

} // namespace StreamIO
