// The real window through the real shared library: its start state and field checks, and a whole
// session with a simulated instrument on a pseudo-terminal linked as a port of the test's own folder.
// Runs on Qt's offscreen platform; message boxes are recorded instead of shown.
#include "panel/PanelWindow.h"
#include "tests/support/PortFolder.h"
#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/Models.h"
#include "tools/wzsim/transports/PtyServer.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCursor>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace
{

using wztest::CScopedPortFolder;

using namespace Panel;

class CTestWindow : public CPanelWindow
{
public:
    using CPanelWindow::CPanelWindow;

    QStringList messages;
    int nAboutShown = 0;

protected:
    void ShowMessageBox(const QString& text) override { messages << text; }
    void ShowAbout() override { ++nAboutShown; }
};

class PanelWindow : public testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char name[] = "test_panel";
        static char* argv[] = {name, nullptr};
        s_pApplication = new QApplication(argc, argv);
    }
    static void TearDownTestSuite()
    {
        delete s_pApplication;
        s_pApplication = nullptr;
    }

    void SetUp() override
    {
        unsetenv("WZLINK_PANEL_IP");
        ASSERT_TRUE(m_Window.Start());
        m_Window.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&m_Window));
    }

    template <class T> T* Control(const char* name)
    {
        T* control = m_Window.findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(control, nullptr) << name;
        return control;
    }
    QLineEdit* Edit(const char* name) { return Control<QLineEdit>(name); }
    QPushButton* Button(const char* name) { return Control<QPushButton>(name); }
    // The library's calls return on the worker's thread; their outcome is shown once the event loop
    // has run the completion.
    void WaitForTheCall()
    {
        EXPECT_TRUE(QTest::qWaitFor([&] { return !m_Window.CallRunning(); }, kCallWaitMs));
    }
    void Click(const char* name)
    {
        Button(name)->click();
        WaitForTheCall();
    }
    // Return as the keyboard gives it: to the control with the focus, else to the window, and on to
    // the window when the control does not take it.
    void PressReturn()
    {
        QWidget* focus = QApplication::focusWidget();
        QTest::keyClick(focus ? focus : &m_Window, Qt::Key_Return);
    }
    static bool WaitCursorShown()
    {
        return QApplication::overrideCursor() && QApplication::overrideCursor()->shape() == Qt::WaitCursor;
    }

    // Far more than any call here takes (a connect that finds nothing, a read of 2 s).
    static constexpr int kCallWaitMs = 30000;

    static QApplication* s_pApplication;
    CScopedPortFolder m_Ports;
    CTestWindow m_Window{LibraryApi()};
};

QApplication* PanelWindow::s_pApplication = nullptr;

TEST_F(PanelWindow, StartsNotConnectedWithTheDialogsValues)
{
    EXPECT_EQ(Edit("deviceType")->text(), "10");
    EXPECT_EQ(Edit("port")->text(), "1");
    EXPECT_EQ(Edit("connectTimeout")->text(), "10000");
    EXPECT_EQ(Edit("readTimeout")->text(), "-1");
    EXPECT_EQ(Edit("ipAddress")->text(), "192.168.0.100");
    EXPECT_EQ(Control<QComboBox>("interface")->currentText(), "USB");
    EXPECT_EQ(Control<QComboBox>("interface")->count(), 3);
    EXPECT_FALSE(Control<QCheckBox>("scan")->isChecked());
    EXPECT_TRUE(Button("connect")->isEnabled());
    for (const char* name : {"disconnect", "sendCommand", "read"})
        EXPECT_FALSE(Button(name)->isEnabled()) << name;
    EXPECT_FALSE(Edit("readTimeout")->isEnabled());
    EXPECT_FALSE(Control<QCheckBox>("continuousRead")->isEnabled());
    EXPECT_TRUE(Button("sendCommand")->isDefault());
    EXPECT_TRUE(m_Window.messages.isEmpty());
}

