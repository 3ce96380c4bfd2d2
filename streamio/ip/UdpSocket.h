// The UDP side of CIpStream: a client bound to one instrument's address, or a server that takes the
// sender of its first datagram as its instrument and keeps it until it is closed.
#pragma once

#include "streamio/ip/IpSocket.h"

#include <memory>
#include <sys/socket.h>

namespace StreamIO
{

class CUdpSocket final : public CIpSocket
{
public:
    explicit CUdpSocket(const std::wstring& name) : CIpSocket(name) {}

    int Connect() override;
    int Disconnect() override;
    int Receive(char* buffer, int size, int& received, const wz::CDeadline& deadline) override;
    int Send(const char* buffer, int size, int& sent) override;
    // The pending datagram, or the unread rest of the last one.
    uint32_t GetInputCount() const override;

private:
    int TakeFromRest(char* buffer, int size);
    // Receives one datagram; a server drops datagrams of other senders than its peer (received -1).
    int ReceiveDatagram(char* buffer, int size, int& received);
    bool IsFromPeer(const sockaddr_storage& from, socklen_t len) const;
    void FreeDatagram();

    sockaddr_storage m_Peer{};
    socklen_t m_nPeerLen = 0;
    std::unique_ptr<char[]> m_pDatagram;
    const char* m_pDatagramPos = nullptr;
    int m_nDatagramLeft = 0;
};

} // namespace StreamIO
