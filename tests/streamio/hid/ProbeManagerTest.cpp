/*
 * Tests how the probe manager shares one HID device handle between the control and data channels
 * of a path, and how it lists probes by vendor. It also tests how device-change events reach the
 * manager through named shared events, within one process and across processes. ProbeManagerTest
 * runs each test against a virtual clock and a fake HID backend that holds one probe at kPath. Its
 * TearDown expects no device entries and no live backend handles, so every test must close each
 * channel it opened. ProbeEventTest works on a private event table and resets the close, attach
 * and detach events before and after each test.
 */
#include "streamio/hid/SharedEvent.h"
#include "streamio/hid/UsbHostProbeControl.h"
#include "streamio/hid/UsbHostProbeData.h"
#include "streamio/hid/UsbHostProbeManager.h"
#include "tests/support/FakeHidBackend.h"
#include "tests/support/VirtualClock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace StreamIO;
using wztest::CFakeProbe;

namespace
{

// The path of the probe that SetUp adds to the fake backend; every manager call in the fixture
// tests uses it.
const std::wstring kPath = L"/dev/hidraw2";

class ProbeManagerTest : public ::testing::Test
{
protected:
    // Keeps the fake probe so the tests can count its device opens and live handles.
    void SetUp() override { m_pProbe = &m_Backend->AddProbe(kPath); }
    void TearDown() override
    {
        // A test that leaves a channel open fails here, even when its own checks passed.
        EXPECT_EQ(GetProbeManager().DeviceCount(), 0u);
        EXPECT_EQ(m_Backend->LiveHandles(), 0u);
    }