TEST_F(PanelWindow, TheIpAddressFieldKeepsWhatIsTypedAndConnectRefusesWhatIsNoAddress)
{
    QLineEdit* address = Edit("ipAddress");
    Control<QComboBox>("interface")->setCurrentIndex(kInterfaceEthernet);
    for (const char* typed : {"127.0.6.1:3728", "300.1x.2.3"})
    {
        SCOPED_TRACE(typed);
        m_Window.messages.clear();
        address->clear();
        QTest::keyClicks(address, typed);
        EXPECT_EQ(address->text(), typed);
        Click("connect");
        EXPECT_EQ(m_Window.messages,
                  QStringList{"Ip Address: please enter four numbers between 0 and 255, separated by dots."});
        EXPECT_TRUE(address->hasFocus());
    }
}

TEST_F(PanelWindow, EachNumberFieldShowsTheWholeOfItsWidestValue)
{
    struct SCase
    {
        const char* pszField;
        const char* pszWidest;
    };
    const SCase cases[] = {
        {"readTimeout", "-2147483648"}, {"readTimeout", "2147483647"},
        {"connectTimeout", "100000"},   {"port", "1024"},
        {"deviceType", "32"},           {"ipAddress", "255.255.255.255"},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.pszField);
        QLineEdit* edit = Edit(c.pszField);
        edit->setEnabled(true);
        edit->setFocus();
        edit->clear();
        QTest::keyClicks(edit, c.pszWidest);
        EXPECT_EQ(edit->text(), c.pszWidest);
        // With the cursor at the end, the text's first character is still inside the field: nothing of
        // it has scrolled out of sight.
        edit->end(false);
        edit->repaint(); // the line edit scrolls its text as it paints it
        EXPECT_GE(edit->inputMethodQuery(Qt::ImCursorRectangle).toRect().center().x() -
                      edit->fontMetrics().horizontalAdvance(edit->text()),
                  0)
            << edit->width();
    }
}

TEST_F(PanelWindow, ABadFieldIsFocusedAndNothingIsConnected)
{
    Edit("port")->setText("0");
    Click("connect");
    EXPECT_EQ(m_Window.messages, QStringList{"Port: please enter an integer between 1 and 1024."});
    EXPECT_TRUE(Edit("port")->hasFocus());
    EXPECT_EQ(Edit("port")->selectedText(), "0");
    EXPECT_TRUE(Button("connect")->isEnabled());
}

TEST_F(PanelWindow, TheDedadaruOnSerialIsSwitchedToUsb)
{
    auto* interfaces = Control<QComboBox>("interface");
    interfaces->setCurrentIndex(kInterfaceSerial);
    Click("connect");
    EXPECT_EQ(m_Window.messages, QStringList{"Serial Interface not supported on platform device"});
    EXPECT_EQ(interfaces->currentIndex(), kInterfaceUsb);

    interfaces->setCurrentIndex(kInterfaceSerial);
    Edit("deviceType")->clear();
    QTest::keyClicks(Edit("deviceType"), "10");
    EXPECT_EQ(interfaces->currentIndex(), kInterfaceUsb);
    EXPECT_EQ(m_Window.messages.size(), 1);
}

TEST_F(PanelWindow, AConnectThatFindsNothingSaysSo)
{
    Edit("deviceType")->setText("0");
    Control<QComboBox>("interface")->setCurrentIndex(kInterfaceSerial);
    Edit("port")->setText("4"); // nothing is linked as COM4 in the test's port folder
    Click("connect");
    EXPECT_EQ(m_Window.messages, QStringList{"Connection failed"});
    EXPECT_TRUE(Button("connect")->isEnabled());
    EXPECT_FALSE(Button("disconnect")->isEnabled());
}

