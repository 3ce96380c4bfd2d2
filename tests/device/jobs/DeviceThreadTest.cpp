// The device thread and the connect job, in-process: fake drivers (tests/support/FakeDevice) on real
// pseudo-terminal ports in a port folder of the test's own.
#include "device/jobs/DeviceThread.h"
#include "device/WzDevice.h"
#include "device/common/Callback.h"
#include "device/factory/DeviceFactory.h"
#include "device/texts/MessageReport.h"
#include "streamio/IoStream.h"
#include "tests/support/FakeDevice.h"
#include "tests/support/PortFolder.h"
#include "tests/support/VirtualClock.h"
#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/Models.h"
#include "tools/wzsim/transports/Pty.h"
#include "tools/wzsim/transports/PtyServer.h"
#include "util/Clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace
{

using namespace Device;
using namespace std::chrono_literals;
using wztest::CFakeDevice;

// Everything reported to one receiver, in order: "found" per instrument, "closed" for the closing
// report. Owns the instruments reported to it.
class CRecorder : public CCallback
{
public:
    // Deletes every non-null device reported to it. Together with the job deleting the rest, this
    // brings CFakeDevice::LiveCount back to the value TearDown expects.
    ~CRecorder()
    {
        for (CWzDevice* device : m_Devices)
            delete device;
    }

    // A null device is the closing report: it is recorded as "closed" and stores no pointer. Each
    // report takes the next value of the shared counter, and notify_all wakes any WaitClosed.
    void OnDeviceFound(CWzDevice* device) override
    {
        std::lock_guard guard(m_Lock);
        if (device != nullptr) m_Devices.push_back(device);
        m_Events.push_back(device != nullptr ? "found" : "closed");
        m_nSequence = ++s_nSequence;
        m_Changed.notify_all();
    }
    // Reports can come from a thread other than the test's, so the lock keeps m_Status consistent
    // with Status() copies.
    void OnStatusText(std::wstring& text) override
    {
        std::lock_guard guard(m_Lock);
        m_Status.push_back(text);
    }
    void OnUpdateFinished(std::wstring&, int) override {}
    void OnProgress(int, int, int) override {}

    // Waits (bounded in real time, only so a broken build cannot hang) for the closing report.
    bool WaitClosed()
    {
        std::unique_lock lock(m_Lock);
        // The predicate is checked before waiting, so a closing report that already arrived
        // returns true at once. After 20 s without one it returns false.
        return m_Changed.wait_for(lock, 20s, [&] { return Count("closed") > 0; });
    }
    // Returns a copy made under the lock, so the caller gets a stable snapshot while reports may
    // still arrive.
    std::vector<std::string> Events()
    {
        std::lock_guard guard(m_Lock);
        return m_Events;
    }
    std::vector<std::wstring> Status()
    {
        std::lock_guard guard(m_Lock);
        return m_Status;
    }
    size_t DeviceCount()
    {
        std::lock_guard guard(m_Lock);
        return m_Devices.size();
    }
    // The global order number of this receiver's last report.
    unsigned LastSequence()
    {
        std::lock_guard guard(m_Lock);
        return m_nSequence;
    }

private:
    // Private and used only by WaitClosed's predicate, so it always runs with m_Lock held. It
    // counts matching events, for example 1 for {"found", "closed"} and "closed".
    size_t Count(const std::string& what) const
    {
        size_t n = 0;
        for (const std::string& e : m_Events)
            n += e == what;
        return n;
    }

    // One counter shared by all recorders, so sequence numbers from different receivers can be
    // compared. The first report anywhere gets 1.
    static inline std::atomic<unsigned> s_nSequence{0};
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::vector<std::string> m_Events;
    std::vector<std::wstring> m_Status;
    std::vector<CWzDevice*> m_Devices;
    // Stays 0 until this receiver gets its first report.
    unsigned m_nSequence = 0;
};

// A gate that identification waits at until the test opens it.
class CGate
{
public:
    // The gate never closes again, so every later Wait returns at once.
    void Open()
    {
        std::lock_guard guard(m_Lock);
        m_bOpen = true;
        m_Changed.notify_all();
    }
    // Counts itself as a waiter and notifies before blocking, so WaitForWaiter can see that a
    // caller has reached the gate.
    void Wait()
    {
        std::unique_lock lock(m_Lock);
        m_nWaiting++;
        m_Changed.notify_all();
        // The result is ignored: after 20 s Wait returns with the gate still shut, so a broken
        // test cannot hang here.
        m_Changed.wait_for(lock, 20s, [&] { return m_bOpen; });
    }
    // m_nWaiting is never decreased, so one caller that ever reached Wait is enough, even if it
    // has already left.
    bool WaitForWaiter()
    {
        std::unique_lock lock(m_Lock);
        return m_Changed.wait_for(lock, 20s, [&] { return m_nWaiting > 0; });
    }

private:
    std::mutex m_Lock;
    std::condition_variable m_Changed;
    bool m_bOpen = false;
    int m_nWaiting = 0;
};

// The port number of an attached serial stream (\\.\COM<n>).
int PortOf(CFakeDevice& device)
{
    const std::wstring& name = device.GetStream()->GetName();
    // Reads the digits after "COM", for example \\.\COM12 gives "12" and then 12.
    return std::stoi(name.substr(name.find(L"COM") + 3));
}

class DeviceThreadTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Clears any cancel flag left raised, records the live fake-device count that TearDown
        // compares against, and starts the thread that jobs are posted to.
        wz::ClearCancel();
        m_nLiveBefore = CFakeDevice::LiveCount();
        ASSERT_TRUE(StartDeviceThread());
    }
    void TearDown() override
    {
        // Stopping first lets the running jobs end before the count check below. Resetting the
        // identify hook keeps this test's lambdas, and the captures they reference, out of later
        // tests.
        StopDeviceThread();
        wz::ClearCancel();
        wztest::SetFakeIdentify({});
        // The recorders of the test have deleted what was reported to them; the job deleted the rest.
        EXPECT_EQ(CFakeDevice::LiveCount(), m_nLiveBefore);
    }

    // Pseudo-terminals linked as COM<n> for each port; nobody answers on them.
    void AddPorts(std::initializer_list<unsigned> ports)
    {
        // m_Ptys keeps each pseudo-terminal alive for the whole test, so its slave path stays
        // valid. LinkPort then makes it reachable as COM<port> in this test's port folder.
        for (unsigned port : ports)
        {
            m_Ptys.push_back(std::make_unique<wzsim::CPty>());
            wzsim::LinkPort(m_Folder.Path(), port, m_Ptys.back()->SlavePath());
        }
    }

    // Identification succeeds on the given ports and records every port tried.
    void IdentifyOnPorts(std::set<int> ports)
    {
        // ports is captured by copy so the set outlives this call. Tried ports are appended under
        // m_TriedLock because identification may run on the device thread. For example, port 4
        // gets the serial SN4.
        wztest::SetFakeIdentify(
            [this, ports](CFakeDevice& device, SDeviceInfo& info)
            {
                int port = PortOf(device);
                {
                    std::lock_guard guard(m_TriedLock);
                    m_Tried.push_back(port);
                }
                info.strDeviceName = device.GetName();
                info.strSerialNumber = L"SN" + std::to_wstring(port);
                return ports.count(port) > 0;
            });
    }

    // After a disturbance the thread runs the next job as usual: a connect on COM1 finds its instrument.
    void ExpectTheNextConnectFindsItsInstrument()
    {
        // Every port now identifies successfully, so the connect on COM1 reports exactly one
        // instrument. Each test calling this adds COM1 among its ports.
        wztest::SetFakeIdentify(
            [](CFakeDevice& device, SDeviceInfo& info)
            {
                info.strDeviceName = device.GetName();
                return true;
            });
        CRecorder after;
        ASSERT_TRUE(PostConnectJob(&after, Serial(1)));
        ASSERT_TRUE(after.WaitClosed());
        EXPECT_EQ(after.Events(), (std::vector<std::string>{"found", "closed"}));
    }

    // Returns a copy taken under the lock, so the list can be compared while no identification
    // touches it.
    std::vector<int> Tried()
    {
        std::lock_guard guard(m_TriedLock);
        return m_Tried;
    }

    // A serial connect for model type 0, whose searches read "Durovan 3" in the status texts. scan
    // asks for a port scan instead of the single port.
    static SConnectParams Serial(int port, bool scan = false)
    {
        SConnectParams p;
        p.nDeviceType = 0;
        p.nInterface = ifSerial;
        p.nComPort = port;
        p.bScanPorts = scan;
        return p;
    }

    wztest::CScopedFakeFactory m_Factory;
    wztest::CScopedPortFolder m_Folder;
    std::vector<std::unique_ptr<wzsim::CPty>> m_Ptys;
    std::mutex m_TriedLock;
    std::vector<int> m_Tried;
    // Live fake devices before this test, compared again in TearDown.
    int m_nLiveBefore = 0;
};

