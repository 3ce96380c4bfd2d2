/*
 * Translates a Linux errno into a stored stream error of one of two families: the Windows codes
 * for file, device and terminal calls, and the Windows Sockets codes for socket calls. Both entry
 * points share one table and one scan and differ only in which column they read. An errno the
 * table lacks gets its family's fallback, so neither returns 0 or the raw errno.
 */
#include "streamio/StreamErrors.h"

#include <cerrno>

namespace StreamIO
{
namespace
{

// One table row holds an errno and its code in each family, so both translations stay in step when
// a row is added.
struct SErrnoMap
{
    int nErrno;
    int nFileCode;   // files, devices, terminals
    int nSocketCode; // sockets
};

// One table for both families; 0 in a column means "use the family's fallback".
constexpr SErrnoMap kErrnoTable[] = {
    {ENOENT, errFileNotFound, errWsaAddrNotAvail},
    {ENOTDIR, errPathNotFound, errWsaInvalid},
    {ENXIO, errFileNotFound, errWsaNetUnreach},
    {ENODEV, errFileNotFound, errWsaNetDown},
    {EMFILE, errTooManyOpenFiles, errWsaTooManySockets},
    {ENFILE, errTooManyOpenFiles, errWsaTooManySockets},
    {EACCES, errAccessDenied, errWsaAccess},
    {EPERM, errAccessDenied, errWsaAccess},
    {EROFS, errAccessDenied, errWsaAccess},
    {EBADF, errInvalidHandle, errWsaBadFd},
    {ENOMEM, errNotEnoughMemory, errWsaNoBufs},
    {ENOBUFS, errNotEnoughMemory, errWsaNoBufs},
    {EINVAL, errInvalidParameter, errWsaInvalid},
    {ENOTTY, errNotSupported, errWsaNotSocket},
    {EOPNOTSUPP, errNotSupported, errWsaInvalid},
    {ESPIPE, errSeek, errWsaInvalid},
    {EBUSY, errBusy, errWsaAddrInUse},
    {EWOULDBLOCK, errBusy, errWsaWouldBlock},
    {EEXIST, errFileExists, errWsaAddrInUse},
    {ENAMETOOLONG, errFilenameTooLong, errWsaInvalid},
    {ENOSPC, errDiskFull, errWsaNoBufs},
    {EFBIG, errDiskFull, errWsaMsgSize},
    {EPIPE, errBrokenPipe, errWsaConnAborted},
    {EIO, errGenFailure, errWsaNetDown},
    {EINTR, errOperationAborted, errWsaInterrupted},
    {ECANCELED, errOperationAborted, errWsaInterrupted},
    {ETIMEDOUT, errTimeout, errWsaTimedOut},
    {EFAULT, errInvalidParameter, errWsaFault},
    {ENOTSOCK, errInvalidHandle, errWsaNotSocket},
    {EMSGSIZE, errInvalidParameter, errWsaMsgSize},
    {EADDRINUSE, errBusy, errWsaAddrInUse},
    {EADDRNOTAVAIL, errInvalidParameter, errWsaAddrNotAvail},
    {ENETDOWN, errDeviceRemoved, errWsaNetDown},
    {ENETUNREACH, errDeviceRemoved, errWsaNetUnreach},
    {EHOSTUNREACH, errDeviceRemoved, errWsaHostUnreach},
    {ECONNABORTED, errBrokenPipe, errWsaConnAborted},
    {ECONNRESET, errBrokenPipe, errWsaConnReset},
    {ECONNREFUSED, errFileNotFound, errWsaConnRefused},
    {EISCONN, errInvalidParameter, errWsaIsConn},
    {ENOTCONN, errInvalidHandle, errWsaNotConn},
    {ESHUTDOWN, errBrokenPipe, errWsaShutdown},
    {EINPROGRESS, errIoPending, errWsaWouldBlock},
    {EALREADY, errBusy, errWsaWouldBlock},
    {ENETRESET, errBrokenPipe, errWsaNetReset},
    {EAFNOSUPPORT, errNotSupported, errWsaAfNotSupported},
};

// A linear scan that stops at the first row whose errno matches. ETIMEDOUT gives 1460 for files
// and 10060 for sockets; an unlisted errno such as 38 gives 31 or 10050, and IsTimeoutCode counts
// neither as a time-out.
int Lookup(int errnoValue, bool socket)
{
    for (const SErrnoMap& m : kErrnoTable)
        if (m.nErrno == errnoValue) return socket ? m.nSocketCode : m.nFileCode;
    return socket ? errWsaNetDown : errGenFailure;
}

} // namespace

int ErrorFromErrno(int errnoValue)
{
    return Lookup(errnoValue, false);
}
int SocketErrorFromErrno(int errnoValue)
{
    // The socket family reads the second column and falls back to errWsaNetDown.
    return Lookup(errnoValue, true);
}

} // namespace StreamIO
