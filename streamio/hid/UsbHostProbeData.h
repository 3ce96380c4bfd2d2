// The data channel of a HID probe: input reports that carry the probe's data as a numbered sequence of
// short reports, read through an input handle of its own.
//
// Report layout (L bytes, L > 2): byte 0 report id; byte 1 bits 0-3 payload length, bits 5-7 sequence
// number (a report is new only when its number differs from the previous report's); bytes 2 to L-1
// payload.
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

class CUsbHostProbeData : public CIoStream
{
public:
    // manager: the probe manager to use; null is the one of the process.
    explicit CUsbHostProbeData(const wchar_t* name = nullptr, CUsbHostProbeManager* manager = nullptr);
    ~CUsbHostProbeData() override;

    bool Reopen() override;
    void CloseOrThrow() override;
    void PurgeInput() override;
    bool GetTimeouts(int& readMs, int& writeMs) override;
    bool SetTimeouts(int readMs, int writeMs) override;
    bool AbortTransfers() override;
    bool IsOpen() override;
    uint32_t Read(void* buffer, uint32_t count) override;
    // The data channel carries nothing to the probe: writes nothing and returns 0.
    uint32_t Write(const void* buffer, uint32_t count) override;

    virtual bool Open(const std::wstring& name, uint32_t flags);
    // Sleep between polls; 0 = no sleeping.
    virtual void SetPollInterval(uint32_t ms) { m_nPollInterval = ms; }
    virtual uint32_t GetPollInterval() { return m_nPollInterval; }
    // Sequence number of the last report read; 0 while closed.
    virtual uint32_t GetReportSequence();

    // The input report length of the open probe; 0 while closed.
    uint32_t GetReportLength() const { return m_nReportLength; }

private:
    void FreeBuffers();
    uint32_t PayloadLength() const;

    HidHandle m_hDevice = kInvalidHidHandle;
    HidHandle m_hInputPipe = kInvalidHidHandle;
    int m_nReadTimeout = 500;
    int m_nWriteTimeout = 100; // kept for GetTimeouts; no transfer uses it
    uint32_t m_nReportLength = 0;
    CUsbHostProbeManager* m_pManager;
    std::vector<uint8_t> m_Report;
    ProbeDetail::CMessageRest m_Rest;
    std::atomic<bool> m_bAbort{false};
    uint32_t m_nPollInterval = 1;
};

} // namespace StreamIO
