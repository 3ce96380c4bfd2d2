#include "tools/wzsim/PtyServer.h"

#include <cerrno>
#include <chrono>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <unistd.h>

namespace wzsim
{
namespace
{

// How long to rest when the master reports a hang-up because no slave is open (it cannot while we
// hold one, but a busy loop must never be the answer to a surprise).
constexpr int kIdleRetryMs = 20;
constexpr size_t kReadBlock = 4096;

} // namespace

CPtyServer::CPtyServer(CInstrument& instrument) : m_Instrument(instrument)
{
    m_Pty.HoldSlave();
    m_Pty.SetSlaveRaw();
    m_nWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_nWakeFd < 0)
        throw std::system_error(errno, std::generic_category(), "eventfd");
    m_Thread = std::thread([this] { Serve(); });
}

CPtyServer::~CPtyServer()
{
    m_bStop = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(m_nWakeFd, &one, sizeof one);
    m_Thread.join();
    close(m_nWakeFd);
}

void CPtyServer::LinkAs(const std::string& folder, unsigned port) const
{
    LinkPort(folder, port, SlavePath());
}

void CPtyServer::HangUp()
{
    std::unique_lock lock(m_Mutex);
    if (m_bClosed)
        return;
    m_bHangUpRequested = true;
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(m_nWakeFd, &one, sizeof one);
    m_Closed.wait(lock, [this] { return m_bClosed.load(); });
}

void CPtyServer::CloseMaster()
{
    std::lock_guard lock(m_Mutex);
    // Marked first, so whoever sees the hang-up also sees that we stopped serving.
    m_bClosed = true;
    m_Pty.CloseMaster();
    m_Closed.notify_all();
}

bool CPtyServer::HandleWake()
{
    uint64_t value;
    [[maybe_unused]] ssize_t n = read(m_nWakeFd, &value, sizeof value);
    if (m_bHangUpRequested && !m_bClosed)
        CloseMaster();
    return !m_bStop && !m_bClosed;
}

bool CPtyServer::WaitForWake(int ms)
{
    using namespace std::chrono;
    const auto deadline = steady_clock::now() + milliseconds(ms);
    for (;;)
    {
        int left = ms < 0 ? -1
                          : static_cast<int>(std::max<int64_t>(
                                0, duration_cast<milliseconds>(deadline - steady_clock::now()).count()));
        pollfd p{m_nWakeFd, POLLIN, 0};
        int r = poll(&p, 1, left);
        if (r > 0)
            return true;
        if (r == 0 || errno != EINTR)
            return false;
    }
}

void CPtyServer::Serve()
{
    while (!m_bStop)
    {
        if (m_bClosed)
        {
            WaitForWake(-1);
            HandleWake();
            continue;
        }
        pollfd p[2] = {{m_nWakeFd, POLLIN, 0}, {m_Pty.MasterFd(), POLLIN, 0}};
        if (poll(p, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            break;
        }
        if (p[0].revents & POLLIN)
            HandleWake();
        else if (p[1].revents & POLLIN)
            ServeInput();
        else if (p[1].revents & (POLLHUP | POLLERR | POLLNVAL))
        {
            if (WaitForWake(kIdleRetryMs))
                HandleWake();
        }
    }
    if (!m_bStop && !m_bClosed)
        CloseMaster(); // the line cannot be served any more: let the host see it
}

void CPtyServer::ServeInput()
{
    char buffer[kReadBlock];
    ssize_t n = read(m_Pty.MasterFd(), buffer, sizeof buffer);
    if (n > 0)
    {
        Deliver(m_Instrument.Receive(std::string_view(buffer, static_cast<size_t>(n))));
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return;
    if (WaitForWake(kIdleRetryMs))
        HandleWake();
}

void CPtyServer::Deliver(const SOutput& output)
{
    for (const SChunk& chunk : output.chunks)
    {
        if (chunk.nDelayMs && WaitForWake(static_cast<int>(chunk.nDelayMs)) && !HandleWake())
            return;
        if (!WriteAll(chunk.strBytes))
            return;
    }
    if (output.bHangUp)
        CloseMaster();
}

bool CPtyServer::WriteAll(const std::string& bytes)
{
    size_t done = 0;
    while (done < bytes.size())
    {
        ssize_t n = write(m_Pty.MasterFd(), bytes.data() + done, bytes.size() - done);
        if (n > 0)
        {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno != EAGAIN)
            return false;
        // The host does not read: wait until the line takes bytes again or we are told to stop.
        pollfd p[2] = {{m_nWakeFd, POLLIN, 0}, {m_Pty.MasterFd(), POLLOUT, 0}};
        if (poll(p, 2, -1) < 0 && errno != EINTR)
            return false;
        if ((p[0].revents & POLLIN) && !HandleWake())
            return false;
    }
    return true;
}

} // namespace wzsim
