// The library object in-process: the operations behind the exports, with fake drivers on simulated
// instruments behind pseudo-terminals. The same behaviour through the real shared library in another
// process is in LibraryBoundaryTest.cpp.
#include "library/WzLinkApp.h"
#include "device/WzDevice.h"
#include "device/common/Callback.h"
#include "device/factory/DeviceFactory.h"
#include "device/jobs/DeviceHold.h"
#include "device/jobs/DeviceThread.h"
#include "streamio/IoStream.h"
#include "tests/support/FakeDevice.h"
#include "tests/support/PortFolder.h"
#include "tests/support/QueuedLine.h"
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
#include <cstring>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{

using namespace Device;
using namespace std::chrono_literals;
using wztest::CFakeDevice;

constexpr uint32_t kWait = 10000;

class WzLinkAppTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_nLiveBefore = CFakeDevice::LiveCount();
        ASSERT_TRUE(theLinkApp.InitInstance());
    }
    void TearDown() override
    {
        theLinkApp.ExitInstance();
        wztest::SetFakeIdentify({});
        wztest::SetFakeSend({});
        EXPECT_EQ(CFakeDevice::LiveCount(), m_nLiveBefore);
    }

    // A simulated instrument of model 0 on COM<port>.
    void AddInstrument(unsigned port)
    {
        m_Instruments.push_back(std::make_unique<wzsim::CInstrument>(*wzsim::FindModel(0)));
        m_Servers.push_back(std::make_unique<wzsim::CPtyServer>(*m_Instruments.back()));
        m_Servers.back()->LinkAs(m_Folder.Path(), port);
    }

    static size_t QueuedJobs()
    {
        std::lock_guard guard(g_ThreadLock);
        return g_JobList.size();
    }

    wztest::CScopedFakeFactory m_Factory;
    wztest::CScopedPortFolder m_Folder;
    std::vector<std::unique_ptr<wzsim::CInstrument>> m_Instruments;
    std::vector<std::unique_ptr<wzsim::CPtyServer>> m_Servers;
    int m_nLiveBefore = 0;
};

// Holds the device thread in one identification until released, so that what a call queues stays
// visible in the job list. The state is shared with the identification, which may still be leaving its
// wait when the test's object is gone.
class CBusyThread
{
public:
    CBusyThread() : m_pState(std::make_shared<SState>())
    {
        wztest::SetFakeIdentify(
            [state = m_pState](CFakeDevice&, SDeviceInfo&)
            {
                std::unique_lock lock(state->lock);
                state->bInside = true;
                state->changed.notify_all();
                state->changed.wait_for(lock, 20s, [&] { return state->bReleased; });
                return false;
            });
    }
    void WaitInside()
    {
        std::unique_lock lock(m_pState->lock);
        m_pState->changed.wait_for(lock, 20s, [&] { return m_pState->bInside; });
    }
    void Release()
    {
        std::lock_guard guard(m_pState->lock);
        m_pState->bReleased = true;
        m_pState->changed.notify_all();
    }

private:
    struct SState
    {
        std::mutex lock;
        std::condition_variable changed;
        bool bInside = false;
        bool bReleased = false;
    };
    std::shared_ptr<SState> m_pState;
};

TEST_F(WzLinkAppTest, CompatibilityByMajorAndMinorVersion)
{
    EXPECT_EQ(CWzLinkApp::CheckCompatibility(1, 0), 0);
    EXPECT_EQ(CWzLinkApp::CheckCompatibility(1, 1), 2);
    EXPECT_EQ(CWzLinkApp::CheckCompatibility(2, 0), 3);
    EXPECT_EQ(CWzLinkApp::CheckCompatibility(0, 0), 3);
}