TEST_F(DeviceThreadTest, SimulatedInstrumentIsFoundThroughTheEngineAndReportedBeforeTheClosingReport)
{
    // Model 0's simulator serves COM2 over a pseudo-terminal, so identification talks to an
    // answering instrument.
    wzsim::CInstrument instrument(*wzsim::FindModel(0));
    wzsim::CPtyServer server(instrument);
    server.LinkAs(m_Folder.Path(), 2);
    CRecorder recorder;
    ASSERT_TRUE(PostConnectJob(&recorder, Serial(2)));
    ASSERT_TRUE(recorder.WaitClosed());
    EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"found", "closed"}));
    std::vector<std::wstring> status = recorder.Status();
    ASSERT_FALSE(status.empty());
    const wchar_t* name = L"Durovan 3";
    // The last status line joins the search heading and, after CR LF, the found name and its
    // serial.
    EXPECT_EQ(status.back(), std::wstring(L"Search ") + name + L" device on Serial COM2:...\r\n " + name +
                                 L"   Serial: DU30-003-0417");
}

TEST_F(DeviceThreadTest, JobsRunOneAfterTheOtherInQueueOrder)
{
    AddPorts({1, 2});
    CGate gate;
    wztest::SetFakeIdentify(
        [&](CFakeDevice& device, SDeviceInfo& info)
        {
            // Only COM1's identification blocks at the gate and only it succeeds. The first job
            // therefore reports "found", and the second job only its closing report.
            if (PortOf(device) == 1) gate.Wait();
            info.strDeviceName = device.GetName();
            return PortOf(device) == 1;
        });
    CRecorder first, second;
    ASSERT_TRUE(PostConnectJob(&first, Serial(1)));
    ASSERT_TRUE(PostConnectJob(&second, Serial(2)));
    ASSERT_TRUE(gate.WaitForWaiter());
    EXPECT_TRUE(second.Events().empty()); // the second waits for the first to end
    gate.Open();
    ASSERT_TRUE(first.WaitClosed());
    ASSERT_TRUE(second.WaitClosed());
    EXPECT_EQ(first.Events(), (std::vector<std::string>{"found", "closed"}));
    EXPECT_EQ(second.Events(), (std::vector<std::string>{"closed"}));
    // Both numbers come from the shared counter, so the second job's closing report came after
    // every report of the first job.
    EXPECT_LT(first.LastSequence(), second.LastSequence());
}

