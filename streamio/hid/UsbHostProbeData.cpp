/*
 * Reads the probe's data channel, a stream of short input reports, each stamped with a 3-bit
 * sequence number. Open takes the data channel from the shared probe manager, opens a separate
 * input pipe on the same path and sizes one report buffer to the input length. Read waits on that
 * pipe for the time still left, takes a report only when its sequence number differs from the last
 * one seen, copies its payload and hands any surplus to m_Rest for later calls. Writes are
 * refused, and the write time-out is only stored.
 */
#include "streamio/hid/UsbHostProbeData.h"

#include "util/Clock.h"

#include <algorithm>
#include <cstring>

namespace StreamIO
{
namespace
{

// The payload length is the low four bits of byte 1, so a report carries at most 15 bytes even
// when it is longer; the payload starts at byte 2.
constexpr uint8_t kLengthMask = 0x0F;
constexpr uint32_t kPayloadOffset = 2;

uint8_t ReportSequence(const std::vector<uint8_t>& report)
{
    return report[1] >> 5;
}

// Milliseconds still allowed for a wait: a negative time-out is passed on as -1 and a spent one as
// 0; a time-out of 500 gives 380 after 120 ms and 0 after 600 ms.
int TimeLeft(int timeoutMs, uint64_t elapsedMs)
{
    if (timeoutMs < 0) return -1;
    return elapsedMs >= static_cast<uint64_t>(timeoutMs) ? 0 : timeoutMs - static_cast<int>(elapsedMs);
}

} // namespace

CUsbHostProbeData::CUsbHostProbeData(const wchar_t* name, CUsbHostProbeManager* manager)
    : CIoStream(name), m_pManager(manager ? manager : &GetProbeManager())
{
}

CUsbHostProbeData::~CUsbHostProbeData()
{
    if (m_hDevice != kInvalidHidHandle)
    {
        Close();
    }
}

bool CUsbHostProbeData::Reopen()
{
    if (m_strName.empty()) return false;
    return Open(m_strName, m_nOpenFlags);
}

void CUsbHostProbeData::FreeBuffers()
{
    m_Report.clear();
    m_Report.shrink_to_fit();
    m_Rest.Release();
    m_bAbort = false;
    m_nReportLength = 0;
}

void CUsbHostProbeData::CloseOrThrow()
{
    const bool held = m_hDevice != kInvalidHidHandle;
    FreeBuffers();
    if (m_hInputPipe != kInvalidHidHandle)
    {
        // Reads are synchronous here, so nothing is pending on the pipe; a failed close leaves nothing
        // to undo.
        GetHidBackend().CloseInputPipe(m_hInputPipe);
        m_hInputPipe = kInvalidHidHandle;
    }
    m_hDevice = kInvalidHidHandle;
    if (!held) return;
    try
    {
        m_pManager->CloseDevice(m_strName, pcData);
    }
    catch (const CStreamException& e)
    {
        Raise(e.GetCode());
    }
}

bool CUsbHostProbeData::Open(const std::wstring& name, uint32_t flags)
{
    if (m_hDevice != kInvalidHidHandle)
    {
        SetError(errNotSupported);
        return false;
    }
    m_strName = name;
    m_nOpenFlags = flags;
    m_nReportLength = 0;
    m_bAbort = false;
    try
    {
        SetError(m_pManager->OpenDevice(name, pcData, m_hDevice));
    }
    catch (const CStreamException& e)
    {
        SetError(e.GetCode());
        throw;
    }
    if (m_nLastError != errNone || m_hDevice == kInvalidHidHandle) return false;

    IHidBackend& backend = GetHidBackend();
    // The pipe is opened by path, apart from the shared device handle; the length query runs only
    // when the pipe opened.
    int code = backend.OpenInputPipe(name, m_hInputPipe);
    SHidReportLengths lengths;
    if (code == errNone) code = backend.GetReportLengths(m_hDevice, lengths);
    if (code == errNone && lengths.nInput <= kPayloadOffset)
        code = errBadLength; // no room for data: this is no probe's data channel
    if (code != errNone)
    {
        Close(); // a failed open keeps neither the pipe nor the channel
        Raise(code);
    }
    m_nReportLength = lengths.nInput;
    // The zeroed report makes 0 the starting sequence number, so the first report read counts as
    // new only when its number is not 0.
    m_Report.assign(m_nReportLength, 0);
    m_Rest.Allocate(m_nReportLength);
    return true;
}

bool CUsbHostProbeData::IsOpen()
{
    // Device changes are drained first; the manager must then still hold this exact handle for the
    // data channel.
    ProbeDetail::DrainDeviceChanges(*m_pManager, false);
    if (m_hDevice == kInvalidHidHandle) return false;
    uint32_t index = 0;
    return m_pManager->FindDevice(m_strName, pcData, index) == m_hDevice;
}

bool CUsbHostProbeData::GetTimeouts(int& readMs, int& writeMs)
{
    readMs = m_nReadTimeout;
    writeMs = m_nWriteTimeout;
    return true;
}

bool CUsbHostProbeData::SetTimeouts(int readMs, int writeMs)
{
    m_nReadTimeout = readMs;
    m_nWriteTimeout = writeMs;
    return true;
}

bool CUsbHostProbeData::AbortTransfers()
{
    m_bAbort = true;
    return true;
}

void CUsbHostProbeData::PurgeInput()
{
    ProbeDetail::PurgeByteWise(*this);
}

uint32_t CUsbHostProbeData::GetReportSequence()
{
    return m_Report.empty() ? 0 : ReportSequence(m_Report);
}

uint32_t CUsbHostProbeData::PayloadLength() const
{
    // The probe's length field is not trusted beyond the report.
    return std::min<uint32_t>(m_Report[1] & kLengthMask, m_nReportLength - kPayloadOffset);
}

uint32_t CUsbHostProbeData::Write(const void*, uint32_t)
{
    ClearError();
    return 0;
}

uint32_t CUsbHostProbeData::Read(void* buffer, uint32_t count)
{
    ClearError();
    m_bAbort = false;
    // Unlike on the control channel, count is not capped by the report size: the loop gathers
    // payload across several reports.
    if (!IsOpen() || m_nReportLength <= kPayloadOffset || m_Report.empty() ||
        m_hInputPipe == kInvalidHidHandle || count == 0)
        return 0;
    auto* out = static_cast<uint8_t*>(buffer);
    uint8_t sequence = ReportSequence(m_Report);

    bool covered = false;
    // Bytes left from an earlier report are served first, and they end the call when they cover
    // count.
    uint32_t got = m_Rest.Take(out, count, covered);
    if (covered) return got;

    IHidBackend& backend = GetHidBackend();
    const uint64_t start = wz::NowMs();
    for (;;)
    {
        // Each read waits only for the time still left, so the loop as a whole keeps to
        // m_nReadTimeout.
        const int wait = TimeLeft(m_nReadTimeout, wz::NowMs() - start);
        const int code = backend.ReadInput(m_hInputPipe, m_Report.data(), m_nReportLength, wait);
        // A read that was aborted or is still pending is no error; the report is then checked as
        // it stands.
        if (code != errNone && code != errOperationAborted && code != errIoPending) Raise(code);
        // A report counts as new only when its sequence number changed: with count 10, got 4 and
        // length 9, 6 bytes are copied and the payload goes to m_Rest.Keep.
        if (ReportSequence(m_Report) != sequence)
        {
            const uint32_t length = PayloadLength();
            const uint32_t take = std::min(length, count - got);
            std::memcpy(out + got, m_Report.data() + kPayloadOffset, take);
            m_Rest.Keep(m_Report.data() + kPayloadOffset, length, take);
            got += take;
            sequence = ReportSequence(m_Report);
        }

        const uint64_t elapsed = wz::NowMs() - start;
        if (ProbeDetail::RanOut(elapsed, m_nReadTimeout))
        {
            // errTimeout is stored, but the bytes already gathered are still returned.
            SetError(errTimeout);
            break;
        }
        bool cancelled = false;
        if (m_nPollInterval != 0 && !m_bAbort && got < count && elapsed >= 1 &&
            ProbeDetail::RoomToSleep(elapsed, m_nPollInterval, 2, m_nReadTimeout))
            cancelled = !wz::SleepMs(m_nPollInterval);
        // The read ends once count is reached, on abort, on a cancelled sleep or on the cancel
        // signal.
        if (m_bAbort || cancelled || wz::IsCancelRaised() || got >= count) break;
    }
    m_bAbort = false;
    return got;
}

} // namespace StreamIO