TEST_F(WzLinkAppTest, HandlesCountUpAndAreNeverReused)
{
    AddInstrument(1);
    AddInstrument(2);
    EXPECT_EQ(theLinkApp.ConnectDevice(0, ifSerial, 0, 1, nullptr, kWait), 1u);
    EXPECT_EQ(theLinkApp.ConnectDevice(0, ifSerial, 0, 2, nullptr, kWait), 2u);
    EXPECT_EQ(theLinkApp.DisconnectDevice(1), 1);
    EXPECT_EQ(theLinkApp.DisconnectDevice(1), 0);
    EXPECT_EQ(theLinkApp.ConnectDevice(0, ifSerial, 0, 1, nullptr, kWait), 3u);
    EXPECT_EQ(theLinkApp.GetDeviceCount(), 2u);
}

TEST_F(WzLinkAppTest, ScanFindsTheInstrumentOnItsPort)
{
    AddInstrument(3);
    uint32_t handle = theLinkApp.ConnectDevice(0, ifSerial, 1, 0, nullptr, kWait);
    ASSERT_EQ(handle, 1u);
    EXPECT_EQ(theLinkApp.FindDevice(handle)->GetStream()->GetName(), L"\\\\.\\COM3");
}

TEST_F(WzLinkAppTest, RejectedRequestsReturnAtOnceWithoutQueueingAJob)
{
    CBusyThread busy;
    AddInstrument(1);
    ASSERT_EQ(theLinkApp.ConnectDevice(0, ifSerial, 0, 1, nullptr, 1), 0u); // occupies the thread
    busy.WaitInside();
    struct SCase
    {
        uint16_t nType;
        uint16_t nInterface;
        const char* szAddress;
    };
    const auto past = static_cast<uint16_t>(Device::kModelCount); // the first number past the factory's table
    for (SCase c : {SCase{past, ifSerial, nullptr},
                    {11, ifSerial, nullptr},
                    {19, ifSerial, nullptr},
                    {65535, ifSerial, nullptr},
                    {10, ifSerial, nullptr},
                    {0, 0, nullptr},
                    {0, ifEthernet, nullptr},
                    {0, ifEthernet, ""},
                    {0, ifEthernet, " \t "}})
    {
        // No limit: a queued job would keep the call waiting behind the busy thread.
        EXPECT_EQ(theLinkApp.ConnectDevice(c.nType, c.nInterface, 0, 1, c.szAddress, 0xFFFFFFFF), 0u)
            << c.nType << "/" << c.nInterface;
        EXPECT_EQ(QueuedJobs(), 0u);
    }
    busy.Release();
}

TEST_F(WzLinkAppTest, LateInstrumentOfATimedOutConnectIsDeletedAndNeverAnswersTheNextRequest)
{
    AddInstrument(1);
    std::mutex lock;
    std::condition_variable changed;
    bool firstInside = false;
    bool release = false;
    wztest::SetFakeIdentify(
        [&](CFakeDevice& device, SDeviceInfo& info)
        {
            {
                std::unique_lock guard(lock);
                if (!firstInside)
                {
                    firstInside = true;
                    changed.notify_all();
                    changed.wait_for(guard, 20s, [&] { return release; });
                    // An identification that had its answer before the wait ran out, and completes only
                    // after it: the job cannot take it back, it finds an instrument nobody waits for.
                    info.strDeviceName = device.GetName();
                    return true;
                }
            }
            return device.IdentifyThroughEngine(info);
        });
    EXPECT_EQ(theLinkApp.ConnectDevice(0, ifSerial, 0, 1, nullptr, 20), 0u);
    EXPECT_EQ(theLinkApp.GetAbandonedConnects(), 1);

    // The late job reports while the next request waits for its own job, queued behind it.
    std::thread releaser(
        [&]
        {
            while (QueuedJobs() == 0)
                std::this_thread::sleep_for(1ms);
            std::lock_guard guard(lock);
            release = true;
            changed.notify_all();
        });
    uint32_t handle = theLinkApp.ConnectDevice(0, ifSerial, 0, 1, nullptr, kWait);
    releaser.join();
    EXPECT_EQ(handle, 1u); // its own instrument; the late one got no handle
    EXPECT_EQ(theLinkApp.GetDeviceCount(), 1u);
    EXPECT_EQ(theLinkApp.GetAbandonedConnects(), 0);
    EXPECT_EQ(theLinkApp.FindDevice(handle)->GetStream()->GetName(), L"\\\\.\\COM1");
}

