/*
 * Drives the probe's control mailbox, a single feature report that host and probe take turns to
 * fill. Open takes the control channel from the probe manager, sizes both report buffers from the
 * feature length and reads the current mailbox, so that Read has a sequence number to compare
 * against. Read polls the report into m_DeviceReport, copies out a probe message, leaves any
 * surplus to m_Rest for later calls and acknowledges it. Write polls m_HostReport until the
 * mailbox is free, posts one message and waits for the probe to take it. Both loops end on
 * time-out, AbortTransfers, the cancel signal or a failed feature transfer, which raises.
 */
#include "streamio/hid/UsbHostProbeControl.h"

#include "util/Clock.h"

#include <algorithm>
#include <cstring>

namespace StreamIO
{
namespace
{

// Bits of byte 1 (acknowledge, host message, 3-bit host counter) and the 6-bit length field of
// byte 2; the payload starts at byte 3.
constexpr uint8_t kAcknowledge = 0x01;
constexpr uint8_t kHostMessage = 0x02;
constexpr uint8_t kHostCounterMask = 0x1C;
constexpr uint8_t kLengthMask = 0x3F;
constexpr uint32_t kPayloadOffset = 3;
constexpr uint32_t kMaxMessage = kLengthMask; // the length field has 6 bits

// The top three bits of byte 1: the probe's sequence number, 0 to 7.
uint8_t DeviceSequence(const std::vector<uint8_t>& report)
{
    return report[1] >> 5;
}
// A message left by the probe has neither the acknowledge bit nor the host-message bit set.
bool IsDeviceMessage(const std::vector<uint8_t>& report)
{
    return (report[1] & (kAcknowledge | kHostMessage)) == 0;
}

// Advances the 3-bit counter in bits 2-4 and keeps every other bit, wrapping after 7: flags 0x1E
// (counter 7, host bit) become 0x02 (counter 0, host bit).
uint8_t NextHostCounter(uint8_t flags)
{
    const uint8_t counter = static_cast<uint8_t>((((flags & kHostCounterMask) >> 2) + 1) & 7);
    return static_cast<uint8_t>((flags & ~kHostCounterMask) | (counter << 2));
}

} // namespace

// A null manager selects the process-wide one from GetProbeManager.
CUsbHostProbeControl::CUsbHostProbeControl(const wchar_t* name, CUsbHostProbeManager* manager)
    : CIoStream(name), m_pManager(manager ? manager : &GetProbeManager())
{
}

CUsbHostProbeControl::~CUsbHostProbeControl()
{
    // Closes only when a channel is held; a stream that was never opened, or is already closed,
    // has nothing to give back.
    if (m_hDevice != kInvalidHidHandle)
    {
        Close();
    }
}

bool CUsbHostProbeControl::Reopen()
{
    // Uses the name and flags of the last Open call, which records them before trying, so they are
    // kept even when that open failed.
    if (m_strName.empty()) return false;
    return Open(m_strName, m_nOpenFlags);
}

void CUsbHostProbeControl::FreeBuffers()
{
    // shrink_to_fit releases the storage, so a closed stream holds no report memory; the length
    // drops to 0, so CanTransfer refuses until the next Open.
    m_HostReport.clear();
    m_HostReport.shrink_to_fit();
    m_DeviceReport.clear();
    m_DeviceReport.shrink_to_fit();
    m_Rest.Release();
    m_bAbort = false;
    m_nReportLength = 0;
}

void CUsbHostProbeControl::CloseOrThrow()
{
    // Only a channel this stream holds is released: a stream whose open was refused must not take the
    // channel of the stream that holds the path.
    const bool held = m_hDevice != kInvalidHidHandle;
    // The handle is invalidated before the manager is called, so the stream counts as closed even
    // when CloseDevice throws.
    FreeBuffers();
    m_hDevice = kInvalidHidHandle;
    if (!held) return;
    try
    {
        m_pManager->CloseDevice(m_strName, pcControl);
    }
    catch (const CStreamException& e)
    {
        Raise(e.GetCode());
    }
}

bool CUsbHostProbeControl::Open(const std::wstring& name, uint32_t flags)
{
    // Opening a stream that is already open is refused, and the held channel stays as it is.
    if (m_hDevice != kInvalidHidHandle)
    {
        SetError(errNotSupported);
        return false;
    }
    m_strName = name;
    m_nOpenFlags = flags;
    m_nReportLength = 0;
    m_bAbort = false;
    // A manager exception, raised when the device cannot be opened, is stored as the last error
    // before it propagates.
    try
    {
        SetError(m_pManager->OpenDevice(name, pcControl, m_hDevice));
    }
    catch (const CStreamException& e)
    {
        SetError(e.GetCode());
        throw;
    }
    // errNotSupported here means that another stream already holds the control channel of this
    // path.
    if (m_nLastError != errNone || m_hDevice == kInvalidHidHandle) return false;

    IHidBackend& backend = GetHidBackend();
    SHidReportLengths lengths;
    int code = backend.GetReportLengths(m_hDevice, lengths);
    if (code == errNone && lengths.nFeature <= kPayloadOffset)
        code = errBadLength; // no room for a message: this is no probe's mailbox
    if (code != errNone)
    {
        Close(); // a failed open keeps no channel
        Raise(code);
    }
    // Both report copies and the rest buffer are sized to the feature length L, which every later
    // index and transfer relies on.
    m_nReportLength = lengths.nFeature;
    m_HostReport.assign(m_nReportLength, 0);
    m_DeviceReport.assign(m_nReportLength, 0);
    m_Rest.Allocate(m_nReportLength);
    // The mailbox is read once, so that Read starts from the probe's present sequence number
    // rather than from a zeroed report; when this fails, the channel is given back and Open
    // returns false without raising.
    code = backend.GetFeature(m_hDevice, m_DeviceReport.data(), m_nReportLength);
    if (code != errNone)
    {
        Close();
        SetError(code);
        return false;
    }
    return true;
}

bool CUsbHostProbeControl::IsOpen()
{
    // Device changes are processed first; the manager must then still hold this exact handle for
    // the control channel, which fails once the entry was dropped or replaced.
    ProbeDetail::DrainDeviceChanges(*m_pManager, true);
    if (m_hDevice == kInvalidHidHandle) return false;
    uint32_t index = 0;
    return m_pManager->FindDevice(m_strName, pcControl, index) == m_hDevice;
}

bool CUsbHostProbeControl::GetTimeouts(int& readMs, int& writeMs)
{
    readMs = m_nReadTimeout;
    writeMs = m_nWriteTimeout;
    return true;
}

bool CUsbHostProbeControl::SetTimeouts(int readMs, int writeMs)
{
    m_nReadTimeout = readMs;
    m_nWriteTimeout = writeMs;
    return true;
}

bool CUsbHostProbeControl::AbortTransfers()
{
    m_bAbort = true;
    return true;
}

void CUsbHostProbeControl::PurgeInput()
{
    ProbeDetail::PurgeByteWise(*this);
}

bool CUsbHostProbeControl::CanTransfer(uint32_t count, uint32_t limit)
{
    // A zero count, or one above the caller's limit, transfers nothing: Read's limit is L-3 and
    // Write's is min(L-3, 63).
    return IsOpen() && m_nReportLength > kPayloadOffset && !m_HostReport.empty() && !m_DeviceReport.empty() &&
           count != 0 && count <= limit;
}

void CUsbHostProbeControl::GetFeatureOrRaise(std::vector<uint8_t>& report)
{
    if (int code = GetHidBackend().GetFeature(m_hDevice, report.data(), m_nReportLength); code != errNone)
        Raise(code);
}

void CUsbHostProbeControl::SetFeatureOrRaise(const std::vector<uint8_t>& report)
{
    // A success must not clear a time-out already stored.
    if (int code = GetHidBackend().SetFeature(m_hDevice, report.data(), m_nReportLength); code != errNone)
        Raise(code);
}

uint32_t CUsbHostProbeControl::PayloadLength(const std::vector<uint8_t>& report) const
{
    // The probe's length field is not trusted beyond the report.
    return std::min<uint32_t>(report[2] & kLengthMask, m_nReportLength - kPayloadOffset);
}

void CUsbHostProbeControl::ReleaseMailbox()
{
    // Only the acknowledge bit is added and the length cleared; bits 6-7 of byte 2 and the rest of
    // byte 1 are kept.
    m_HostReport[1] |= kAcknowledge;
    m_HostReport[2] &= static_cast<uint8_t>(~kLengthMask);
    SetFeatureOrRaise(m_HostReport);
}

uint32_t CUsbHostProbeControl::Read(void* buffer, uint32_t count)
{
    ClearError();
    // An abort left over from an earlier call does not end this one; AbortTransfers from another
    // thread sets the flag during the loop.
    m_bAbort = false;
    if (!CanTransfer(count, m_nReportLength - kPayloadOffset)) return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    std::vector<uint8_t>& report = m_DeviceReport;
    uint8_t sequence = DeviceSequence(report);

    bool covered = false;
    // Bytes left from a longer message are handed out first; when they cover count, the device is
    // not polled at all.
    uint32_t got = m_Rest.Take(out, count, covered);
    if (covered) return got;

    const uint64_t start = wz::NowMs();
    for (;;)
    {
        GetFeatureOrRaise(report);
        const uint32_t length = PayloadLength(report);
        // Only a probe message with payload is taken, and only while count is not reached: with L
        // = 16, count 4, got 0 and length 10, 4 bytes are copied and the whole payload goes to
        // m_Rest.Keep for the next calls.
        if (IsDeviceMessage(report) && length != 0 && got < count)
        {
            const uint32_t take = std::min(length, count - got);
            std::memcpy(out + got, report.data() + kPayloadOffset, take);
            m_Rest.Keep(report.data() + kPayloadOffset, length, take);
            got += take;
            // The acknowledge goes back in the same report, so the probe sees that its message was
            // taken; the sequence is then taken from that report.
            report[1] |= kAcknowledge;
            SetFeatureOrRaise(report);
            sequence = DeviceSequence(report);
        }

        const uint64_t elapsed = wz::NowMs() - start;
        // A time-out stores errTimeout but still returns the bytes already copied.
        if (ProbeDetail::RanOut(elapsed, m_nReadTimeout))
        {
            SetError(errTimeout);
            break;
        }
        // Until the probe has seen the acknowledge and emptied the mailbox, the transfer is not done.
        const bool pending = got < count || !(report[1] & kAcknowledge) || PayloadLength(report) != 0;
        bool cancelled = false;
        // Sleeps only while work is pending, after the first millisecond, and when RoomToSleep
        // allows it; a sleep cut short by cancellation ends the read.
        if (m_nPollInterval != 0 && pending && !m_bAbort && elapsed > 1 &&
            ProbeDetail::RoomToSleep(elapsed, m_nPollInterval, 1, m_nReadTimeout))
            cancelled = !wz::SleepMs(m_nPollInterval);
        if (m_bAbort || cancelled || wz::IsCancelRaised()) break;
        // A report with a new sequence number that was not taken ends the read once count is met;
        // otherwise polling goes on without the pending test.
        if (DeviceSequence(report) != sequence)
        {
            if (got >= count) break;
            continue;
        }
        if (!pending) break;
    }
    m_bAbort = false;
    return got;
}

uint32_t CUsbHostProbeControl::Write(const void* buffer, uint32_t count)
{
    ClearError();
    m_bAbort = false;
    // A message must fit into one report and into the 6-bit length field.
    if (!CanTransfer(count, std::min(m_nReportLength - kPayloadOffset, kMaxMessage))) return 0;
    const auto* data = static_cast<const uint8_t*>(buffer);
    std::vector<uint8_t>& report = m_HostReport;
    uint32_t sent = 0;

    const uint64_t start = wz::NowMs();
    for (;;)
    {
        GetFeatureOrRaise(report);
        // The acknowledge bit marks a free mailbox or, once the message was sent, that the probe
        // took it.
        if (report[1] & kAcknowledge)
        {
            if (sent == count && (report[1] & kHostMessage))
            {
                // The probe took the message: leave the mailbox empty behind it.
                report[kPayloadOffset] = data[0];
                report[2] &= static_cast<uint8_t>(~kLengthMask);
                SetFeatureOrRaise(report);
                break;
            }
            // Posts the message into a free, empty mailbox; a free mailbox that shows no host bit
            // after the message was sent gets it again.
            if (sent == count || PayloadLength(report) == 0)
            {
                std::memcpy(report.data() + kPayloadOffset, data, count);
                // Sets the host bit and clears the acknowledge, so the probe sees a message it has
                // not taken, and advances the host counter.
                report[1] = NextHostCounter(static_cast<uint8_t>((report[1] | kHostMessage) & ~kAcknowledge));
                // The count replaces bits 0-5 and bits 6-7 are kept: byte 2 = 0xC7 with count 5
                // becomes 0xC5.
                report[2] = static_cast<uint8_t>((report[2] & ~kLengthMask) | count);
                SetFeatureOrRaise(report);
                sent = count;
            }
            // Otherwise a message of the probe still waits for its reader.
        }

        const uint64_t elapsed = wz::NowMs() - start;
        // ReleaseMailbox itself writes a feature report, so the time-out path can still raise.
        if (ProbeDetail::RanOut(elapsed, m_nWriteTimeout))
        {
            SetError(errTimeout);
            ReleaseMailbox();
            // The message is withdrawn, so nothing was written.
            sent = 0;
            break;
        }
        // The write stays pending until the message is posted and the mailbox shows the
        // acknowledge.
        const bool pending = sent < count || !(report[1] & kAcknowledge);
        bool cancelled = false;
        if (m_nPollInterval != 0 && pending && !m_bAbort && elapsed > 1 &&
            ProbeDetail::RoomToSleep(elapsed, 0, 3, m_nWriteTimeout))
            cancelled = !wz::SleepMs(m_nPollInterval);
        if (m_bAbort || cancelled || wz::IsCancelRaised() || !pending) break;
    }
    m_bAbort = false;
    return sent;
}

void CUsbHostProbeControl::Flush()
{
    // A stream that is closed or was never opened has no mailbox to withdraw from.
    if (!IsOpen() || m_HostReport.empty()) return;
    GetFeatureOrRaise(m_HostReport);
    const bool emptyAndTaken = (m_HostReport[1] & kAcknowledge) && PayloadLength(m_HostReport) == 0;
    // A host message is released when it is not acknowledged or still has a length; a mailbox that
    // was taken and emptied is left alone.
    if ((m_HostReport[1] & kHostMessage) && !emptyAndTaken) ReleaseMailbox();
}

} // namespace StreamIO
