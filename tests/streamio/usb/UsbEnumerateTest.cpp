/*
 * Checks the parsing of USB device-id lists, the environment settings that pick the ids each
 * transport looks for, the bus-and-port stream names, and enumeration over a fake bus, then calls
 * the real libusb backend lightly. The parse tests use case tables with a trace on each row, so a
 * failing row names its input. Each enumeration test fills paths with a stale entry first, which
 * shows that a call replaces the list rather than adding to it.
 */
#include "streamio/usb/UsbEnumerate.h"
#include "streamio/usb/UsbHostStream.h"
#include "streamio/usb/WinUsbHostStream.h"
#include "tests/support/FakeUsbBackend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

using namespace StreamIO;
using wztest::CFakeUsbBackend;

namespace
{

// Sets an environment variable for the scope of a test and restores what was there.
class CScopedEnv
{
public:
    CScopedEnv(const char* name, const char* value) : m_strName(name)
    {
        // The old value is copied before setenv runs, because a later setenv may overwrite the
        // string that getenv returned.
        if (const char* old = std::getenv(name)) m_Old = old;
        setenv(name, value, 1);
    }
    ~CScopedEnv()
    {
        // A variable that was set but empty comes back as empty, while one that was absent is
        // removed again.
        if (m_Old)
            setenv(m_strName.c_str(), m_Old->c_str(), 1);
        else
            unsetenv(m_strName.c_str());
    }

private:
    std::string m_strName;
    std::optional<std::string> m_Old;
};

TEST(UsbDeviceIdsTest, ParsesStrictlyAndSkipsMalformedEntries)
{
    struct SCase
    {
        const char* text;
        std::vector<SUsbDeviceId> expected;
    };
    // By these rows, hex digits may be either case, blanks and tabs around an entry are trimmed,
    // and short numbers are fine. A repeated id is kept once. An entry with a prefix, five digits,
    // a missing half, a bad digit, a third field, inner space or a sign is skipped, and its valid
    // neighbours stay. A semicolon is not a separator, so that whole text is one bad entry.
    const SCase cases[] = {
        {"", {}},
        {"1a2b:3C4D", {{0x1A2B, 0x3C4D}}},
        {"0403:6001,1a2b:0001", {{0x0403, 0x6001}, {0x1A2B, 0x0001}}},
        {" 403:6001 ,\t1:2 ", {{0x0403, 0x6001}, {0x0001, 0x0002}}},
        {"0403:6001,,0403:6001", {{0x0403, 0x6001}}},
        {"0x0403:6001,0403:6001", {{0x0403, 0x6001}}},
        {"12345:0001,1a2b:0001", {{0x1A2B, 0x0001}}},
        {"1a2b,1a2b:,:0001,1a2b:00g1,1a2b:0001:2,1a2b 0001", {}},
        {"1a2b:0001;1a2b:0002", {}},
        {"-1:2,+1:2", {}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(ParseUsbDeviceIds(c.text), c.expected);
    }
}

TEST(UsbDeviceIdsTest, EnvironmentOverridesTheDefault)
{
    {
        CScopedEnv bulk("WZLINK_USB_BULK_IDS", "1a2b:0001");
        // The bad entry is dropped, and the valid id beside it still counts.
        CScopedEnv winUsb("WZLINK_WINUSB_IDS", "1a2b:0002,bad");
        EXPECT_EQ(UsbBulkInterfaceClass(), (std::vector<SUsbDeviceId>{{0x1A2B, 0x0001}}));
        EXPECT_EQ(WinUsbInterfaceClass(), (std::vector<SUsbDeviceId>{{0x1A2B, 0x0002}}));
    }
    // The inner scope has restored both variables by now. A setting that is present but empty
    // gives an empty list, not the default.
    CScopedEnv empty("WZLINK_USB_BULK_IDS", "");
    EXPECT_TRUE(UsbBulkInterfaceClass().empty()) << "a setting that is set but empty lists nothing";
}

TEST(UsbStreamNameTest, NamesThePlaceOnTheBus)
{
    EXPECT_EQ(FormatUsbStreamName({1, {2, 4}}), L"usb:1-2.4");
    EXPECT_EQ(FormatUsbStreamName({12, {3}}), L"usb:12-3");

    struct SCase
    {
        const wchar_t* name;
        std::optional<SUsbLocation> expected;
    };
    // By these rows, the prefix may be either case and a name may carry at most seven ports. Zero,
    // a leading zero, a bus above 255, an empty segment and trailing text are each rejected.
    const SCase cases[] = {
        {L"usb:1-2.4", SUsbLocation{1, {2, 4}}},
        {L"USB:3-1", SUsbLocation{3, {1}}},
        {L"usb:255-1.2.3.4.5.6.7", SUsbLocation{255, {1, 2, 3, 4, 5, 6, 7}}},
        {L"usb:1-1.2.3.4.5.6.7.8", std::nullopt},
        {L"usb:1", std::nullopt},
        {L"usb:1-", std::nullopt},
        {L"usb:1-2.", std::nullopt},
        {L"usb:1-2..4", std::nullopt},
        {L"usb:0-1", std::nullopt},
        {L"usb:1-0", std::nullopt},
        {L"usb:01-2", std::nullopt},
        {L"usb:256-2", std::nullopt},
        {L"usb:1-2.4 ", std::nullopt},
        {L"usb:-2", std::nullopt},
        {L"usb:1.2-4", std::nullopt},
        {L"usbx1-2", std::nullopt},
        {L"\\\\.\\COM3", std::nullopt},
        {L"", std::nullopt},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "name " << testing::PrintToString(std::wstring(c.name)));
        EXPECT_EQ(ParseUsbStreamName(c.name), c.expected);
    }
}

TEST(UsbEnumerateTest, ListsConfiguredDevicesInBusOrder)
{
    CFakeUsbBackend bus;
    // Its id is requested, but its port chain is empty, so it has no stream name and does not
    // appear in the results.
    bus.AddDevice(0x1D6B, 0x0002, SUsbLocation{1, {}}); // root hub
    bus.AddDevice(0x1A2B, 0x0001, L"usb:2-1");
    bus.AddDevice(0x1A2B, 0x0001, L"usb:1-10");
    bus.AddDevice(0x1A2B, 0x0002, L"usb:1-3");
    bus.AddDevice(0x1A2B, 0x0001, L"usb:1-2.4");
    bus.AddDevice(0x0403, 0x6001, L"usb:1-5");
    auto& gone = bus.AddDevice(0x1A2B, 0x0001, L"usb:1-6");
    bus.Unplug(gone);

    std::vector<std::wstring> paths{L"stale"};
    EXPECT_EQ(EnumerateInterfaces({{0x1A2B, 0x0001}, {0x1D6B, 0x0002}}, paths), 0);
    // Bus numbers and then ports are compared as numbers, so 1-2.4 sorts before 1-10. The
    // unplugged 1-6, the other product at 1-3 and the other vendor at 1-5 are all left out.
    EXPECT_EQ(paths, (std::vector<std::wstring>{L"usb:1-2.4", L"usb:1-10", L"usb:2-1"}));

    CScopedEnv bulk("WZLINK_USB_BULK_IDS", "1a2b:0002");
    CScopedEnv winUsb("WZLINK_WINUSB_IDS", "0403:6001,1a2b:0002");
    // Each function reads only its own variable, so 1-3 matches both lists and 1-5 matches only
    // the second. The Bulk transport gives the same result as EnumerateUsbHostDevices.
    EXPECT_EQ(EnumerateUsbHostDevices(paths), 0);
    EXPECT_EQ(paths, (std::vector<std::wstring>{L"usb:1-3"}));
    EXPECT_EQ(EnumerateWinUsbHostDevices(paths), 0);
    EXPECT_EQ(paths, (std::vector<std::wstring>{L"usb:1-3", L"usb:1-5"}));
    EXPECT_EQ(EnumerateUsbStreams(NUsbTransport::Bulk, paths), 0);
    EXPECT_EQ(paths, (std::vector<std::wstring>{L"usb:1-3"}));
}

TEST(UsbEnumerateTest, FailedListingReturnsItsCodeAndNoPaths)
{
    CFakeUsbBackend bus;
    bus.AddDevice(0x1A2B, 0x0001, L"usb:1-2");
    bus.FailListing(errAccessDenied);
    std::vector<std::wstring> paths{L"stale"};
    // The backend's error comes back unchanged, and the stale entry is cleared anyway.
    EXPECT_EQ(EnumerateInterfaces({{0x1A2B, 0x0001}}, paths), errAccessDenied);
    EXPECT_TRUE(paths.empty());
}

// The real backend, as far as a machine without the instruments allows.
TEST(LibusbBackendTest, InitialisesAndListsNothingConfigured)
{
    std::vector<SUsbDeviceInfo> devices;
    EXPECT_EQ(LibusbBackend().ListDevices(devices), 0);

    CScopedEnv bulk("WZLINK_USB_BULK_IDS", "0000:0000");
    CScopedEnv winUsb("WZLINK_WINUSB_IDS", "0000:0000");
    std::vector<std::wstring> paths{L"stale"};
    EXPECT_EQ(EnumerateUsbHostDevices(paths), 0);
    EXPECT_TRUE(paths.empty());
    EXPECT_EQ(EnumerateWinUsbHostDevices(paths), 0);
    EXPECT_TRUE(paths.empty());
}

TEST(LibusbBackendTest, MissingDeviceFailsTheOpen)
{
    // Seven tiers deep on bus 255: no machine has a device there.
    std::vector<std::unique_ptr<CUsbHostStream>> streams;
    streams.push_back(std::make_unique<CUsbHostStream>());
    streams.push_back(std::make_unique<CWinUsbHostStream>());
    for (auto& stream : streams)
    {
        int code = 0;
        // If Open does not throw, code stays 0 and the expectation below fails.
        try
        {
            stream->Open(L"usb:255-7.7.7.7.7.7.7", ofReadWrite);
        }
        catch (const CStreamException& e)
        {
            code = e.GetCode();
        }
        EXPECT_EQ(code, errFileNotFound);
        EXPECT_FALSE(stream->IsOpen());
    }
}

} // namespace
