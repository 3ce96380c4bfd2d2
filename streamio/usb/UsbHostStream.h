// The stream of an instrument behind the USB bulk driver: the device's bulk in and out pipes.
//
// The stream name is the device's place on the bus ("usb:1-2.4", see UsbEnumerate.h), resolved again at
// every Open, so Reopen after a mode switch finds a device that came back under a new address.
// The pipes are the last bulk in and out endpoints of interface 0, alternate setting 0.
#pragma once

#include "streamio/IoStream.h"
#include "streamio/usb/UsbBackend.h"
#include "streamio/usb/UsbTransfer.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace StreamIO
{

class CUsbHostStream : public CIoStream
{
public:
    explicit CUsbHostStream(const wchar_t* name = nullptr);
    ~CUsbHostStream() override;

    bool Reopen() override;
    void CloseOrThrow() override;
    // Drops the bytes kept from the last packet: they belong to an answer nobody read (both transports).
    void PurgeInput() override;
    void Flush() override;
    bool GetTimeouts(int& readMs, int& writeMs) override;
    bool SetTimeouts(int readMs, int writeMs) override;
    bool AbortTransfers() override;
    bool IsOpen() override;
    uint32_t Read(void* buffer, uint32_t count) override;
    uint32_t Write(const void* buffer, uint32_t count) override;

    virtual bool Open(const std::wstring& name, uint32_t flags);
    virtual void OpenPipes(uint32_t flags);

protected:
    // The pipe that reads and writes of this stream use; unset when there is none.
    virtual SUsbPipe ReadPipe() const { return m_hPipeIn; }
    virtual SUsbPipe WritePipe() const { return m_hPipeOut; }
    // What a read transfer that moved less than asked leaves as the read's error, given its code.
    virtual int ShortReadError(int transferCode) const;

    // Finds the pipes of interface 0 (claimed already) that flags ask for; errFileNotFound for a missing one.
    int FindPipes(uint32_t flags, SUsbBulkPipes& pipes);
    // Cancels transfers in flight on the pipe; 0 or the failure.
    int AbortPipe(const SUsbPipe& pipe);
    // Closes the device; 0 or the failure. Kept bytes go with it.
    int CloseDevice();
    // Forgets bytes kept from earlier packets.
    void DropInput() { m_Surplus.clear(); }

    std::unique_ptr<IUsbDevice> m_hDevice;
    int m_nReadTimeout = 500;
    int m_nWriteTimeout = 100;
    SUsbPipe m_hPipeIn;
    SUsbPipe m_hPipeOut;

private:
    void OpenDevice();
    void CloseHandles();
    bool ReadTimeRanOut(uint64_t start) const;

    // Bytes of a packet that arrived beyond what a read asked for; the next read starts with them.
    std::vector<uint8_t> m_Surplus;
    // The read transfers' record and buffer, used again from one transfer to the next.
    std::shared_ptr<SUsbTransfer> m_ReadTransfer;
};

} // namespace StreamIO
