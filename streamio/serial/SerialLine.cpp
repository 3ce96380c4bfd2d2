/*
 * Carries out the termios work behind the serial stream: it claims a tty exclusively and switches
 * it to raw mode, checks a settings record and converts it to and from termios, sets modem lines,
 * and waits for the output queue to empty. Conversions go through the speed table in both
 * directions, so only the baud rates listed there can be set, and other speeds read back as 0.
 * CheckSettings is meant to run before TermiosForSettings. The helpers behind TermiosForSettings
 * fall back to 8 data bits and no parity for the values CheckSettings rejects.
 */
#include "streamio/serial/SerialLine.h"

#include "streamio/IoStream.h"
#include "util/Clock.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <fcntl.h>
#include <iterator>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace StreamIO::SerialLine
{
namespace
{

struct SSpeed
{
    speed_t nCode;
    uint32_t nBaudRate;
};

// Only the rates in this table exist for the stream. SpeedCode and BaudRateOfSpeed each scan it
// linearly, and the first match wins.
constexpr SSpeed kSpeeds[] = {
    {B50, 50},           {B75, 75},           {B110, 110},         {B134, 134},         {B150, 150},
    {B200, 200},         {B300, 300},         {B600, 600},         {B1200, 1200},       {B1800, 1800},
    {B2400, 2400},       {B4800, 4800},       {B9600, 9600},       {B19200, 19200},     {B38400, 38400},
    {B57600, 57600},     {B115200, 115200},   {B230400, 230400},   {B460800, 460800},   {B500000, 500000},
    {B576000, 576000},   {B921600, 921600},   {B1000000, 1000000}, {B1152000, 1152000}, {B1500000, 1500000},
    {B2000000, 2000000}, {B2500000, 2500000}, {B3000000, 3000000}, {B3500000, 3500000}, {B4000000, 4000000},
};

constexpr cc_t kXon = 0x11;
constexpr cc_t kXoff = 0x13;

// DrainOutput checks the queue every 5 ms. It gives up when the queue has not shrunk within the
// stall limit (at least 500 ms), or when the total wait passes 50 ms per byte queued at the start
// plus 1000 ms.
constexpr int kDrainPollMs = 5;
constexpr int kMinStallMs = 500;
constexpr uint64_t kDrainMsPerByte = 50; // the allowance a write gets
constexpr uint64_t kDrainExtraMs = 1000;

tcflag_t SizeFlag(uint8_t dataBits)
{
    switch (dataBits)
    {
    case 5:
        return CS5;
    case 6:
        return CS6;
    case 7:
        return CS7;
    // Anything else becomes 8 data bits, including the out-of-range values that CheckSettings
    // rejects.
    default:
        return CS8;
    }
}

uint8_t DataBitsOf(tcflag_t cflag)
{
    switch (cflag & CSIZE)
    {
    case CS5:
        return 5;
    case CS6:
        return 6;
    case CS7:
        return 7;
    default:
        return 8;
    }
}

tcflag_t ParityFlags(uint32_t parity)
{
    switch (parity)
    {
    case rpEven:
        return PARENB;
    case rpOdd:
        return PARENB | PARODD;
    case rpMark:
        // Mark and space parity use CMSPAR, which fixes the parity bit: with PARODD it is always 1
        // (mark), without it always 0 (space).
        return PARENB | CMSPAR | PARODD;
    case rpSpace:
        return PARENB | CMSPAR;
    default:
        return 0;
    }
}

uint32_t ParityOf(tcflag_t cflag)
{
    if (!(cflag & PARENB)) return rpNone;
    // This is the inverse of ParityFlags: PARENB|CMSPAR|PARODD reads back as rpMark, and PARENB
    // alone as rpEven.
    if (cflag & CMSPAR) return (cflag & PARODD) ? rpMark : rpSpace;
    return (cflag & PARODD) ? rpOdd : rpEven;
}

int ErrorOfFailedOpen(int e)
{
    // A tty that another opener holds exclusively answers EBUSY: the port is in use.
    return e == EBUSY ? errAccessDenied : ErrorFromErrno(e);
}

int FailOpen(int fd, int error, bool claimed)
{
    // The claim is released while the descriptor is still open, because ReleaseDevice needs the
    // descriptor.
    if (claimed) ReleaseDevice(fd);
    close(fd);
    return error;
}

uint32_t StallLimitMs(int fd)
{
    termios t{};
    // At 300 baud the limit is 20 * 11 * 1000 / 300 = 733 ms. At 9600 baud the formula gives 22
    // ms, so the 500 ms floor applies. An unknown speed also falls back to 500 ms.
    uint32_t baud = tcgetattr(fd, &t) == 0 ? BaudRateOfSpeed(cfgetospeed(&t)) : 0;
    if (baud == 0) return kMinStallMs;
    // Twenty characters of 11 bits: a slow line moves its queue in FIFO-sized steps.
    return std::max<uint32_t>(kMinStallMs, 20u * 11u * 1000u / baud);
}

} // namespace

int OpenDevice(const std::string& path, uint32_t openFlags, int& error)
{
    const bool read = openFlags & ofRead, write = openFlags & ofWrite;
    // Write-only access asks for O_WRONLY; when neither flag is set, the device is opened
    // read-only.
    const int access = read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
    int fd = open(path.c_str(), access | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
    {
        error = ErrorOfFailedOpen(errno);
        return -1;
    }
    if (!isatty(fd))
    {
        // Nothing has been claimed yet, so only the descriptor is closed.
        error = FailOpen(fd, errFileNotFound, false); // whatever it is, it is not a serial port
        return -1;
    }
    // flock holds for every opener, root included; TIOCEXCL also keeps out openers that do not lock.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK)
    {
        // Only contention counts as a refusal. Any other flock failure lets the open go on, with
        // TIOCEXCL as the only exclusion.
        error = FailOpen(fd, errAccessDenied, false);
        return -1;
    }
    ioctl(fd, TIOCEXCL);
    termios t{};
    if (tcgetattr(fd, &t) != 0)
    {
        // From here on the claim is held, so every failure releases it before closing.
        error = FailOpen(fd, ErrorFromErrno(errno), true);
        return -1;
    }
    // Only the raw-mode bits change here; the baud rate, data bits, parity and stop bits stay as
    // the device had them.
    MakeRaw(t);
    if (tcsetattr(fd, TCSANOW, &t) != 0)
    {
        error = FailOpen(fd, ErrorFromErrno(errno), true);
        return -1;
    }
    error = errNone;
    return fd;
}

void ReleaseDevice(int fd)
{
    ioctl(fd, TIOCNXCL);
    flock(fd, LOCK_UN);
}

int CheckSettings(const SRs232Settings& s)
{
    // For example, 7 data bits with rsOneAndHalf fails badStopForSize, and so do 5 data bits with
    // rsTwo, while 8N1 at 9600 passes. Baud 0 fails through SpeedCode, which has no entry for it.
    const bool badSize = s.nDataBits < 5 || s.nDataBits > 8;
    const bool badParity = s.nParity > rpSpace;
    const bool badStop = s.nStopBits > rsTwo;
    // A UART sends 1.5 stop bits only with 5 data bits, and 2 only with 6 to 8.
    const bool badStopForSize =
        (s.nStopBits == rsOneAndHalf && s.nDataBits != 5) || (s.nStopBits == rsTwo && s.nDataBits == 5);
    if (SpeedCode(s.nBaudRate) == 0 || badSize || badParity || badStop || badStopForSize)
        return errInvalidParameter;
    return errNone;
}

termios TermiosForSettings(const termios& current, const SRs232Settings& s)
{
    termios t = current;
    MakeRaw(t);
    // Every flag the record controls is cleared first, so bits of the previous format cannot carry
    // over. HUPCL and the other unrelated cflag bits stay as they were.
    t.c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS);
    t.c_cflag |= SizeFlag(s.nDataBits) | ParityFlags(s.nParity);
    if (s.nStopBits != rsOne) t.c_cflag |= CSTOPB; // with 5 data bits a UART makes 1.5 stop bits of it
    if (s.nFlow & rfCtsRts) t.c_cflag |= CRTSCTS;
    // IXANY is cleared as well, so only the XON character itself restarts output.
    t.c_iflag &= ~(IXON | IXOFF | IXANY);
    if (s.nFlow & rfXonXoff)
    {
        t.c_iflag |= IXON | IXOFF;
        t.c_cc[VSTART] = kXon;
        t.c_cc[VSTOP] = kXoff;
    }
    speed_t speed = SpeedCode(s.nBaudRate);
    // Input and output get the same code, and SettingsFromTermios reads only the output speed
    // back.
    cfsetospeed(&t, speed);
    cfsetispeed(&t, speed);
    return t;
}

void SettingsFromTermios(const termios& t, SRs232Settings& s)
{
    s.nBaudRate = BaudRateOfSpeed(cfgetospeed(&t));
    s.nDataBits = DataBitsOf(t.c_cflag);
    s.nParity = ParityOf(t.c_cflag);
    // CSTOPB with 5 data bits reads back as 1.5 stop bits, matching how TermiosForSettings writes
    // it.
    s.nStopBits = !(t.c_cflag & CSTOPB) ? rsOne : s.nDataBits == 5 ? rsOneAndHalf : rsTwo;
    // Flow starts from 0 here; the DSR/DTR bit is added by the caller.
    s.nFlow = 0;
    // Either XON/XOFF direction being set counts as the record's rfXonXoff.
    if (t.c_iflag & (IXON | IXOFF)) s.nFlow |= rfXonXoff;
    if (t.c_cflag & CRTSCTS) s.nFlow |= rfCtsRts;
}

speed_t SpeedCode(uint32_t baudRate)
{
    for (const SSpeed& s : kSpeeds)
        if (s.nBaudRate == baudRate) return s.nCode;
    return 0;
}

uint32_t BaudRateOfSpeed(speed_t speed)
{
    for (const SSpeed& s : kSpeeds)
        if (s.nCode == speed) return s.nBaudRate;
    return 0;
}

void MakeRaw(termios& t)
{
    t.c_iflag &=
        ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC | IXANY | IMAXBEL | INPCK);
    t.c_oflag &= ~OPOST;
    t.c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN);
    // CLOCAL makes the port ignore the modem control lines, and CREAD enables the receiver.
    t.c_cflag |= CREAD | CLOCAL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

