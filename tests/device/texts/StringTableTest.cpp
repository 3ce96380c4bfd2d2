/*
 * Checks the numbered text table: FindString returns the text for a number or null, LoadString and
 * FormatString write into a target only when the number exists, and GetString yields an empty
 * string for an unknown number. The tests cover which numbers exist, the exact texts that callers
 * format or compare, and printf-style formatting with mixed narrow, wide and integer arguments.
 */
#include "device/texts/StringTable.h"

#include <gtest/gtest.h>

#include <string>

namespace
{

using namespace Device;

TEST(StringTableTest, HoldsEveryNumberOfTheLibraryAndNoOther)
{
    // Scanning a little below and above the known ranges shows that the neighbouring numbers
    // 19999, 20036 and 28504 are absent.
    for (unsigned id = 19990; id < 28600; ++id)
    {
        // The present numbers are 20000 to 20035, 28500 to 28503 and 28551 alone.
        const bool expected = (id >= 20000 && id <= 20035) || (id >= 28500 && id <= 28503) || id == 28551;
        EXPECT_EQ(FindString(id) != nullptr, expected) << id;
    }
    EXPECT_EQ(FindString(0), nullptr);
}

TEST(StringTableTest, TextsThatCallersFormatOrCompare)
{
    struct SCase
    {
        unsigned id;
        const wchar_t* text;
    };
    const SCase cases[] = {
        {idsSerial, L"Serial"},
        {idsDeviceAndSerial, L" %s   Serial: %s"},
        {idsBlockSuffix, L" [%d/%d]"},
        {idsEnterMode, L"Set the device into the appropriate operation mode."},
        {idsLeaveMode, L"Set the device into the appropriate operation mode."},
        {idsNoRemoteLogin, L"No remote login implemented."},
        {idsCaptionFatalError, L"Fatal Error"},
        {idsCaptionInformation, L"Information"},
        {idsRetryAppendix, L"\r\nPlease restart the device and this Application and retry the Update.\r\n"
                           L"In case the error persists, contact a Wenzora service centre."},
        {idsInfoFirmware, L"Device type:\t%s\r\nSerial number:\t%s\r\nFirmware Version:\t%s\r\n"
                          L"Hardware revision:\t%s\r\nSignature:\t%s"},
    };
    for (const SCase& c : cases)
        EXPECT_STREQ(FindString(c.id), c.text) << c.id;
}

TEST(StringTableTest, MissingNumberLeavesTheTargetAsItWas)
{
    std::wstring target = L"kept";
    // A failed load or format returns false and leaves "kept" untouched, so a caller can keep a
    // default text.
    EXPECT_FALSE(LoadString(target, 20036));
    EXPECT_FALSE(FormatString(target, 28504, 1, 2));
    EXPECT_EQ(target, L"kept");
    EXPECT_EQ(GetString(28550), L"");

    EXPECT_TRUE(LoadString(target, idsUsb));
    EXPECT_EQ(target, L"USB");
}

TEST(StringTableTest, FormatsByNumber)
{
    std::wstring text;
    // Arguments can be wide C strings, std::wstring or integers; the %s and %d in each text set
    // the order in which they are used.
    ASSERT_TRUE(FormatString(text, idsSearchDevice, L"Tessima", GetString(idsEthernet)));
    EXPECT_EQ(text, L"Search Tessima device on Ethernet...");
    ASSERT_TRUE(FormatString(text, idsBlockSuffix, 3, 12));
    EXPECT_EQ(text, L" [3/12]");
    ASSERT_TRUE(FormatString(text, idsDeviceAndSerial, std::wstring(L"Nolvest"), L"N-0815"));
    EXPECT_EQ(text, L" Nolvest   Serial: N-0815");
    ASSERT_TRUE(FormatString(text, idsUpdateError, 42));
    EXPECT_EQ(text, L"An error (42) occurred during the device Update.");
}

} // namespace
