// A HID backend of scripted probes for tests.
//
// Each fake probe has a feature-report mailbox that behaves as a probe's firmware does: it posts its
// queued messages when the mailbox is free, takes host messages (after a delay, or never), and empties
// a message the host acknowledged. Input reports are queued with their sequence numbers. Delays are
// measured on the clock seam and every feature transfer costs 1 ms of it, so with a virtual clock the
// polling loops advance time and time-outs cost nothing. A probe can vanish (Unplug).
#pragma once

#include "streamio/hid/HidBackend.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace wztest
{

class CFakeProbe
{
public:
    static constexpr uint32_t kNever = 0xFFFFFFFFu;

    CFakeProbe(std::wstring path, uint32_t featureLength, uint32_t inputLength, std::string vendor);

    // Device side of the mailbox.
    // A message the probe leaves in the mailbox once it is free and delayMs have passed from now.
    void PostMessage(const std::vector<uint8_t>& payload, uint32_t delayMs = 0);
    // Time between a host message arriving and the probe taking it; kNever leaves it untaken.
    void SetTakeDelay(uint32_t ms) { m_nTakeDelay = ms; }
    // Whether the probe empties a message of its own once the host acknowledged it (default true).
    void SetClearsAcknowledged(bool clears) { m_bClearsAcknowledged = clears; }
    // Raw access to the mailbox, for reports no sound probe sends.
    void SetMailbox(const std::vector<uint8_t>& report);
    std::vector<uint8_t> Mailbox() const { return m_Mailbox; }
    // Called with the payload of every host message as it arrives, e.g. to post the probe's answer.
    using HostPeer = std::function<void(CFakeProbe& probe, const std::vector<uint8_t>& payload)>;
    void SetHostPeer(HostPeer peer) { m_HostPeer = std::move(peer); }
    // Payloads of the host messages the probe has seen, in order.
    const std::vector<std::vector<uint8_t>>& HostMessages() const { return m_HostMessages; }

    // Input reports.
    // A report with this sequence number and payload (length in bits 0-3 of byte 1).
    void PushInput(uint8_t sequence, const std::vector<uint8_t>& payload, uint32_t delayMs = 0);
    // A report exactly as given (padded or cut to the input length).
    void PushInputRaw(const std::vector<uint8_t>& report, uint32_t delayMs = 0);
    size_t PendingInput() const { return m_Input.size(); }

    // Faults.
    void Unplug() { m_bPlugged = false; }
    void FailGetFeature(int code) { m_nFailGet = code; }
    void FailSetFeature(int code) { m_nFailSet = code; }
    void FailLengths(int code) { m_nFailLengths = code; }
    void FailOpenPipe(int code) { m_nFailPipe = code; }
    void FailClose(int code) { m_nFailClose = code; }
    void SetReportLengths(uint32_t feature, uint32_t input);

    // Counters.
    unsigned GetFeatureCalls() const { return m_nGets; }
    unsigned SetFeatureCalls() const { return m_nSets; }
    unsigned DeviceOpens() const { return m_nDeviceOpens; }
    unsigned DeviceCloses() const { return m_nDeviceCloses; }
    int LiveDeviceHandles() const
    {
        return static_cast<int>(m_nDeviceOpens) - static_cast<int>(m_nDeviceCloses);
    }
    unsigned PipeOpens() const { return m_nPipeOpens; }
    unsigned PipeCloses() const { return m_nPipeCloses; }

private:
    friend class CFakeHidBackend;
    struct STimed
    {
        uint64_t nReadyAt;
        std::vector<uint8_t> bytes;
    };
    // Lets the firmware act on the mailbox as it stands at the current time.
    void Advance();
    uint32_t Length() const { return m_Mailbox[2] & 0x3Fu; }

    std::wstring m_strPath;
    std::string m_strVendor;
    uint32_t m_nFeatureLength;
    uint32_t m_nInputLength;
    std::vector<uint8_t> m_Mailbox;
    std::deque<STimed> m_DeviceMessages;
    std::deque<STimed> m_Input;
    std::vector<std::vector<uint8_t>> m_HostMessages;
    HostPeer m_HostPeer;
    uint64_t m_nHostWrittenAt = 0;
    uint32_t m_nTakeDelay = 0;
    bool m_bClearsAcknowledged = true;
    uint8_t m_nDeviceSequence = 1;
    bool m_bPlugged = true;
    int m_nFailGet = 0;
    int m_nFailSet = 0;
    int m_nFailLengths = 0;
    int m_nFailPipe = 0;
    int m_nFailClose = 0;
    unsigned m_nGets = 0;
    unsigned m_nSets = 0;
    unsigned m_nDeviceOpens = 0;
    unsigned m_nDeviceCloses = 0;
    unsigned m_nPipeOpens = 0;
    unsigned m_nPipeCloses = 0;
};

class CFakeHidBackend final : public StreamIO::IHidBackend
{
public:
    // A probe at path; vendor is the four digits enumeration reports.
    CFakeProbe& AddProbe(const std::wstring& path, uint32_t featureLength = 16, uint32_t inputLength = 10,
                         const std::string& vendor = "1A2B");
    CFakeProbe* Find(const std::wstring& path);
    // Called at every device open after the device was opened, outside every lock, as another thread
    // could run at that moment.
    void SetOnOpen(std::function<void(const std::wstring& path)> hook) { m_OnOpen = std::move(hook); }
    // Handles not closed yet, devices and pipes together.
    size_t LiveHandles() const;

    int Enumerate(std::vector<StreamIO::SHidDeviceInfo>& devices) override;
    int OpenDevice(const std::wstring& path, StreamIO::HidHandle& device) override;
    int CloseDevice(StreamIO::HidHandle device) override;
    int GetReportLengths(StreamIO::HidHandle device, StreamIO::SHidReportLengths& lengths) override;
    int GetFeature(StreamIO::HidHandle device, uint8_t* report, uint32_t length) override;
    int SetFeature(StreamIO::HidHandle device, const uint8_t* report, uint32_t length) override;
    int OpenInputPipe(const std::wstring& path, StreamIO::HidHandle& pipe) override;
    int CloseInputPipe(StreamIO::HidHandle pipe) override;
    int ReadInput(StreamIO::HidHandle pipe, uint8_t* report, uint32_t length, int timeoutMs) override;

private:
    struct SHandle
    {
        CFakeProbe* pProbe;
        bool bPipe;
    };
    CFakeProbe* ProbeOf(StreamIO::HidHandle handle, bool pipe);
    int Open(const std::wstring& path, bool pipe, StreamIO::HidHandle& handle);
    int CloseHandle(StreamIO::HidHandle handle, bool pipe);
    bool DeliverInput(CFakeProbe& probe, uint8_t* report, uint32_t length);

    mutable std::recursive_mutex m_Lock;
    std::vector<std::unique_ptr<CFakeProbe>> m_Probes;
    std::map<StreamIO::HidHandle, SHandle> m_Handles;
    StreamIO::HidHandle m_nNextHandle = 100;
    std::function<void(const std::wstring&)> m_OnOpen;
};

// Installs a fake backend for a scope, with the probe events of this test program kept apart from
// every other process's.
class CScopedFakeHidBackend
{
public:
    CScopedFakeHidBackend();
    ~CScopedFakeHidBackend();
    CFakeHidBackend& operator*() { return m_Backend; }
    CFakeHidBackend* operator->() { return &m_Backend; }

private:
    CFakeHidBackend m_Backend;
    StreamIO::IHidBackend* m_pPrevious;
};

// Gives this test process a shared-event table of its own (removed at exit). Call before the first
// probe stream or manager of the process is made.
void UsePrivateProbeEvents();
// The scope UsePrivateProbeEvents chose; a forked child shares it.
std::string PrivateProbeEventScope();

} // namespace wztest
