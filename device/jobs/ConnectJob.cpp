// The connect job: tries the requested interface with a fresh driver object and reports every
// instrument that identifies as the requested model. The reconnect job searches the same way, with one
// driver object, for the one instrument that reports the expected serial number.
#include "device/WzDevice.h"
#include "device/common/Callback.h"
#include "device/factory/DeviceFactory.h"
#include "device/jobs/DeviceThread.h"
#include "device/texts/StringTable.h"
#include "streamio/IoStream.h"
#include "streamio/hid/UsbHostProbeControl.h"
#include "streamio/hid/UsbHostProbeManager.h"
#include "streamio/ip/IpStream.h"
#include "streamio/serial/Rs232Stream.h"
#include "streamio/serial/SerialPorts.h"
#include "streamio/usb/UsbEnumerate.h"
#include "streamio/usb/UsbHostStream.h"
#include "streamio/usb/WinUsbHostStream.h"
#include "util/Clock.h"
#include "util/Format.h"
#include "util/Timers.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <vector>

namespace Device
{
namespace
{

constexpr int kLastScanPort = 256;

constinit std::atomic<DeviceFactory> g_pfnFactory{nullptr};

using StreamPtr = std::unique_ptr<StreamIO::CIoStream>;

// One connect job. The current driver object belongs to the job until it is reported; the job's
// closing report goes out before that object is deleted.
class CConnectSearch
{
public:
    explicit CConnectSearch(SJobEntry& job)
        : m_Job(job), m_Params(job.Params), m_bReconnect(job.nKind == jkReconnect),
          m_nUncaught(std::uncaught_exceptions())
    {
    }
    // Leaving through an exception, the closing report is the thread's catch-all's to send: it
    // first marks the thread ended.
    ~CConnectSearch()
    {
        if (std::uncaught_exceptions() == m_nUncaught) SendClosingReport();
        m_pDevice.reset();
    }

    void Run()
    {
        m_pDevice.reset(MakeDevice(static_cast<unsigned>(m_Params.nDeviceType)));
        if (m_pDevice == nullptr) return;
        if (m_bReconnect)
            Reconnect();
        else
            Search();
    }

private:
    // Passes of a wait and one search, while the wait's time has not run out since the start. Every pass
    // begins with the whole wait, so in practice the search runs once, after the instrument had its time
    // to come back.
    void Reconnect()
    {
        uint64_t start = 0;
        ::TicksNow(start);
        const auto waitMs = static_cast<uint32_t>(std::max(m_Params.nReconnectMs, 0));
        do
        {
            std::wstring status = GetString(idsAwaitReconnect);
            if (m_Job.pCallback != nullptr) m_Job.pCallback->OnStatusText(status);
            if (!wz::SleepMs(waitMs)) return;
            try
            {
                Search();
            }
            catch (const std::exception&)
            {
                DeleteAttachedStream();
            }
            if (m_bFound || IsAbortRequested()) return;
        } while (ElapsedSince(start) < waitMs);
    }

    static uint64_t ElapsedSince(uint64_t start)
    {
        uint64_t now = 0;
        ::TicksNow(now);
        return ::ElapsedMs(start, now);
    }

    // The job was cancelled (its poster stopped waiting) or the library stops: nothing more is tried.
    // A wait that was under way when that happened has ended already, as a failed attempt.
    static bool SearchCancelled() { return wz::IsCancelRaised(); }

    void Search()
    {
        if (SearchCancelled()) return;
        switch (m_Params.nInterface)
        {
        case ifSerial:
            SearchSerial();
            break;
        case ifUsb:
            SearchUsb();
            break;
        case ifEthernet:
            SearchEthernet();
            break;
        default:
            break;
        }
    }

    // What one attempt came to.
    enum class EAttempt
    {
        NotFound,  // no instrument of the model on this stream
        Found,     // reported (or, under abort, deleted)
        EndSearch, // a stream failure or no driver object left: the job ends
    };

    void SearchSerial()
    {
        if (!m_Params.bScanPorts)
        {
            TrySerialPort(m_Params.nComPort, true);
            return;
        }
        // Only the ports that exist are opened; the others fail as a missing port would, without a
        // look-up of their own.
        std::vector<uint32_t> present = StreamIO::ListPorts();
        for (int port = 1; port <= kLastScanPort; ++port)
        {
            if (port == m_Params.nSkipPort) continue;
            bool exists =
                std::find(present.begin(), present.end(), static_cast<uint32_t>(port)) != present.end();
            if (TrySerialPort(port, exists) == EAttempt::EndSearch) return;
            if ((m_Params.bStopAtFirst && m_bFound) || IsAbortRequested() || SearchCancelled()) return;
        }
    }

