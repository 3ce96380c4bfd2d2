// The program WzLinkPanel as a user meets it: on a real X server (Xvfb), through Qt's xcb platform and the
// real shared library, driven by keys that xdotool types, against a simulated instrument on Ethernet.
// Needs Xvfb and xdotool (scripts/install-deps --ci); skips where they are not installed.
#include "tests/support/ChildProcess.h"
#include "tests/support/Loopback.h"
#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/Models.h"
#include "tools/wzsim/transports/TcpServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifdef WZ_TEST_HAVE_XCB
#include <xcb/xcb.h>
#endif

namespace
{

using Clock = std::chrono::steady_clock;

// Bounds for what takes well under a second on an idle machine; a sanitizer build on a busy one is
// slower by far, and none of them is a speed that is asserted.
constexpr int kStartMs = 30000;
constexpr int kToolMs = 20000;
// The connect's time-out typed into the panel, and the bound for the program's end after the close
// request: a window that waited for the connect would still be open at that bound.
constexpr const char* kConnectTimeoutMs = "100000";
constexpr int kEndMs = 30000;

bool OnPath(const char* program)
{
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "";
    size_t start = 0;
    while (start <= folders.size())
    {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        std::string candidate = folders.substr(start, end - start) + "/" + program;
        if (end > start && access(candidate.c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

int MsLeft(Clock::time_point deadline)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Reads a child's output until it ends (the child has then ended or closed it) or until the deadline;
// true when it ended in time.
bool OutputEnds(wztest::CChildProcess& child, Clock::time_point deadline, std::vector<std::string>* lines)
{
    for (;;)
    {
        std::optional<std::string> line = child.ReadLine(MsLeft(deadline));
        if (!line) return MsLeft(deadline) > 0;
        if (lines) lines->push_back(*line);
    }
}

// Runs xdotool with the arguments to its end; its output lines, or nullopt when it failed or did not end
// within timeoutMs (it is stopped then).
std::optional<std::vector<std::string>> Xdotool(std::vector<std::string> arguments, int timeoutMs = kToolMs)
{
    arguments.insert(arguments.begin(), "xdotool");
    wztest::CChildProcess tool(arguments);
    std::vector<std::string> lines;
    if (!OutputEnds(tool, Clock::now() + std::chrono::milliseconds(timeoutMs), &lines)) return std::nullopt;
    int status = tool.Wait();
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return lines;
}

#ifdef WZ_TEST_HAVE_XCB
// What the close button of a window manager's title bar sends: WM_PROTOCOLS with WM_DELETE_WINDOW.
bool SendCloseRequest(const std::string& display, uint32_t window)
{
    xcb_connection_t* connection = xcb_connect(display.c_str(), nullptr);
    bool bSent = false;
    if (!xcb_connection_has_error(connection))
    {
        auto atom = [&](const char* name)
        {
            xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
                connection, xcb_intern_atom(connection, 0, static_cast<uint16_t>(std::strlen(name)), name),
                nullptr);
            xcb_atom_t result = reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
            std::free(reply);
            return result;
        };
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom("WM_PROTOCOLS");
        event.data.data32[0] = atom("WM_DELETE_WINDOW");
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_generic_error_t* error = xcb_request_check(
            connection, xcb_send_event_checked(connection, 0, window, XCB_EVENT_MASK_NO_EVENT,
                                               reinterpret_cast<const char*>(&event)));
        bSent = error == nullptr && event.type != XCB_ATOM_NONE;
        std::free(error);
    }
    xcb_disconnect(connection);
    return bSent;
}
#endif

// WzLinkPanel on an X server of the test's own, with the library's Ethernet instrument on a loopback
// address of the process's own.
class PanelOnX : public testing::Test
{
protected:
    void SetUp() override
    {
        if (!wztest::ProgramEmulator().empty()) GTEST_SKIP() << "the build's programs run under an emulator";
        for (const char* program : {"Xvfb", "xdotool"})
            if (!OnPath(program)) GTEST_SKIP() << program << " is not installed (scripts/install-deps --ci)";
        // The first free display.
        m_pServer = std::make_unique<wztest::CChildProcess>(std::vector<std::string>{
            "Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"});
        std::optional<std::string> number = m_pServer->ReadLine(kStartMs);
        ASSERT_TRUE(number && !number->empty()) << "Xvfb did not start";
        m_strDisplay = ":" + *number;
    }
    void TearDown() override { unsetenv("LSAN_OPTIONS"); }

    // Starts the panel with the address field preset to the instrument's; its window's id, empty when
    // it did not appear.
    std::string StartPanel()
    {
        setenv("DISPLAY", m_strDisplay.c_str(), 1);
        setenv("QT_QPA_PLATFORM", "xcb", 1);
        setenv("WZLINK_PANEL_IP", m_strAddress.c_str(), 1);
        // A sanitizer build's leak check at the program's exit, without what libdbus leaves behind under Qt.
        setenv("LSAN_OPTIONS", "suppressions=" WZ_SOURCE_DIR "/tests/panel/QtLeaks.supp", 1);
        m_pPanel = std::make_unique<wztest::CChildProcess>(std::vector<std::string>{WZ_PANEL_PATH}, true);
        std::optional<std::vector<std::string>> found =
            Xdotool({"search", "--sync", "--onlyvisible", "--name", "^WzLinkPanel$"}, kStartMs);
        return found && !found->empty() ? found->front() : std::string();
    }

    // Up to kStartMs until the instrument has received text; true when it has.
    bool WaitUntilReceived(const wzsim::CInstrument& instrument, const std::string& text)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(kStartMs);
        while (instrument.Received().find(text) == std::string::npos && MsLeft(deadline) > 0)
            std::optional<std::string> output = m_pPanel->ReadLine(50); // a pause that also takes its output
        return instrument.Received().find(text) != std::string::npos;
    }

    const std::string m_strAddress = wztest::ProcessLoopbackAddress();
    std::unique_ptr<wztest::CChildProcess> m_pServer;
    std::string m_strDisplay;
    std::unique_ptr<wztest::CChildProcess> m_pPanel;
};

TEST_F(PanelOnX, ACloseRequestWhileAConnectWaitsEndsTheProgramAtOnce)
{
#ifndef WZ_TEST_HAVE_XCB
    GTEST_SKIP() << "built without libxcb, which sends the close request";
#else
    // A Dedadaru that takes the connection and answers nothing: the connect waits its whole time-out.
    wzsim::CInstrument instrument{*wzsim::FindModel(10)};
    wzsim::SFaults silent;
    silent.bSilent = true;
    instrument.SetFaults(silent);
    wzsim::CTcpServer line(instrument, m_strAddress, wzsim::kInstrumentPort);
    const std::string window = StartPanel();
    ASSERT_FALSE(window.empty()) << "the panel's window did not appear";

    // From the device type field, where the window starts: Ethernet in the interface list, the
    // longest connect time-out, then Connect.
    ASSERT_TRUE(Xdotool({"windowfocus", window}));
    ASSERT_TRUE(Xdotool({"key", "--delay", "40", "Tab", "Down", "Tab", "Tab", "Tab", "Tab", "ctrl+a"}));
    ASSERT_TRUE(Xdotool({"type", "--delay", "40", kConnectTimeoutMs}));
    ASSERT_TRUE(Xdotool({"key", "--delay", "40", "Tab", "space"}));
    const auto connecting = Clock::now() + std::chrono::milliseconds(kStartMs);
    while (instrument.Received().empty() && MsLeft(connecting) > 0)
        std::optional<std::string> output = m_pPanel->ReadLine(50); // a pause that also takes its output
    ASSERT_FALSE(instrument.Received().empty()) << "the connect did not reach the instrument";

    // The close button, while the connect still waits for the silent instrument.
    ASSERT_TRUE(SendCloseRequest(m_strDisplay, static_cast<uint32_t>(std::stoul(window))));
    std::vector<std::string> output;
    ASSERT_TRUE(OutputEnds(*m_pPanel, Clock::now() + std::chrono::milliseconds(kEndMs), &output))
        << "the panel is still open after the close request";
    int status = m_pPanel->Wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status << ":\n"
                                                               << testing::PrintToString(output);
#endif
}

TEST_F(PanelOnX, ASecondReturnAfterAKeyboardReadSendsNothingToTheInstrument)
{
    // A Dedadaru that answers, and says nothing unasked: a read finds nothing and sends nothing.
    wzsim::CInstrument instrument{*wzsim::FindModel(10)};
    wzsim::CTcpServer line(instrument, m_strAddress, wzsim::kInstrumentPort);
    const std::string window = StartPanel();
    ASSERT_FALSE(window.empty()) << "the panel's window did not appear";
    const std::string unasked = "NOT-ASKED-FOR";
    const std::string asked = "SENT-BY-RETURN";
    const std::string delay = "100";

    // From the device type field, where the window starts: Ethernet, then the command field (past
    // Connect and the disabled Disconnect), which gets a command; back to Connect and press it.
    ASSERT_TRUE(Xdotool({"windowfocus", window}));
    ASSERT_TRUE(Xdotool({"key", "--delay", delay, "Tab", "Down", "Tab", "Tab", "Tab", "Tab", "Tab", "Tab"}));
    ASSERT_TRUE(Xdotool({"type", "--delay", delay, unasked}));
    ASSERT_TRUE(Xdotool({"key", "--delay", delay, "shift+Tab", "space"}));
    // The identification is the connect's last exchange.
    ASSERT_TRUE(WaitUntilReceived(instrument, "@ID@")) << "the connect did not reach the instrument";

    // Connect, disabled once connected, has left the focus on the window; backwards from there: OK,
    // About, the read output, Read, the read time-out, which gets 0 (a read that only polls). Forward
    // to Read, and Return twice: the first reads, the second too, on the button that has the focus.
    ASSERT_TRUE(Xdotool({"key", "--delay", delay, "shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab",
                         "shift+Tab", "ctrl+a"}));
    ASSERT_TRUE(Xdotool({"type", "--delay", delay, "0"}));
    ASSERT_TRUE(Xdotool({"key", "--delay", delay, "Tab", "Return", "Return"}));

    // Back from Read to the command field: the read time-out, Clear output, Continuous read, the
    // answer, Send Command. A command typed there and sent with Return comes after whatever the two
    // Returns sent, since the panel makes its calls one at a time in the order they were asked for.
    ASSERT_TRUE(Xdotool({"key", "--delay", delay, "shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab",
                         "shift+Tab", "shift+Tab", "ctrl+a"}));
    ASSERT_TRUE(Xdotool({"type", "--delay", delay, asked}));
    ASSERT_TRUE(Xdotool({"key", "Return"}));
    const bool bAskedSent = WaitUntilReceived(instrument, asked);
    EXPECT_EQ(instrument.Received().find(unasked), std::string::npos) << instrument.Received();
    EXPECT_TRUE(bAskedSent) << "the command asked for did not reach the instrument";

    m_pPanel->Stop();
}

} // namespace
