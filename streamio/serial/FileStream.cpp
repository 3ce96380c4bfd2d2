#include "streamio/serial/FileStream.h"

#include "streamio/serial/SerialLine.h"
#include "streamio/serial/SerialPorts.h"
#include "util/Clock.h"
#include "util/Deadline.h"
#include "util/Text.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

// Every 32-bit position must reach lseek unchanged, and files beyond 2 GiB must open: the build asks
// for 64-bit offsets on every architecture.
static_assert(sizeof(off_t) == 8, "build with _FILE_OFFSET_BITS=64");

namespace StreamIO
{
namespace
{

constexpr uint32_t kWriteMsPerByte = 50;

// multiplier x count + constant, or -1 (no limit) when every field is 0 or the sum leaves int range
// (a negative time-out other than -1 stored as a 32-bit value reads as no limit, too).
int64_t Allowance(uint64_t multiplier, uint64_t constant, uint64_t extraField, uint32_t count)
{
    if (multiplier == 0 && constant == 0 && extraField == 0) return -1;
    uint64_t total = multiplier * count + constant;
    return total > INT_MAX ? -1 : static_cast<int64_t>(total);
}

int CreationFlags(uint32_t flags)
{
    switch (flags & ofCreationMask)
    {
    case ofOpenAlways:
        return O_CREAT;
    case ofCreateNew:
        return O_CREAT | O_EXCL;
    case ofCreateAlways:
        return O_CREAT | O_TRUNC;
    default:
        return 0;
    }
}

int AccessFlags(uint32_t flags)
{
    const bool read = flags & ofRead, write = flags & ofWrite;
    return read && write ? O_RDWR : write ? O_WRONLY : O_RDONLY;
}

} // namespace

CFileStream::CFileStream(const wchar_t* name) : CIoStream(name) {}

CFileStream::~CFileStream()
{
    if (m_hFile < 0) return;
    Close();
}

bool CFileStream::Open(const std::wstring& name, uint32_t flags)
{
    if (IsOpen())
    {
        SetError(errNotSupported);
        return false;
    }
    m_strName = name;
    m_nOpenFlags = flags;
    ClearError();
    const bool port = IsDeviceNamespaceName(name);
    m_hFile = port ? OpenPortDevice(name, flags) : OpenPlainFile(name, flags);
    m_bPort = port;
    m_Port = SPortState{};
    m_ReadAhead.Clear();
    m_bAbortRaised = false;
    if (port && (m_hAbort = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) < 0)
    {
        const int e = errno;
        SerialLine::ReleaseDevice(m_hFile);
        close(m_hFile);
        m_hFile = -1;
        m_bPort = false;
        RaiseErrno(e);
    }
    return true;
}

int CFileStream::OpenPlainFile(const std::wstring& name, uint32_t flags)
{
    std::optional<std::string> path = wz::WideToUtf8(name);
    if (!path) Raise(errInvalidName);
    // Non-blocking, so a FIFO without a peer cannot hold the open; only a regular file is kept. A FIFO,
    // a device or a folder is no file to read or write (a FIFO's or a tty's reads would wait without limit).
    int fd = open(path->c_str(),
                  AccessFlags(flags) | CreationFlags(flags) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0666);
    if (fd < 0) RaiseErrno(errno);
    struct stat st = {};
    if (fstat(fd, &st) != 0)
    {
        const int e = errno;
        close(fd);
        RaiseErrno(e);
    }
    if (!S_ISREG(st.st_mode))
    {
        close(fd);
        Raise(errAccessDenied);
    }
    const int status = fcntl(fd, F_GETFL);
    if (status >= 0) fcntl(fd, F_SETFL, status & ~O_NONBLOCK);
    return fd;
}

int CFileStream::OpenPortDevice(const std::wstring& name, uint32_t flags)
{
    std::optional<uint32_t> port = ParsePortStreamName(name);
    std::optional<std::string> device = port ? ResolvePort(*port) : std::nullopt;
    if (!device) Raise(errFileNotFound);
    int error = errNone;
    int fd = SerialLine::OpenDevice(*device, flags, error);
    if (fd < 0) Raise(error);
    return fd;
}

bool CFileStream::Reopen()
{
    if (m_strName.empty()) return false;
    const std::wstring name = m_strName;
    return Open(name, m_nOpenFlags);
}

int CFileStream::FlushOutput()
{
    if (m_bPort) return SerialLine::DrainOutput(m_hFile) ? errNone : errTimeout;
    return fsync(m_hFile) == 0 ? errNone : ErrorFromErrno(errno);
}

void CFileStream::CloseOrThrow()
{
    ClearError();
    if (m_nOpenFlags & ofWrite) FlushOutput(); // a close goes ahead whatever the flush gives
    if (IsPort()) SerialLine::ReleaseDevice(m_hFile);
    if (m_hAbort >= 0) close(m_hAbort);
    m_hAbort = -1;
    int code = errNone;
    if (close(m_hFile) != 0 && errno != EINTR) // after EINTR the descriptor is closed all the same
        code = ErrorFromErrno(errno);
    m_hFile = -1;
    m_bPort = false;
    m_ReadAhead.Clear();
    Raise(code);
}

void CFileStream::Flush()
{
    ClearError();
    if (m_nOpenFlags & ofWrite) Raise(FlushOutput());
}

int CFileStream::PortError() const
{
    if (m_hFile < 0) return errInvalidHandle;
    return m_bPort ? errNone : errNotSupported;
}

bool CFileStream::FailPortCall(int code)
{
    SetError(code);
    if (code != errNotSupported) Raise(code);
    return false;
}

bool CFileStream::GetTimeouts(int& readMs, int& writeMs)
{
    if (int code = PortError()) return FailPortCall(code);
    const SCommTimeouts& t = m_Port.timeouts;
    readMs = (t.nReadInterval | t.nReadMultiplier | t.nReadConstant) ? static_cast<int>(t.nReadConstant) : -1;
    writeMs = (t.nWriteMultiplier | t.nWriteConstant) ? static_cast<int>(t.nWriteConstant) : -1;
    return true;
}

bool CFileStream::SetTimeouts(int readMs, int writeMs)
{
    if (int code = PortError()) return FailPortCall(code);
    SCommTimeouts& t = m_Port.timeouts;
    t.nReadInterval = 0;
    t.nReadMultiplier = 0;
    t.nReadConstant = readMs == -1 ? 0 : static_cast<uint32_t>(readMs);
    t.nWriteMultiplier = writeMs == -1 ? 0 : kWriteMsPerByte;
    t.nWriteConstant = writeMs == -1 ? 0 : static_cast<uint32_t>(writeMs);
    return true;
}

bool CFileStream::AbortTransfers()
{
    if (int code = PortError()) return FailPortCall(code);
    // Only a transfer in progress ends; what the port received or still has to send stays where it is
    // (discarding input is PurgeInput's).
    if (m_hAbort >= 0)
    {
        const uint64_t one = 1;
        if (write(m_hAbort, &one, sizeof one) < 0 && errno != EAGAIN)
            return FailPortCall(ErrorFromErrno(errno));
        // Only after the signal is up: a transfer that finds the flag lowers what was raised.
        m_bAbortRaised = true;
    }
    return true;
}

void CFileStream::LowerAbort()
{
    uint64_t value;
    if (m_hAbort >= 0 && m_bAbortRaised.exchange(false))
        while (read(m_hAbort, &value, sizeof value) > 0)
        {
        }
}

bool CFileStream::IsOpen()
{
    return m_hFile >= 0;
}

uint32_t CFileStream::Read(void* buffer, uint32_t count)
{
    if (!(m_nOpenFlags & ofRead)) Raise(errReadFault);
    ClearError();
    if (count == 0) return 0;
    auto* bytes = static_cast<uint8_t*>(buffer);
    uint32_t got = m_bPort ? ReadPort(bytes, count) : ReadPlain(bytes, count);
    if (got == 0) SetError(errHandleEof);
    return got;
}

uint32_t CFileStream::Write(const void* buffer, uint32_t count)
{
    if (!(m_nOpenFlags & ofWrite)) Raise(errWriteFault);
    ClearError();
    if (count == 0) return 0;
    auto* bytes = static_cast<const uint8_t*>(buffer);
    if (!m_bPort)
    {
        const uint32_t sent = WritePlain(bytes, count);
        if (sent == 0) SetError(errTimeout);
        return sent;
    }
    // A job whose cancel is raised writes nothing to its instrument (the port takes nothing); a raise
    // waits for a write that passed the gate before it (util/Clock.h).
    const wz::CWriteGate gate;
    if (gate.IsShut())
    {
        SetError(errOperationAborted);
        return 0;
    }
    const uint32_t sent = WritePort(bytes, count);
    if (sent == 0) SetError(errTimeout);
    return sent;
}

uint32_t CFileStream::ReadPlain(uint8_t* buffer, uint32_t count)
{
    uint32_t got = 0;
    while (got < count)
    {
        ssize_t n = ::read(m_hFile, buffer + got, count - got);
        if (n > 0)
            got += static_cast<uint32_t>(n);
        else if (n == 0)
            break; // end of file
        else if (errno != EINTR)
            RaiseErrno(errno);
    }
    return got;
}

uint32_t CFileStream::WritePlain(const uint8_t* buffer, uint32_t count)
{
    uint32_t sent = 0;
    while (sent < count)
    {
        ssize_t n = ::write(m_hFile, buffer + sent, count - sent);
        if (n > 0)
            sent += static_cast<uint32_t>(n);
        else if (n == 0)
            break;
        else if (errno != EINTR)
            RaiseErrno(errno);
    }
    return sent;
}

// A port read waits for the whole count until its total time-out runs out and returns what arrived.
// Each read of the device takes what has arrived into the read-ahead, so a line read byte by byte costs
// one system call, not one a byte.
uint32_t CFileStream::ReadPort(uint8_t* buffer, uint32_t count)
{
    // Input taken earlier serves the read without a wait (and without lowering the abort signal, which
    // only a read that may wait has to do).
    if (m_ReadAhead.Count() >= count) return static_cast<uint32_t>(m_ReadAhead.Take(buffer, count));
    const SCommTimeouts& t = m_Port.timeouts;
    const wz::CDeadline deadline(Allowance(t.nReadMultiplier, t.nReadConstant, t.nReadInterval, count));
    LowerAbort();
    auto readNow = [this](void* destination, size_t size) { return ::read(m_hFile, destination, size); };
    uint32_t got = 0;
    while (got < count)
    {
        // The read-ahead is empty only when all that had arrived was taken, so the device is asked
        // once it has more: a wait, then one read, and never a read that finds nothing.
        if (m_ReadAhead.IsEmpty() && !WaitPort(POLLIN, deadline.RemainingMs())) break;
        ssize_t n = m_ReadAhead.Read(buffer + got, count - got, readNow);
        if (n > 0)
        {
            got += static_cast<uint32_t>(n);
            continue;
        }
        if (n == 0 || errno == EIO) // a raw tty with VMIN 1 reads 0 bytes only once hung up
            RaiseHangUp();
        if (errno != EINTR && errno != EAGAIN) RaiseErrno(errno);
    }
    return got;
}

// A port write may take 50 ms per byte plus the write constant; it returns what the port accepted.
uint32_t CFileStream::WritePort(const uint8_t* buffer, uint32_t count)
{
    const SCommTimeouts& t = m_Port.timeouts;
    const wz::CDeadline deadline(Allowance(t.nWriteMultiplier, t.nWriteConstant, 0, count));
    LowerAbort();
    uint32_t sent = 0;
    while (sent < count)
    {
        ssize_t n = ::write(m_hFile, buffer + sent, count - sent);
        if (n > 0)
        {
            sent += static_cast<uint32_t>(n);
            continue;
        }
        if (n < 0 && errno == EIO) RaiseHangUp();
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN) RaiseErrno(errno);
        const int left = deadline.RemainingMs();
        if (left == 0 || !WaitPort(POLLOUT, left)) break;
    }
    return sent;
}

