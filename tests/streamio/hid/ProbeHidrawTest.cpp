#include "streamio/hid/HidBackend.h"
#include "streamio/hid/UsbHostProbeControl.h"
#include "streamio/hid/UsbHostProbeData.h"
#include "streamio/hid/UsbHostProbeManager.h"
#include "tests/support/FakeHidBackend.h"

#include "tests/support/ChildProcess.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

using namespace StreamIO;
namespace fs = std::filesystem;

namespace
{

TEST(ReportDescriptor, LengthsAreTheLongestReportPlusTheIdByte)
{
    // Vendor page, one collection: 8 input bytes and 63 feature bytes, no report ids.
    const uint8_t unnumbered[] = {
        0x06, 0x00, 0xFF,       // usage page (vendor)
        0x09, 0x01,             // usage
        0xA1, 0x01,             // collection (application)
        0x15, 0x00,             // logical minimum 0
        0x26, 0xFF, 0x00,       // logical maximum 255
        0x75, 0x08,             // report size 8
        0x95, 0x08,             // report count 8
        0x09, 0x02, 0x81, 0x02, // input
        0x95, 0x3F,             // report count 63
        0x09, 0x03, 0xB1, 0x02, // feature
        0x95, 0x20,             // report count 32
        0x09, 0x04, 0x91, 0x02, // output: not counted
        0xC0,                   // end collection
    };
    SHidReportLengths lengths = ParseReportDescriptor(unnumbered, sizeof unnumbered);
    EXPECT_EQ(lengths.nInput, 9u);
    EXPECT_EQ(lengths.nFeature, 64u);
    EXPECT_FALSE(lengths.bNumbered);

    // Two input reports (4 and 10 bytes) and a feature report of 7 bytes and 3 bits; a pushed report
    // size that pop restores.
    const uint8_t numbered[] = {
        0x85, 0x01, 0x75, 0x08, 0x95, 0x04, 0x81, 0x02, // id 1: input 4 bytes
        0xA4, 0x75, 0x01, 0x95, 0x03, 0x85, 0x03,       // push; size 1, count 3, id 3
        0xB1, 0x02,                                     // feature 3 bits
        0xB4,                                           // pop: size 8, count 4, id 1
        0x85, 0x03, 0x95, 0x07, 0xB1, 0x02,             // id 3: feature 7 more bytes
        0x85, 0x02, 0x95, 0x0A, 0x81, 0x02,             // id 2: input 10 bytes
        0xFE, 0x02, 0x10, 0xAA, 0xBB,                   // a long item, skipped
        0x95,                                           // truncated: ignored
    };
    lengths = ParseReportDescriptor(numbered, sizeof numbered);
    EXPECT_EQ(lengths.nInput, 11u);
    EXPECT_EQ(lengths.nFeature, 9u); // 59 bits
    EXPECT_TRUE(lengths.bNumbered);

    EXPECT_EQ(ParseReportDescriptor(nullptr, 0).nFeature, 0u);
}

// A sysfs class folder of our own with a hidraw backend on it.
class ProbeSysfsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        wztest::UsePrivateProbeEvents();
        char pattern[] = "/tmp/wzprobe-sysfs-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_Root = pattern;
        ::setenv("WZLINK_PROBE_VENDOR", "1A2B", 1);
    }
    void TearDown() override
    {
        ::unsetenv("WZLINK_PROBE_VENDOR");
        if (m_pPrevious) SetHidBackend(m_pPrevious);
        std::error_code ignored;
        fs::remove_all(m_Root, ignored);
    }

    void AddDevice(const std::string& entry, const std::string& uevent)
    {
        fs::create_directories(m_Root / entry / "device");
        std::ofstream(m_Root / entry / "device" / "uevent") << uevent;
    }
    void UseBackendOn(const fs::path& folder)
    {
        m_pBackend = CreateHidrawBackend(folder.string());
        IHidBackend* previous = SetHidBackend(m_pBackend.get());
        if (!m_pPrevious) m_pPrevious = previous;
    }
    static std::string Uevent(const std::string& vendor)
    {
        return "DRIVER=hid-generic\nHID_ID=0003:0000" + vendor + ":00000042\nHID_NAME=Probe\n";
    }

    fs::path m_Root;
    std::unique_ptr<IHidBackend> m_pBackend;
    IHidBackend* m_pPrevious = nullptr;
};

