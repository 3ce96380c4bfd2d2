// The stream over one file descriptor with synchronous reads and writes: plain files, and the base of
// the serial-port stream. A name in the device namespace, \\.\COM<n>, opens serial port n (see
// SerialPorts.h); every other name is a file path (UTF-8 on disk).
#pragma once

#include "streamio/IoStream.h"
#include "streamio/ReadAhead.h"

#include <atomic>
#include <cstdint>
#include <string>

namespace StreamIO
{

// The communication time-outs of a port descriptor, in milliseconds, in the form the time-out
// mapping is written in: a read may take multiplier x count + constant (all three read fields 0: no
// limit); a write likewise with its two fields (both 0: no limit).
struct SCommTimeouts
{
    uint32_t nReadInterval = 0;
    uint32_t nReadMultiplier = 0;
    uint32_t nReadConstant = 0;
    uint32_t nWriteMultiplier = 0;
    uint32_t nWriteConstant = 0;
};

// What the driver of an open port holds besides its termios. A tty has no settable driver queues:
// their maximum is 0 (no limit), and the sizes asked for are kept and reported back.
struct SPortState
{
    static constexpr uint32_t kDefaultQueue = 4096; // the size of the line discipline's read buffer
    SCommTimeouts timeouts;
    uint32_t nMaxRxQueue = 0;
    uint32_t nMaxTxQueue = 0;
    uint32_t nCurrentRxQueue = kDefaultQueue;
    uint32_t nCurrentTxQueue = kDefaultQueue;
    bool bDsrDtrHandshake = false; // asked for; termios has no such handshake (DTR is held raised)
};

class CFileStream : public CIoStream
{
public:
    explicit CFileStream(const wchar_t* name = nullptr);
    ~CFileStream() override;

    bool Reopen() override;
    void CloseOrThrow() override;
    void Flush() override;
    bool GetTimeouts(int& readMs, int& writeMs) override;
    bool SetTimeouts(int readMs, int writeMs) override;
    bool AbortTransfers() override;
    bool IsOpen() override;
    uint32_t Read(void* buffer, uint32_t count) override;
    uint32_t Write(const void* buffer, uint32_t count) override;
    bool CanSeek() override;
    uint32_t GetLength() override;
    uint32_t GetPosition() override;
    uint32_t Seek(int32_t distance, int origin) override;
    uint32_t SeekTo(uint32_t position) override;
    void Truncate() override;

    // Opens name with the NOpen_flags flags: false with errNotSupported when open already; raises when
    // the object cannot be opened. The sharing bits have no meaning here and are ignored.
    virtual bool Open(const std::wstring& name, uint32_t flags);

protected:
    bool IsPort() const { return m_hFile >= 0 && m_bPort; }
    // 0 for an open port; else the code a port-only call gets (a closed stream, a plain file).
    int PortError() const;
    // Stores the code of a failed time-out or purge call: false for errNotSupported, else raises.
    bool FailPortCall(int code);

    int m_hFile = -1;
    bool m_bPort = false;
    // An open port's abort signal (an eventfd): AbortTransfers raises it, so a read or write waiting on
    // another thread ends; each transfer lowers it as it starts.
    int m_hAbort = -1;
    // Set after each raise of the abort signal, so that a transfer lowers it (a system call) only when
    // it has been raised.
    std::atomic<bool> m_bAbortRaised{false};
    SPortState m_Port;
    // What an open port's device has delivered and no read has taken yet (input still in the stream).
    CReadAhead m_ReadAhead;

private:
    int OpenPlainFile(const std::wstring& name, uint32_t flags);
    int OpenPortDevice(const std::wstring& name, uint32_t flags);
    uint32_t ReadPlain(uint8_t* buffer, uint32_t count);
    uint32_t WritePlain(const uint8_t* buffer, uint32_t count);
    uint32_t ReadPort(uint8_t* buffer, uint32_t count);
    uint32_t WritePort(const uint8_t* buffer, uint32_t count);
    // Waits until fd is ready for events or timeoutMs pass (0: only looks); false on time-out. Raises
    // on a hang-up, a cancel and a failed wait.
    bool WaitPort(short events, int timeoutMs);
    [[noreturn]] void RaiseHangUp();
    void LowerAbort();
    // Pushes pending output out: fsync for a file, the bounded drain for a port. 0 or the error.
    int FlushOutput();
};

} // namespace StreamIO
