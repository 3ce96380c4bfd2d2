// The panel's behaviour without a window: a fake of the five library functions and a view that records
// what it is told.
#include "panel/PanelController.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace
{

using namespace Panel;
using testing::_;
using testing::DoAll;
using testing::InSequence;
using testing::IsNull;
using testing::NotNull;
using testing::Return;
using testing::StrEq;

// Each of the five library calls is mocked with its own signature. Wrapped in StrictMock, any call
// a test did not expect fails that test, and several tests rely on this to check that nothing
// reached the library.
class CMockApi : public CWzApi
{
public:
    MOCK_METHOD(int32_t, CheckCompatibility, (uint16_t, uint16_t), (override));
    MOCK_METHOD(uint32_t, ConnectDevice, (uint16_t, uint16_t, uint8_t, uint16_t, const char*, uint32_t),
                (override));
    MOCK_METHOD(uint8_t, DisconnectDevice, (uint32_t), (override));
    // The answer buffer is SendCMD's third argument and Read's second; FillBuffer picks the buffer
    // by this difference in argument count.
    MOCK_METHOD(int32_t, SendCMD, (uint32_t, const char*, char*, uint32_t, int32_t), (override));
    MOCK_METHOD(int32_t, Read, (uint32_t, void*, uint32_t, int32_t), (override));
};

// Keeps what a window would show.
class CRecordingView : public CPanelView
{
public:
    // Only the last state is kept, and tests compare it whole against NotConnected(), Connected(),
    // ContinuousReading() or Waiting().
    void ApplyControls(const SControlState& state) override { controls = state; }
    void SelectInterface(int index) override { selected = index; }
    void ShowMessage(std::wstring_view text) override
    {
        // A message shown while the wait cursor is on is counted; the wait-cursor test expects
        // none, so a failure's message must come after SetBusy(false).
        messages.emplace_back(text);
        if (bBusy) ++nMessagesUnderWait;
    }
    void FocusField(EField field) override { focused = field; }
    void SetAnswer(std::wstring_view text) override { answer = text; }
    void SetReadOutput(std::wstring_view text) override
    {
        // Each setting is also kept in the history, which additions do not enter, so a test can
        // see "Reading..." come before the result.
        readOutput = text;
        readOutputHistory.emplace_back(text);
        // Setting the text starts the pieces anew, so PaneLines sees only what the pane was given
        // since its last setting.
        readOutputPieces.assign(1, std::wstring(text));
    }
    void AppendReadOutput(std::wstring_view text) override
    {
        readOutput += text;
        readOutputPieces.emplace_back(text);
    }
    void ClearCommand() override { bCommandCleared = true; }
    void SetBusy(bool bOn) override
    {
        // Each change is kept in order, so a wait shows as exactly {true, false}.
        busyChanges.push_back(bOn);
        bBusy = bOn;
    }
    // The worker's completions wait here until the test runs them on its own thread, as the window's
    // event loop would.
    size_t PostedCount()
    {
        // The controller's worker thread may be posting at the same moment, so the count is read
        // under the lock.
        std::lock_guard lock(m_Mutex);
        return m_Posted.size();
    }
    // This may run on the worker thread: the completion is queued under the lock and the test's
    // thread, waiting in RunNextCompletion, is woken after the lock is released.
    void PostToWindow(std::function<void()> completion) override
    {
        {
            std::lock_guard lock(m_Mutex);
            m_Posted.push_back(std::move(completion));
        }
        m_Arrived.notify_one();
    }

    // Runs the next completion once it has come; false when none came within the bound.
    bool RunNextCompletion()
    {
        std::function<void()> completion;
        {
            std::unique_lock lock(m_Mutex);
            // After 10 s with nothing posted this returns false, so Settle's assertion fails
            // instead of the test hanging.
            if (!m_Arrived.wait_for(lock, std::chrono::seconds(10), [&] { return !m_Posted.empty(); }))
                return false;
            completion = std::move(m_Posted.front());
            m_Posted.pop_front();
        }
        // The completion runs outside the lock: it may post another completion, and the mutex is
        // not recursive, so running it under the lock would deadlock.
        completion();
        return true;
    }

    SControlState controls;
    std::optional<int> selected;
    std::vector<std::wstring> messages;
    std::optional<EField> focused;
    // Starts as "untouched" so a test can tell that SetAnswer was never called.
    std::wstring answer = L"untouched";
    std::wstring readOutput;
    std::vector<std::wstring> readOutputHistory;
    bool bCommandCleared = false;
    std::vector<bool> busyChanges;
    bool bBusy = false;
    // Stays 0 as long as every message comes while the wait cursor is off.
    int nMessagesUnderWait = 0;
    // The read-output pane's text as the window was given it: what it was set to, then each addition.
    std::vector<std::wstring> readOutputPieces;

private:
    std::mutex m_Mutex;
    std::condition_variable m_Arrived;
    std::deque<std::function<void()>> m_Posted;
};

// Lets the call the last action started end and shows its outcome, as the window's event loop does.
void Settle(CPanelController& controller, CRecordingView& view)
{
    // Loops because a completion may start a further call, as a click held behind a poll does. On
    // failure ASSERT_TRUE returns from this function, not from the test.
    while (controller.CallRunning())
        ASSERT_TRUE(view.RunNextCompletion()) << "the call's completion did not come";
}

// Fills the buffer the controller passes to Read or SendCMD with bytes, as the library would.
auto FillBuffer(std::string bytes)
{
    // Returns a generic lambda that works as a gmock action inside DoAll for both Read and
    // SendCMD. It copies the bytes without a terminating zero, so anything after them is whatever
    // the controller left in the buffer.
    return [bytes](auto&&... args)
    {
        auto tuple = std::forward_as_tuple(args...);
        // Read has four arguments, so its buffer is at index 1; SendCMD has five, so its buffer is
        // at index 2.
        void* buffer = std::get < sizeof...(args) == 4 ? 1 : 2 > (tuple);
        std::memcpy(buffer, bytes.data(), bytes.size());
    };
}

// The lines a pane shows for text given to it in pieces. The window's pane breaks a line at a carriage
// return, a line feed or a pair of them, each piece on its own: a pair split between two pieces is two
// line breaks there.
std::vector<std::wstring> PaneLines(const std::vector<std::wstring>& pieces)
{
    // Starts with one empty line. For example, the pieces {"A\r", "\nB"} give "A", then a break at
    // the CR that ends the first piece, then a second break at the LF, then "B": three lines, "A",
    // "" and "B".
    std::vector<std::wstring> lines(1);
    for (const std::wstring& piece : pieces)
        for (size_t i = 0; i < piece.size(); ++i)
        {
            if (piece[i] == L'\r' || piece[i] == L'\n')
            {
                // A CR followed by an LF in the same piece is one break; the LF is skipped here.
                if (piece[i] == L'\r' && i + 1 < piece.size() && piece[i + 1] == L'\n') ++i;
                lines.emplace_back();
            }
            else
            {
                lines.back() += piece[i];
            }
        }
    return lines;
}

// Any nonzero value will do: the tests take a handle of 0 to mean that no instrument is held.
constexpr uint32_t kHandle = 7;

SControlState NotConnected()
{
    // The default state is what the tests expect after Start, after a failed connect and after a
    // disconnect.
    return SControlState{};
}

SControlState Connected()
{
    SControlState state;
    state.bConnectEnabled = false;
    state.bDisconnectEnabled = true;
    state.bSendEnabled = true;
    state.bReadEnabled = true;
    state.bReadTimeoutEnabled = true;
    state.bContinuousEnabled = true;
    return state;
}

SControlState ContinuousReading()
{
    SControlState state = Connected();
    // While continuous read is on, the Read button and its time-out field are off; the timer's
    // polls read with a time-out of 0.
    state.bReadEnabled = false;
    state.bReadTimeoutEnabled = false;
    state.bContinuousTicked = true;
    state.bTimerRunning = true;
    return state;
}

// While a call waits, nothing that calls the library can be used.
SControlState Waiting(SControlState state)
{
    // The six enables are all cleared; the ticks of continuous read and the timer flag are left as
    // they were.
    state.bConnectEnabled = false;
    state.bDisconnectEnabled = false;
    state.bSendEnabled = false;
    state.bReadEnabled = false;
    state.bReadTimeoutEnabled = false;
    state.bContinuousEnabled = false;
    return state;
}

// A library call that the fake holds until the test lets it return, as a silent instrument or a long
// time-out would hold the real one.
class CHeldCall
{
public:
    // The fake's action: says that the call has come, then waits (bounded) until it is let go.
    template <class T> auto Returning(T value)
    {
        // The lambda captures this, so the CHeldCall must outlive the fake's use of it, and it
        // cannot be copied. The wait is bounded at 20 s, and after that the value is returned even
        // if the call was never released, so a broken test cannot hang for ever.
        return [this, value](auto&&...)
        {
            std::unique_lock lock(m_Mutex);
            // Set under the lock and followed by notify_all, so WaitUntilEntered wakes as soon as
            // the call has come.
            m_bEntered = true;
            m_Changed.notify_all();
            m_Changed.wait_for(lock, std::chrono::seconds(20), [&] { return m_bReleased; });
            return value;
        };
    }
    // A test that stopped early lets it go too.
    ~CHeldCall() { Release(); }
    CHeldCall() = default;
    // Not copyable, because the actions hold a pointer to this object.
    CHeldCall(const CHeldCall&) = delete;
    CHeldCall& operator=(const CHeldCall&) = delete;

    bool WaitUntilEntered()
    {
        std::unique_lock lock(m_Mutex);
        // Returns false if the call did not come within 10 s; each test asserts on the result
        // before it goes on.
        return m_Changed.wait_for(lock, std::chrono::seconds(10), [&] { return m_bEntered; });
    }
    void Release()
    {
        std::lock_guard lock(m_Mutex);
        // Setting the flag under the lock means a call that is just about to wait still sees the
        // release.
        m_bReleased = true;
        m_Changed.notify_all();
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_bEntered = false;
    bool m_bReleased = false;
};

class PanelController : public testing::Test
{
protected:
    void SetUp() override
    {
        // Start asks CheckCompatibility(1, 0). The strict fake must be allowed this call any
        // number of times, and must return 0 here, which is a compatible result.
        ON_CALL(m_Api, CheckCompatibility(_, _)).WillByDefault(Return(0));
        EXPECT_CALL(m_Api, CheckCompatibility(1, 0)).Times(testing::AnyNumber());
        // Start must succeed before InitialFields is read; a failure here ends the test before its
        // body runs.
        ASSERT_TRUE(m_Controller.Start());
        m_Fields = m_Controller.InitialFields();
    }

    // Connected to an instrument of model 0 on the serial port, handle kHandle.
    void ConnectSerial()
    {
        // With the serial interface the connect's interface mask is 1. The other values (scan 0,
        // port 1 and time-out 10000) are the initial fields'.
        m_Fields.strDeviceType = L"0";
        m_Fields.nInterface = kInterfaceSerial;
        EXPECT_CALL(m_Api, ConnectDevice(0, 1, 0, 1, _, 10000)).WillOnce(Return(kHandle));
        m_Controller.Connect(m_Fields);
        Settle();
        ASSERT_EQ(m_Controller.Handle(), kHandle);
        m_View.busyChanges.clear(); // the tests look at the waits after the connect
        // Clearing the expectations leaves each test with only its own. The permissive release
        // added next matches DisconnectDevice(kHandle) whether the controller releases the handle
        // at a new connect or when it ends.
        testing::Mock::VerifyAndClearExpectations(&m_Api);
        // Released at the latest when the controller ends (checked on its own below).
        EXPECT_CALL(m_Api, DisconnectDevice(kHandle)).Times(testing::AtMost(1)).WillRepeatedly(Return(1));
    }

    // A call a test left held has been let go by then; it must have left the fake before the fake goes.
    void TearDown() override { EXPECT_TRUE(m_Controller.WaitUntilNoCallRuns(30000)); }

    // Forwards to the free Settle with this fixture's controller and view.
    void Settle() { ::Settle(m_Controller, m_View); }

    // The members are destroyed in reverse order, so the controller goes first and any release it
    // makes at its end still reaches a live fake and view.
    testing::StrictMock<CMockApi> m_Api;
    CRecordingView m_View;
    CPanelController m_Controller{m_Api, m_View};
    SFieldValues m_Fields;
};

// Results 0 and 1 let Start succeed; 2 and 3 end it with the incompatible-version message.
TEST(PanelControllerStart, AResultAboveOneEndsWithTheIncompatibleVersionMessage)
{
    struct SCase
    {
        int32_t nResult;
        bool bStarts;
    };
    for (SCase c : {SCase{0, true}, SCase{1, true}, SCase{2, false}, SCase{3, false}})
    {
        SCOPED_TRACE(c.nResult);
        // Each case has its own fake, view and controller, so nothing of one case carries into the
        // next.
        testing::StrictMock<CMockApi> api;
        CRecordingView view;
        CPanelController controller(api, view);
        EXPECT_CALL(api, CheckCompatibility(1, 0)).WillOnce(Return(c.nResult));
        EXPECT_EQ(controller.Start(), c.bStarts);
        if (c.bStarts)
        {
            EXPECT_TRUE(view.messages.empty());
            EXPECT_EQ(view.controls, NotConnected());
        }
        else
        {
            EXPECT_THAT(view.messages, testing::ElementsAre(L"Incompatible WzLink Version"));
        }
    }
}

TEST_F(PanelController, FieldsStartWithTheDialogsValues)
{
    // These are the initial fields: device type 10 over USB, port 1, a connect time-out of 10000
    // and a read time-out of -1.
    EXPECT_EQ(m_Fields.strDeviceType, L"10");
    EXPECT_EQ(m_Fields.strPort, L"1");
    EXPECT_EQ(m_Fields.strConnectTimeout, L"10000");
    EXPECT_EQ(m_Fields.strReadTimeout, L"-1");
    EXPECT_EQ(m_Fields.nInterface, kInterfaceUsb);
    EXPECT_FALSE(m_Fields.bScan);
    EXPECT_EQ(m_View.controls, NotConnected());
}

TEST(PanelControllerPresetIp, TheEnvironmentOverridesTheDefaultWhenItHoldsAnAddress)
{
    struct SCase
    {
        const char* pszEnvironment;
        const wchar_t* pszExpected;
    };
    const SCase cases[] = {
        {nullptr, L"192.168.0.100"},
        {"127.0.0.1", L"127.0.0.1"},
        {"010.000.001.200", L"10.0.1.200"},
        {"localhost", L"192.168.0.100"},
        {"127.0.0.1; rm -rf /", L"192.168.0.100"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.pszEnvironment ? c.pszEnvironment : "(unset)");
        if (c.pszEnvironment)
            setenv("WZLINK_PANEL_IP", c.pszEnvironment, 1);
        else
            unsetenv("WZLINK_PANEL_IP");
        EXPECT_EQ(CPanelController::PresetIpAddress(), c.pszExpected);
    }
    // setenv changes the whole process's environment, so the variable is removed for the tests
    // that follow.
    unsetenv("WZLINK_PANEL_IP");
}

TEST_F(PanelController, ConnectPassesTheFieldsAndTheInterfaceMask)
{
    struct SCase
    {
        int nInterface;
        uint16_t nMask;
    };
    // The interface index becomes a mask: serial 1, USB 2, Ethernet 4, and 0 when no interface is
    // chosen.
    for (SCase c : {SCase{kInterfaceSerial, 1}, SCase{kInterfaceUsb, 2}, SCase{kInterfaceEthernet, 4},
                    SCase{kNoInterface, 0}})
    {
        SCOPED_TRACE(c.nInterface);
        m_Fields.strDeviceType = L"22";
        m_Fields.nInterface = c.nInterface;
        m_Fields.bScan = true;
        m_Fields.strPort = L"1024";
        m_Fields.strIpAddress = L"10.0.0.7";
        // The blanks around the time-out are dropped: " 250 " reaches the library as 250.
        m_Fields.strConnectTimeout = L" 250 ";
        // ConnectDevice returns 0 here, so each case is a failed connect and the controller holds
        // nothing into the next one.
        EXPECT_CALL(m_Api, ConnectDevice(22, c.nMask, 1, 1024, StrEq("10.0.0.7"), 250)).WillOnce(Return(0));
        m_Controller.Connect(m_Fields);
        Settle();
        testing::Mock::VerifyAndClearExpectations(&m_Api);
    }
}

TEST_F(PanelController, ConnectSendsTheAddressWithoutLeadingZerosAndScanAsZero)
{
    m_Fields.strIpAddress = L"192.168.001.010";
    EXPECT_CALL(m_Api, ConnectDevice(10, 2, 0, 1, StrEq("192.168.1.10"), 10000)).WillOnce(Return(3));
    m_Controller.Connect(m_Fields);
    Settle();
    EXPECT_EQ(m_Controller.Handle(), 3u);
    // This test does not use ConnectSerial, so the release of handle 3 at the controller's end
    // needs its own expectation.
    EXPECT_CALL(m_Api, DisconnectDevice(3)).WillOnce(Return(1));
}

TEST_F(PanelController, ASuccessfulConnectEnablesTheInstrumentsControls)
{
    ConnectSerial();
    EXPECT_EQ(m_View.controls, Connected());
    EXPECT_TRUE(m_View.messages.empty());
}

TEST_F(PanelController, AFailedConnectSaysSoAndLeavesTheControls)
{
    EXPECT_CALL(m_Api, ConnectDevice(_, _, _, _, _, _)).WillOnce(Return(0));
    m_Controller.Connect(m_Fields);
    Settle();
    EXPECT_THAT(m_View.messages, testing::ElementsAre(L"Connection failed"));
    EXPECT_EQ(m_View.controls, NotConnected());
    EXPECT_EQ(m_Controller.Handle(), 0u);
}

TEST_F(PanelController, ANewConnectFirstReleasesTheHeldInstrument)
{
    ConnectSerial();
    // Under InSequence the release must come before the new connect. gmock tries newer
    // expectations first, so this DisconnectDevice(kHandle) is the one matched, not
    // ConnectSerial's permissive one.
    InSequence order;
    EXPECT_CALL(m_Api, DisconnectDevice(kHandle)).WillOnce(Return(1));
    EXPECT_CALL(m_Api, ConnectDevice(_, _, _, _, _, _)).WillOnce(Return(0));
    m_Controller.Connect(m_Fields);
    Settle();
    EXPECT_EQ(m_View.controls, NotConnected());
}

TEST_F(PanelController, ThePlatformDeviceOnSerialIsRefusedAndSwitchedToUsb)
{
    m_Fields.strDeviceType = L"10";
    m_Fields.nInterface = kInterfaceSerial;
    m_Controller.Connect(m_Fields);
    // Device 10 on the serial interface is turned down before the library is called, and the
    // interface is switched to USB.
    Settle(); // the strict mock refuses any ConnectDevice
    EXPECT_THAT(m_View.messages, testing::ElementsAre(L"Serial Interface not supported on platform device"));
    EXPECT_EQ(m_View.selected, kInterfaceUsb);
    EXPECT_EQ(m_Controller.Handle(), 0u);
    EXPECT_EQ(m_View.controls, NotConnected());
}

TEST_F(PanelController, TypingThePlatformDeviceWhileSerialIsSelectedSwitchesToUsbSilently)
{
    struct SCase
    {
        const wchar_t* pszType;
        int nInterface;
        bool bSwitches;
    };
    // Only the exact text "10" together with the serial interface switches. The port is set to bad
    // text to show that it is not checked while typing.
    const SCase cases[] = {
        {L"10", kInterfaceSerial, true},    {L"1", kInterfaceSerial, false},
        {L"10", kInterfaceEthernet, false}, {L"", kInterfaceSerial, false},
        {L"10x", kInterfaceSerial, false},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.nInterface << " " << std::wstring(c.pszType));
        // The selection is cleared in each case so a switch from an earlier case cannot be seen
        // here.
        m_View.selected.reset();
        m_Fields.strDeviceType = c.pszType;
        m_Fields.nInterface = c.nInterface;
        m_Fields.strPort = L"not checked while typing";
        m_Controller.DeviceTypeEdited(m_Fields);
        EXPECT_EQ(m_View.selected.has_value(), c.bSwitches);
        EXPECT_TRUE(m_View.messages.empty());
        EXPECT_FALSE(m_View.focused.has_value());
    }
}

// A bad field stops the action: the message names the field and its range and the field is focused.
struct SBadField
{
    EField eField;
    // A pointer to the field's member lets one table drive every field through fields.*pText.
    std::wstring SFieldValues::*pText;
    const wchar_t* pszValue;
    const wchar_t* pszMessage;
};

// The cases include 65537, which in 16 bits would be the valid port 1; 2147483648, one past the
// largest 32-bit int; and texts with a letter, an exponent or an inner blank.
const SBadField kBadFields[] = {
    {EField::DeviceType, &SFieldValues::strDeviceType, L"33",
     L"Device type: please enter an integer between 0 and 32."},
    {EField::DeviceType, &SFieldValues::strDeviceType, L"",
     L"Device type: please enter an integer between 0 and 32."},
    {EField::DeviceType, &SFieldValues::strDeviceType, L"-1",
     L"Device type: please enter an integer between 0 and 32."},
    {EField::Port, &SFieldValues::strPort, L"0", L"Port: please enter an integer between 1 and 1024."},
    {EField::Port, &SFieldValues::strPort, L"1025", L"Port: please enter an integer between 1 and 1024."},
    {EField::Port, &SFieldValues::strPort, L"65537", L"Port: please enter an integer between 1 and 1024."},
    {EField::Port, &SFieldValues::strPort, L"3a", L"Port: please enter an integer between 1 and 1024."},
    {EField::ConnectTimeout, &SFieldValues::strConnectTimeout, L"100001",
     L"Connect timeout in ms: please enter an integer between 0 and 100000."},
    {EField::ConnectTimeout, &SFieldValues::strConnectTimeout, L"1e3",
     L"Connect timeout in ms: please enter an integer between 0 and 100000."},
    {EField::ReadTimeout, &SFieldValues::strReadTimeout, L"2147483648",
     L"Read timeout in ms: please enter an integer between -2147483648 and 2147483647."},
    {EField::ReadTimeout, &SFieldValues::strReadTimeout, L"- 1",
     L"Read timeout in ms: please enter an integer between -2147483648 and 2147483647."},
};

// The read time-out is the read's field alone; the other three are the connect's.
bool ConnectUses(const SBadField& bad)
{
    // Decides which table rows a test uses: the connect's checks cover device type, port and
    // connect time-out.
    return bad.eField != EField::ReadTimeout;
}

TEST_F(PanelController, ABadFieldStopsTheConnect)
{
    for (const SBadField& bad : kBadFields)
    {
        if (!ConnectUses(bad)) continue;
        SCOPED_TRACE(testing::Message() << std::wstring(bad.pszValue));
        SFieldValues fields = m_Controller.InitialFields();
        fields.*bad.pText = bad.pszValue;
        m_View.messages.clear();
        m_View.focused.reset();
        m_Controller.Connect(fields);
        Settle(); // the strict mock refuses any ConnectDevice
        EXPECT_THAT(m_View.messages, testing::ElementsAre(bad.pszMessage));
        EXPECT_EQ(m_View.focused, bad.eField);
        // While a connect field is bad, closing the window is refused too.
        EXPECT_FALSE(m_Controller.AcceptClose(fields));
    }
}

TEST_F(PanelController, ABadFieldStopsTheRead)
{
    ConnectSerial();
    for (const SBadField& bad : kBadFields)
    {
        if (ConnectUses(bad)) continue;
        SCOPED_TRACE(testing::Message() << std::wstring(bad.pszValue));
        SFieldValues fields = m_Fields;
        fields.*bad.pText = bad.pszValue;
        m_View.messages.clear();
        m_View.focused.reset();
        m_View.readOutputHistory.clear();
        m_Controller.Read(fields);
        Settle(); // the strict mock refuses any Read
        EXPECT_THAT(m_View.messages, testing::ElementsAre(bad.pszMessage));
        EXPECT_EQ(m_View.focused, bad.eField);
        EXPECT_TRUE(m_View.readOutputHistory.empty());
        EXPECT_TRUE(m_View.busyChanges.empty());
        // Read-timeout rows only. The field can be edited while connected, so its bad value also
        // blocks closing.
        EXPECT_FALSE(m_Controller.AcceptClose(fields)); // it can be edited while connected
    }
}

TEST_F(PanelController, AFieldTheActionDoesNotUseDoesNotStopIt)
{
    // With no connection, each bad read time-out leaves the connect to go on; its ConnectDevice
    // returns 0.
    for (const SBadField& bad : kBadFields)
    {
        if (ConnectUses(bad)) continue;
        SCOPED_TRACE(testing::Message() << std::wstring(bad.pszValue));
        SFieldValues fields = m_Controller.InitialFields();
        fields.*bad.pText = bad.pszValue;
        EXPECT_CALL(m_Api, ConnectDevice(10, 2, 0, 1, _, 10000)).WillOnce(Return(0));
        m_Controller.Connect(fields);
        Settle();
        testing::Mock::VerifyAndClearExpectations(&m_Api);
    }
    ConnectSerial();
    for (const SBadField& bad : kBadFields)
    {
        if (!ConnectUses(bad)) continue;
        SCOPED_TRACE(testing::Message() << std::wstring(bad.pszValue));
        SFieldValues fields = m_Fields;
        fields.*bad.pText = bad.pszValue;
        // The read's buffer holds 20479 bytes, one less than SendCMD's 20480, and the read
        // time-out of the initial fields is -1.
        EXPECT_CALL(m_Api, Read(kHandle, _, 20479u, -1)).WillOnce(Return(0));
        m_Controller.Read(fields);
        Settle();
    }
    // One "Connection failed" for each of the two read-timeout rows of the table.
    EXPECT_THAT(m_View.messages, testing::ElementsAre(L"Connection failed", L"Connection failed"));
}

TEST_F(PanelController, ABadValueLeftInTheDisabledReadTimeoutBlocksNeitherConnectNorOk)
{
    ConnectSerial();
    m_Fields.strReadTimeout = L"x";
    // A disconnect disables the read time-out, so its bad value "x" blocks neither closing nor a
    // new connect.
    EXPECT_CALL(m_Api, DisconnectDevice(kHandle)).WillOnce(Return(1));
    m_Controller.Disconnect();
    Settle();
    ASSERT_FALSE(m_View.controls.bReadTimeoutEnabled);
    EXPECT_TRUE(m_Controller.AcceptClose(m_Fields));
    EXPECT_CALL(m_Api, ConnectDevice(0, 1, 0, 1, _, 10000)).WillOnce(Return(kHandle));
    m_Controller.Connect(m_Fields);
    Settle();
    EXPECT_EQ(m_Controller.Handle(), kHandle);
    EXPECT_TRUE(m_View.messages.empty());
    EXPECT_CALL(m_Api, DisconnectDevice(kHandle)).WillOnce(Return(1));
    // Continuous read disables the field too.
    m_Controller.SetContinuousRead(true);
    EXPECT_TRUE(m_Controller.AcceptClose(m_Fields));
}

TEST_F(PanelController, TheAddressIsCheckedForAnEthernetConnectOnly)
{
    for (int nInterface : {kInterfaceSerial, kInterfaceUsb, kNoInterface})
    {
        SCOPED_TRACE(nInterface);
        m_Fields.strDeviceType = L"0";
        m_Fields.nInterface = nInterface;
        m_Fields.strIpAddress = L"";
        // Outside Ethernet the empty address is passed on as "" without a check.
        EXPECT_CALL(m_Api, ConnectDevice(0, _, 0, 1, StrEq(""), 10000)).WillOnce(Return(0));
        m_Controller.Connect(m_Fields);
        Settle();
        testing::Mock::VerifyAndClearExpectations(&m_Api);
    }
    EXPECT_THAT(m_View.messages, testing::Each(L"Connection failed"));
}

TEST_F(PanelController, TheFirstBadFieldInCheckingOrderIsReported)
{
    m_Fields.strDeviceType = L"99";
    // Both fields are bad, but only the port's message comes and the port is focused, so the port
    // is checked before the device type.
    m_Fields.strPort = L"0";
    m_Controller.Connect(m_Fields);
    Settle();
    EXPECT_EQ(m_View.focused, EField::Port);
    EXPECT_EQ(m_View.messages.size(), 1u);
}

TEST_F(PanelController, AnIncompleteIpAddressStopsTheConnect)
{
    m_Fields.nInterface = kInterfaceEthernet;
    // Each address is turned down with the same message: too few or too many groups, an empty
    // group, a group over 255 or of four digits, letters, a port suffix, an inner blank or
    // trailing text.
    for (const wchar_t* address : {L"192.168.0", L"", L"1.2.3.256", L"1.2.3.4.5", L"1..3.4", L"1.2.3.0004",
                                   L"a.b.c.d", L"127.0.6.1:3728", L"127.0. 6.137", L"127.0.6.137 x"})
    {
        SCOPED_TRACE(testing::Message() << std::wstring(address));
        m_Fields.strIpAddress = address;
        m_View.messages.clear();
        m_View.focused.reset();
        m_Controller.Connect(m_Fields);
        Settle();
        EXPECT_THAT(m_View.messages,
                    testing::ElementsAre(
                        L"Ip Address: please enter four numbers between 0 and 255, separated by dots."));
        EXPECT_EQ(m_View.focused, EField::IpAddress);
    }
}

TEST_F(PanelController, TheAddressIsTakenWithoutTheBlanksAroundIt)
{
    m_Fields.nInterface = kInterfaceEthernet;
    // Blanks and tabs around the address are dropped, and so are the leading zeros in each group.
    for (const wchar_t* address : {L" 10.0.0.7", L"10.0.0.7 ", L"\t10.0.0.7\t", L"  010.000.000.007  "})
    {
        SCOPED_TRACE(testing::Message() << std::wstring(address));
        m_Fields.strIpAddress = address;
        EXPECT_CALL(m_Api, ConnectDevice(10, 4, 0, 1, StrEq("10.0.0.7"), 10000)).WillOnce(Return(0));
        m_Controller.Connect(m_Fields);
        Settle();
        testing::Mock::VerifyAndClearExpectations(&m_Api);
    }
    EXPECT_THAT(m_View.messages, testing::Each(L"Connection failed"));
}

TEST_F(PanelController, ValidFieldsLetTheWindowClose)
{
    // A leading plus sign is accepted in the port field.
    m_Fields.strPort = L"+12";
    EXPECT_TRUE(m_Controller.AcceptClose(m_Fields));
    EXPECT_TRUE(m_View.messages.empty());
}

TEST_F(PanelController, SendCommandPassesTheCommandWithTheLibrarysDefaultTimeout)
{
    ConnectSerial();
    // The send's buffer is 20480 bytes and its time-out is -1.
    EXPECT_CALL(m_Api, SendCMD(kHandle, StrEq("@ID@"), NotNull(), 20480u, -1)).WillOnce(Return(-1));
    m_Controller.SendCommand(L"@ID@");
    Settle();
}

TEST_F(PanelController, SendCommandShowsTheOutcome)
{
    struct SCase
    {
        int32_t nResult;
        std::string strAnswer;
        std::wstring strShown;
    };
    // Answer bytes are shown as Windows-1252 text, as the third case's expected characters show. A
    // result of 0 shows "<no reply>", and -1 shows the failure line without any answer.
    const std::wstring ok = L"*** WZ_SendCMD ok. Answer from device see below. ***\r\n\r\n";
    const SCase cases[] = {
        {-1, "", L"*** WZ_SendCMD failed. ***"},
        {0, "", ok + L"<no reply>"},
        {10, "DUROVAN 3", ok + L"DUROVAN 3"},
        {3, "\xE9\x80\xFF", ok + L"\u00E9\u20AC\u00FF"},
        // The library returns the full length when it had to cut the answer.
        {30000, "cut", ok + L"cut"},
    };
    ConnectSerial();
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.nResult);
        EXPECT_CALL(m_Api, SendCMD(kHandle, _, _, _, _))
            .WillOnce(DoAll(FillBuffer(c.strAnswer), Return(c.nResult)));
        m_Controller.SendCommand(L"X");
        Settle();
        EXPECT_EQ(m_View.answer, c.strShown);
    }
}