    wztest::CScopedVirtualClock m_Clock;
    wztest::CScopedFakeHidBackend m_Backend;
    CFakeProbe* m_pProbe = nullptr;
};

TEST_F(ProbeManagerTest, ControlAndDataShareOneHandleUntilTheLastCloses)
{
    CUsbHostProbeManager& manager = GetProbeManager();
    CUsbHostProbeControl control;
    CUsbHostProbeData data;
    ASSERT_TRUE(control.Open(kPath, ofReadWrite));
    ASSERT_TRUE(data.Open(kPath, ofReadWrite));
    EXPECT_EQ(m_pProbe->DeviceOpens(), 1u);
    EXPECT_EQ(manager.DeviceCount(), 1u);
    uint32_t index = 0;
    // FindDevice gives the shared handle and writes the entry's index; the first entry has index
    // 0.
    const HidHandle shared = manager.FindDevice(kPath, pcControl, index);
    EXPECT_NE(shared, kInvalidHidHandle);
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(manager.FindDevice(kPath, pcData, index), shared);

    control.Close();
    // With the control channel closed, its lookup gives no handle, but the index still names the
    // entry the data channel holds.
    EXPECT_EQ(manager.FindDevice(kPath, pcControl, index), kInvalidHidHandle);
    EXPECT_EQ(index, 0u) << "the entry stays for the data channel";
    EXPECT_EQ(m_pProbe->LiveDeviceHandles(), 1);
    EXPECT_TRUE(data.IsOpen());

    // Reopen joins the handle the data channel still holds, so the backend sees no second device
    // open.
    ASSERT_TRUE(control.Reopen());
    EXPECT_EQ(m_pProbe->DeviceOpens(), 1u) << "the held handle is shared again";
    control.Close();
    data.Close();
    EXPECT_EQ(m_pProbe->LiveDeviceHandles(), 0);
    EXPECT_EQ(manager.FindDevice(kPath, pcData, index), kInvalidHidHandle);
    // Once both channels are closed the entry is gone and the index reads kNoProbeEntry.
    EXPECT_EQ(index, kNoProbeEntry);
}

TEST_F(ProbeManagerTest, OpenFindsAnEntryMadeWhileTheDeviceWasOpening)
{
    CUsbHostProbeManager& manager = GetProbeManager();
    HidHandle dataHandle = kInvalidHidHandle;
    bool inHook = false;
    // While the first open of the path runs outside the manager's lock, another thread opens the data
    // channel of the same path.
    m_Backend->SetOnOpen(
        [&](const std::wstring& path)
        {
            // The nested OpenDevice opens the backend too and would run this hook again; the flag
            // lets only the first call in.
            if (inHook) return;
            inHook = true;
            EXPECT_EQ(manager.OpenDevice(path, pcData, dataHandle), 0);
        });
    HidHandle controlHandle = kInvalidHidHandle;
    // The outer open finishes after the data entry was made, so it must join that entry and close
    // the handle it opened itself.
    EXPECT_EQ(manager.OpenDevice(kPath, pcControl, controlHandle), 0);
    m_Backend->SetOnOpen(nullptr);

    EXPECT_EQ(manager.DeviceCount(), 1u);
    EXPECT_EQ(controlHandle, dataHandle);
    EXPECT_EQ(m_pProbe->LiveDeviceHandles(), 1) << "the surplus handle is closed";
    manager.CloseDevice(kPath, pcControl);
    manager.CloseDevice(kPath, pcData);
}

TEST_F(ProbeManagerTest, OpenOfAChannelTakenWhileTheDeviceWasOpeningIsRefused)
{
    CUsbHostProbeManager& manager = GetProbeManager();
    HidHandle first = kInvalidHidHandle;
    bool inHook = false;
    m_Backend->SetOnOpen(
        [&](const std::wstring& path)
        {
            if (inHook) return;
            inHook = true;
            EXPECT_EQ(manager.OpenDevice(path, pcControl, first), 0);
        });
    HidHandle second = kInvalidHidHandle;
    // The control channel was taken while this open ran, so the open is refused and its handle
    // stays invalid. The entry and handle made in the hook remain.
    EXPECT_EQ(manager.OpenDevice(kPath, pcControl, second), errNotSupported);
    m_Backend->SetOnOpen(nullptr);
    EXPECT_EQ(second, kInvalidHidHandle);
    EXPECT_EQ(manager.DeviceCount(), 1u);
    EXPECT_EQ(m_pProbe->LiveDeviceHandles(), 1);
    manager.CloseDevice(kPath, pcControl);
}

TEST_F(ProbeManagerTest, FailedCloseRaisesAfterTheEntryIsGone)
{
    CUsbHostProbeControl control;
    ASSERT_TRUE(control.Open(kPath, ofReadWrite));
    // The fake's next device close fails with errGenFailure.
    m_pProbe->FailClose(errGenFailure);
    try
    {
        // The close must raise with the failure code and the path as the name, yet drop the entry
        // first; the checks after the catch show nothing is held any more.
        control.CloseOrThrow();
        ADD_FAILURE() << "no exception";
    }
    catch (const CStreamException& e)
    {
        EXPECT_EQ(e.GetCode(), errGenFailure);
        EXPECT_EQ(e.GetName(), kPath);
    }
    EXPECT_EQ(control.GetError(), errGenFailure);
    EXPECT_FALSE(control.IsOpen());
    EXPECT_NO_THROW(control.CloseOrThrow()) << "nothing held any more";
}

TEST_F(ProbeManagerTest, EnumerationListsOnlyTheProbeVendorExactly)
{
    // The three probes report the vendor in upper case, in lower case and not at all; only the
    // exact "0A0B" matches the configured value.
    m_Backend->AddProbe(L"/dev/hidraw5", 16, 10, "0A0B");
    m_Backend->AddProbe(L"/dev/hidraw6", 16, 10, "0a0b");
    m_Backend->AddProbe(L"/dev/hidraw7", 16, 10, "");
    ::setenv("WZLINK_PROBE_VENDOR", "0A0B", 1);
    // The stale element proves that the list is cleared before it is filled.
    std::vector<std::wstring> paths = {L"stale"};
    EXPECT_EQ(EnumerateUsbHostProbes(paths), 0);
    ::unsetenv("WZLINK_PROBE_VENDOR");
    EXPECT_EQ(paths, std::vector<std::wstring>{L"/dev/hidraw5"});
}

TEST_F(ProbeManagerTest, WithoutAConfiguredVendorNoDeviceIsAProbe)
{
    // A HID device that gives no vendor reports 0000 (a Bluetooth device without a device id), or none.
    m_Backend->AddProbe(L"/dev/hidraw5", 16, 10, "0000");
    m_Backend->AddProbe(L"/dev/hidraw6", 16, 10, "");
    ::unsetenv("WZLINK_PROBE_VENDOR");
    std::vector<std::wstring> paths;
    EXPECT_EQ(EnumerateUsbHostProbes(paths), 0);
    // Neither "0000" nor an empty vendor may count as a probe when the built-in vendor is used.
    EXPECT_TRUE(paths.empty()) << "the built-in vendor is '" << WZ_DEFAULT_PROBE_VENDOR << "'";
}

TEST(ProbeVendorSetting, EnvironmentNeedsFourHexDigits)
{
    // Exactly four hex digits are accepted in either case and kept as given. "4D8" has three,
    // "04D8A" five, "04G8" a non-hex digit, and each of these falls back to the built-in vendor.
    const struct
    {
        const char* szValue;
        std::string strExpected;
    } cases[] = {{"04D8", "04D8"},
                 {"04d8", "04d8"},
                 {"4D8", WZ_DEFAULT_PROBE_VENDOR},
                 {"04D8A", WZ_DEFAULT_PROBE_VENDOR},
                 {"04G8", WZ_DEFAULT_PROBE_VENDOR},
                 {"", WZ_DEFAULT_PROBE_VENDOR}};
    for (const auto& c : cases)
    {
        ::setenv("WZLINK_PROBE_VENDOR", c.szValue, 1);
        EXPECT_EQ(GetProbeVendorId(), c.strExpected) << c.szValue;
    }
    ::unsetenv("WZLINK_PROBE_VENDOR");
    EXPECT_EQ(GetProbeVendorId(), WZ_DEFAULT_PROBE_VENDOR);
}

// Opens the probe events in this program's own table before any member event is made.
struct SPrivateEvents
{
    SPrivateEvents() { wztest::UsePrivateProbeEvents(); }
};

// The device-change events. Each test leaves all three events reset.
class ProbeEventTest : public ::testing::Test, private SPrivateEvents
{
protected:
    void SetUp() override
    {
        // Makes sure the manager exists before the events are reset.
        GetProbeManager();
        ResetAll();
    }
    void TearDown() override { ResetAll(); }
    void ResetAll()
    {
        m_Close.Reset();
        m_Attach.Reset();
        m_Detach.Reset();
    }