// The job of a connect that ran out of time is cancelled at its wait on the silent port, sends its closing
// report and gives way: the next connect's job runs at once, its own waits untouched.
TEST_F(WzLinkAppTest, AConnectThatRanOutOfTimeIsCancelledAtItsWaitAndTheNextOneFindsItsInstrument)
{
    wzsim::CPty silent;
    silent.HoldSlave();
    wzsim::LinkPort(m_Folder.Path(), 1, silent.SlavePath());
    AddInstrument(2);
    std::atomic<int> cancelledReads{0};
    wztest::SetFakeIdentify(
        [&](CFakeDevice& device, SDeviceInfo& info)
        {
            if (!device.GetStream()->GetName().ends_with(L"COM1")) return device.IdentifyThroughEngine(info);
            device.GetStream()->SetTimeouts(20000, 100);
            uint8_t byte = 0;
            try
            {
                device.GetStream()->Read(&byte, 1); // nobody answers: only a cancel ends this in time
            }
            catch (const StreamIO::CStreamException&)
            {
                ++cancelledReads;
            }
            return false;
        });
    for (uint32_t round = 1; round <= 2; ++round)
    {
        SCOPED_TRACE(testing::Message() << "round " << round);
        EXPECT_EQ(theLinkApp.ConnectDevice(0, ifSerial, 0, 1, nullptr, 50), 0u);
        // Generous: the point is that it succeeds at all, where it used to wait behind the silent port.
        EXPECT_EQ(theLinkApp.ConnectDevice(0, ifSerial, 0, 2, nullptr, 3000), round);
        EXPECT_EQ(cancelledReads, static_cast<int>(round));
        EXPECT_EQ(theLinkApp.GetAbandonedConnects(), 0); // the abandoned job's closing report came first
        EXPECT_EQ(theLinkApp.GetDeviceCount(), 1u);
        EXPECT_EQ(theLinkApp.DisconnectDevice(round), 1); // frees the port for the next round
    }
}

// Connects whose time-outs run out around the moment their job reports: each either gets its own
// instrument, registered, or 0 with nothing registered for it; the count of abandoned connects comes back
// to 0, and a connect after all of them works. That one goes to another instrument: the exchanges cut
// short on the first may still be answered after the next job has opened its port.
TEST_F(WzLinkAppTest, ConnectsTimingOutAroundTheirReportsKeepHandlesAndCountsRight)
{
    AddInstrument(1);
    AddInstrument(2);
    uint32_t lastHandle = 0;
    for (uint32_t i = 0; i < 40; ++i)
    {
        const uint32_t handle = theLinkApp.ConnectDevice(0, ifSerial, 0, 1, nullptr, i % 20);
        if (handle != 0)
        {
            EXPECT_GT(handle, lastHandle);
            lastHandle = handle;
            ASSERT_NE(theLinkApp.FindDevice(handle), nullptr) << handle;
            EXPECT_EQ(theLinkApp.DisconnectDevice(handle), 1);
        }
        EXPECT_EQ(theLinkApp.GetDeviceCount(), 0u) << "an abandoned connect's instrument was registered";
    }
    const uint32_t handle = theLinkApp.ConnectDevice(0, ifSerial, 0, 2, nullptr, kWait);
    EXPECT_NE(handle, 0u);
    EXPECT_EQ(theLinkApp.GetAbandonedConnects(), 0);
    EXPECT_EQ(theLinkApp.GetDeviceCount(), 1u);
}