TEST_F(PanelController, ACommandIsSentInWindows1252OrAsNullWhenItHasNoForm)
{
    ConnectSerial();
    EXPECT_CALL(m_Api, SendCMD(kHandle, StrEq("\xE9\x80"), _, _, _)).WillOnce(Return(0));
    // The command is encoded as Windows-1252 before it is sent.
    m_Controller.SendCommand(L"\u00E9\u20AC");
    Settle();
    EXPECT_CALL(m_Api, SendCMD(kHandle, IsNull(), _, _, _)).WillOnce(Return(0));
    // The Ω has no Windows-1252 form, so the command is passed as a null pointer.
    m_Controller.SendCommand(L"@ID\u03A9@");
    Settle();
    EXPECT_EQ(m_View.answer, L"*** WZ_SendCMD ok. Answer from device see below. ***\r\n\r\n<no reply>");
}

TEST_F(PanelController, ReadShowsReadingFirstThenWhatCame)
{
    ConnectSerial();
    m_Fields.strReadTimeout = L"500";
    EXPECT_CALL(m_Api, Read(kHandle, NotNull(), 20479u, 500))
        .WillOnce(DoAll(FillBuffer("12.5 mm"), Return(7)));
    m_Controller.Read(m_Fields);
    Settle();
    // "Reading..." is set before the read and replaced by its result; the wait cursor is on for
    // the read alone.
    EXPECT_THAT(m_View.readOutputHistory, testing::ElementsAre(L"Reading...", L"12.5 mm"));
    EXPECT_THAT(m_View.busyChanges, testing::ElementsAre(true, false));
}

