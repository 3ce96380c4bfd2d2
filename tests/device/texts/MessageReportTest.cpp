/*
 * Checks how ReportMessage turns a message kind and a text into a caption, a style and a final
 * message, and hands them to the installed message sink. The fixture installs a sink that records
 * the last call, counts the calls and always answers 1, and it removes the sink again after each
 * test. With no sink installed the report goes to stderr as one line and yields 0. SetMessageSink
 * gives back the sink it replaces, so a caller can restore it.
 */
#include "device/texts/MessageReport.h"

#include "device/texts/StringTable.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using namespace Device;

// What the recording sink saw on its last call, plus how many calls there were in all.
struct SShown
{
    std::wstring caption;
    std::wstring message;
    unsigned style = 0;
    int calls = 0;
};

class MessageReportTest : public ::testing::Test
{
protected:
    // Every report in these tests goes to this lambda; its return value of 1 is what ReportMessage
    // hands back to its caller.
    MessageReportTest()
    {
        SetMessageSink(
            [this](const std::wstring& caption, const std::wstring& message, unsigned style)
            {
                m_Shown.caption = caption;
                m_Shown.message = message;
                m_Shown.style = style;
                ++m_Shown.calls;
                return 1;
            });
    }
    // Clearing the sink keeps the recording lambda, which captures this fixture, from outliving
    // the fixture.
    ~MessageReportTest() override { SetMessageSink(nullptr); }

    SShown m_Shown;
};

// The appendix goes straight after the text, so an empty text leaves the appendix alone as the
// whole message.
const std::wstring kAppendix = L"\r\n\r\nPlease send the log file to Wenzora SA and describe the error.\r\n"
                               L"Thank you for helping us improve our Software.";

TEST_F(MessageReportTest, CaptionStyleAndAppendixByKind)
{
    struct SCase
    {
        int kind;
        const wchar_t* caption;
        unsigned style;
        bool appendix;
    };
    // Only kinds 2 and 3 get the appendix; kinds outside 0 to 3, such as 7 and -1, fall back to
    // the "Error" caption with style 0x10 and no appendix.
    const SCase cases[] = {
        {0, L"Information", 0x41, false}, {1, L"Warning", 0x31, false}, {2, L"Error", 0x11, true},
        {3, L"Fatal Error", 0x10, true},  {7, L"Error", 0x10, false},   {-1, L"Error", 0x10, false},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.kind);
        EXPECT_EQ(ReportMessage(c.kind, L"Text."), 1) << "the sink's answer is the result";
        EXPECT_EQ(m_Shown.caption, c.caption);
        EXPECT_EQ(m_Shown.style, c.style);
        EXPECT_EQ(m_Shown.message, c.appendix ? L"Text." + kAppendix : L"Text.");
    }
}

TEST_F(MessageReportTest, DeviceThreadFatalReport)
{
    // The null argument and the source file and line do not show up in the message text; only the
    // text and the appendix do.
    ReportMessage(mkFatalError, L"Unhandled exception in Device Thread.", nullptr, __FILE__, __LINE__);
    EXPECT_EQ(m_Shown.caption, L"Fatal Error");
    EXPECT_EQ(m_Shown.style, kStyleErrorOkOnly);
    EXPECT_EQ(m_Shown.message,
              L"Unhandled exception in Device Thread.\r\n\r\nPlease send the log file to Wenzora SA"
              L" and describe the error.\r\nThank you for helping us improve our Software.");
}

TEST_F(MessageReportTest, TextByNumberOrNone)
{
    ReportMessage(mkInformation, idsUpdateFinished);
    EXPECT_EQ(m_Shown.message, L"Finished the device update successfully.");
    EXPECT_EQ(m_Shown.style, kStyleInformation);

    // A null text still gets the error appendix, so the message is the appendix alone.
    ReportMessage(mkError, nullptr);
    EXPECT_EQ(m_Shown.message, kAppendix);

    // A number the table lacks reports an empty text.
    ReportMessage(mkWarning, 12345);
    EXPECT_EQ(m_Shown.message, L"");
    EXPECT_EQ(m_Shown.calls, 3);
}

// Without a sink the CR LF pairs are dropped, so the text and the appendix come out joined by a
// space on a single line that ends in one newline.
TEST(MessageSinkTest, DefaultWritesOneLineToStderrAndReturnsZero)
{
    testing::internal::CaptureStderr();
    const int result = ReportMessage(mkFatalError, L"Unhandled exception in Device Thread.");
    const std::string output = testing::internal::GetCapturedStderr();
    EXPECT_EQ(result, 0);
    ASSERT_FALSE(output.empty());
    EXPECT_EQ(output.find('\n'), output.size() - 1) << output;
    EXPECT_EQ(output.find('\r'), std::string::npos);
    EXPECT_NE(output.find("Fatal Error"), std::string::npos);
    EXPECT_NE(output.find("Unhandled exception in Device Thread. Please send the log file"),
              std::string::npos);
}

TEST(MessageSinkTest, SetReturnsThePreviousSink)
{
    // The first call returns an empty sink, since no sink is set when this test starts; the
    // fixture's destructor has cleared any earlier one.
    EXPECT_FALSE(SetMessageSink([](const std::wstring&, const std::wstring&, unsigned) { return 2; }));
    EXPECT_EQ(ReportMessage(mkWarning, L"w"), 2);
    // The sink replaced by nullptr comes back as the return value and can still be called.
    MessageSink previous = SetMessageSink(nullptr);
    ASSERT_TRUE(previous);
    EXPECT_EQ(previous(L"", L"", 0), 2);
}

} // namespace