struct SScanCase
{
    const char* szName;
    // Port left out of the scan; -1 in these cases leaves none out.
    int nSkip;
    bool bStopAtFirst;
    // Ports on which identification succeeds.
    std::set<int> instruments;
    // Ports identification is expected to be called on, in this order.
    std::vector<int> tried;
    // Number of devices the recorder is expected to own at the end.
    size_t nFound;
};

class DeviceThreadScanTest : public DeviceThreadTest, public ::testing::WithParamInterface<SScanCase>
{
};

TEST_P(DeviceThreadScanTest, TriesThePortsInOrder)
{
    const SScanCase& c = GetParam();
    AddPorts({1, 2, 3, 4, 5});
    IdentifyOnPorts(c.instruments);
    SConnectParams p = Serial(1, true);
    p.nSkipPort = c.nSkip;
    p.bStopAtFirst = c.bStopAtFirst;
    CRecorder recorder;
    ASSERT_TRUE(PostConnectJob(&recorder, p));
    ASSERT_TRUE(recorder.WaitClosed());
    // Only ports 1 to 5 exist, so later scan ports fail to open and never reach identification,
    // and Tried lists only these.
    EXPECT_EQ(Tried(), c.tried);
    EXPECT_EQ(recorder.DeviceCount(), c.nFound);
    EXPECT_EQ(recorder.Events().back(), "closed");
}