TEST_F(PanelController, ReadPassesTheStartTimeoutThatKeepsTheStreamsOwn)
{
    ConnectSerial();
    EXPECT_CALL(m_Api, Read(kHandle, _, 20479u, -1)).WillOnce(Return(0));
    m_Controller.Read(m_Fields);
    Settle();
}

TEST_F(PanelController, ReadShowsTheTextWithLineBreaks)
{
    struct SCase
    {
        int32_t nResult;
        std::string strData;
        std::wstring strShown;
    };
    const std::wstring timedOut = L"*** Timeout occurred and no byte was read. ***";
    // A lone CR becomes CRLF, while CRLF and a lone LF stay as they are. The "AB\0CD" literal
    // makes a std::string of just "AB", so the fake copies two bytes while the call returns 5, and
    // only "AB" is expected. Results 0 and -1 both show the time-out line.
    const SCase cases[] = {
        {3, "A\rB", L"A\r\nB"},     {5, "A\rB\rC", L"A\r\nB\r\nC"},
        {2, "A\r", L"A\r\n"},       {6, "A\r\nB\rC", L"A\r\nB\rC"},
        {4, "A\nB\r", L"A\nB\r\n"}, {5, "AB\0CD", L"AB"},
        {1, "\xB0", L"\u00B0"},     {0, "", timedOut},
        {-1, "", timedOut},
    };
    ConnectSerial();
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.nResult);
        EXPECT_CALL(m_Api, Read(kHandle, _, _, _)).WillOnce(DoAll(FillBuffer(c.strData), Return(c.nResult)));
        m_Controller.Read(m_Fields);
        Settle();
        EXPECT_EQ(m_View.readOutput, c.strShown);
    }
}