TEST_F(ProbeSysfsTest, ListsMatchingVendorsAndSkipsUnreadableMembers)
{
    AddDevice("hidraw0", Uevent("1A2B"));
    AddDevice("hidraw1", Uevent("1111"));
    fs::create_directories(m_Root / "hidraw2" / "device" / "uevent"); // unreadable: a folder
    AddDevice("hidraw3", "DRIVER=hid-generic\n");                     // no HID_ID
    AddDevice("hidraw10", Uevent("1A2B"));
    AddDevice("hidraw4", "HID_ID=0003:00011A2B:00000042\n"); // not a 16-bit vendor
    AddDevice("hidraw11", Uevent("1a2b"));                   // other letter case
    AddDevice("hidraw9", Uevent("1A2B"));
    fs::create_directories(m_Root / "power");
    UseBackendOn(m_Root);

    std::vector<std::wstring> paths;
    EXPECT_EQ(EnumerateUsbHostProbes(paths), 0);
    EXPECT_EQ(paths, (std::vector<std::wstring>{L"/dev/hidraw0", L"/dev/hidraw9", L"/dev/hidraw10"}));

    ::setenv("WZLINK_PROBE_VENDOR", "1a2b", 1);
    EXPECT_EQ(EnumerateUsbHostProbes(paths), 0);
    EXPECT_EQ(paths, std::vector<std::wstring>{L"/dev/hidraw11"});
}

TEST_F(ProbeSysfsTest, EmptyOrMissingClassFolderListsNothing)
{
    std::vector<std::wstring> paths = {L"stale"};
    UseBackendOn(m_Root);
    EXPECT_EQ(EnumerateUsbHostProbes(paths), 0);
    EXPECT_TRUE(paths.empty());
    UseBackendOn(m_Root / "absent");
    EXPECT_EQ(EnumerateUsbHostProbes(paths), 0);
    EXPECT_TRUE(paths.empty());
}

TEST_F(ProbeSysfsTest, DevicesThatAreNoHidrawNodeFailTheOpen)
{
    UseBackendOn(m_Root);
    std::ofstream(m_Root / "plain") << "not a device";
    const struct
    {
        std::wstring strPath;
        int nCode;
    } cases[] = {
        {L"/dev/hidraw-wztest-absent", errFileNotFound},
        {(m_Root / "plain").wstring(), errBadDevice},
        {L"/dev/null", errBadDevice},
    };
    for (const auto& c : cases)
    {
        CUsbHostProbeControl control;
        try
        {
            control.Open(c.strPath, ofReadWrite);
            ADD_FAILURE() << "no exception";
        }
        catch (const CStreamException& e)
        {
            EXPECT_EQ(e.GetCode(), c.nCode);
            EXPECT_EQ(e.GetName(), c.strPath);
        }
        CUsbHostProbeData data;
        EXPECT_THROW(data.Open(c.strPath, ofRead), CStreamException);
        EXPECT_EQ(data.GetError(), c.nCode);
        EXPECT_EQ(GetProbeManager().DeviceCount(), 0u);
    }
}

TEST(HidrawFeatureReports, LengthsTheIoctlCannotCarryAreRefused)
{
    // The longest length the ioctl's size field holds goes to the device (here: none, so the descriptor
    // is refused); one byte more is refused before any ioctl.
    std::unique_ptr<IHidBackend> backend = CreateHidrawBackend();
    std::vector<uint8_t> report(0x10000);
    for (uint32_t length : {0x4000u, 0xFFFFu})
    {
        EXPECT_EQ(backend->GetFeature(kInvalidHidHandle, report.data(), length), errBadLength) << length;
        EXPECT_EQ(backend->SetFeature(kInvalidHidHandle, report.data(), length), errBadLength) << length;
    }
    if (!wztest::ProgramEmulator().empty())
        GTEST_SKIP() << "the longest length that reaches the ioctl is not checked under "
                     << wztest::ProgramEmulator().front()
                     << ", which does not carry hidraw's feature-report ioctls";
    EXPECT_EQ(backend->GetFeature(kInvalidHidHandle, report.data(), 0x3FFF), errInvalidHandle);
    EXPECT_EQ(backend->SetFeature(kInvalidHidHandle, report.data(), 0x3FFF), errInvalidHandle);
}

} // namespace
