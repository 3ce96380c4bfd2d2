/*
 * Runs the serving thread, which polls the line descriptor together with an eventfd, passes input
 * to CInstrument::Receive and writes each answer chunk after its delay. Other threads reach it
 * only through atomic flags and a wake write; HangUp then blocks on the condition variable until
 * the serving thread has closed the line. An instrument with number lines sends one line whenever
 * the host stays quiet for its interval.
 */
#include "tools/wzsim/transports/LineServer.h"

#include "tools/wzsim/models/NumberLines.h"

#include <algorithm>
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

constexpr size_t kReadBlock = 65536; // a whole datagram fits

int64_t SteadyMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

int RemainingMs(int64_t deadline)
{
    // Clamped at zero, so a passed deadline polls without waiting instead of handing poll a
    // negative, unlimited timeout.
    return static_cast<int>(std::max<int64_t>(0, deadline - SteadyMs()));
}

// Chunks that follow each other without a delay go out together, as one write (one datagram).
std::vector<SChunk> MergeUndelayed(const std::vector<SChunk>& chunks)
{
    // Example: (a,0) (b,0) (c,50) (d,0) become (ab,0) (cd,50); a leading chunk is kept even with
    // delay 0.
    std::vector<SChunk> merged;
    for (const SChunk& chunk : chunks)
    {
        if (!merged.empty() && chunk.nDelayMs == 0)
            merged.back().strBytes += chunk.strBytes;
        else
            merged.push_back(chunk);
    }
    return merged;
}

} // namespace

CLineServer::CLineServer(CInstrument& instrument) : m_Instrument(instrument)
{
    // Non-blocking, so the read in HandleWake never stalls; several Wake writes add up in the
    // counter, and one read clears them all.
    m_nWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (m_nWakeFd < 0) throw std::system_error(errno, std::generic_category(), "eventfd");
}

CLineServer::~CLineServer()
{
    Stop();
    close(m_nWakeFd);
}

void CLineServer::Start()
{
    m_Thread = std::thread([this] { Serve(); });
}

void CLineServer::Stop()
{
    m_bStop = true;
    Wake();
    if (m_Thread.joinable()) m_Thread.join();
}

void CLineServer::AwaitLine()
{
    WaitForWake(-1); // a transport whose line cannot come back
}

void CLineServer::Wake()
{
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(m_nWakeFd, &one, sizeof one);
}

void CLineServer::HangUp()
{
    std::unique_lock lock(m_Mutex);
    // Without a serving thread, or once closed, nothing would ever signal, so it returns at once.
    if (m_bClosed || !m_Thread.joinable()) return;
    m_bHangUpRequested = true;
    Wake();
    m_Closed.wait(lock, [this] { return m_bClosed.load() || m_bStop.load(); });
}

void CLineServer::CloseForGood()
{
    std::lock_guard lock(m_Mutex);
    // Marked first, so whoever sees the line drop also sees that we stopped serving.
    m_bClosed = true;
    CloseLine();
    m_Closed.notify_all();
}

void CLineServer::HandleWake()
{
    uint64_t value;
    [[maybe_unused]] ssize_t n = read(m_nWakeFd, &value, sizeof value);
    // The hang-up is carried out here, on the serving thread, so CloseLine runs only on that
    // thread.
    if (m_bHangUpRequested && !m_bClosed) CloseForGood();
    if (ShouldRun()) OnWake();
}

bool CLineServer::WaitForWake(int ms)
{
    const int64_t deadline = SteadyMs() + ms;
    for (;;)
    {
        pollfd p{m_nWakeFd, POLLIN, 0};
        // The remaining time is recomputed on each pass, so EINTR retries do not lengthen the
        // whole wait.
        int r = poll(&p, 1, ms < 0 ? -1 : RemainingMs(deadline));
        if (r > 0)
        {
            HandleWake();
            return true;
        }
        if (r == 0 || errno != EINTR) return false;
    }
}