TEST_F(PanelController, AFullReadBufferEndsInItsZeroByte)
{
    ConnectSerial();
    const std::string full(20479, 'x');
    EXPECT_CALL(m_Api, Read(kHandle, _, 20479u, _)).WillOnce(DoAll(FillBuffer(full), Return(20479)));
    m_Controller.Read(m_Fields);
    Settle();
    // All 20479 bytes are shown: the buffer's zero byte after them ends the text.
    EXPECT_EQ(m_View.readOutput, std::wstring(20479, L'x'));
}

TEST_F(PanelController, ContinuousReadPollsAndAppendsEachChunk)
{
    ConnectSerial();
    m_Controller.SetContinuousRead(true);
    EXPECT_EQ(m_View.controls, ContinuousReading());
    {
        InSequence order;
        EXPECT_CALL(m_Api, Read(kHandle, NotNull(), 20479u, 0)).WillOnce(DoAll(FillBuffer("1\r"), Return(2)));
        EXPECT_CALL(m_Api, Read(kHandle, _, 20479u, 0)).WillOnce(Return(0));
        // Results 0 and -1 add nothing to the pane.
        EXPECT_CALL(m_Api, Read(kHandle, _, 20479u, 0)).WillOnce(Return(-1));
        EXPECT_CALL(m_Api, Read(kHandle, _, 20479u, 0)).WillOnce(DoAll(FillBuffer("2\r\n"), Return(3)));
    }
    for (int tick = 0; tick < 4; ++tick)
    {
        m_Controller.OnTimer();
        Settle();
    }
    // "1\r" and "2\r\n" give "1\r\n2\r\n": the lone CR became CRLF.
    EXPECT_EQ(m_View.readOutput, L"1\r\n2\r\n");

    m_Controller.ClearOutput();
    EXPECT_EQ(m_View.readOutput, L"");
    m_Controller.SetContinuousRead(false);
    EXPECT_EQ(m_View.controls, Connected());
    m_Controller.OnTimer();
    // The strict fake takes no fifth Read, so a tick after the timer stops must read nothing.
    Settle(); // a tick still queued after the timer stopped reads nothing
}