    EAttempt TrySerialPort(int port, bool exists)
    {
        m_strStatus = Heading(GetString(idsSerial) + L" " + wz::Format(L"COM%d:", port));
        SendStatus();
        StreamPtr stream;
        if (exists && port >= 0) stream = OpenSerial(static_cast<uint32_t>(port));
        return Attempt(std::move(stream), GetString(idsCouldNotOpenPort), ifSerial);
    }

    StreamPtr OpenSerial(uint32_t port)
    {
        try
        {
            auto stream = std::make_unique<StreamIO::CRs232Stream>();
            if (stream->OpenPort(port, StreamIO::ofReadWrite, m_pDevice->GetPortSettings())) return stream;
        }
        catch (const StreamIO::CStreamException&)
        {
        }
        catch (const std::bad_alloc&)
        {
        }
        return nullptr;
    }

    // Every listed device is tried, with no stop at the first: each instrument found is reported.
    void SearchUsb()
    {
        m_strStatus = Heading(GetString(idsUsb));
        SendStatus();
        std::vector<std::wstring> paths;
        if (EnumerateUsb(paths) != 0) return;
        for (const std::wstring& path : paths)
        {
            if (Attempt(OpenUsb(path), GetString(idsCouldNotOpenUsb) + L" " + path, ifUsb) ==
                EAttempt::EndSearch)
                return;
            if (IsAbortRequested() || SearchCancelled()) return;
        }
    }

    int EnumerateUsb(std::vector<std::wstring>& paths) const
    {
        try
        {
            switch (UsbTransportOf(static_cast<unsigned>(m_pDevice->GetDeviceType())))
            {
            case EUsbTransport::HidProbe:
                return StreamIO::EnumerateUsbHostProbes(paths);
            case EUsbTransport::WinUsb:
                return StreamIO::EnumerateWinUsbHostDevices(paths);
            case EUsbTransport::BulkDriver:
                break;
            }
            return StreamIO::EnumerateUsbHostDevices(paths);
        }
        catch (const std::exception&)
        {
            return StreamIO::errGenFailure;
        }
    }

    template <class TStream> static StreamPtr OpenAs(const std::wstring& path)
    {
        auto stream = std::make_unique<TStream>();
        if (!stream->Open(path, StreamIO::ofReadWrite)) return nullptr;
        return stream;
    }

    StreamPtr OpenUsb(const std::wstring& path) const
    {
        try
        {
            switch (UsbTransportOf(static_cast<unsigned>(m_pDevice->GetDeviceType())))
            {
            case EUsbTransport::HidProbe:
                return OpenAs<StreamIO::CUsbHostProbeControl>(path);
            case EUsbTransport::WinUsb:
                return OpenAs<StreamIO::CWinUsbHostStream>(path);
            case EUsbTransport::BulkDriver:
                break;
            }
            return OpenAs<StreamIO::CUsbHostStream>(path);
        }
        catch (const StreamIO::CStreamException&)
        {
        }
        catch (const std::bad_alloc&)
        {
        }
        return nullptr;
    }

    void SearchEthernet()
    {
        m_strStatus = Heading(GetString(idsEthernet) + L" " + m_Params.strAddress);
        SendStatus();
        Attempt(OpenEthernet(), GetString(idsCouldNotOpenPort), ifEthernet);
    }

    // TCP port 3728 is part of the stream name.
    StreamPtr OpenEthernet()
    {
        try
        {
            auto stream = std::make_unique<StreamIO::CIpStream>();
            if (stream->Open(wz::Format(L"IP:%s:3728", m_Params.strAddress), StreamIO::ofReadWrite))
                return stream;
        }
        catch (const StreamIO::CStreamException&)
        {
        }
        catch (const std::bad_alloc&)
        {
        }
        return nullptr;
    }

    std::wstring Heading(const std::wstring& interfaceText) const
    {
        std::wstring heading;
        FormatString(heading, idsSearchDevice, m_pDevice->GetName(), interfaceText);
        return heading;
    }