TEST_F(PanelWindow, OkChecksTheFieldsBeforeClosing)
{
    Edit("connectTimeout")->setText("100001");
    Button("ok")->click();
    EXPECT_TRUE(m_Window.isVisible());
    EXPECT_EQ(m_Window.messages,
              QStringList{"Connect timeout in ms: please enter an integer between 0 and 100000."});
    Edit("connectTimeout")->setText("100000");
    Button("ok")->click();
    EXPECT_FALSE(m_Window.isVisible());
    EXPECT_EQ(m_Window.result(), QDialog::Accepted);
}

// Real-time waits. The late answer comes a little after the library's command time-out of 1000 ms; a
// serial read waits for its whole count, so the read's time-out is spent in full, and it is short.
constexpr uint32_t kLateAnswerMs = 1200;
constexpr int kReadTimeoutMs = 2000;
constexpr int kAnswerWaitMs = 5000;
constexpr unsigned kPort = 2;

class PanelWindowSession : public PanelWindow
{
protected:
    void SetUp() override
    {
        PanelWindow::SetUp();
        m_Server.LinkAs(m_Ports.Path(), kPort);
    }

    void ConnectToTheInstrument()
    {
        Edit("deviceType")->setText("0");
        Control<QComboBox>("interface")->setCurrentIndex(kInterfaceSerial);
        Edit("port")->setText(QString::number(kPort));
        Click("connect");
        ASSERT_TRUE(m_Window.messages.isEmpty()) << m_Window.messages.join(", ").toStdString();
        ASSERT_FALSE(Button("connect")->isEnabled());
    }

    QString ReadOutput() { return Control<QPlainTextEdit>("readOutput")->toPlainText(); }

    wzsim::CInstrument m_Instrument{*wzsim::FindModel(0)};
    wzsim::CPtyServer m_Server{m_Instrument};
};

TEST_F(PanelWindowSession, ConnectsSendsReadsAndDisconnects)
{
    ConnectToTheInstrument();
    EXPECT_TRUE(Button("disconnect")->isEnabled());
    EXPECT_TRUE(Button("sendCommand")->isEnabled());
    EXPECT_TRUE(Button("read")->isEnabled());
    EXPECT_TRUE(Edit("readTimeout")->isEnabled());
    EXPECT_TRUE(Control<QCheckBox>("continuousRead")->isEnabled());

    Edit("command")->setText("@ID@");
    QTest::keyClick(Edit("command"), Qt::Key_Return); // the default button
    WaitForTheCall();
    const QString answer = Control<QPlainTextEdit>("answer")->toPlainText();
    EXPECT_TRUE(answer.startsWith("*** WZ_SendCMD ok. Answer from device see below. ***\n\n"))
        << answer.toStdString();
    EXPECT_TRUE(answer.contains("Durovan 3")) << answer.toStdString();

    // An instrument that answers late leaves its answer on the line, for the reads to find.
    wzsim::SFaults late;
    late.nDelayMs = kLateAnswerMs;
    m_Instrument.SetFaults(late);
    Click("sendCommand");
    EXPECT_EQ(Control<QPlainTextEdit>("answer")->toPlainText(), "*** WZ_SendCMD failed. ***");
    Edit("readTimeout")->setText(QString::number(kReadTimeoutMs));
    Click("read");
    EXPECT_TRUE(ReadOutput().contains("Durovan 3")) << ReadOutput().toStdString();

    Button("clearOutput")->click();
    EXPECT_EQ(ReadOutput(), "");
    Control<QCheckBox>("continuousRead")->click();
    EXPECT_FALSE(Button("read")->isEnabled());
    EXPECT_FALSE(Edit("readTimeout")->isEnabled());
    Click("sendCommand");
    EXPECT_TRUE(QTest::qWaitFor([&] { return ReadOutput().contains("Durovan 3"); }, kAnswerWaitMs))
        << ReadOutput().toStdString();

    // For a person to look at: every control, connected, with an answer and read data shown.
    EXPECT_TRUE(m_Window.grab().save(QStringLiteral(WZ_TEST_BINARY_DIR "/wzlinkpanel.png")));

    Click("disconnect");
    EXPECT_TRUE(Button("connect")->isEnabled());
    EXPECT_FALSE(Button("sendCommand")->isEnabled());
    EXPECT_FALSE(Control<QCheckBox>("continuousRead")->isChecked());
    EXPECT_FALSE(Control<QCheckBox>("continuousRead")->isEnabled());
    EXPECT_EQ(ReadOutput(), "");
    EXPECT_EQ(Control<QPlainTextEdit>("answer")->toPlainText(), "");
    EXPECT_EQ(Edit("command")->text(), "");
    EXPECT_TRUE(m_Window.messages.isEmpty()) << m_Window.messages.join(", ").toStdString();
}