// With stop-at-first and instruments on {2, 4}, the scan ends after port 2. Without stop-at-first
// all five ports are tried and both are found. Skipping 3 with an instrument on 4 tries 1, 2 and
// 4, and nothing answering tries all five.
INSTANTIATE_TEST_SUITE_P(
    Scans, DeviceThreadScanTest,
    ::testing::Values(SScanCase{"SkipsThePortLeftOut", 3, true, {4}, {1, 2, 4}, 1},
                      SScanCase{"StopsAtTheFirstInstrument", -1, true, {2, 4}, {1, 2}, 1},
                      SScanCase{"GoesOnWithoutStopAtFirst", -1, false, {2, 4}, {1, 2, 3, 4, 5}, 2},
                      SScanCase{"NothingAnswers", -1, true, {}, {1, 2, 3, 4, 5}, 0}),
    [](const auto& info) { return std::string(info.param.szName); });

TEST_F(DeviceThreadTest, ScanWithoutAnswerGoesUpToPort256AndOpensOnlyPortsThatExist)
{
    AddPorts({2, 200});
    IdentifyOnPorts({});
    CRecorder recorder;
    ASSERT_TRUE(PostConnectJob(&recorder, Serial(1, true)));
    ASSERT_TRUE(recorder.WaitClosed());
    // Only the linked ports 2 and 200 open, so identification runs on them alone.
    EXPECT_EQ(Tried(), (std::vector<int>{2, 200}));
    std::vector<std::wstring> status = recorder.Status();
    // 256 ports give 512 lines.
    ASSERT_EQ(status.size(), 2u * 256u); // each port: its heading, then the outcome
    EXPECT_EQ(status[0], L"Search Durovan 3 device on Serial COM1:...");
    EXPECT_EQ(status[1], L"Search Durovan 3 device on Serial COM1:...\r\ncould not open port.");
    // status[2] and status[3] belong to COM2. Its port opens but identification refuses, so its
    // outcome is the no-device text.
    EXPECT_EQ(status[3],
              L"Search Durovan 3 device on Serial COM2:...\r\nNo device of the required type found.");
    EXPECT_EQ(status.back(), L"Search Durovan 3 device on Serial COM256:...\r\ncould not open port.");
}

TEST_F(DeviceThreadTest, SinglePortZeroIsTriedOnceByItsName)
{
    CRecorder recorder;
    // Port 0 without a scan is not replaced by another port: COM0 is tried once and, with no such
    // link, fails to open.
    ASSERT_TRUE(PostConnectJob(&recorder, Serial(0)));
    ASSERT_TRUE(recorder.WaitClosed());
    EXPECT_EQ(recorder.Status(), (std::vector<std::wstring>{L"Search Durovan 3 device on Serial COM0:...",
                                                            L"Search Durovan 3 device on Serial COM0:...\r\n"
                                                            L"could not open port."}));
    EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"closed"}));
}

TEST_F(DeviceThreadTest, InterfaceWithoutSearchOrUnknownModelSendsOnlyTheClosingReport)
{
    // Equal to the model count, this is the first type index past the last model.
    const int pastTheTable = static_cast<int>(Device::kModelCount);
    // Interfaces 0, 3 and 8 with type 0, and type 11 or the out-of-range type on interface 1, each
    // end with only the closing report and no status text.
    for (auto [type, iface] : {std::pair{0, 0}, {0, 3}, {0, 8}, {11, 1}, {pastTheTable, 1}})
    {
        SConnectParams p = Serial(1);
        p.nDeviceType = type;
        p.nInterface = iface;
        CRecorder recorder;
        ASSERT_TRUE(PostConnectJob(&recorder, p));
        ASSERT_TRUE(recorder.WaitClosed());
        EXPECT_EQ(recorder.Events(), (std::vector<std::string>{"closed"})) << type << "/" << iface;
        EXPECT_TRUE(recorder.Status().empty());
    }
}

TEST_F(DeviceThreadTest, PostRefusesANullReceiver)
{
    // Refused at posting, so no job exists that could send a closing report.
    EXPECT_FALSE(PostConnectJob(nullptr, Serial(1)));
}