TEST_F(PanelController, DisconnectReleasesTheInstrumentAndEmptiesThePanes)
{
    ConnectSerial();
    m_Controller.SetContinuousRead(true);
    m_View.answer = L"answer";
    m_View.readOutput = L"output";
    EXPECT_CALL(m_Api, DisconnectDevice(kHandle)).WillOnce(Return(1));
    m_Controller.Disconnect();
    Settle();
    EXPECT_EQ(m_Controller.Handle(), 0u);
    EXPECT_EQ(m_View.controls, NotConnected());
    EXPECT_EQ(m_View.answer, L"");
    EXPECT_EQ(m_View.readOutput, L"");
    // The disconnect also clears the command field.
    EXPECT_TRUE(m_View.bCommandCleared);
    m_Controller.OnTimer();
    Settle();
    // Here neither the tick nor the second disconnect may reach the fake.
    m_Controller.Disconnect();
    Settle(); // nothing held: nothing to release
}

TEST_F(PanelController, ContinuousReadCannotBeOnWithoutAnInstrument)
{
    // Switching continuous read on without an instrument leaves the controls as they were and
    // starts no polling.
    m_Controller.SetContinuousRead(true);
    EXPECT_EQ(m_View.controls, NotConnected());
    m_Controller.OnTimer();
    Settle();
}