// The number of times the command's text reached the instrument.
size_t TimesSent(const std::string& received, const std::string& command)
{
    size_t count = 0;
    for (size_t at = received.find(command); at != std::string::npos; at = received.find(command, at + 1))
        ++count;
    return count;
}

TEST_F(PanelWindowSession, TheButtonReturnPressedKeepsTheFocusAndReturnSendsNothingElse)
{
    ConnectToTheInstrument();
    Edit("readTimeout")->setText("300");
    Edit("command")->setText("@ID@");
    struct SCase
    {
        const char* pszButton;
        size_t nCommandsSent; // by the two Returns on the button
    };
    for (SCase c : {SCase{"read", 0}, SCase{"sendCommand", 2}})
    {
        SCOPED_TRACE(c.pszButton);
        QPushButton* used = Button(c.pszButton);
        used->setFocus(Qt::TabFocusReason);
        m_Instrument.ClearReceived();
        PressReturn();
        ASSERT_TRUE(m_Window.CallRunning());
        EXPECT_FALSE(used->isEnabled());
        EXPECT_TRUE(WaitCursorShown());
        // While the call waits the focus is on no control, so this Return does nothing.
        for (const char* name : {"answer", "readOutput", "command", "clearOutput"})
            EXPECT_FALSE(Control<QWidget>(name)->hasFocus()) << name;
        PressReturn();
        WaitForTheCall();
        EXPECT_TRUE(used->hasFocus());
        EXPECT_FALSE(WaitCursorShown());
        // Back on the button, Return presses it again, and nothing else.
        PressReturn();
        EXPECT_TRUE(m_Window.CallRunning());
        WaitForTheCall();
        EXPECT_TRUE(used->hasFocus());
        EXPECT_EQ(TimesSent(m_Instrument.Received(), "@ID@"), c.nCommandsSent);
    }
}

TEST_F(PanelWindowSession, ReturnSendsTheCommandFromTheCommandFieldOnly)
{
    ConnectToTheInstrument();
    Edit("command")->setText("@ID@");
    m_Instrument.ClearReceived();
    for (const char* name : {"deviceType", "interface", "scan", "port", "ipAddress", "connectTimeout",
                             "answer", "continuousRead", "readTimeout", "readOutput"})
    {
        SCOPED_TRACE(name);
        Control<QWidget>(name)->setFocus(Qt::TabFocusReason);
        PressReturn();
        EXPECT_FALSE(m_Window.CallRunning());
    }
    EXPECT_EQ(m_Instrument.Received(), "");
    Edit("command")->setFocus(Qt::TabFocusReason);
    PressReturn();
    EXPECT_TRUE(m_Window.CallRunning());
    WaitForTheCall();
    EXPECT_EQ(TimesSent(m_Instrument.Received(), "@ID@"), 1u);
    EXPECT_TRUE(Control<QPlainTextEdit>("answer")->toPlainText().contains("Durovan 3"));
}

TEST_F(PanelWindow, TheAboutBoxIsReachedByItsButton)
{
    Button("about")->click();
    EXPECT_EQ(m_Window.nAboutShown, 1);
}

} // namespace
