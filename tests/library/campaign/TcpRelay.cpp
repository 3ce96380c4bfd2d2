/*
 * Accepts the library's connections and pairs each one with a nonblocking connect to the
 * instrument's port. One thread polls every pair and copies bytes through per-pair pending
 * buffers, recording each byte when it is received, before sending it on. Run rebuilds its poll
 * set every round from m_Pairs, and only that thread changes the list while it runs. The rest of
 * the class reaches the thread through the eventfd, m_bStop and the atomic instrument port.
 */
#include "tests/library/campaign/TcpRelay.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>
#include <vector>

namespace wzcampaign
{
namespace
{

sockaddr_in Address(const std::string& address, uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, address.c_str(), &a.sin_addr);
    return a;
}

// Sends what the socket takes now; false when the connection failed.
bool SendSome(int fd, std::string& pending)
{
    // Drains pending from the front: a short send erases only what went, and the rest waits for
    // the next POLLOUT.
    while (!pending.empty())
    {
        // MSG_NOSIGNAL makes a closed peer give EPIPE instead of raising SIGPIPE in the test
        // program.
        ssize_t n = send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0)
        {
            pending.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A full socket (EAGAIN) keeps the connection with bytes left over; zero or any other
        // error reports failure.
        return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
}

void CloseFd(int& fd)
{
    if (fd >= 0) close(fd);
    // Resetting to -1 makes a second CloseFd on the same variable do nothing.
    fd = -1;
}

} // namespace

CTcpRelay::CTcpRelay(CWireRecord& record, const std::string& address)
    : m_Record(record), m_strAddress(address)
{
    // Nonblocking, so accept4 in Accept returns at once if the connection is already gone.
    m_nListener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int one = 1;
    setsockopt(m_nListener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = Address(address, kInstrumentPort);
    if (m_nListener < 0 || bind(m_nListener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(m_nListener, 8) != 0)
    {
        // errno is saved before CloseFd, whose close could change it.
        const int e = errno;
        CloseFd(m_nListener);
        throw std::system_error(e, std::generic_category(), "relay listen on " + address);
    }
    m_nWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The thread starts last, once the listener and the wake descriptor exist.
    m_Thread = std::thread([this] { Run(); });
}

CTcpRelay::~CTcpRelay()
{
    // Set before the wake write, so Run sees it when it loops back after poll.
    m_bStop = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(m_nWake, &one, sizeof one);
    // Pairs are closed here only after join, once Run can no longer use them.
    m_Thread.join();
    for (SPair& pair : m_Pairs)
    {
        CloseFd(pair.nHost);
        CloseFd(pair.nInstrument);
    }
    CloseFd(m_nListener);
    CloseFd(m_nWake);
}

void CTcpRelay::Accept()
{
    int host = accept4(m_nListener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (host < 0) return;
    int one = 1;
    setsockopt(host, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // The port is read once: a SetInstrumentPort arriving now applies to the next connection, and
    // 0 means no socket is made.
    const uint16_t port = m_nInstrumentPort;
    int instrument = port ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0) : -1;
    if (instrument >= 0)
    {
        setsockopt(instrument, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in a = Address("127.0.0.1", port);
        // A nonblocking connect normally gives EINPROGRESS; the pair starts with bConnecting true
        // and Copy finishes it.
        if (connect(instrument, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 && errno != EINPROGRESS)
            CloseFd(instrument);
    }
    if (instrument < 0)
    {
        // No instrument there: the library's connection closes at once.
        close(host);
        return;
    }
    SPair pair;
    pair.nHost = host;
    pair.nInstrument = instrument;
    // Every accepted connection opens a new channel of the record.
    pair.nChannel = m_Record.OpenChannel("tcp " + m_strAddress + " -> 127.0.0.1:" + std::to_string(port));
    m_Pairs.push_back(std::move(pair));
}

bool CTcpRelay::Copy(SPair& pair, short hostEvents, short instrumentEvents)
{
    char buffer[4096];
    // Any event on the instrument socket while connecting means the connect is over; a nonzero
    // SO_ERROR such as a refusal closes the pair, and with it the library's connection.
    if (pair.bConnecting && instrumentEvents)
    {
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(pair.nInstrument, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) return false;
        pair.bConnecting = false;
    }
    // POLLHUP and POLLERR go to recv as well, so a 0 or an error from it closes the pair.
    if (hostEvents & (POLLIN | POLLHUP | POLLERR))
    {
        ssize_t n = recv(pair.nHost, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
        {
            m_Record.Append(pair.nChannel, true, std::string_view(buffer, static_cast<size_t>(n)), NowNs());
            pair.strToInstrument.append(buffer, static_cast<size_t>(n));
        }
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            return false;
    }
    // The instrument socket is read only once its connect has finished.
    if (!pair.bConnecting && (instrumentEvents & (POLLIN | POLLHUP | POLLERR)))
    {
        ssize_t n = recv(pair.nInstrument, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
        {
            m_Record.Append(pair.nChannel, false, std::string_view(buffer, static_cast<size_t>(n)), NowNs());
            pair.strToHost.append(buffer, static_cast<size_t>(n));
        }
        else if (n == 0 || (errno != EAGAIN && errno != EINTR))
        {
            // The instrument closed: what it sent before goes to the library first.
            SendSome(pair.nHost, pair.strToHost);
            return false;
        }
    }
    if (!SendSome(pair.nHost, pair.strToHost)) return false;
    // Bytes from the library wait in strToInstrument until the connect finishes.
    if (!pair.bConnecting && !SendSome(pair.nInstrument, pair.strToInstrument)) return false;
    return true;
}

void CTcpRelay::Run()
{
    while (!m_bStop)
    {
        // Slot 0 is the wake descriptor and slot 1 the listener; pair k is at 2+2k (library) and
        // 3+2k (instrument), the layout the copy loop below walks.
        std::vector<pollfd> p = {{m_nWake, POLLIN, 0}, {m_nListener, POLLIN, 0}};
        for (const SPair& pair : m_Pairs)
        {
            // POLLOUT is asked only with bytes pending, or poll would return at once for every
            // writable socket.
            p.push_back({pair.nHost, static_cast<short>(POLLIN | (pair.strToHost.empty() ? 0 : POLLOUT)), 0});
            // While connecting, only POLLOUT is watched; it signals that the connect has finished.
            short events = pair.bConnecting ? POLLOUT : POLLIN;
            if (!pair.bConnecting && !pair.strToInstrument.empty()) events |= POLLOUT;
            p.push_back({pair.nInstrument, events, 0});
        }
        if (poll(p.data(), p.size(), -1) < 0)
        {
            if (errno == EINTR) continue;
            return;
        }
        // Reading clears the eventfd counter; continue re-checks m_bStop, and the other results
        // come back on the next poll because poll reports levels.
        if (p[0].revents & POLLIN)
        {
            uint64_t value;
            [[maybe_unused]] ssize_t n = read(m_nWake, &value, sizeof value);
            continue;
        }
        // i moves by two with each pair, and erase returns the next element, so i and it stay in
        // step.
        size_t i = 2;
        for (auto it = m_Pairs.begin(); it != m_Pairs.end(); i += 2)
        {
            if ((p[i].revents || p[i + 1].revents) && !Copy(*it, p[i].revents, p[i + 1].revents))
            {
                CloseFd(it->nHost);
                CloseFd(it->nInstrument);
                it = m_Pairs.erase(it);
            }
            else
                ++it;
        }
        // Accept runs after the copy loop, so the new pair never shifts this round's indices.
        if (p[1].revents & POLLIN) Accept();
    }
}

} // namespace wzcampaign