TEST_F(PanelController, ClosingTheWindowStopsTheTimerAndReleasesTheInstrument)
{
    ConnectSerial();
    m_Controller.SetContinuousRead(true);
    EXPECT_CALL(m_Api, DisconnectDevice(kHandle)).WillOnce(Return(1));
    // No Settle is needed: when Close returns the instrument is already released and the handle is
    // 0.
    m_Controller.Close();
    EXPECT_FALSE(m_View.controls.bTimerRunning);
    EXPECT_EQ(m_Controller.Handle(), 0u);
}

TEST_F(PanelController, WhileAConnectWaitsEveryActionThatCallsTheLibraryIsRefusedNotQueued)
{
    m_Fields.strDeviceType = L"0";
    m_Fields.nInterface = kInterfaceSerial;
    CHeldCall held;
    EXPECT_CALL(m_Api, ConnectDevice(0, 1, 0, 1, _, 10000)).WillOnce(held.Returning(kHandle));
    m_Controller.Connect(m_Fields);
    ASSERT_TRUE(held.WaitUntilEntered());
    EXPECT_TRUE(m_Controller.CallRunning());
    EXPECT_EQ(m_View.controls, Waiting(NotConnected()));

    // The strict fake takes no other call: each of these is refused now and is not carried out later.
    m_Controller.Disconnect();
    m_Controller.Connect(m_Fields);
    m_Controller.SendCommand(L"@ID@");
    m_Controller.Read(m_Fields);
    m_Controller.SetContinuousRead(true);
    m_Controller.OnTimer();
    EXPECT_TRUE(m_View.messages.empty());
    EXPECT_TRUE(m_View.readOutputHistory.empty());
    EXPECT_EQ(m_View.answer, L"untouched");

    held.Release();
    Settle();
    EXPECT_EQ(m_Controller.Handle(), kHandle);
    EXPECT_EQ(m_View.controls, Connected());
    // No completion is left over, so the refused actions left nothing to run later.
    EXPECT_EQ(m_View.PostedCount(), 0u);
    EXPECT_CALL(m_Api, DisconnectDevice(kHandle)).WillOnce(Return(1));
}