TEST_F(WzLinkAppTest, ConnectWithoutLimitReturnsWhenTheThreadFailsAndTheNextConnectWorks)
{
    AddInstrument(1);
    wztest::SetFakeIdentify([](CFakeDevice&, SDeviceInfo&) -> bool { throw std::logic_error("driver bug"); });
    EXPECT_EQ(theLinkApp.ConnectDevice(0, ifSerial, 0, 1, nullptr, 0xFFFFFFFF), 0u);
    wztest::SetFakeIdentify({});
    EXPECT_EQ(theLinkApp.ConnectDevice(0, ifSerial, 0, 1, nullptr, kWait), 1u);
}

TEST_F(WzLinkAppTest, SendCommandFollowsTheResultTable)
{
    AddInstrument(1);
    uint32_t handle = theLinkApp.ConnectDevice(0, ifSerial, 0, 1, nullptr, kWait);
    ASSERT_EQ(handle, 1u);
    char answer[64];
    std::string full = "DU30-003-0417";
    std::memset(answer, 'x', sizeof answer);
    int32_t n = theLinkApp.SendCommand(handle, "@ID@", answer, sizeof answer, 2000);
    ASSERT_GT(n, 10);
    std::string id(answer);
    EXPECT_NE(id.find(full), std::string::npos);

    std::memset(answer, 'x', sizeof answer);
    // The full length, with the copy cut.
    EXPECT_EQ(theLinkApp.SendCommand(handle, "@ID@", answer, static_cast<uint32_t>(n - 10), 2000), n);
    EXPECT_EQ(std::string(answer), id.substr(0, static_cast<size_t>(n - 11)));

    std::memset(answer, 'x', sizeof answer);
    EXPECT_EQ(theLinkApp.SendCommand(handle, "@ID@", answer, 1, 2000), 0);
    EXPECT_EQ(answer[0], '\0');
    EXPECT_EQ(theLinkApp.SendCommand(handle, nullptr, answer, sizeof answer, 2000), 0);
    EXPECT_EQ(theLinkApp.SendCommand(handle, "@ID@", nullptr, sizeof answer, 2000), 0);
    EXPECT_EQ(theLinkApp.SendCommand(handle, "@ID@", answer, 0x80000000u, 2000), 0);
    EXPECT_EQ(theLinkApp.SendCommand(7, "@ID@", answer, sizeof answer, 2000), -1);
}

TEST_F(WzLinkAppTest, AnInstrumentHeldByAnUpdateIsRefusedByTheExports)
{
    AddInstrument(1);
    uint32_t handle = theLinkApp.ConnectDevice(0, ifSerial, 0, 1, nullptr, kWait);
    ASSERT_EQ(handle, 1u);
    char answer[64] = {};
    uint8_t bytes[8];
    {
        // What an update job holds from its post to its end.
        Device::DeviceHold hold = Device::HoldDevice(theLinkApp.FindDevice(handle));
        ASSERT_NE(hold, nullptr);
        EXPECT_EQ(theLinkApp.SendCommand(handle, "@ID@", answer, sizeof answer, 2000), -1);
        EXPECT_EQ(theLinkApp.Read(handle, bytes, sizeof bytes, 10), 0);
        EXPECT_EQ(theLinkApp.DisconnectDevice(handle), 0);
        EXPECT_NE(theLinkApp.FindDevice(handle), nullptr);
    }
    EXPECT_GT(theLinkApp.SendCommand(handle, "@ID@", answer, sizeof answer, 2000), 10);
    EXPECT_EQ(theLinkApp.DisconnectDevice(handle), 1);
}

