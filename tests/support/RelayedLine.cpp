/*
 * Runs a thread that polls an eventfd, the host pseudo-terminal's master and the instrument's
 * slave, copying bytes both ways and logging the host's bytes with their arrival times under
 * m_Mutex. The constructor opens every descriptor before it starts the thread. The destructor
 * raises m_bStop, wakes the thread and joins it before closing those descriptors. Mark raises a
 * request count and wakes the thread, which drains the host side and only then marks the request
 * done. Sent and DescribeSentFrom read the same log under the same mutex.
 */
#include "tests/support/RelayedLine.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <system_error>
#include <termios.h>
#include <unistd.h>

namespace wztest
{
namespace
{

// A monotonic clock, so piece times do not jump when the wall clock is set.
int64_t SteadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// The rate the host set on its side goes to the instrument's side too, so the instrument sees the line
// the host runs.
void CopyRate(int from, int to)
{
    termios host{};
    termios instrument{};
    if (tcgetattr(from, &host) != 0 || tcgetattr(to, &instrument) != 0) return;
    // Equal rates skip tcsetattr, which is otherwise called on every host read.
    if (cfgetospeed(&host) == cfgetospeed(&instrument)) return;
    cfsetispeed(&instrument, cfgetospeed(&host));
    cfsetospeed(&instrument, cfgetospeed(&host));
    tcsetattr(to, TCSANOW, &instrument);
}

} // namespace

CRelayedLine::CRelayedLine(const std::string& instrumentSlave)
{
    m_Host.HoldSlave();
    m_Host.SetSlaveRaw();
    // Non-blocking, so a read or write on the instrument's side returns EAGAIN instead of stalling
    // the relay thread.
    m_nInstrument = open(instrumentSlave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (m_nInstrument < 0) throw std::system_error(errno, std::generic_category(), instrumentSlave);
    termios raw{};
    // Raw mode stops the line discipline from translating or holding bytes. Failing to read the
    // attributes is not fatal.
    if (tcgetattr(m_nInstrument, &raw) == 0)
    {
        cfmakeraw(&raw);
        tcsetattr(m_nInstrument, TCSANOW, &raw);
    }
    // Several Wake calls add to one counter and show as a single readable event.
    m_nWake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_nWake < 0)
    {
        // errno is saved because close may overwrite it.
        const int error = errno;
        close(m_nInstrument);
        throw std::system_error(error, std::generic_category(), "eventfd");
    }
    // Until the first Mark, piece times count from construction.
    m_nMarkMs = SteadyMs();
    m_Thread = std::thread([this] { Run(); });
}

CRelayedLine::~CRelayedLine()
{
    {
        // The flag is set under the mutex that Run holds when it checks it.
        std::lock_guard lock(m_Mutex);
        m_bStop = true;
    }
    Wake();
    // The join comes first, so the thread never polls a closed descriptor.
    m_Thread.join();
    close(m_nWake);
    close(m_nInstrument);
}

void CRelayedLine::LinkAs(const std::string& folder, unsigned port) const
{
    wzsim::LinkPort(folder, port, m_Host.SlavePath());
}

size_t CRelayedLine::Mark()
{
    std::unique_lock lock(m_Mutex);
    // Each caller waits for its own number. Run sets the done count to the request count, so Marks
    // that wait together are released by one drain.
    const unsigned request = ++m_nMarkRequests;
    Wake();
    m_Marked.wait(lock, [&] { return m_nMarksDone >= request; });
    return m_Sent.size();
}

std::string CRelayedLine::Sent() const
{
    std::lock_guard lock(m_Mutex);
    return m_Sent;
}

std::string CRelayedLine::DescribeSentFrom(size_t offset) const
{
    std::lock_guard lock(m_Mutex);
    std::string text;
    for (size_t i = 0; i < m_Pieces.size(); ++i)
    {
        const size_t begin = m_Pieces[i].nOffset;
        // A piece ends where the next begins, and the last one ends at the end of m_Sent.
        const size_t end = i + 1 < m_Pieces.size() ? m_Pieces[i + 1].nOffset : m_Sent.size();
        // Pieces wholly before offset are skipped, and a piece that straddles it prints from
        // offset. With pieces at 0 and 5 and offset 3, the first line shows bytes 3 and 4.
        if (end <= offset) continue;
        // Pieces that arrived before the last Mark show a negative time.
        text += "  +" + std::to_string(m_Pieces[i].nAtMs - m_nMarkMs) + " ms: \"";
        for (size_t at = std::max(begin, offset); at < end; ++at)
        {
            const auto c = static_cast<unsigned char>(m_Sent[at]);
            // The backslash is also printed in hex, so a literal "\x0D" in the output can only
            // mean the byte CR.
            if (c >= 0x20 && c < 0x7F && c != '\\')
            {
                text += static_cast<char>(c);
                continue;
            }
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            text += hex;
        }
        text += "\"\n";
    }
    return text;
}

void CRelayedLine::Wake()
{
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(m_nWake, &one, sizeof one);
}

void CRelayedLine::WriteAll(int fd, const char* bytes, size_t count)
{
    while (count > 0)
    {
        const ssize_t n = write(fd, bytes, count);
        if (n > 0)
        {
            bytes += n;
            count -= static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) return; // the other side is gone: the bytes are lost, as on a line
        pollfd p{fd, POLLOUT, 0};
        // Waits up to a second for room. A time-out or a poll error drops what is left.
        if (poll(&p, 1, 1000) <= 0) return;
    }
}

bool CRelayedLine::ForwardFromHost()
{
    char buffer[4096];
    const ssize_t n = read(m_Host.MasterFd(), buffer, sizeof buffer);
    if (n <= 0) return false;
    // The rate is copied before the bytes are written, so a rate change the host made before
    // writing reaches the instrument first.
    CopyRate(m_Host.MasterFd(), m_nInstrument);
    {
        std::lock_guard lock(m_Mutex);
        // The piece is recorded before the append, so nOffset is its first byte.
        m_Pieces.push_back({m_Sent.size(), SteadyMs()});
        m_Sent.append(buffer, static_cast<size_t>(n));
    }
    // The write is outside the lock, so a slow instrument does not hold up Sent or Mark.
    WriteAll(m_nInstrument, buffer, static_cast<size_t>(n));
    return true;
}

void CRelayedLine::ForwardFromInstrument()
{
    char buffer[4096];
    const ssize_t n = read(m_nInstrument, buffer, sizeof buffer);
    if (n > 0) WriteAll(m_Host.MasterFd(), buffer, static_cast<size_t>(n));
}

void CRelayedLine::Run()
{
    bool instrumentUp = true;
    for (;;)
    {
        // A descriptor of -1 makes poll ignore that entry, so a hung-up instrument no longer wakes
        // the loop.
        pollfd p[3] = {{m_nWake, POLLIN, 0},
                       {m_Host.MasterFd(), POLLIN, 0},
                       {instrumentUp ? m_nInstrument : -1, POLLIN, 0}};
        if (poll(p, 3, -1) < 0)
        {
            if (errno == EINTR) continue;
            return;
        }
        if (p[0].revents & POLLIN)
        {
            uint64_t value = 0;
            // The read resets the eventfd counter, so poll blocks again until the next Wake.
            [[maybe_unused]] ssize_t n = read(m_nWake, &value, sizeof value);
            std::unique_lock lock(m_Mutex);
            if (m_bStop) return;
            if (m_nMarksDone < m_nMarkRequests)
            {
                // The lock is released because ForwardFromHost takes the mutex itself. The loop
                // ends once a read returns nothing.
                lock.unlock();
                while (ForwardFromHost())
                {
                }
                lock.lock();
                // Times in later descriptions count from this drain.
                m_nMarkMs = SteadyMs();
                m_nMarksDone = m_nMarkRequests;
                m_Marked.notify_all();
            }
        }
        if (p[1].revents & POLLIN) ForwardFromHost();
        if (p[2].revents & POLLIN) ForwardFromInstrument();
        // The instrument's line dropped (its server hung up): only the host's side is read from now on.
        if (p[2].revents & (POLLHUP | POLLERR | POLLNVAL)) instrumentUp = false;
    }
}

} // namespace wztest