TEST_F(PanelController, AReadWithTheLongestTimeoutWaitsOffTheWindowsThreadAndClosingDoesNotWaitForIt)
{
    ConnectSerial();
    m_Fields.strReadTimeout = L"2147483647";
    CHeldCall held;
    EXPECT_CALL(m_Api, Read(kHandle, NotNull(), 20479u, 2147483647)).WillOnce(held.Returning(0));
    m_Controller.Read(m_Fields);
    ASSERT_TRUE(held.WaitUntilEntered());
    EXPECT_THAT(m_View.readOutputHistory, testing::ElementsAre(L"Reading..."));
    EXPECT_THAT(m_View.busyChanges, testing::ElementsAre(true));
    EXPECT_EQ(m_View.controls, Waiting(Connected()));

    // OK closes: the read time-out, disabled meanwhile, is not checked; the instrument is left to the
    // library's stop, since releasing it would wait for the read.
    m_Fields.strReadTimeout = L"x";
    EXPECT_TRUE(m_Controller.AcceptClose(m_Fields));
    // This newer expectation takes precedence over ConnectSerial's permissive release, so any
    // disconnect fails the test.
    EXPECT_CALL(m_Api, DisconnectDevice(_)).Times(0);
    m_Controller.Close();
    EXPECT_FALSE(m_View.controls.bTimerRunning);

    // When the read returns at last, nothing of it reaches the window.
    held.Release();
    // The worker has finished once this returns; nothing posted shows that the late read's
    // completion was dropped.
    EXPECT_TRUE(m_Controller.WaitUntilNoCallRuns(10000));
    EXPECT_EQ(m_View.PostedCount(), 0u);
    EXPECT_THAT(m_View.readOutputHistory, testing::ElementsAre(L"Reading..."));
}

TEST_F(PanelController, ContinuousReadSkipsTheTicksWhileItsPollIsOut)
{
    ConnectSerial();
    m_Controller.SetContinuousRead(true);
    CHeldCall held;
    EXPECT_CALL(m_Api, Read(kHandle, _, 20479u, 0)).WillOnce(DoAll(FillBuffer("1"), held.Returning(1)));
    m_Controller.OnTimer();
    ASSERT_TRUE(held.WaitUntilEntered());
    // A poll does not set the Waiting state or the wait cursor.
    EXPECT_EQ(m_View.controls, ContinuousReading()); // a poll does not hold the controls
    for (int tick = 0; tick < 5; ++tick)
        m_Controller.OnTimer(); // the strict fake takes no second read
    held.Release();
    Settle();
    EXPECT_EQ(m_View.readOutput, L"1");
    EXPECT_CALL(m_Api, Read(kHandle, _, 20479u, 0)).WillOnce(DoAll(FillBuffer("2"), Return(1)));
    m_Controller.OnTimer();
    Settle();
    EXPECT_EQ(m_View.readOutput, L"12");
}

TEST_F(PanelController, AnActionBehindAPollRunsOnceThePollsChunkIsShown)
{
    ConnectSerial();
    m_Controller.SetContinuousRead(true);
    CHeldCall held;
    EXPECT_CALL(m_Api, Read(kHandle, _, 20479u, 0)).WillOnce(DoAll(FillBuffer("1"), held.Returning(1)));
    m_Controller.OnTimer();
    ASSERT_TRUE(held.WaitUntilEntered());
    // The controls stay as they are behind a poll, and a click on one is not lost: the first action
    // runs after the poll, any other is refused.
    m_Controller.SendCommand(L"@ID@");
    // Only the send, the first click, is kept for after the poll; the disconnect is refused, so
    // the handle stays kHandle.
    m_Controller.Disconnect();
    EXPECT_EQ(m_View.answer, L"untouched");
    InSequence order;
    // The send must come only after the released poll's chunk has been shown.
    EXPECT_CALL(m_Api, SendCMD(kHandle, StrEq("@ID@"), _, _, _)).WillOnce(Return(-1));
    held.Release();
    Settle();
    EXPECT_EQ(m_View.readOutput, L"1");
    EXPECT_EQ(m_View.answer, L"*** WZ_SendCMD failed. ***");
    EXPECT_EQ(m_Controller.Handle(), kHandle);
    EXPECT_EQ(m_View.controls, ContinuousReading());
}

TEST_F(PanelController, ContinuousReadBreaksLinesAcrossItsChunksAsOneReadWould)
{
    struct SCase
    {
        std::vector<std::string> chunks;
        std::wstring strShown;
    };
    const SCase cases[] = {
        {{"1\r", "\n2\r\n"}, L"1\r\n2\r\n"},
        {{"A\r", "\n"}, L"A\r\n"},
        {{"A\r", "\n", "\nB"}, L"A\r\n\nB"},
        {{"A\r", "\n\nB"}, L"A\r\n\nB"},
        {{"A\r", "B"}, L"A\r\nB"},
        {{"A\r\n", "\nB"}, L"A\r\n\nB"},
        // The lone CR kept is a line break in the pane already; its LF adds none.
        {{"A\r\nB\r", "\nC"}, L"A\r\nB\rC"},
    };
    ConnectSerial();
    m_Controller.SetContinuousRead(true);
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(c.chunks));
        m_Controller.ClearOutput();
        for (const std::string& chunk : c.chunks)
        {
            EXPECT_CALL(m_Api, Read(kHandle, _, _, 0))
                .WillOnce(DoAll(FillBuffer(chunk), Return(static_cast<int32_t>(chunk.size()))));
            m_Controller.OnTimer();
            Settle();
        }
        EXPECT_EQ(m_View.readOutput, c.strShown);
    }
}

