// The error numbers that streams store. They keep the values of the Windows and Windows Sockets codes
// the library was designed around, so callers and logs read the same numbers on every platform.
// Linux errno values never appear in m_nLastError: ErrorFromErrno translates them.
#pragma once

#include <cstdint>

namespace StreamIO
{

enum NStreamError : int
{
    errNone = 0,
    errFileNotFound = 2,                // ERROR_FILE_NOT_FOUND
    errPathNotFound = 3,                // ERROR_PATH_NOT_FOUND
    errTooManyOpenFiles = 4,            // ERROR_TOO_MANY_OPEN_FILES
    errAccessDenied = 5,                // ERROR_ACCESS_DENIED
    errInvalidHandle = 6,               // ERROR_INVALID_HANDLE
    errNotEnoughMemory = 8,             // ERROR_NOT_ENOUGH_MEMORY
    errBadCommand = 22,                 // ERROR_BAD_COMMAND
    errBadLength = 24,                  // ERROR_BAD_LENGTH
    errSeek = 25,                       // ERROR_SEEK
    errWriteFault = 29,                 // ERROR_WRITE_FAULT
    errReadFault = 30,                  // ERROR_READ_FAULT
    errGenFailure = 31,                 // ERROR_GEN_FAILURE
    errSharingViolation = 32,           // ERROR_SHARING_VIOLATION
    errHandleEof = 38,                  // ERROR_HANDLE_EOF: a read delivered nothing
    errNotSupported = 50,               // ERROR_NOT_SUPPORTED
    errFileExists = 80,                 // ERROR_FILE_EXISTS
    errInvalidParameter = 87,           // ERROR_INVALID_PARAMETER
    errBrokenPipe = 109,                // ERROR_BROKEN_PIPE
    errDiskFull = 112,                  // ERROR_DISK_FULL
    errInvalidName = 123,               // ERROR_INVALID_NAME
    errBusy = 170,                      // ERROR_BUSY
    errAlreadyExists = 183,             // ERROR_ALREADY_EXISTS
    errFilenameTooLong = 206,           // ERROR_FILENAME_EXCED_RANGE
    errOperationAborted = 995,          // ERROR_OPERATION_ABORTED
    errIoPending = 997,                 // ERROR_IO_PENDING
    errDeviceRemoved = 1167,            // ERROR_DEVICE_NOT_CONNECTED
    errBadDevice = 1200,                // ERROR_BAD_DEVICE
    errTimeout = 1460,                  // ERROR_TIMEOUT
    errWsaInterrupted = 10004,          // WSAEINTR
    errWsaBadFd = 10009,                // WSAEBADF
    errWsaAccess = 10013,               // WSAEACCES
    errWsaFault = 10014,                // WSAEFAULT
    errWsaInvalid = 10022,              // WSAEINVAL
    errWsaTooManySockets = 10024,       // WSAEMFILE
    errWsaWouldBlock = 10035,           // WSAEWOULDBLOCK
    errWsaNotSocket = 10038,            // WSAENOTSOCK
    errWsaMsgSize = 10040,              // WSAEMSGSIZE
    errWsaSockTypeNotSupported = 10044, // WSAESOCKTNOSUPPORT
    errWsaAfNotSupported = 10047,       // WSAEAFNOSUPPORT
    errWsaAddrInUse = 10048,            // WSAEADDRINUSE
    errWsaAddrNotAvail = 10049,         // WSAEADDRNOTAVAIL
    errWsaNetDown = 10050,              // WSAENETDOWN
    errWsaNetUnreach = 10051,           // WSAENETUNREACH
    errWsaNetReset = 10052,             // WSAENETRESET
    errWsaConnAborted = 10053,          // WSAECONNABORTED
    errWsaConnReset = 10054,            // WSAECONNRESET
    errWsaNoBufs = 10055,               // WSAENOBUFS
    errWsaIsConn = 10056,               // WSAEISCONN
    errWsaNotConn = 10057,              // WSAENOTCONN
    errWsaShutdown = 10058,             // WSAESHUTDOWN
    errWsaTimedOut = 10060,             // WSAETIMEDOUT
    errWsaConnRefused = 10061,          // WSAECONNREFUSED
    errWsaHostUnreach = 10065,          // WSAEHOSTUNREACH
    errWsaVerNotSupported = 10092,      // WSAVERNOTSUPPORTED
    errWsaTypeNotFound = 10109,         // WSATYPE_NOT_FOUND: unknown service (port) name
    errWsaHostNotFound = 11001,         // WSAHOST_NOT_FOUND
    errWsaTryAgain = 11002,             // WSATRY_AGAIN
    errWsaNoRecovery = 11003,           // WSANO_RECOVERY
    errWsaNoData = 11004,               // WSANO_DATA
};

// The stream error for an errno value of a file, device or terminal call. Never 0, and never the raw
// errno: an unknown errno maps to errGenFailure. (Linux errno 38 would otherwise read as a time-out.)
int ErrorFromErrno(int errnoValue);
// The same for socket calls: the Windows Sockets numbers.
int SocketErrorFromErrno(int errnoValue);

// 38 and 1460 form the time-out kind.
inline bool IsTimeoutCode(int code)
{
    return code == errHandleEof || code == errTimeout;
}

} // namespace StreamIO
