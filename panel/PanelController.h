// The behaviour of the panel, free of any window system: it takes the field texts the view read, drives
// the library through CWzApi, and tells the view what to show. The view only reads its fields, calls
// one handler per user action and applies what it is told.
#pragma once

#include "panel/CallWorker.h"
#include "panel/WzApi.h"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace Panel
{

// Positions in the interface list; the list holds "Serial", "USB", "Ethernet" in this order.
constexpr int kInterfaceSerial = 0;
constexpr int kInterfaceUsb = 1;
constexpr int kInterfaceEthernet = 2;
constexpr int kNoInterface = -1;

// The model that has no serial interface.
constexpr unsigned kPlatformDeviceType = 10;

// The period of the continuous read.
constexpr int kContinuousReadPeriodMs = 200;

// The library's interface version the panel was written for.
constexpr uint16_t kApiMajor = 1;
constexpr uint16_t kApiMinor = 0;

namespace Texts
{
inline constexpr std::wstring_view kIncompatibleVersion = L"Incompatible WzLink Version";
inline constexpr std::wstring_view kSerialNotSupported = L"Serial Interface not supported on platform device";
inline constexpr std::wstring_view kConnectionFailed = L"Connection failed";
inline constexpr std::wstring_view kSendFailed = L"*** WZ_SendCMD failed. ***";
inline constexpr std::wstring_view kSendOk = L"*** WZ_SendCMD ok. Answer from device see below. ***\r\n\r\n";
inline constexpr std::wstring_view kNoReply = L"<no reply>";
inline constexpr std::wstring_view kReading = L"Reading...";
inline constexpr std::wstring_view kReadTimedOut = L"*** Timeout occurred and no byte was read. ***";
} // namespace Texts

// The fields the user types into.
enum class EField
{
    DeviceType,
    Port,
    ConnectTimeout,
    ReadTimeout,
    IpAddress
};

// The field texts as the view read them, and the two choices that go with them.
struct SFieldValues
{
    std::wstring strDeviceType;
    std::wstring strPort;
    std::wstring strConnectTimeout;
    std::wstring strReadTimeout;
    std::wstring strIpAddress;
    int nInterface = kInterfaceUsb; // kNoInterface when nothing is selected
    bool bScan = false;
};

// What the buttons and boxes show; a function of "an instrument is held", "continuous read is on" and "a
// call waits in the library" (which disables every control that would call it).
struct SControlState
{
    bool bConnectEnabled = true;
    bool bDisconnectEnabled = false;
    bool bSendEnabled = false;
    bool bReadEnabled = false;
    bool bReadTimeoutEnabled = false;
    bool bContinuousEnabled = false;
    bool bContinuousTicked = false;
    bool bTimerRunning = false;

    bool operator==(const SControlState&) const = default;
};

// What the controller asks of the window.
class CPanelView
{
public:
    virtual ~CPanelView() = default;

    virtual void ApplyControls(const SControlState& state) = 0;
    virtual void SelectInterface(int index) = 0;
    // A modal message box with an OK button only.
    virtual void ShowMessage(std::wstring_view text) = 0;
    virtual void FocusField(EField field) = 0;
    // Replace the answer pane's text and draw it at once.
    virtual void SetAnswer(std::wstring_view text) = 0;
    // Replace the read-output pane's text, draw it at once and keep its end in sight.
    virtual void SetReadOutput(std::wstring_view text) = 0;
    // Add to the end of the read-output pane and keep its end in sight.
    virtual void AppendReadOutput(std::wstring_view text) = 0;
    virtual void ClearCommand() = 0;
    // The wait cursor, from the start of a call that waits until its outcome is about to be shown.
    virtual void SetBusy(bool bBusy) = 0;
    // Called on the call worker's thread, never once the controller's Detach has returned: runs the
    // completion on the window's thread, later, unless the window has gone by then.
    virtual void PostToWindow(std::function<void()> completion) = 0;
};

// The field values once they passed validation.
struct SSettings
{
    unsigned nDeviceType = 10;
    unsigned nPort = 1;
    int nConnectTimeoutMs = 10000;
    int nReadTimeoutMs = -1;
};

class CPanelController
{
public:
    // Answer buffers: the library is told one byte less than there is, so the text always ends in 0.
    static constexpr uint32_t kAnswerSize = 20480;
    static constexpr uint32_t kReadSize = 20479;
    // The library's default time-out for a command.
    static constexpr int32_t kDefaultCommandTimeout = -1;
    // A read of the continuous read only polls.
    static constexpr int32_t kPollTimeout = 0;

    // The library's calls run on a worker thread of the controller's own; each handler that calls one
    // ends when the call has started, and its remaining steps run in the completion the view posts
    // back. While a call waits, every handler that would call the library again does nothing; behind a
    // poll of the continuous read (1 ms in the library), the first such handler runs once it is shown.
    CPanelController(CWzApi& api, CPanelView& view);
    // Detaches; releases a held instrument unless a call still runs, whose instrument the library's stop
    // releases at exit. The view is not touched any more.
    ~CPanelController();
    CPanelController(const CPanelController&) = delete;
    CPanelController& operator=(const CPanelController&) = delete;

    // Checks the library's interface version. False (after the message) when it does not fit: the
    // program then ends. True: the controls have their start state.
    bool Start();
    // What the fields hold when the window opens.
    SFieldValues InitialFields() const;

    void Connect(const SFieldValues& fields);
    void Disconnect();
    void SendCommand(std::wstring_view command);
    void Read(const SFieldValues& fields);
    void SetContinuousRead(bool bOn);
    void OnTimer();
    void ClearOutput();
    void DeviceTypeEdited(const SFieldValues& fields);
    // Closing by OK validates the fields the user can edit first; false: the window stays open.
    bool AcceptClose(const SFieldValues& fields);
    // The window closes: the timer stops and a held instrument is released; with a call still running,
    // the window does not wait for it: its completion is dropped and the library's stop at exit ends it.
    void Close();
    // The view goes: no completion is posted to it any more, a call still running ends on its own.
    void Detach();

    uint32_t Handle() const { return m_nHandle; }
    const SControlState& Controls() const { return m_Controls; }
    // A call has started and its completion has not run yet.
    bool CallRunning() const { return m_Worker.Busy(); }
    // Up to timeoutMs for a detached call to return from the library (for tests, before their fake goes).
    bool WaitUntilNoCallRuns(int timeoutMs) { return m_Worker.WaitUntilIdle(timeoutMs); }

    // The address the Ip Address field starts with: WZLINK_PANEL_IP when it holds an IPv4 address,
    // else the compiled-in default.
    static std::wstring PresetIpAddress();
    // An IPv4 address of four decimal numbers 0-255, written back without leading zeros; nullopt for
    // anything else.
    static std::optional<std::string> NormaliseIpAddress(std::wstring_view text);
    // Instrument text as the panes show it: a lone carriage return starts a new line, unless the text
    // already holds a carriage-return line-feed pair somewhere.
    static std::wstring WithLineBreaks(std::wstring text);

private:
    // Validates the given fields, in the order the window has always checked them (the others keep
    // their defaults); on failure the message names the field and its range, the field gets the focus,
    // and nullopt stops the action.
    std::optional<SSettings> TakeFieldValues(const SFieldValues& fields, std::initializer_list<EField> used);
    void RejectField(EField field);
    // Starts a call on the worker; false when one runs. A waiting call shows the wait cursor and
    // disables the controls until its completion; a poll of the continuous read (1 ms in the library)
    // leaves them as they are.
    bool StartCall(bool bWaits, CCallWorker::FCall call);
    // True when a call runs, so the handler must stop: the action is then kept to run after a poll
    // (the first one only), or refused behind a call that waits.
    bool Held(std::function<void()> action);
    // A chunk of the continuous read as it is appended: a line feed that completes a carriage return
    // already shown as a line break is dropped, so the pane shows the lines a single Read of the same
    // bytes shows.
    std::wstring ContinuedText(std::wstring text);
    // Remembers whether the text shown last ended in a carriage return (a line break in the pane).
    void NoteLineBreaks(const std::wstring& text);
    void ReleaseInstrument();
    void UpdateControls();

    CWzApi& m_Api;
    CPanelView& m_View;
    uint32_t m_nHandle = 0;
    bool m_bContinuousRead = false;
    bool m_bWaiting = false;
    bool m_bShownEndsInCr = false;
    std::function<void()> m_AfterPoll;
    SControlState m_Controls;
    // Last, so it goes first: no completion can come once the rest is being destroyed.
    CCallWorker m_Worker;
};

} // namespace Panel