TEST_F(WzLinkAppTest, ReadSetsTheReadTimeoutAndKeepsIt)
{
    AddInstrument(1);
    uint32_t handle = theLinkApp.ConnectDevice(0, ifSerial, 0, 1, nullptr, kWait);
    ASSERT_EQ(handle, 1u);
    StreamIO::CIoStream* stream = theLinkApp.FindDevice(handle)->GetStream();
    int readMs = 0;
    int writeMs = 0;
    char buffer[8];
    ASSERT_TRUE(stream->SetTimeouts(500, 77));
    EXPECT_EQ(theLinkApp.Read(handle, buffer, sizeof buffer, 0), 0); // polls: nothing is waiting
    ASSERT_TRUE(stream->GetTimeouts(readMs, writeMs));
    EXPECT_EQ(readMs, 1);
    EXPECT_EQ(writeMs, 77);
    EXPECT_EQ(theLinkApp.Read(handle, buffer, sizeof buffer, -1), 0);
    ASSERT_TRUE(stream->GetTimeouts(readMs, writeMs));
    EXPECT_EQ(readMs, 1);
    EXPECT_EQ(theLinkApp.Read(handle, buffer, sizeof buffer, 5), 0);
    ASSERT_TRUE(stream->GetTimeouts(readMs, writeMs));
    EXPECT_EQ(readMs, 5);

    EXPECT_EQ(theLinkApp.Read(9, buffer, sizeof buffer, 5), 0);
    EXPECT_EQ(theLinkApp.Read(handle, nullptr, sizeof buffer, 5), 0);
    EXPECT_EQ(theLinkApp.Read(handle, buffer, 0, 5), 0);

    // A line that is gone is a stream failure.
    m_Servers.front()->HangUp();
    EXPECT_EQ(theLinkApp.Read(handle, buffer, sizeof buffer, 50), -1);
}