int SetModemLines(int fd, int mask, bool raise)
{
    if (ioctl(fd, raise ? TIOCMBIS : TIOCMBIC, &mask) == 0) return errNone;
    // A device without modem lines answers ENOTTY or EINVAL, and these errors are treated as
    // success.
    if (errno == ENOTTY || errno == EINVAL) return errNone;
    return ErrorFromErrno(errno);
}

bool DrainOutput(int fd)
{
    int queued = 0;
    // An empty queue, or one that cannot be queried, counts as drained without any wait.
    if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return true;
    using namespace std::chrono;
    // For example, 100 bytes queued at the start give a cap of 50 * 100 + 1000 = 6000 ms, however
    // steadily the queue shrinks.
    const uint64_t capMs = kDrainMsPerByte * static_cast<uint64_t>(queued) + kDrainExtraMs;
    const uint32_t stallMs = StallLimitMs(fd);
    const auto start = steady_clock::now();
    auto lastProgress = start;
    int last = queued;
    for (;;)
    {
        if (wz::PollFd(-1, 0, kDrainPollMs) == wz::kPollCancelled) break; // the library is stopping
        if (ioctl(fd, TIOCOUTQ, &queued) != 0 || queued <= 0) return true;
        const auto now = steady_clock::now();
        // Only a shrinking queue counts as progress. A queue that grows or stays the same lets the
        // stall clock keep running.
        if (queued < last)
        {
            last = queued;
            lastProgress = now;
        }
        auto msSince = [&](auto t)
        { return static_cast<uint64_t>(duration_cast<milliseconds>(now - t).count()); };
        if (msSince(lastProgress) >= stallMs || msSince(start) >= capMs) break;
    }
    // This point is reached on a stall, the time cap or a cancel. The unsent bytes are discarded,
    // and false reports the loss.
    tcflush(fd, TCOFLUSH);
    return false;
}

} // namespace StreamIO::SerialLine