TEST_F(DeviceThreadTest, StreamFailureDuringIdentificationEndsTheJobAndTheNextJobRuns)
{
    AddPorts({1, 2, 3});
    wztest::SetFakeIdentify(
        [](CFakeDevice& device, SDeviceInfo&) -> bool
        {
            // Port 1 raises a broken-pipe stream exception, and the other ports simply fail
            // identification.
            if (PortOf(device) == 1)
                throw StreamIO::CStreamException(StreamIO::errBrokenPipe, device.GetStream()->GetName());
            return false;
        });
    CRecorder unplugged, next;
    ASSERT_TRUE(PostConnectJob(&unplugged, Serial(1, true)));
    ASSERT_TRUE(PostConnectJob(&next, Serial(2)));
    ASSERT_TRUE(unplugged.WaitClosed());
    ASSERT_TRUE(next.WaitClosed());
    EXPECT_EQ(unplugged.Events(), (std::vector<std::string>{"closed"}));
    EXPECT_EQ(unplugged.Status().size(), 1u); // the scan ended at port 1
    // The next job on COM2 still runs and writes its heading and outcome, which makes two lines.
    EXPECT_EQ(next.Status().size(), 2u);
    // The stream failure ended the job but not the thread.
    EXPECT_TRUE(IsDeviceThreadRunning());
}

// A job's own cancel signal ends the wait it is in and its scan, and the job still closes; the next job's
// waits run their full time, and what a cancelled job identifies is deleted, not reported.
TEST_F(DeviceThreadTest, AJobsCancelSignalEndsItsWaitAndScanButNotTheNextJobs)
{
    AddPorts({1, 2, 3});
    CGate reading;
    std::atomic<int> cancelledReads{0};
    std::atomic<int> timedOutReads{0};
    wztest::SetFakeIdentify(
        [&](CFakeDevice& device, SDeviceInfo& info)
        {
            {
                std::lock_guard guard(m_TriedLock);
                m_Tried.push_back(PortOf(device));
            }
            StreamIO::CIoStream* stream = device.GetStream();
            const bool first = PortOf(device) == 1;
            // COM1's read would wait 20 s, so only the cancel can end it early. COM3's 100 ms read
            // times out on its own and returns 0.
            stream->SetTimeouts(first ? 20000 : 100, 100);
            // Here the roles swap: identification opens the gate and the test waits at it, so the
            // cancel is raised once COM1 is about to read.
            if (first) reading.Open();
            uint8_t byte = 0;
            try
            {
                if (stream->Read(&byte, 1) == 0) ++timedOutReads;
            }
            catch (const StreamIO::CStreamException&)
            {
                // A read ended by the job's cancel signal arrives here as a stream exception.
                ++cancelledReads;
            }
            info.strDeviceName = device.GetName();
            return true; // the cancelled job's instrument too: it must not be reported
        });
    auto cancel = std::make_shared<wz::CCancelToken>();
    CRecorder cancelled, next;
    // Only the first job carries this token. The second job gets a token of its own that is never
    // raised.
    ASSERT_TRUE(PostConnectJob(&cancelled, Serial(1, true), nullptr, cancel));
    ASSERT_TRUE(PostConnectJob(&next, Serial(3), nullptr, std::make_shared<wz::CCancelToken>()));
    reading.Wait();
    cancel->Raise();
    ASSERT_TRUE(cancelled.WaitClosed());
    ASSERT_TRUE(next.WaitClosed());
    EXPECT_EQ(cancelled.Events(), (std::vector<std::string>{"closed"}));
    EXPECT_EQ(next.Events(), (std::vector<std::string>{"found", "closed"}));
    EXPECT_EQ(Tried(), (std::vector<int>{1, 3})); // the scan ended at port 1
    EXPECT_EQ(cancelledReads, 1);
    // One read was ended by the cancel (COM1) and one by its own timeout (COM3).
    EXPECT_EQ(timedOutReads, 1);
    EXPECT_FALSE(wz::IsCancelRaised()); // this thread never saw the job's signal
}

TEST_F(DeviceThreadTest, AJobCancelledWhileQueuedTriesNothingAndStillCloses)
{
    AddPorts({1, 2});
    CGate gate;
    wztest::SetFakeIdentify(
        [&](CFakeDevice& device, SDeviceInfo&)
        {
            {
                std::lock_guard guard(m_TriedLock);
                m_Tried.push_back(PortOf(device));
            }
            gate.Wait();
            return false;
        });
    auto cancel = std::make_shared<wz::CCancelToken>();
    CRecorder running, queued;
    ASSERT_TRUE(PostConnectJob(&running, Serial(1)));
    ASSERT_TRUE(gate.WaitForWaiter());
    // Posted while the first job holds COM1 at the gate, and cancelled before it can start.
    ASSERT_TRUE(PostConnectJob(&queued, Serial(2, true), nullptr, cancel));
    cancel->Raise();
    gate.Open();
    ASSERT_TRUE(running.WaitClosed());
    ASSERT_TRUE(queued.WaitClosed());
    EXPECT_EQ(queued.Events(), (std::vector<std::string>{"closed"}));
    // The cancelled scan wrote no status, and only COM1 was ever tried.
    EXPECT_TRUE(queued.Status().empty());
    EXPECT_EQ(Tried(), std::vector<int>{1});
    ExpectTheNextConnectFindsItsInstrument();
}

