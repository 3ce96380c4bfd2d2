// The TCP side of CIpStream: a client connection to an instrument, or a server that accepts one
// instrument connection at a time and listens again when it is gone.
#pragma once

#include "streamio/ReadAhead.h"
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
    int Receive(char* buffer, int size, int& received, const wz::CDeadline& deadline) override;
    int Send(const char* buffer, int size, int& sent) override;
    // What the connection has delivered and no receive has taken yet, with what the socket holds.
    uint32_t GetInputCount() const override;
    uint16_t GetLocalPort() const override;

private:
    int Listen();
    // Waits for the first client until the deadline and makes it the data socket.
    int AcceptClient(const wz::CDeadline& deadline);
    // The connection is gone: a client connects again, a server listens for the next client.
    int ConnectAgain();
    // A wait on the data socket failed with code: a server whose client went away listens again.
    int HandleWaitFailure(int code);

    int m_hListener = -1;
    // Bytes the connection delivered that no receive has taken yet; they go with the connection.
    CReadAhead m_ReadAhead;
};

} // namespace StreamIO
