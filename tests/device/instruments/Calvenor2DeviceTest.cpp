// The Calvenor 3's own operations: the short identification from the cache for an instrument without a
// name, and the packed serial number.
#include "device/instruments/Calvenor2Device.h"
#include "tests/device/DriverOnSimulator.h"

#include <gtest/gtest.h>

#include <array>

using Device::CCalvenor2Device;
using Device::SDeviceInfo;
using wztest::CDriverOnSimulator;
using wztest::CRawAnswerModel;

namespace
{

CCalvenor2Device& CalvenorOf(CDriverOnSimulator& line)
{
    return static_cast<CCalvenor2Device&>(line.Device());
}

TEST(Calvenor2DeviceTest, AnUnnamedInstrumentAnswersTheShortIdFromTheCache)
{
    CRawAnswerModel model(";3.2.0;CV12-345-6789;08000300;1.0");
    CDriverOnSimulator line(5, model.Model());
    SDeviceInfo info;
    ASSERT_TRUE(line.Device().Identify(info));
    line.Stream().ClearWritten();
    SDeviceInfo shortId;
    EXPECT_TRUE(line.Device().GetShortId(shortId));
    EXPECT_EQ(shortId.strDeviceName, L"New Calvenor 3");
    EXPECT_EQ(shortId.strAppVersion, L"3.2.0");
    EXPECT_EQ(shortId.strSerialNumber, L"CV12-345-6789");
    EXPECT_TRUE(line.Stream().Written().empty());
}

TEST(Calvenor2DeviceTest, ANamedInstrumentIsAskedForItsShortId)
{
    CDriverOnSimulator line(5);
    SDeviceInfo info;
    ASSERT_TRUE(line.Device().Identify(info));
    line.Stream().ClearWritten();
    EXPECT_TRUE(line.Device().GetShortId(info));
    EXPECT_NE(line.Stream().Written().find("ID\r"), std::string::npos);
}

TEST(Calvenor2DeviceTest, PackSerialNumberPacksTheThreeNumbers)
{
    CRawAnswerModel model("Calvenor 3", "3.2.0", "CV12-345-6789");
    CDriverOnSimulator line(5, model.Model());
    std::array<uint8_t, 8> packed{};
    CalvenorOf(line).PackSerialNumber(packed.data());
    EXPECT_EQ(packed, (std::array<uint8_t, 8>{0x90, 0x0C, 0x00, 0x00, 0x59, 0x15, 0x6A, 0x70}));

    // A serial number of another form packs as zeros between the fixed bytes.
    CRawAnswerModel other("Calvenor 3", "3.2.0", "XX-1");
    CDriverOnSimulator otherLine(5, other.Model());
    CalvenorOf(otherLine).PackSerialNumber(packed.data());
    EXPECT_EQ(packed, (std::array<uint8_t, 8>{0x90, 0, 0, 0, 0, 0, 0, 0x70}));
}

TEST(Calvenor2DeviceTest, ProbeRecordsNeedTheCommunicationStream)
{
    CDriverOnSimulator line(5);
    uint8_t record[8] = {};
    int sequence = -1;
    delete line.Device().DetachStream();
    EXPECT_FALSE(CalvenorOf(line).ReadProbeRecord(record, &sequence, 100));
    EXPECT_EQ(sequence, -1);
}

} // namespace
