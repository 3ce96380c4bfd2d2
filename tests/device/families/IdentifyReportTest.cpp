// What the drivers report from their cached identity: the information text of each group and the
// version list, which asks the instrument only while the identity is not known.
#include "device/WzDevice.h"
#include "device/factory/DeviceFactory.h"
#include "device/texts/StringTable.h"
#include "device/update/UpdatePackage.h"
#include "tests/device/DriverOnSimulator.h"
#include "util/Format.h"

#include "tools/wzsim/models/LiveInstrument.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using Device::CWzDevice;
using Device::SDeviceInfo;
using wztest::CDriverOnSimulator;

namespace
{

// One row for each driver model: the string-table format its information text uses, and the
// simulator fields that fill that format's placeholders.
struct SInfoCase
{
    // Model number passed both to CDriverOnSimulator and to wzsim::FindModel.
    unsigned nType;
    // Looked up with Device::FindString to get the format that the expected text is built from.
    unsigned nStringId;
    // The simulator's field keys that fill the format, in order; a key the model lacks fills "".
    std::vector<const char*> keys;
};

// Models that share a format also share a key list. For example, 14 and 18 both fill the
// bootloader format from the same six keys. The row at index 3 (model 3, firmware format) is
// reused by the Nolvest test below.
const std::vector<SInfoCase> kInfoCases = {
    {14,
     Device::idsInfoBootloader,
     {"device_name", "serial_number", "app_version", "hw_rev", "bootloader_version", "signature"}},
    {18,
     Device::idsInfoBootloader,
     {"device_name", "serial_number", "app_version", "hw_rev", "bootloader_version", "signature"}},
    {0,
     Device::idsInfoOsLocalization,
     {"device_name", "serial_number", "app_version", "hw_rev", "os_version", "localization", "timezone_id",
      "signature"}},
    {3, Device::idsInfoFirmware, {"device_name", "serial_number", "app_version", "hw_rev", "signature"}},
    {5, Device::idsInfoFirmware, {"device_name", "serial_number", "app_version", "hw_rev", "signature"}},
    {6, Device::idsInfoFirmware, {"device_name", "serial_number", "app_version", "hw_rev", "signature"}},
    {9, Device::idsInfoFirmware, {"device_name", "serial_number", "app_version", "hw_rev", "signature"}},
    {13, Device::idsInfoFirmware, {"device_name", "serial_number", "app_version", "hw_rev", "signature"}},
    {10,
     Device::idsInfoFull,
     {"device_name", "serial_number", "app_version", "hw_rev", "os_version", "bootloader_version",
      "multimedia_version", "localization", "timezone_id", "signature"}},
    {17,
     Device::idsInfoBluetoothModule,
     {"device_name", "serial_number", "app_version", "hw_rev", "signature", "module_name", "module_serial",
      "module_app_version", "module_hw_rev"}},
};

// A field of the simulated instrument: its identification, or what its Bluetooth module reports.
std::string_view SimulatedField(const wzsim::SModel& model, std::string_view key)
{
    // A default-constructed SLiveState supplies the module fields, so the expected module values
    // are those a fresh Live simulator starts with. Being static, it is built once for all calls.
    static const wzsim::SLiveState module;
    if (key == "module_name") return module.strModuleName;
    if (key == "module_serial") return module.strModuleSerial;
    if (key == "module_app_version") return module.strModuleAppVersion;
    if (key == "module_hw_rev") return module.strModuleHwRev;
    // Every key that is not a module key is answered from the model's own field table.
    return model.Field(key);
}

// Builds the text a driver should report for case c. With a null model every placeholder gets an
// empty value, which is what the drivers show before they have identified.
std::wstring ExpectedInfoText(const SInfoCase& c, const wzsim::SModel* model)
{
    std::vector<std::wstring> values;
    for (const char* key : c.keys)
    {
        // Each byte of the narrow field becomes one wide character.
        const std::string_view value = model != nullptr ? SimulatedField(*model, key) : std::string_view();
        values.emplace_back(value.begin(), value.end());
    }
    // FormatArgs receives the values in key order, so each key list must follow the placeholder
    // order of its format.
    return wz::FormatArgs(Device::FindString(c.nStringId), {values.begin(), values.end()});
}

// Before identification the text has all-empty values. After Identify it shows the model's fields,
// repeated calls return the same stored string, and reading it sends nothing.
TEST(IdentifyReportTest, InfoTextShowsTheCachedFieldsInTheOrderOfItsFormat)
{
    for (const SInfoCase& c : kInfoCases)
    {
        SCOPED_TRACE(testing::Message() << "model " << c.nType);
        CDriverOnSimulator line(c.nType);
        EXPECT_EQ(line.Device().GetInfoText(), ExpectedInfoText(c, nullptr));
        SDeviceInfo info;
        ASSERT_TRUE(line.Device().Identify(info));
        // Clearing the received log here is what lets the final check prove that GetInfoText is
        // answered from the cache alone.
        line.Instrument().ClearReceived();
        const std::wstring& text = line.Device().GetInfoText();
        EXPECT_EQ(text, ExpectedInfoText(c, wzsim::FindModel(c.nType)));
        // Equal addresses show that GetInfoText returns a reference to a string the driver keeps,
        // rather than a fresh one for each call.
        EXPECT_EQ(&line.Device().GetInfoText(), &text);
        EXPECT_EQ(line.Instrument().Received(), "");
    }
}

// Model 22 is built straight from the factory with no simulator line, so it never identifies. Its
// expected text is the firmware format of kInfoCases[3] with every value left empty.
TEST(IdentifyReportTest, NolvestInfoTextHasEveryValueEmpty)
{
    std::unique_ptr<CWzDevice> device(Device::CreateDevice(22));
    EXPECT_EQ(device->GetInfoText(), ExpectedInfoText(kInfoCases[3], nullptr));
}

// Expected content entry: flags, extra byte, kind and version text. The remaining SContentEntry
// fields are checked to be empty or zero.
struct SEntry
{
    uint8_t nFlags;
    uint8_t nExtra;
    int nKind;
    const wchar_t* szVersion;
};

struct SVersionCase
{
    unsigned nType;
    std::vector<SEntry> entries;
};

// Entries must come in exactly this order and number. Model 10 reports three entries, and model
// 14's second entry has flags and extra byte both 0.
const std::vector<SVersionCase> kVersionCases = {
    {0, {{0x01, 0x02, 2, L"2.0.1.3"}, {0x01, 0x01, 1, L"1.4.2.0"}}},
    {10, {{0x01, 0x02, 2, L"3.1.0.7"}, {0x01, 0x01, 1, L"1.8.3.0"}, {0x01, 0x00, 8, L"1.0.6.0"}}},
    {14, {{0x01, 0x01, 1, L"1.9.4"}, {0x00, 0x00, 3, L"1.0.1"}}},
    {5, {{0x01, 0x01, 1, L"3.2.0"}}},
    {18, {{0x01, 0x01, 1, L"2.7.0"}}},
    {3, {{0x01, 0x01, 1, L"1.12.0"}}},
    {7, {{0x01, 0x01, 1, L"2.0.5"}}},
    // The Bluetooth module with the version it reported.
    {20, {{0x01, 0x01, 1, L"1.2.8"}, {0x01, 0x02, 12, L"2.0.1"}}},
};

// The first GetVersionList on an unidentified driver sends "@ID@" and rebuilds the entries from
// the result. The second call on the same driver sends nothing.
TEST(IdentifyReportTest, VersionListIdentifiesOnlyWhileTheIdentityIsUnknown)
{
    for (const SVersionCase& c : kVersionCases)
    {
        SCOPED_TRACE(testing::Message() << "model " << c.nType);
        CDriverOnSimulator line(c.nType);
        Device::CContents list;
        // The preset version and five dummy entries show that the call replaces the entries
        // wholesale but leaves the list's own m_Version as it was.
        list.m_Version = CVersion(0x1234);
        list.m_Entries.resize(5);

        ASSERT_TRUE(line.Device().GetVersionList(list));
        EXPECT_NE(line.Instrument().Received().find("@ID@"), std::string::npos);
        EXPECT_EQ(list.m_Version, CVersion(0x1234));
        ASSERT_EQ(list.m_Entries.size(), c.entries.size());
        for (size_t i = 0; i < c.entries.size(); ++i)
        {
            const Device::SContentEntry& entry = list.m_Entries[i];
            EXPECT_EQ(entry.nFlags, c.entries[i].nFlags) << i;
            EXPECT_EQ(entry.nExtra, c.entries[i].nExtra) << i;
            EXPECT_EQ(entry.nKind, c.entries[i].nKind) << i;
            EXPECT_EQ(entry.version, CVersion(c.entries[i].szVersion)) << i;
            EXPECT_EQ(entry.strCode, L"");
            EXPECT_EQ(entry.strSize, L"");
            EXPECT_EQ(entry.nFirstBlock, 0);
            EXPECT_EQ(entry.nBlockCount, 0);
        }

        // By now the identity is cached, so the second call must build the same number of entries
        // without sending anything.
        line.Instrument().ClearReceived();
        ASSERT_TRUE(line.Device().GetVersionList(list));
        EXPECT_EQ(list.m_Entries.size(), c.entries.size());
        EXPECT_EQ(line.Instrument().Received(), "");
    }
}

// A silent instrument makes GetVersionList fail, and the three preset entries survive: a failed
// call does not clear or resize the list.
TEST(IdentifyReportTest, VersionListOfAnUnidentifiableInstrumentLeavesTheListAlone)
{
    for (const SVersionCase& c : kVersionCases)
    {
        SCOPED_TRACE(testing::Message() << "model " << c.nType);
        wzsim::SInstrumentOptions options;
        options.faults.bSilent = true;
        CDriverOnSimulator line(c.nType, *wzsim::FindModel(c.nType), options);
        Device::CContents list;
        list.m_Entries.resize(3);
        EXPECT_FALSE(line.Device().GetVersionList(list));
        EXPECT_EQ(list.m_Entries.size(), 3u);
    }
}

} // namespace
