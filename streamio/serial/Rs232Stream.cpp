/*
 * Implements the serial-port stream over a tty: it opens a COM port by number, moves settings
 * between the record and the port through SerialLine, and reports queued input and byte rate.
 * m_Settings holds the record given to OpenPort, or the one read from the port there, and Reopen
 * applies it again. GetSettings and SetSettings work on the caller's record and leave m_Settings
 * alone. Each public call clears the stored error first and reports through it. The private
 * helpers return error codes instead, and their public callers store those codes.
 */
#include "streamio/serial/Rs232Stream.h"

#include "streamio/serial/SerialLine.h"
#include "streamio/serial/SerialPorts.h"

#include <algorithm>
#include <cerrno>
#include <sys/ioctl.h>
#include <termios.h>

namespace StreamIO
{
namespace
{

constexpr uint32_t kNoQueueLimit = 0xFFFFFFFFu;

// A maximum of 0 means the driver sets no limit.
uint32_t QueueSize(uint32_t asked, uint32_t maximum)
{
    // Asking 1024 with a maximum of 512 gives 512. With a maximum of 0 the limit becomes all ones,
    // so the asked size passes through unchanged.
    return std::min(asked, maximum == 0 ? kNoQueueLimit : maximum);
}

// The record's queue fields are 16 bits wide, so a current queue of 70000 bytes reads back as
// 65535.
uint16_t Capped16(uint32_t value)
{
    return static_cast<uint16_t>(std::min<uint32_t>(value, 0xFFFF));
}

} // namespace

CRs232Stream::CRs232Stream(const wchar_t* name) : CFileStream(name) {}

CRs232Stream::~CRs232Stream() = default;

bool CRs232Stream::Reopen()
{
    if (m_strName.empty()) return false;
    const std::wstring name = m_strName;
    // Settings are applied again only when the open succeeded. The result comes from the stored
    // error, which a failed open or a failed SetSettings leaves set.
    if (CFileStream::Open(name, m_nOpenFlags)) SetSettings(m_Settings);
    return GetError() == errNone;
}

void CRs232Stream::PurgeInput()
{
    ClearError();
    // Bytes already pulled into the read-ahead are dropped along with the driver's queue, since
    // GetInputCount counts both as unread input.
    m_ReadAhead.Clear();
    if ((m_nOpenFlags & ofRead) && tcflush(m_hFile, TCIFLUSH) != 0) RaiseErrno(errno);
}

uint32_t CRs232Stream::GetInputCount()
{
    ClearError();
    if (!(m_nOpenFlags & ofRead)) return 0;
    int count = 0;
    if (ioctl(m_hFile, FIONREAD, &count) != 0) RaiseErrno(errno);
    // The read-ahead's bytes have left the driver's queue but not the stream.
    const size_t pending = (count < 0 ? 0 : static_cast<size_t>(count)) + m_ReadAhead.Count();
    return static_cast<uint32_t>(pending);
}

uint32_t CRs232Stream::GetByteRate()
{
    // For example, 9600 baud with 8 data bits, no parity and one stop bit uses 10 bits per
    // character: 9600 / 10 = 960, times 8 = 7680, shifted right by 3 = 960 bytes per second. Even
    // parity adds a bit: 9600 / 11 = 872, and 872 * 8 >> 3 = 872. 1.5 stop bits also counts as one
    // whole extra bit.
    uint32_t bitsPerCharacter = 10;
    if (m_Settings.nParity != rpNone) ++bitsPerCharacter;
    if (m_Settings.nStopBits != rsOne) ++bitsPerCharacter;
    return ((m_Settings.nBaudRate / bitsPerCharacter) * m_Settings.nDataBits) >> 3;
}

// Seeking and length queries skip CFileStream's versions and go straight to CIoStream's, so a port
// answers them as the base stream does rather than as a file.
bool CRs232Stream::CanSeek()
{
    return CIoStream::CanSeek();
}
uint32_t CRs232Stream::GetLength()
{
    return CIoStream::GetLength();
}
uint32_t CRs232Stream::GetPosition()
{
    return CIoStream::GetPosition();
}
uint32_t CRs232Stream::Seek(int32_t distance, int origin)
{
    return CIoStream::Seek(distance, origin);
}
uint32_t CRs232Stream::SeekTo(uint32_t position)
{
    return CIoStream::SeekTo(position);
}
void CRs232Stream::Truncate()
{
    CIoStream::Truncate();
}

bool CRs232Stream::OpenPort(uint32_t port, uint32_t flags, const SRs232Settings* settings)
{
    if (settings != nullptr && settings->nMarker != kRs232SettingsMarker)
    {
        SetError(errInvalidParameter);
        return false;
    }
    // The creation bits are masked out so the device is only opened as an existing object, never
    // created.
    if (!CFileStream::Open(PortStreamName(port), flags & ~static_cast<uint32_t>(ofCreationMask)))
        return false;
    if (settings != nullptr)
    {
        m_Settings = *settings;
        SetSettings(m_Settings);
    }
    else
    {
        // If reading fails here, m_Settings is left all zeros and the error stays stored, while
        // the port stays open.
        GetSettings(m_Settings);
    }
    return GetError() == errNone;
}

bool CRs232Stream::GetSettings(SRs232Settings& out)
{
    ClearError();
    int code = ReadPortState(out);
    // Timeouts are read only after the termios state was read successfully. Either failure zeroes
    // the whole record, so no half-filled result reaches the caller.
    if (code == errNone && !GetTimeouts(out.nReadTimeout, out.nWriteTimeout)) code = GetError();
    if (code != errNone)
    {
        out = ZeroRs232Settings();
        SetError(code);
        return false;
    }
    return true;
}

int CRs232Stream::ReadPortState(SRs232Settings& out)
{
    if (int code = PortError()) return code;
    termios t{};
    if (tcgetattr(m_hFile, &t) != 0) return ErrorFromErrno(errno);
    out.nMarker = kRs232SettingsMarker;
    SerialLine::SettingsFromTermios(t, out);
    // termios has no DSR/DTR flag, so that bit comes from the port record, which ApplyPortState
    // set when the flow was last applied.
    if (m_Port.bDsrDtrHandshake) out.nFlow |= rfDsrDtr;
    out.nRxQueue = Capped16(m_Port.nCurrentRxQueue);
    out.nTxQueue = Capped16(m_Port.nCurrentTxQueue);
    return errNone;
}

bool CRs232Stream::SetSettings(const SRs232Settings& settings)
{
    ClearError();
    // A record that no port can take (a zeroed one, say, left by a failed GetSettings) would otherwise
    // reach the line: baud 0 hangs a tty up.
    int code = SerialLine::CheckSettings(settings);
    if (code == errNone) code = ApplyPortState(settings);
    if (code != errNone)
    {
        SetError(code);
        return false;
    }
    // When both timeouts are 0, the port's present timeouts stay untouched. A failing SetTimeouts
    // still shows in the result through the stored error.
    if (settings.nReadTimeout != 0 || settings.nWriteTimeout != 0)
        SetTimeouts(settings.nReadTimeout, settings.nWriteTimeout);
    return GetError() == errNone;
}

int CRs232Stream::ApplyPortState(const SRs232Settings& settings)
{
    if (int code = PortError()) return code;
    // The queue sizes are recorded before the termios change. The new line format is then built on
    // the port's current termios, so the unrelated settings it holds are kept.
    m_Port.nCurrentRxQueue = QueueSize(settings.nRxQueue, m_Port.nMaxRxQueue);
    m_Port.nCurrentTxQueue = QueueSize(settings.nTxQueue, m_Port.nMaxTxQueue);
    termios current{};
    if (tcgetattr(m_hFile, &current) != 0) return ErrorFromErrno(errno);
    termios wanted = SerialLine::TermiosForSettings(current, settings);
    if (tcsetattr(m_hFile, TCSANOW, &wanted) != 0) return ErrorFromErrno(errno);
    // This is recorded only after tcsetattr succeeded, because ReadPortState reports it back as
    // the rfDsrDtr flow bit.
    m_Port.bDsrDtrHandshake = settings.nFlow & rfDsrDtr;
    return ApplyModemLines(settings.nFlow);
}

// DTR stays raised, with or without the DSR/DTR handshake (termios has none); RTS is raised unless
// it is held off. Under CTS/RTS handshake the driver moves RTS itself.
int CRs232Stream::ApplyModemLines(uint8_t flow)
{
    if (int code = SerialLine::SetModemLines(m_hFile, TIOCM_DTR, true)) return code;
    return SerialLine::SetModemLines(m_hFile, TIOCM_RTS, !(flow & rfRtsOff));
}

} // namespace StreamIO
