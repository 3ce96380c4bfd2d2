#include "streamio/usb/WinUsbHostStream.h"

namespace StreamIO
{

CWinUsbHostStream::CWinUsbHostStream(const wchar_t* name) : CUsbHostStream(name) {}

CWinUsbHostStream::~CWinUsbHostStream()
{
    if (!m_hDevice) return;
    Close();
}

void CWinUsbHostStream::ForgetWinUsb()
{
    m_hWinUsb = kNoInterface;
    m_nPipeIn = {};
    m_nPipeOut = {};
}

void CWinUsbHostStream::CloseOrThrow()
{
    ClearError();
    if (HasWinUsb())
    {
        if (m_hDevice)
        {
            AbortPipe(m_nPipeOut);
            AbortPipe(m_nPipeIn);
            DropInput();
            m_hDevice->ReleaseInterface(static_cast<uint8_t>(m_hWinUsb));
        }
        ForgetWinUsb();
    }
    Raise(CloseDevice());
}

void CWinUsbHostStream::Flush()
{
    // Writes complete before they return; aborting the out pipe only ends a write of another thread.
    if (HasWinUsb()) AbortPipe(m_nPipeOut);
}

bool CWinUsbHostStream::AbortTransfers()
{
    if (HasWinUsb())
    {
        AbortPipe(m_nPipeOut);
        AbortPipe(m_nPipeIn);
    }
    return true;
}

bool CWinUsbHostStream::IsOpen()
{
    return m_hDevice != nullptr && HasWinUsb();
}

bool CWinUsbHostStream::Open(const std::wstring& name, uint32_t flags)
{
    try
    {
        return CUsbHostStream::Open(name, flags);
    }
    catch (...)
    {
        // The device's close released the interface already.
        ForgetWinUsb();
        throw;
    }
}

void CWinUsbHostStream::OpenPipes(uint32_t flags)
{
    int code = m_hDevice->ClaimInterface(0);
    if (code != errNone) FailOpenPipes(code);
    m_hWinUsb = 0;
    SUsbBulkPipes pipes;
    code = FindPipes(flags, pipes);
    if (code != errNone) FailOpenPipes(code);
    if (flags & ofRead) m_nPipeIn = pipes.in;
    if (flags & ofWrite) m_nPipeOut = pipes.out;
}

void CWinUsbHostStream::FailOpenPipes(int code)
{
    // The close clears the error and may fail on its own; what is raised is the failure that ended the
    // set-up, so an open that failed can never read as a success.
    try
    {
        CloseOrThrow();
    }
    catch (const CStreamException& e)
    {
        if (code == errNone) code = e.GetCode();
    }
    if (code == errNone) code = errGenFailure;
    SetError(code);
    throw CStreamException(code, m_strName);
}

int CWinUsbHostStream::ShortReadError(int transferCode) const
{
    // Through WinUSB a cancelled transfer is a time-out; one that completed short is no failure.
    if (transferCode == errIoPending) return errNone;
    if (transferCode == errOperationAborted) return errTimeout;
    return transferCode;
}

} // namespace StreamIO