TEST_F(DeviceThreadTest, AbortDropsQueuedJobsWithExactlyOneClosingReportEach)
{
    AddPorts({1});
    CGate gate;
    wztest::SetFakeIdentify(
        [&](CFakeDevice& device, SDeviceInfo& info)
        {
            gate.Wait();
            info.strDeviceName = device.GetName();
            return true;
        });
    CRecorder running, queued1, queued2;
    ASSERT_TRUE(PostConnectJob(&running, Serial(1, true)));
    ASSERT_TRUE(gate.WaitForWaiter());
    ASSERT_TRUE(PostConnectJob(&queued1, Serial(1)));
    ASSERT_TRUE(PostConnectJob(&queued2, Serial(1)));
    // Raised while the running job waits at the gate, so it affects the running job's found
    // instrument and both queued jobs.
    SetAbortRequested(true);
    gate.Open();
    ASSERT_TRUE(running.WaitClosed());
    ASSERT_TRUE(queued1.WaitClosed());
    ASSERT_TRUE(queued2.WaitClosed());
    // The aborted job deletes its instrument instead of reporting it and still ends with its report.
    EXPECT_EQ(running.Events(), (std::vector<std::string>{"closed"}));
    EXPECT_EQ(queued1.Events(), (std::vector<std::string>{"closed"}));
    EXPECT_EQ(queued2.Events(), (std::vector<std::string>{"closed"}));
    // The dropped jobs never started a search, so they wrote no status text.
    EXPECT_TRUE(queued1.Status().empty());

    // The thread waits again with the flag cleared and runs the next job normally.
    ExpectTheNextConnectFindsItsInstrument();
}

TEST_F(DeviceThreadTest, UnhandledExceptionSettlesEveryJobAndTheNextPostStartsAFreshThread)
{
    AddPorts({1});
    std::vector<std::wstring> reports;
    std::mutex reportLock;
    // The replacement sink collects every message the thread raises. The previous sink is restored
    // before the follow-up check.
    MessageSink previous = SetMessageSink(
        [&](const std::wstring& caption, const std::wstring& message, unsigned)
        {
            std::lock_guard guard(reportLock);
            reports.push_back(caption + L"|" + message);
            return 0;
        });
    CGate gate;
    wztest::SetFakeIdentify(
        [&](CFakeDevice&, SDeviceInfo&) -> bool
        {
            gate.Wait();
            throw std::logic_error("driver bug");
        });
    CRecorder failing, queued;
    ASSERT_TRUE(PostConnectJob(&failing, Serial(1)));
    ASSERT_TRUE(gate.WaitForWaiter());
    ASSERT_TRUE(PostConnectJob(&queued, Serial(1)));
    gate.Open();
    ASSERT_TRUE(failing.WaitClosed());
    ASSERT_TRUE(queued.WaitClosed());
    EXPECT_EQ(failing.Events(), (std::vector<std::string>{"closed"}));
    EXPECT_EQ(queued.Events(), (std::vector<std::string>{"closed"}));
    {
        std::lock_guard guard(reportLock);
        ASSERT_EQ(reports.size(), 1u);
        // rfind(prefix, 0) == 0 checks that the report starts with this caption and text; more may
        // follow after it.
        EXPECT_EQ(reports[0].rfind(L"Fatal Error|Unhandled exception in Device Thread.", 0), 0u);
    }
    SetMessageSink(previous);

    // The failed thread has ended, so this post starts a fresh one, which then runs the job
    // normally.
    ExpectTheNextConnectFindsItsInstrument();
    EXPECT_TRUE(IsDeviceThreadRunning());
}

