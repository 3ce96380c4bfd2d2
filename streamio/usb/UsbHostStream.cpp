#include "streamio/usb/UsbHostStream.h"

#include "streamio/usb/UsbEnumerate.h"
#include "util/Clock.h"
#include "util/Timers.h"

namespace StreamIO
{

CUsbHostStream::CUsbHostStream(const wchar_t* name) : CIoStream(name) {}

CUsbHostStream::~CUsbHostStream()
{
    if (!m_hDevice) return;
    Close();
}

bool CUsbHostStream::Reopen()
{
    if (m_strName.empty()) return false;
    const std::wstring name = m_strName;
    return Open(name, m_nOpenFlags);
}

bool CUsbHostStream::Open(const std::wstring& name, uint32_t flags)
{
    if (IsOpen())
    {
        SetError(errNotSupported);
        return false;
    }
    m_strName = name;
    m_nOpenFlags = flags;
    ClearError();
    try
    {
        OpenDevice();
        OpenPipes(flags);
    }
    catch (...)
    {
        CloseHandles();
        throw;
    }
    return true;
}

void CUsbHostStream::OpenDevice()
{
    auto location = ParseUsbStreamName(m_strName);
    if (!location) Raise(errInvalidName);
    std::unique_ptr<IUsbDevice> device;
    if (int code = GetUsbBackend().Open(*location, device); code != errNone) Raise(code);
    m_hDevice = std::move(device);
}

void CUsbHostStream::OpenPipes(uint32_t flags)
{
    if (int code = m_hDevice->ClaimInterface(0); code != errNone) Raise(code);
    SUsbBulkPipes pipes;
    if (int code = FindPipes(flags, pipes); code != errNone) Raise(code);
    if (flags & ofRead) m_hPipeIn = pipes.in;
    if (flags & ofWrite) m_hPipeOut = pipes.out;
}

int CUsbHostStream::FindPipes(uint32_t flags, SUsbBulkPipes& pipes)
{
    std::vector<SUsbEndpoint> endpoints;
    if (int code = m_hDevice->GetEndpoints(0, 0, endpoints); code != errNone) return code;
    pipes = SelectBulkPipes(endpoints);
    // A pipe that the flags ask for but the device lacks fails the open, as a missing pipe path would:
    // an unset pipe id must never reach a transfer.
    if (((flags & ofRead) && !pipes.in.IsSet()) || ((flags & ofWrite) && !pipes.out.IsSet()))
        return errFileNotFound;
    return errNone;
}

int CUsbHostStream::AbortPipe(const SUsbPipe& pipe)
{
    if (!m_hDevice || !pipe.IsSet()) return errNone;
    return m_hDevice->AbortPipe(pipe.nId);
}

int CUsbHostStream::CloseDevice()
{
    m_Surplus.clear();
    m_ReadTransfer.reset();
    if (!m_hDevice) return errNone;
    int code = m_hDevice->Close();
    m_hDevice.reset();
    return code;
}

void CUsbHostStream::CloseHandles()
{
    m_hPipeIn = {};
    m_hPipeOut = {};
    CloseDevice();
}

void CUsbHostStream::CloseOrThrow()
{
    ClearError();
    if (m_hPipeOut.IsSet())
    {
        AbortPipe(m_hPipeOut);
        m_hPipeOut = {};
    }
    if (m_hPipeIn.IsSet())
    {
        AbortPipe(m_hPipeIn);
        m_hPipeIn = {};
    }
    Raise(CloseDevice());
}

void CUsbHostStream::PurgeInput()
{
    if (m_hDevice) DropInput();
}

void CUsbHostStream::Flush()
{
    // A write returns only after its transfer completed, so nothing is ever left to push out.
    ClearError();
}

bool CUsbHostStream::GetTimeouts(int& readMs, int& writeMs)
{
    readMs = m_nReadTimeout;
    writeMs = m_nWriteTimeout;
    return true;
}

bool CUsbHostStream::SetTimeouts(int readMs, int writeMs)
{
    m_nReadTimeout = readMs;
    m_nWriteTimeout = writeMs;
    return true;
}

bool CUsbHostStream::AbortTransfers()
{
    ClearError();
    int code = AbortPipe(m_hPipeIn);
    if (int out = AbortPipe(m_hPipeOut); code == errNone) code = out;
    if (code == errNotSupported)
    {
        SetError(code);
        return false;
    }
    Raise(code);
    return true;
}

bool CUsbHostStream::IsOpen()
{
    return m_hDevice != nullptr;
}

bool CUsbHostStream::ReadTimeRanOut(uint64_t start) const
{
    uint64_t now = 0;
    return !TicksNow(now) || ElapsedMs(start, now) > static_cast<uint64_t>(m_nReadTimeout);
}

int CUsbHostStream::ShortReadError(int transferCode) const
{
    // A cancelled transfer (995) and one that completed short (997) are no failure of the bulk stream:
    // the loop goes on, and a read that got nothing at all ends with 38.
    if (transferCode == errOperationAborted || transferCode == errIoPending) return errNone;
    return transferCode;
}

uint32_t CUsbHostStream::Read(void* buffer, uint32_t count)
{
    const SUsbPipe pipe = ReadPipe();
    if (!(m_nOpenFlags & ofRead) || !pipe.IsSet() || !m_hDevice) Raise(errReadFault);
    ClearError();

    uint8_t* dest = static_cast<uint8_t*>(buffer);
    uint64_t start = 0;
    TicksNow(start);
    uint32_t total = 0;
    for (;;)
    {
        SUsbTransferOutcome transfer = RunBulkRead(*m_hDevice, pipe, dest + total, count - total,
                                                   m_nReadTimeout, m_Surplus, m_ReadTransfer);
        int error = transfer.nCode == errNone ? errNone : ShortReadError(transfer.nCode);
        total += transfer.nMoved;
        if (error != errNone && error != errTimeout) Raise(error);
        if (transfer.nMoved == 0 && count != 0 && error != errTimeout)
        {
            SetError(errHandleEof);
            break;
        }
        if (error != errNone || total >= count)
        {
            SetError(error);
            break;
        }
        // Without a working clock the read cannot measure, so it ends here. Any negative time-out is no
        // limit, like -1.
        if (start == 0 || (m_nReadTimeout >= 0 && ReadTimeRanOut(start)))
        {
            SetError(errTimeout);
            break;
        }
    }
    return total;
}

uint32_t CUsbHostStream::Write(const void* buffer, uint32_t count)
{
    const SUsbPipe pipe = WritePipe();
    if (!(m_nOpenFlags & ofWrite) || !pipe.IsSet() || !m_hDevice) Raise(errWriteFault);
    ClearError();
    // A job whose cancel is raised writes nothing to its instrument (the pipe takes nothing); a raise
    // waits for a write that passed the gate before it (util/Clock.h).
    const wz::CWriteGate gate;
    if (gate.IsShut())
    {
        SetError(errOperationAborted);
        return 0;
    }

    SUsbTransferOutcome transfer =
        RunBulkWrite(*m_hDevice, pipe, static_cast<const uint8_t*>(buffer), count, m_nWriteTimeout);
    if (transfer.nCode == errNone)
    {
        if (transfer.nMoved == 0 && count != 0) SetError(errTimeout);
        return transfer.nMoved;
    }
    SetError(transfer.nCode);
    if (transfer.nCode != errHandleEof && transfer.nCode != errIoPending) Raise(transfer.nCode);
    return transfer.nMoved;
}

} // namespace StreamIO
