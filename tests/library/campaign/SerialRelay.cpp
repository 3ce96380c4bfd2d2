/*
 * Forwards bytes between a pseudo-terminal linked into the port folder as the library's port and
 * the simulated instrument's serial port, recording each chunk in the wire record with its
 * direction and time. A single thread runs a poll loop over an eventfd, the line's master side and
 * the instrument's descriptor. Attach and Detach post a request under m_Lock, wake the thread
 * through the eventfd and wait up to kRequestBound for it to be served. Host bytes that arrive
 * while no instrument is attached are counted as dropped, and the host line's output rate is
 * copied onto the instrument port.
 */
#include "tests/library/campaign/SerialRelay.h"

#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace wzcampaign
{
namespace
{

// A request not taken up by the relay's thread within this long means the thread is stuck.
constexpr auto kRequestBound = std::chrono::seconds(10);

// Writes what the descriptor takes now; false when the line failed.
bool WriteSome(int fd, std::string& pending)
{
    while (!pending.empty())
    {
        // Returns true once everything is written, or on EAGAIN with the rest left pending for a
        // later POLLOUT. A zero write or any other error returns false, and callers then drop what
        // is pending.
        ssize_t n = write(fd, pending.data(), pending.size());
        if (n > 0)
        {
            pending.erase(0, static_cast<size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        return n < 0 && errno == EAGAIN;
    }
    return true;
}

} // namespace

CSerialRelay::CSerialRelay(CWireRecord& record, const std::string& folder, unsigned port) : m_Record(record)
{
    // The slave side is held open and set raw before its path is linked into the folder under the
    // port number.
    m_Line.HoldSlave();
    m_Line.SetSlaveRaw();
    wzsim::LinkPort(folder, port, m_Line.SlavePath());
    m_nWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The thread starts last, once the eventfd it polls exists.
    m_Thread = std::thread([this] { Run(); });
}

CSerialRelay::~CSerialRelay()
{
    {
        std::lock_guard lock(m_Lock);
        // m_bStop is set under the lock and the thread is woken and joined before the descriptors
        // it polls are closed.
        m_bStop = true;
    }
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(m_nWake, &one, sizeof one);
    m_Thread.join();
    CloseInstrument();
    close(m_nWake);
}

bool CSerialRelay::Attach(const std::string& instrumentPort)
{
    std::unique_lock lock(m_Lock);
    m_Request = SRequest{true, instrumentPort};
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(m_nWake, &one, sizeof one);
    // The thread resets m_Request when it has served it; if that does not happen within
    // kRequestBound, the attach reports failure.
    if (!m_Served.wait_for(lock, kRequestBound, [this] { return !m_Request; })) return false;
    return m_bLastResult;
}

void CSerialRelay::Detach()
{
    std::unique_lock lock(m_Lock);
    m_Request = SRequest{false, {}};
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(m_nWake, &one, sizeof one);
    m_Served.wait_for(lock, kRequestBound, [this] { return !m_Request; });
}

bool CSerialRelay::Serve(const SRequest& request)
{
    CloseInstrument();
    // Runs on the relay thread with m_Lock held. Any current instrument is closed first, so a
    // detach request is just that close.
    if (!request.bAttach) return true;
    m_nInstrument = open(request.strPort.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (m_nInstrument < 0) return false;
    termios settings{};
    if (tcgetattr(m_nInstrument, &settings) == 0)
    {
        cfmakeraw(&settings);
        tcsetattr(m_nInstrument, TCSANOW, &settings);
    }
    // Clearing m_Rate makes MirrorRate apply the host's rate to the new port.
    m_Rate.reset();
    MirrorRate();
    // Each attach opens a new channel in the record.
    m_nChannel = m_Record.OpenChannel("serial " + request.strPort);
    return true;
}

void CSerialRelay::CloseInstrument()
{
    if (m_nInstrument >= 0) close(m_nInstrument);
    m_nInstrument = -1;
    m_nChannel = 0;
    // Pending bytes in both directions belong to the old instrument and are dropped with it.
    m_strToInstrument.clear();
    m_strToHost.clear();
}

void CSerialRelay::MirrorRate()
{
    termios host{};
    // Copies the host line's output speed to the instrument port, only when it changed; m_Rate is
    // updated only if tcsetattr succeeds, so a failed attempt is retried on the next host chunk.
    if (m_nInstrument < 0 || tcgetattr(m_Line.MasterFd(), &host) != 0) return;
    const speed_t rate = cfgetospeed(&host);
    if (m_Rate == rate) return;
    termios settings{};
    if (tcgetattr(m_nInstrument, &settings) != 0) return;
    cfsetispeed(&settings, rate);
    cfsetospeed(&settings, rate);
    if (tcsetattr(m_nInstrument, TCSANOW, &settings) == 0) m_Rate = rate;
}

void CSerialRelay::Run()
{
    char buffer[4096];
    for (;;)
    {
        pollfd p[3] = {
            {m_nWake, POLLIN, 0},
            {m_Line.MasterFd(), static_cast<short>(POLLIN | (m_strToHost.empty() ? 0 : POLLOUT)), 0},
            {m_nInstrument, static_cast<short>(POLLIN | (m_strToInstrument.empty() ? 0 : POLLOUT)), 0}};
        // The instrument descriptor is polled only while one is open, and POLLOUT is asked for
        // only where bytes are pending.
        const nfds_t count = m_nInstrument >= 0 ? 3 : 2;
        if (poll(p, count, -1) < 0)
        {
            if (errno == EINTR) continue;
            return;
        }
        if (p[0].revents & POLLIN)
        {
            uint64_t value;
            [[maybe_unused]] ssize_t n = read(m_nWake, &value, sizeof value);
            std::lock_guard lock(m_Lock);
            // A wake-up is handled on its own and the loop polls again; other events stay pending
            // under level-triggered poll.
            if (m_bStop) return;
            if (m_Request)
            {
                m_bLastResult = Serve(*m_Request);
                m_Request.reset();
                m_Served.notify_all();
            }
            continue;
        }
        if (p[1].revents & POLLIN)
        {
            ssize_t n = read(m_Line.MasterFd(), buffer, sizeof buffer);
            if (n > 0)
            {
                const int64_t now = NowNs();
                if (m_nInstrument >= 0)
                {
                    // Host bytes are recorded and the rate mirrored before they are forwarded.
                    m_Record.Append(m_nChannel, true, std::string_view(buffer, static_cast<size_t>(n)), now);
                    MirrorRate();
                    m_strToInstrument.append(buffer, static_cast<size_t>(n));
                    if (!WriteSome(m_nInstrument, m_strToInstrument)) m_strToInstrument.clear();
                }
                else
                    m_Record.CountDropped(static_cast<size_t>(n));
            }
        }
        if ((p[1].revents & POLLOUT) && !WriteSome(m_Line.MasterFd(), m_strToHost)) m_strToHost.clear();
        if (count < 3) continue;
        // POLLHUP and POLLERR are included so a vanished instrument is seen through a failing
        // read.
        if (p[2].revents & (POLLIN | POLLHUP | POLLERR))
        {
            ssize_t n = read(m_nInstrument, buffer, sizeof buffer);
            if (n > 0)
            {
                m_Record.Append(m_nChannel, false, std::string_view(buffer, static_cast<size_t>(n)), NowNs());
                m_strToHost.append(buffer, static_cast<size_t>(n));
                WriteSome(m_Line.MasterFd(), m_strToHost);
            }
            else if (n == 0 || (errno != EAGAIN && errno != EINTR))
            {
                // The instrument's side of its pseudo-terminal closed: it has gone.
                std::string toHost = std::move(m_strToHost);
                CloseInstrument();
                // Reply bytes not yet written to the host survive CloseInstrument, so the host
                // still gets them.
                m_strToHost = std::move(toHost);
                continue;
            }
        }
        if (m_nInstrument >= 0 && (p[2].revents & POLLOUT) && !WriteSome(m_nInstrument, m_strToInstrument))
            m_strToInstrument.clear();
    }
}

} // namespace wzcampaign
