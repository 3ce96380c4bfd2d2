/*
 * Binds one non-blocking datagram socket and serves it as the line. ReadInput takes datagrams and
 * locks onto the first sender's address and port; WriteOutput sends each answer part to that peer.
 * The peer is never cleared in this code, so datagrams from another source port are dropped for
 * the server's whole life.
 */
#include "tools/wzsim/transports/UdpServer.h"

#include <arpa/inet.h>
#include <cerrno>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

namespace wzsim
{

CUdpServer::CUdpServer(CInstrument& instrument, const std::string& address, uint16_t port)
    : CLineServer(instrument), m_strAddress(address)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    // Only dotted IPv4 is accepted; a host name throws EINVAL.
    if (inet_pton(AF_INET, address.c_str(), &a.sin_addr) != 1)
        throw std::system_error(EINVAL, std::generic_category(), "not an IPv4 address: " + address);
    m_nSocket = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    socklen_t len = sizeof a;
    // A failed socket() takes the same error path as a failed bind; errno is saved before close
    // can change it.
    if (m_nSocket < 0 || bind(m_nSocket, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        getsockname(m_nSocket, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    {
        int e = errno;
        if (m_nSocket >= 0) close(m_nSocket);
        throw std::system_error(e, std::generic_category(), "bind " + address + ":" + std::to_string(port));
    }
    // With port 0 the system picks the port, and getsockname reads it back for Port and
    // StreamName.
    m_nPort = ntohs(a.sin_port);
    Start();
}

CUdpServer::~CUdpServer()
{
    Stop();
    CloseLine();
}

std::wstring CUdpServer::StreamName() const
{
    std::string name = "IP:" + m_strAddress + ":" + std::to_string(m_nPort);
    return std::wstring(name.begin(), name.end());
}

ssize_t CUdpServer::ReadInput(char* buffer, size_t size)
{
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(m_nSocket, buffer, size, 0, reinterpret_cast<sockaddr*>(&from), &len);
    // Failures, EAGAIN included, and zero-length datagrams all read as nothing to take, so
    // ReadInput here never returns -1.
    if (n <= 0 || from.sin_family != AF_INET)
        return 0; // an empty datagram, a refused earlier answer: nothing to take
    if (!m_bHasPeer)
    {
        m_Peer = from;
        m_bHasPeer = true;
    }
    else if (from.sin_port != m_Peer.sin_port || from.sin_addr.s_addr != m_Peer.sin_addr.s_addr)
        return 0; // not our host
    return n;
}

ssize_t CUdpServer::WriteOutput(std::string_view bytes)
{
    ssize_t n = sendto(m_nSocket, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                       reinterpret_cast<const sockaddr*>(&m_Peer), sizeof m_Peer);
    if (n >= 0) return static_cast<ssize_t>(bytes.size()); // a datagram goes whole or not at all
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
    return -1;
}

void CUdpServer::CloseLine()
{
    // Resetting to -1 makes a second call, as from the destructor after the base has closed the
    // line, close nothing.
    if (m_nSocket >= 0) close(m_nSocket);
    m_nSocket = -1;
}

} // namespace wzsim