CLineServer::EReady CLineServer::WaitReady(int fd, short events, int ms, short* revents)
{
    const int64_t deadline = SteadyMs() + ms;
    for (;;)
    {
        pollfd p[2] = {{m_nWakeFd, POLLIN, 0}, {fd, events, 0}};
        int r = poll(p, 2, ms < 0 ? -1 : RemainingMs(deadline));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return EReady::Failed;
        if (r == 0) return EReady::TimedOut;
        // A wake is handled before the line's own event, which the next poll reports again.
        if (p[0].revents & POLLIN)
        {
            HandleWake();
            return EReady::Woken;
        }
        if (revents) *revents = p[1].revents;
        return EReady::Ready;
    }
}

void CLineServer::Serve()
{
    while (!m_bStop)
    {
        if (m_bClosed)
        {
            WaitForWake(-1);
            continue;
        }
        if (LineFd() < 0)
        {
            AwaitLine();
            continue;
        }
        // An instrument that talks on its own sends its next line whenever the host is quiet that long.
        const bool talks = (m_Instrument.Model().nDialects & dlNumberLines) != 0;
        // Example: interval 100 waits up to 100 ms for input; if nothing arrives, one line is sent
        // and the loop waits again.
        const int quietMs = talks ? static_cast<int>(NumberLines(m_Instrument).nIntervalMs) : -1;
        short revents = 0;
        EReady ready = WaitReady(LineFd(), POLLIN, quietMs, &revents);
        if (ready == EReady::Failed) break;
        if (ready == EReady::TimedOut && talks)
        {
            SOutput line = NumberLineOutput(m_Instrument, 1);
            for (SChunk& chunk : line.chunks)
                chunk.nDelayMs = 0; // the wait is behind us
            Deliver(line);
            continue;
        }
        if (ready != EReady::Ready) continue;
        if (revents & POLLIN)
            ServeInput();
        else if (revents & (POLLHUP | POLLERR | POLLNVAL))
            OnLineDown();
    }
    if (!m_bStop && !m_bClosed) CloseForGood(); // the line cannot be served any more: let the host see it
}

void CLineServer::ServeInput()
{
    std::vector<char> buffer(kReadBlock);
    ssize_t n = ReadInput(buffer.data(), buffer.size());
    // Zero bytes means nothing to take now, and the loop simply goes on.
    if (n > 0)
        Deliver(m_Instrument.Receive(std::string_view(buffer.data(), static_cast<size_t>(n))));
    else if (n < 0)
        OnLineDown();
}

void CLineServer::Deliver(const SOutput& output)
{
    for (const SChunk& chunk : MergeUndelayed(output.chunks))
    {
        // A cut-short wait or a failed write drops the rest of the answer, and its hang-up too.
        if (!WaitDelay(chunk.nDelayMs) || !WriteAll(chunk.strBytes)) return;
    }
    if (output.bHangUp && !m_bClosed) CloseForGood();
}

bool CLineServer::WaitDelay(uint32_t ms)
{
    const int64_t deadline = SteadyMs() + ms;
    // A zero delay skips the loop; wakes that leave serving on go back to waiting out the
    // remaining time.
    for (int left = static_cast<int>(ms); left > 0; left = RemainingMs(deadline))
    {
        if (WaitForWake(left) && (!ShouldRun() || LineFd() < 0)) return false;
    }
    return true;
}

bool CLineServer::WriteAll(std::string_view bytes)
{
    while (!bytes.empty())
    {
        if (LineFd() < 0) return false;
        ssize_t n = WriteOutput(bytes);
        if (n < 0) return false;
        if (n > 0)
        {
            bytes.remove_prefix(static_cast<size_t>(n));
            continue;
        }
        // The host does not read: wait until the line takes bytes again or we are told to stop.
        EReady ready = WaitReady(LineFd(), POLLOUT, -1);
        if (ready == EReady::Failed || (ready == EReady::Woken && !ShouldRun())) return false;
    }
    return true;
}

} // namespace wzsim