bool CFileStream::WaitPort(short events, int timeoutMs)
{
    int revents = wz::PollFdOrWake(m_hFile, events, m_hAbort, timeoutMs);
    if (revents == wz::kPollCancelled || revents == wz::kPollWoken)
        Raise(errOperationAborted); // the library is stopping, or aborted
    if (revents == wz::kPollFailed) RaiseErrno(errno);
    if (revents == 0) return false;
    if (revents & POLLNVAL) Raise(errInvalidHandle);
    if ((revents & (POLLHUP | POLLERR)) && !(revents & events)) RaiseHangUp();
    return true; // ready, or hung up with data left: the next read or write tells
}

void CFileStream::RaiseHangUp()
{
    SetError(errBrokenPipe);
    throw CStreamException(errBrokenPipe, m_strName);
}

bool CFileStream::CanSeek()
{
    return true;
}

uint32_t CFileStream::GetLength()
{
    ClearError();
    struct stat st = {};
    if (fstat(m_hFile, &st) != 0) RaiseErrno(errno);
    return static_cast<uint32_t>(st.st_size);
}

uint32_t CFileStream::GetPosition()
{
    ClearError();
    off_t pos = lseek(m_hFile, 0, SEEK_CUR);
    if (pos < 0) RaiseErrno(errno);
    return static_cast<uint32_t>(pos);
}

uint32_t CFileStream::Seek(int32_t distance, int origin)
{
    ClearError();
    int whence;
    switch (origin)
    {
    case soCurrent:
        whence = SEEK_CUR;
        break;
    case soBegin:
        whence = SEEK_SET;
        break;
    case soEnd:
        whence = SEEK_END;
        break;
    default:
        Raise(errSeek);
        return 0;
    }
    off_t pos = lseek(m_hFile, static_cast<off_t>(distance), whence);
    if (pos < 0) RaiseErrno(errno);
    return static_cast<uint32_t>(pos);
}

uint32_t CFileStream::SeekTo(uint32_t position)
{
    ClearError();
    off_t pos = lseek(m_hFile, static_cast<off_t>(position), SEEK_SET);
    if (pos < 0) RaiseErrno(errno);
    return static_cast<uint32_t>(pos);
}

void CFileStream::Truncate()
{
    if (!(m_nOpenFlags & ofWrite)) Raise(errWriteFault);
    ClearError();
    off_t pos = lseek(m_hFile, 0, SEEK_CUR);
    if (pos < 0 || ftruncate(m_hFile, pos) != 0) RaiseErrno(errno);
}

} // namespace StreamIO