    // One attempt on a stream that is open, or null when it could not be opened.
    EAttempt Attempt(StreamPtr stream, const std::wstring& openFailureLine, int interfaceType)
    {
        if (stream == nullptr)
        {
            AppendLine(openFailureLine);
            SendStatus();
            return EAttempt::NotFound;
        }
        try
        {
            if (!m_pDevice->AttachStream(stream.get(), interfaceType)) return EAttempt::NotFound;
            stream.release(); // the driver owns it now
            SDeviceInfo& info = m_Info;
            if (!m_pDevice->Identify(info))
            {
                AppendLine(GetString(idsNoDeviceFound));
                SendStatus();
                delete m_pDevice->DetachStream();
                return EAttempt::NotFound;
            }
            std::wstring line;
            FormatString(line, idsDeviceAndSerial, info.strDeviceName, info.strSerialNumber);
            AppendLine(line);
            SendStatus();
            return m_bReconnect ? TakeIfExpected() : HandOver();
        }
        catch (const StreamIO::CStreamException&)
        {
        }
        catch (const std::bad_alloc&)
        {
        }
        DeleteAttachedStream();
        return EAttempt::EndSearch;
    }

    // Reports the identified driver object and takes a fresh one for the next attempt. Nobody waits for
    // what an aborted or cancelled job finds: it is deleted here.
    EAttempt HandOver()
    {
        m_bFound = true;
        if (IsAbortRequested() || SearchCancelled())
            m_pDevice.reset();
        else
            Report(m_pDevice.release());
        m_pDevice.reset(MakeDevice(static_cast<unsigned>(m_Params.nDeviceType)));
        return m_pDevice == nullptr ? EAttempt::EndSearch : EAttempt::Found;
    }

    // Reconnect: the identified instrument counts only with the expected serial number; it ends the job
    // with its report and no closing report. Any other goes back, as after a failed identification.
    EAttempt TakeIfExpected()
    {
        if (m_pDevice->GetSerialNumber() != m_Params.strExpectedSerial || IsAbortRequested())
        {
            delete m_pDevice->DetachStream();
            return IsAbortRequested() ? EAttempt::EndSearch : EAttempt::NotFound;
        }
        m_bFound = true;
        m_Job.bClosed = true;
        Report(m_pDevice.release());
        return EAttempt::EndSearch;
    }

    void DeleteAttachedStream()
    {
        if (m_pDevice == nullptr) return;
        try
        {
            delete m_pDevice->DetachStream();
        }
        catch (...)
        {
        }
    }

    void AppendLine(const std::wstring& line) { m_strStatus += L"\r\n" + line; }

    void SendStatus()
    {
        if (m_Job.pCallback != nullptr && !IsAbortRequested()) m_Job.pCallback->OnStatusText(m_strStatus);
    }

    void Report(CWzDevice* device)
    {
        if (m_Job.pCallback != nullptr)
            m_Job.pCallback->OnDeviceFound(device);
        else
            delete device;
    }

    void SendClosingReport() noexcept
    {
        if (m_Job.bClosed || m_Job.pCallback == nullptr) return;
        m_Job.bClosed = true;
        try
        {
            m_Job.pCallback->OnDeviceFound(nullptr);
        }
        catch (...)
        {
        }
    }

    SJobEntry& m_Job;
    const SConnectParams& m_Params;
    std::unique_ptr<CWzDevice> m_pDevice;
    std::wstring m_strStatus;
    SDeviceInfo m_Info;
    bool m_bReconnect;
    bool m_bFound = false;
    int m_nUncaught;
};

} // namespace

DeviceFactory SetDeviceFactory(DeviceFactory factory)
{
    return g_pfnFactory.exchange(factory);
}

CWzDevice* MakeDevice(unsigned deviceType)
{
    DeviceFactory factory = g_pfnFactory.load();
    if (factory == nullptr) factory = &CreateDevice;
    try
    {
        return factory(deviceType);
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
}

void RunConnectJob(SJobEntry& job)
{
    // The search's destructor sends the closing report, also when an exception leaves the search
    // for the thread's catch-all.
    CConnectSearch search(job);
    search.Run();
}

void RunReconnectJob(SJobEntry& job)
{
    CConnectSearch search(job);
    search.Run();
}

} // namespace Device