    // Built with the manager's own event names, so setting one of these is seen by the manager's
    // waits.
    CSharedEvent m_Close{kProbeCloseEventName};
    CSharedEvent m_Attach{kProbeAttachEventName};
    CSharedEvent m_Detach{kProbeDetachEventName};
};

TEST_F(ProbeEventTest, AnswersInOrderOfPriority)
{
    ASSERT_TRUE(m_Close.IsValid());
    CUsbHostProbeManager& manager = GetProbeManager();
    uint32_t out = 7;
    // A zero time-out returns at once, with no change and out cleared from 7 to 0.
    EXPECT_EQ(manager.WaitForDeviceChange(out, 0), dcNothing);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(manager.WaitForDeviceChange(out, 30), dcNothing);

    m_Attach.Set();
    m_Detach.Set();
    // With attach and detach both set, attach is answered first and taken, so it is reset; detach
    // is answered on the next wait.
    EXPECT_EQ(manager.WaitForDeviceChange(out, 0), dcAttach);
    EXPECT_FALSE(m_Attach.IsSet()) << "the only waiter takes the signal";
    EXPECT_EQ(manager.WaitForDeviceChange(out, 0), dcDetach);
    EXPECT_EQ(manager.WaitForDeviceChange(out, 0), dcNothing);

    m_Attach.Set();
    // Close outranks attach and is not taken: each of three waits answers dcClose, and attach
    // stays set.
    SignalCloseEvent();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(manager.WaitForDeviceChange(out, 0), dcClose);
    EXPECT_TRUE(m_Attach.IsSet());
}

TEST_F(ProbeEventTest, SignalFromAnotherThreadEndsAWait)
{
    std::thread setter(
        [this]
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            m_Detach.Set();
        });
    uint32_t out = 0;
    // The 10 s limit only guards against a hang; the detach set after about 20 ms must end the
    // wait.
    EXPECT_EQ(GetProbeManager().WaitForDeviceChange(out, 10'000), dcDetach);
    setter.join();
}

// A manager whose events keep firing, as when another process signals attach again and again.
class CRestlessManager final : public CUsbHostProbeManager
{
public:
    // Ignores the time-out and answers attach on each of the first 999 calls.
    uint32_t WaitForDeviceChange(uint32_t& out, uint32_t) override
    {
        out = 0;
        ++nWaits;
        return nWaits < 1000 ? dcAttach : dcNothing; // ends by itself so a regression fails, not hangs
    }
    int nWaits = 0;
};

TEST_F(ProbeEventTest, DeviceChangeDrainIsBounded)
{
    wztest::CScopedVirtualClock clock;
    wztest::CScopedFakeHidBackend backend;
    backend->AddProbe(kPath);
    CRestlessManager manager;
    CUsbHostProbeControl control(nullptr, &manager);
    CUsbHostProbeData data(nullptr, &manager);
    ASSERT_TRUE(control.Open(kPath, ofReadWrite));
    ASSERT_TRUE(data.Open(kPath, ofReadWrite));
    for (CIoStream* stream : {static_cast<CIoStream*>(&control), static_cast<CIoStream*>(&data)})
    {
        manager.nWaits = 0;
        EXPECT_TRUE(stream->IsOpen());
        // Each IsOpen drains pending device changes, but only for two to four waits, never the 999
        // attaches this manager would give.
        EXPECT_GE(manager.nWaits, 2);
        EXPECT_LE(manager.nWaits, 4);
    }
    control.Close();
    data.Close();
    EXPECT_EQ(manager.DeviceCount(), 0u);
}

bool WaitReadable(int fd, int ms)
{
    pollfd p{fd, POLLIN, 0};
    // True only when poll reports the one descriptor readable within ms; a time-out or an error
    // gives false.
    return poll(&p, 1, ms) == 1;
}

// The child's state letter from /proc; 'S' while it sleeps in its wait.
char ProcessState(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name in parentheses may hold spaces or ')', so the state letter is found two
    // characters after the last ')'; an unreadable or short file gives '?'.
    size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() ? text[close + 2] : '?';
}

TEST_F(ProbeEventTest, CloseSignalWakesAWaitInAnotherProcess)
{
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    // The child tells the parent it is about to wait, waits up to 10 s, and exits 0 only when the
    // answer is dcClose, otherwise 10 plus the answer.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0)
    {
        close(ready[0]);
        char byte = 'r';
        [[maybe_unused]] ssize_t n = write(ready[1], &byte, 1);
        uint32_t out = 0;
        const uint32_t answer = GetProbeManager().WaitForDeviceChange(out, 10'000);
        _exit(answer == dcClose ? 0 : 10 + static_cast<int>(answer));
    }
    close(ready[1]);
    // The parent goes on only once the child has written its ready byte.
    EXPECT_TRUE(WaitReadable(ready[0], 10'000));
    close(ready[0]);
    // Give the child the chance to be asleep in its wait; the answer is the same if it is not yet.
    for (int i = 0; i < 200 && ProcessState(child) != 'S'; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // Signalled from the parent, so the wake has to cross processes through the shared event
    // table.
    SignalCloseEvent();

    int status = 0;
    pid_t done = 0;
    // Polls for up to 3000 × 5 ms = 15 s, longer than the child's own 10 s wait.
    for (int i = 0; i < 3000 && done == 0; ++i)
    {
        done = waitpid(child, &status, WNOHANG);
        if (done == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (done == 0)
    {
        // Kills and reaps the child so it does not outlive the failed test.
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "the other process did not wake";
    }
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(SharedEventTable, NamesAreSharedAndScopesKeptApart)
{
    wztest::UsePrivateProbeEvents();
    CSharedEvent a("wztest-a");
    // The same name opens the same event, so setting a is seen through sameA.
    CSharedEvent sameA("wztest-a");
    CSharedEvent b("wztest-b");
    ASSERT_TRUE(a.IsValid());
    a.Set();
    EXPECT_TRUE(sameA.IsSet());
    EXPECT_FALSE(b.IsSet());
    const CSharedEvent* both[] = {&b, &sameA};
    // WaitAny gives the array index of a set event: sameA at index 1. After a.Reset it gives -1
    // when nothing is set.
    EXPECT_EQ(CSharedEvent::WaitAny(both, 2, 0), 1);
    a.Reset();
    EXPECT_EQ(CSharedEvent::WaitAny(both, 2, 0), -1);

    // A name one longer than kMaxNameLength gives an invalid event, and a scope naming a parent
    // directory is refused.
    EXPECT_FALSE(CSharedEvent(std::string(CSharedEvent::kMaxNameLength + 1, 'x')).IsValid());
    EXPECT_FALSE(SetSharedEventScope("../escape"));
}

} // namespace
