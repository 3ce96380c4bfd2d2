// The control channel of a HID probe: a mailbox made of one feature report, in which host and probe
// take turns to leave messages.
//
// Report layout (L bytes, L > 3): byte 0 report id; byte 1 bit 0 acknowledge (the message in the
// mailbox was taken), bit 1 host message, bits 2-4 host counter, bits 5-7 the device's sequence number;
// byte 2 bits 0-5 payload length (bits 6-7 kept); bytes 3 to L-1 payload.
#pragma once

#include "streamio/IoStream.h"
#include "streamio/hid/HidBackend.h"
#include "streamio/hid/UsbHostProbeManager.h"
#include "streamio/hid/UsbHostProbeShared.h"

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace StreamIO
{

class CUsbHostProbeControl : public CIoStream
{
public:
    // manager: the probe manager to use; null is the one of the process.
    explicit CUsbHostProbeControl(const wchar_t* name = nullptr, CUsbHostProbeManager* manager = nullptr);
    ~CUsbHostProbeControl() override;

    bool Reopen() override;
    void CloseOrThrow() override;
    void PurgeInput() override;
    // Withdraws a host message that the probe has not taken.
    void Flush() override;
    bool GetTimeouts(int& readMs, int& writeMs) override;
    bool SetTimeouts(int readMs, int writeMs) override;
    bool AbortTransfers() override;
    bool IsOpen() override;
    // Up to L-3 bytes per call; the rest of a longer message is handed out by the next calls.
    uint32_t Read(void* buffer, uint32_t count) override;
    // One message of at most min(L-3, 63) bytes; count when the probe took it, else 0.
    uint32_t Write(const void* buffer, uint32_t count) override;

    virtual bool Open(const std::wstring& name, uint32_t flags);
    // Sleep between polls of the mailbox; 0 = no sleeping.
    virtual void SetPollInterval(uint32_t ms) { m_nPollInterval = ms; }
    virtual uint32_t GetPollInterval() { return m_nPollInterval; }

    // The feature report length of the open probe; 0 while closed.
    uint32_t GetReportLength() const { return m_nReportLength; }

private:
    bool CanTransfer(uint32_t count, uint32_t limit);
    void GetFeatureOrRaise(std::vector<uint8_t>& report);
    void SetFeatureOrRaise(const std::vector<uint8_t>& report);
    uint32_t PayloadLength(const std::vector<uint8_t>& report) const;
    // Leaves the mailbox free: acknowledge set, length 0.
    void ReleaseMailbox();
    void FreeBuffers();

    HidHandle m_hDevice = kInvalidHidHandle;
    int m_nReadTimeout = 500;
    int m_nWriteTimeout = 100;
    uint32_t m_nReportLength = 0;
    CUsbHostProbeManager* m_pManager;
    std::vector<uint8_t> m_HostReport;
    std::vector<uint8_t> m_DeviceReport;
    ProbeDetail::CMessageRest m_Rest;
    std::atomic<bool> m_bAbort{false};
    uint32_t m_nPollInterval = 1;
};

} // namespace StreamIO