// What the port delivered beyond the bytes a read asked for is still the instrument's input: the next
// read gets it first, the input count shows it and a purge drops it. The test plays the instrument.
TEST_F(WzLinkAppTest, ReadHandsOutInputTheStreamTookAheadFirst)
{
    wzsim::CPty line;
    line.HoldSlave();
    wzsim::LinkPort(m_Folder.Path(), 1, line.SlavePath());
    wztest::SetFakeIdentify([](CFakeDevice&, SDeviceInfo&) { return true; });
    const uint32_t handle = theLinkApp.ConnectDevice(0, ifSerial, 0, 1, nullptr, kWait);
    ASSERT_EQ(handle, 1u);
    StreamIO::CIoStream* stream = theLinkApp.FindDevice(handle)->GetStream();
    auto instrumentSends = [&](const std::string& bytes)
    {
        ASSERT_EQ(write(line.MasterFd(), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
        for (int i = 0; i < 4000 && stream->GetInputCount() < bytes.size(); ++i)
            std::this_thread::sleep_for(1ms);
        ASSERT_GE(stream->GetInputCount(), bytes.size());
    };

    instrumentSends("line one\rline two\r");
    char buffer[32] = {};
    ASSERT_EQ(theLinkApp.Read(handle, buffer, 9, 2000), 9);
    EXPECT_EQ(std::string(buffer, 9), "line one\r");
    EXPECT_EQ(stream->GetInputCount(), 9u);
    ASSERT_EQ(theLinkApp.Read(handle, buffer, sizeof buffer, 0), 9);
    EXPECT_EQ(std::string(buffer, 9), "line two\r");

    instrumentSends("stale");
    ASSERT_EQ(theLinkApp.Read(handle, buffer, 1, 0), 1);
    stream->PurgeInput();
    EXPECT_EQ(stream->GetInputCount(), 0u);
    EXPECT_EQ(theLinkApp.Read(handle, buffer, sizeof buffer, 0), 0);
}

TEST_F(WzLinkAppTest, StopDeletesConnectedInstrumentsAndReleasesTheirPorts)
{
    AddInstrument(1);
    ASSERT_EQ(theLinkApp.ConnectDevice(0, ifSerial, 0, 1, nullptr, kWait), 1u);
    // Not the live count: the job's spare driver object for a next attempt may still exist.
    EXPECT_EQ(theLinkApp.GetDeviceCount(), 1u);
    theLinkApp.ExitInstance();
    EXPECT_EQ(CFakeDevice::LiveCount(), m_nLiveBefore);
    EXPECT_EQ(theLinkApp.ConnectDevice(0, ifSerial, 0, 1, nullptr, kWait), 0u); // stopped

    // A fresh start counts handles from 1 again and can open the port again.
    ASSERT_TRUE(theLinkApp.InitInstance());
    EXPECT_EQ(theLinkApp.ConnectDevice(0, ifSerial, 0, 1, nullptr, kWait), 1u);
}

TEST_F(WzLinkAppTest, AStopThatLeavesAJobRunningKeepsTheStreamUnderItAndTheNextStartWorks)
{
    wztest::CScopedVirtualClock clock;
    AddInstrument(1);
    AddInstrument(2);
    // Shared with the job, which outlives the test's stop.
    struct SStubborn
    {
        std::atomic<bool> bInside{false};
        std::atomic<bool> bAdvance{true};
        std::atomic<bool> bRelease{false};
        std::atomic<bool> bReturned{false};
        std::atomic<bool> bStreamOpen{false};
    };
    auto stubborn = std::make_shared<SStubborn>();
    wztest::SetFakeIdentify(
        [stubborn, &clock](CFakeDevice& device, SDeviceInfo& info)
        {
            if (!device.GetStream()->GetName().ends_with(L"COM2")) return device.IdentifyThroughEngine(info);
            stubborn->bInside = true;
            // Ignores the cancel signal; the first stop's wait runs on the virtual clock this advances.
            while (!stubborn->bRelease)
            {
                if (stubborn->bAdvance) clock->Advance(50);
                std::this_thread::sleep_for(1ms);
            }
            stubborn->bStreamOpen = device.GetStream()->IsOpen();
            stubborn->bReturned = true;
            return false;
        });
    uint32_t abandoned = 1;
    std::thread connector([&]
                          { abandoned = theLinkApp.ConnectDevice(0, ifSerial, 0, 2, nullptr, 0xFFFFFFFF); });
    while (!stubborn->bInside)
        std::this_thread::sleep_for(1ms);
    theLinkApp.ExitInstance();
    stubborn->bAdvance = false;
    connector.join();
    EXPECT_EQ(abandoned, 0u);

    // The next start works beside the job still running, and so does its stop.
    ASSERT_TRUE(theLinkApp.InitInstance());
    uint32_t handle = theLinkApp.ConnectDevice(0, ifSerial, 0, 1, nullptr, kWait);
    EXPECT_EQ(handle, 1u);
    char answer[64] = {};
    EXPECT_GT(theLinkApp.SendCommand(handle, "@ID@", answer, sizeof answer, 2000), 10);
    theLinkApp.ExitInstance();
    ASSERT_TRUE(theLinkApp.InitInstance());

    stubborn->bRelease = true;
    while (!stubborn->bReturned)
        std::this_thread::sleep_for(1ms);
    EXPECT_TRUE(stubborn->bStreamOpen) << "a stop closed the stream of a job still inside it";
    // The job deletes its driver object once it has reported.
    for (int i = 0; i < 20000 && CFakeDevice::LiveCount() != m_nLiveBefore; ++i)
        std::this_thread::sleep_for(1ms);
}

TEST_F(WzLinkAppTest, AnInstrumentACallKeepsPastTheStopIsNotDeletedByTheNextStart)
{
    wztest::CScopedVirtualClock clock;
    AddInstrument(1);
    uint32_t handle = theLinkApp.ConnectDevice(0, ifSerial, 0, 1, nullptr, kWait);
    ASSERT_EQ(handle, 1u);
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    wztest::SetFakeSend(
        [&](CFakeDevice&, const char*, char*, int, int)
        {
            inside = true;
            // Ignores the cancel signal and keeps the API lock past the stop's bound.
            while (!release)
            {
                clock->Advance(50);
                std::this_thread::sleep_for(1ms);
            }
            return -1;
        });
    std::thread sender(
        [&]
        {
            char answer[16];
            theLinkApp.SendCommand(handle, "@ID@", answer, sizeof answer, 0);
        });
    while (!inside)
        std::this_thread::sleep_for(1ms);
    theLinkApp.ExitInstance();
    ASSERT_TRUE(theLinkApp.InitInstance());
    EXPECT_EQ(theLinkApp.GetDeviceCount(), 0u);
    release = true;
    sender.join();
    EXPECT_EQ(CFakeDevice::DeletedWhileSending(), 0);
    // The next stop that gets the lock deletes it.
    theLinkApp.ExitInstance();
    EXPECT_EQ(CFakeDevice::LiveCount(), m_nLiveBefore);
}

// What a call that begins while the stop runs answers, and whether it came back at once.
struct SLateCalls
{
    std::mutex lock;
    std::condition_variable changed;
    bool bDone = false;
    int32_t nSend = 0;
    int32_t nRead = 0;
    uint8_t nDisconnect = 0;
    uint32_t nConnect = 0;
};

TEST_F(WzLinkAppTest, StopWaitsForACallInsideAnInstrumentAndCallsBegunDuringTheStopFailAtOnce)
{
    AddInstrument(1);
    uint32_t handle = theLinkApp.ConnectDevice(0, ifSerial, 0, 1, nullptr, kWait);
    ASSERT_EQ(handle, 1u);
    // Shared with a caller thread that is left behind if it hangs, so it never touches a gone object.
    auto late = std::make_shared<SLateCalls>();
    std::atomic<bool> inside{false};
    bool lateInTime = false;
    wztest::SetFakeSend(
        [&](CFakeDevice&, const char*, char*, int, int)
        {
            inside = true;
            // Waits like an exchange with a silent instrument that has no time limit: only the stop ends it.
            wz::PollFd(-1, 0, 20000);
            std::thread(
                [late, handle]
                {
                    char answer[16];
                    int32_t send = theLinkApp.SendCommand(handle, "@ID@", answer, sizeof answer, 100);
                    int32_t read = theLinkApp.Read(handle, answer, sizeof answer, 100);
                    uint8_t disconnect = theLinkApp.DisconnectDevice(handle);
                    uint32_t connect = theLinkApp.ConnectDevice(0, ifSerial, 0, 1, nullptr, 100);
                    std::lock_guard guard(late->lock);
                    late->nSend = send;
                    late->nRead = read;
                    late->nDisconnect = disconnect;
                    late->nConnect = connect;
                    late->bDone = true;
                    late->changed.notify_all();
                })
                .detach();
            std::unique_lock lock(late->lock);
            lateInTime = late->changed.wait_for(lock, 5s, [&] { return late->bDone; });
            return -1;
        });
    int32_t sent = 0;
    std::thread sender(
        [&]
        {
            char answer[16];
            sent = theLinkApp.SendCommand(handle, "@ID@", answer, sizeof answer, 0);
        });
    while (!inside)
        std::this_thread::sleep_for(1ms);
    theLinkApp.ExitInstance();
    sender.join();
    EXPECT_EQ(sent, -1);
    EXPECT_EQ(CFakeDevice::DeletedWhileSending(), 0); // the stop waited for the call
    EXPECT_EQ(CFakeDevice::LiveCount(), m_nLiveBefore);
    ASSERT_TRUE(lateInTime) << "a call begun during the stop waited for the stop";
    std::lock_guard guard(late->lock);
    EXPECT_EQ(late->nSend, -1);
    EXPECT_EQ(late->nRead, 0);
    EXPECT_EQ(late->nDisconnect, 0);
    EXPECT_EQ(late->nConnect, 0u);
}

TEST_F(WzLinkAppTest, StopWhileThreadsSendCommandsEndsTheirExchangesBeforeDeletingTheInstrument)
{
    AddInstrument(1);
    uint32_t handle = theLinkApp.ConnectDevice(0, ifSerial, 0, 1, nullptr, kWait);
    ASSERT_EQ(handle, 1u);
    constexpr int kSenders = 4;
    std::atomic<int> answered{0};
    std::atomic<bool> stopped{false};
    std::atomic<int> acceptedAfterStop{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < kSenders; ++i)
        senders.emplace_back(
            [&]
            {
                bool counted = false;
                char answer[128];
                for (;;)
                {
                    bool after = stopped;
                    int32_t n = theLinkApp.SendCommand(handle, "@ID@", answer, sizeof answer, 0);
                    if (after)
                    {
                        acceptedAfterStop += n != -1;
                        return;
                    }
                    if (n > 0 && !counted)
                    {
                        counted = true;
                        ++answered;
                    }
                }
            });
    // Every sender has had an answer, so exchanges are running when the stop comes.
    for (int i = 0; i < 20000 && answered < kSenders; ++i)
        std::this_thread::sleep_for(1ms);
    EXPECT_EQ(answered, kSenders);
    theLinkApp.ExitInstance();
    stopped = true;
    for (std::thread& sender : senders)
        sender.join();
    EXPECT_EQ(acceptedAfterStop, 0);
    EXPECT_EQ(CFakeDevice::LiveCount(), m_nLiveBefore);
}

TEST_F(WzLinkAppTest, ConnectsDuringTheStopQueueNothingAndStartNoThread)
{
    AddInstrument(1);
    constexpr int kCallers = 4;
    std::atomic<bool> stopped{false};
    std::atomic<int> finished{0};
    std::atomic<int> handlesAfterStop{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i)
        callers.emplace_back(
            [&]
            {
                for (;;)
                {
                    bool after = stopped;
                    uint32_t handle = theLinkApp.ConnectDevice(0, ifSerial, 0, 1, nullptr, kWait);
                    if (after)
                    {
                        handlesAfterStop += handle != 0;
                        return;
                    }
                    if (handle != 0) theLinkApp.DisconnectDevice(handle);
                    ++finished;
                }
            });
    // Connects are coming and going when the stop begins.
    for (int i = 0; i < 20000 && finished < kCallers; ++i)
        std::this_thread::sleep_for(1ms);
    theLinkApp.ExitInstance();
    EXPECT_FALSE(IsDeviceThreadRunning());
    stopped = true;
    for (std::thread& caller : callers)
        caller.join();
    EXPECT_FALSE(IsDeviceThreadRunning());
    EXPECT_EQ(handlesAfterStop, 0);
    EXPECT_EQ(QueuedJobs(), 0u);
    EXPECT_EQ(theLinkApp.GetDeviceCount(), 0u);
}

// The real driver of a Lusoran, connected on its serial line: the stop deletes it before it raises the
// cancel signal that ends every wait, so its last bytes (stop live output) are not discarded when its port
// closes, and the instrument does not keep streaming after the library is gone. The line is then swapped
// for one with an output queue, which a pseudo-terminal lacks.
TEST(WzLinkAppStopTest, TheLusoranStopsItsLiveOutputWhenTheLibraryStops)
{
    wztest::CScopedPortFolder folder;
    wzsim::CInstrument instrument(*wzsim::FindModel(8));
    wzsim::CPtyServer server(instrument);
    server.LinkAs(folder.Path(), 1);
    ASSERT_TRUE(theLinkApp.InitInstance());
    const uint32_t handle = theLinkApp.ConnectDevice(8, ifSerial, 0, 1, nullptr, kWait);
    ASSERT_EQ(handle, 1u);
    CWzDevice* device = theLinkApp.FindDevice(handle);
    ASSERT_NE(device, nullptr);
    delete device->DetachStream();
    wztest::CQueuedLine::SRecord line;
    ASSERT_TRUE(device->AttachStream(new wztest::CQueuedLine(line), ifSerial));
    theLinkApp.ExitInstance();
    EXPECT_EQ(line.strWritten, "C0C0i");
    EXPECT_EQ(line.strSent, "C0C0i");
    EXPECT_EQ(line.strDiscarded, "");

    // The next start connects it again.
    ASSERT_TRUE(theLinkApp.InitInstance());
    EXPECT_EQ(theLinkApp.ConnectDevice(8, ifSerial, 0, 1, nullptr, kWait), 1u);
    theLinkApp.ExitInstance();
}

} // namespace