TEST_F(PanelController, AReadEndingInACarriageReturnIsContinuedWithoutABlankLine)
{
    ConnectSerial();
    // The plain read's CR is kept at the end of the pane, so the next poll's LF ends that same
    // line.
    EXPECT_CALL(m_Api, Read(kHandle, _, _, -1)).WillOnce(DoAll(FillBuffer("A\r"), Return(2)));
    m_Controller.Read(m_Fields);
    Settle();
    m_Controller.SetContinuousRead(true);
    EXPECT_CALL(m_Api, Read(kHandle, _, _, 0)).WillOnce(DoAll(FillBuffer("\nB"), Return(2)));
    m_Controller.OnTimer();
    Settle();
    EXPECT_EQ(m_View.readOutput, L"A\r\nB");
}

TEST_F(PanelController, ContinuousReadShowsTheLinesASingleReadOfTheSameBytesShows)
{
    struct SCase
    {
        std::vector<std::string> chunks;
        bool bFirstByRead; // the first chunk came from Read, the others from the continuous read
    };
    const SCase cases[] = {
        // A Nolvest's number lines, each chunk begun with the LF that ends the last one's line.
        {{"\nA\r\nB\r", "\nA\r\nB\r", "\nA\r\nB\r"}, false},
        {{"A\r\nB\r", "\nC"}, false},
        {{"A\r\nB\r", "\nC"}, true},
        {{"A\r", "\nB\r\n", "C"}, false},
        {{"A\r", "\n", "\nB"}, false},
        {{"A\r\n", "\nB"}, false},
        {{"A\r", "B\r", "\r\n"}, false},
        {{"A\r\r", "\nB"}, false},
        {{"\r", "\n", "\r", "\n"}, false},
        {{"A\r", "\nB"}, true},
    };
    ConnectSerial();
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::PrintToString(c.chunks));
        std::string whole;
        m_Controller.ClearOutput();
        for (size_t i = 0; i < c.chunks.size(); ++i)
        {
            const std::string& chunk = c.chunks[i];
            whole += chunk;
            const bool bByRead = i == 0 && c.bFirstByRead;
            // Continuous read is on for every chunk except a first one that comes from Read.
            m_Controller.SetContinuousRead(!bByRead);
            EXPECT_CALL(m_Api, Read(kHandle, _, _, bByRead ? -1 : 0))
                .WillOnce(DoAll(FillBuffer(chunk), Return(static_cast<int32_t>(chunk.size()))));
            if (bByRead)
                m_Controller.Read(m_Fields);
            else
                m_Controller.OnTimer();
            Settle();
        }
        const std::vector<std::wstring> shown = PaneLines(m_View.readOutputPieces);

        // With continuous read off, the single read below sets the pane anew, so readOutputPieces
        // then holds just its text.
        m_Controller.SetContinuousRead(false);
        EXPECT_CALL(m_Api, Read(kHandle, _, _, -1))
            .WillOnce(DoAll(FillBuffer(whole), Return(static_cast<int32_t>(whole.size()))));
        m_Controller.Read(m_Fields);
        Settle();
        EXPECT_EQ(shown, PaneLines(m_View.readOutputPieces));
    }
}

TEST_F(PanelController, EveryCallThatWaitsShowsTheWaitCursorUntilItsOutcomeIsShown)
{
    ConnectSerial();
    struct SCase
    {
        const char* pszAction;
        std::function<void(CHeldCall&)> expect;
        std::function<void()> act;
        // The continuous read's poll may not show the wait cursor at all.
        bool bWaits; // false: the continuous read's poll, which holds nothing
    };
    // Disconnect comes before Connect here, so the failed connect has no instrument to release
    // first.
    const SCase cases[] = {
        {"Send Command",
         [&](CHeldCall& held)
         { EXPECT_CALL(m_Api, SendCMD(kHandle, _, _, _, _)).WillOnce(held.Returning(int32_t{-1})); },
         [&] { m_Controller.SendCommand(L"@ID@"); }, true},
        // Clear output takes "Reading..." away; the wait cursor still shows the wait.
        {"Read, then Clear output",
         [&](CHeldCall& held) { EXPECT_CALL(m_Api, Read(kHandle, _, _, -1)).WillOnce(held.Returning(0)); },
         [&]
         {
             m_Controller.Read(m_Fields);
             m_Controller.ClearOutput();
         },
         true},
        {"a poll of the continuous read",
         [&](CHeldCall& held) { EXPECT_CALL(m_Api, Read(kHandle, _, _, 0)).WillOnce(held.Returning(0)); },
         [&]
         {
             m_Controller.SetContinuousRead(true);
             m_Controller.OnTimer();
         },
         false},
        {"Disconnect",
         [&](CHeldCall& held)
         { EXPECT_CALL(m_Api, DisconnectDevice(kHandle)).WillOnce(held.Returning(uint8_t{1})); },
         [&] { m_Controller.Disconnect(); }, true},
        // Its failure's message comes once the wait is over.
        {"Connect",
         [&](CHeldCall& held)
         { EXPECT_CALL(m_Api, ConnectDevice(_, _, _, _, _, _)).WillOnce(held.Returning(uint32_t{0})); },
         [&] { m_Controller.Connect(m_Fields); }, true},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.pszAction);
        m_View.busyChanges.clear();
        CHeldCall held;
        c.expect(held);
        c.act();
        ASSERT_TRUE(held.WaitUntilEntered());
        // Once the call has come, the cursor is on and not yet off.
        EXPECT_EQ(m_View.busyChanges, c.bWaits ? std::vector<bool>{true} : std::vector<bool>{});
        held.Release();
        Settle();
        EXPECT_EQ(m_View.busyChanges, c.bWaits ? std::vector<bool>({true, false}) : std::vector<bool>{});
        // Switching continuous read off gives every case a stopped timer to start from.
        m_Controller.SetContinuousRead(false);
        // This also clears ConnectSerial's permissive release, so each release after it must be
        // expected by its own case.
        testing::Mock::VerifyAndClearExpectations(&m_Api);
    }
    // The failed connect's message is the only message shown, and it came after the wait cursor
    // was turned off.
    EXPECT_THAT(m_View.messages, testing::ElementsAre(L"Connection failed"));
    EXPECT_EQ(m_View.nMessagesUnderWait, 0);
}

TEST(PanelControllerLifetime, TheInstrumentStillHeldIsReleasedAtTheEnd)
{
    testing::StrictMock<CMockApi> api;
    CRecordingView view;
    EXPECT_CALL(api, CheckCompatibility(1, 0)).WillOnce(Return(0));
    EXPECT_CALL(api, ConnectDevice(_, _, _, _, _, _)).WillOnce(Return(5));
    EXPECT_CALL(api, DisconnectDevice(5)).WillOnce(Return(1));
    // The controller is declared after the fake and the view, so it is destroyed first, and the
    // release of handle 5 at its end reaches a live fake.
    CPanelController controller(api, view);
    ASSERT_TRUE(controller.Start());
    controller.Connect(controller.InitialFields());
    Settle(controller, view);
}

} // namespace