TEST_F(DeviceThreadTest, StopEndsAJobBlockedInALongReadThroughTheCancelSignal)
{
    AddPorts({1});
    CGate reading;
    wztest::SetFakeIdentify(
        [&](CFakeDevice& device, SDeviceInfo&)
        {
            StreamIO::CIoStream* stream = device.GetStream();
            // The 10 s read timeout is longer than Stop's wait, so the read ends early only
            // through the cancel signal.
            stream->SetTimeouts(10000, 100);
            reading.Open();
            uint8_t byte = 0;
            stream->Read(&byte, 1); // nobody answers: only the cancel signal ends this
            return false;
        });
    CRecorder blocked, queued;
    ASSERT_TRUE(PostConnectJob(&blocked, Serial(1)));
    ASSERT_TRUE(PostConnectJob(&queued, Serial(1)));
    reading.Wait();
    // True means the thread ended within the wait, and both jobs had sent their closing reports by
    // the time Stop returned.
    EXPECT_TRUE(StopDeviceThread());
    EXPECT_EQ(blocked.Events(), (std::vector<std::string>{"closed"}));
    EXPECT_EQ(queued.Events(), (std::vector<std::string>{"closed"}));
    EXPECT_FALSE(IsDeviceThreadRunning());
}

TEST_F(DeviceThreadTest, StopDetachesAThreadThatDoesNotEndInTimeAndKeepsItsStateAlive)
{
    // Stop's wait runs on this virtual clock, which only the identification loop advances, by 50
    // ms per pass.
    wztest::CScopedVirtualClock clock;
    AddPorts({1});
    std::atomic<bool> release{false};
    std::atomic<bool> inside{false};
    wztest::SetFakeIdentify(
        [&](CFakeDevice&, SDeviceInfo&)
        {
            inside = true;
            // Ignores the cancel signal; the stop's wait runs on the virtual clock this advances.
            while (!release)
            {
                clock->Advance(50);
                std::this_thread::sleep_for(1ms);
            }
            return false;
        });
    CRecorder stubborn;
    ASSERT_TRUE(PostConnectJob(&stubborn, Serial(1)));
    while (!inside)
        std::this_thread::sleep_for(1ms);
    uint64_t begin = clock->NowMs();
    // False: the thread did not end within kStopWaitMs of virtual time and is left running on its
    // own.
    EXPECT_FALSE(StopDeviceThread());
    // One bound: the stop gives up once its wait has run out, not after a further grace.
    uint64_t waited = clock->NowMs() - begin;
    EXPECT_GE(waited, kStopWaitMs);
    EXPECT_LT(waited, kStopWaitMs + 1000);
    // The job is still inside identification, so no closing report has come yet.
    EXPECT_TRUE(stubborn.Events().empty());
    // While it runs, no stop says every thread has ended, also the stop of a later start's thread.
    ASSERT_TRUE(StartDeviceThread());
    // The new thread alone would end, so false here comes from the detached thread still inside
    // its job.
    EXPECT_FALSE(StopDeviceThread());
    release = true;
    ASSERT_TRUE(stubborn.WaitClosed()); // the detached thread still ends its job properly
    EXPECT_EQ(stubborn.Events(), (std::vector<std::string>{"closed"}));
    bool allEnded = false;
    // Polls up to 20000 times with a 1 ms pause, about 20 s, until a stop reports that every
    // thread has ended.
    for (int i = 0; i < 20000 && !allEnded; ++i)
    {
        allEnded = StopDeviceThread();
        if (!allEnded) std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(allEnded);
    // It deletes its driver object right after the closing report.
    for (int i = 0; i < 20000 && CFakeDevice::LiveCount() != m_nLiveBefore; ++i)
        std::this_thread::sleep_for(1ms);
}

TEST_F(DeviceThreadTest, AfterTheStopNothingIsQueuedAndNoThreadStartsUntilTheNextStart)
{
    EXPECT_TRUE(StopDeviceThread());
    CRecorder refused;
    EXPECT_FALSE(PostConnectJob(&refused, Serial(1)));
    EXPECT_FALSE(IsDeviceThreadRunning());
    {
        // The job list is read under g_ThreadLock, so no post can change it during the check.
        std::lock_guard guard(g_ThreadLock);
        EXPECT_TRUE(g_JobList.empty());
    }
    EXPECT_TRUE(refused.Events().empty());

    // A new start accepts posts again. With no link for COM1, the job sends only its closing
    // report.
    ASSERT_TRUE(StartDeviceThread());
    CRecorder accepted;
    ASSERT_TRUE(PostConnectJob(&accepted, Serial(1)));
    ASSERT_TRUE(accepted.WaitClosed());
    EXPECT_EQ(accepted.Events(), (std::vector<std::string>{"closed"}));
}

} // namespace
