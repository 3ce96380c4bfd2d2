// The Calvenor 3's own operations: the short identification from the cache for an instrument without a
// name, the packed serial number, and the records of the probe's data channel.
#include "device/instruments/Calvenor2Device.h"
#include "device/factory/DeviceFactory.h"
#include "streamio/hid/UsbHostProbeControl.h"
#include "tests/device/DriverOnSimulator.h"
#include "tests/support/FakeHidBackend.h"
#include "tests/support/VirtualClock.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <vector>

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

// An input report of the data channel as the probe sends it: the report id, then the payload length
// (bits 0-3) and the sequence number (bits 5-7) in one byte, then the payload.
std::vector<uint8_t> DataReport(uint8_t sequence, const std::vector<uint8_t>& payload)
{
    std::vector<uint8_t> report(2 + payload.size());
    report[1] = static_cast<uint8_t>(sequence << 5 | payload.size());
    for (size_t i = 0; i < payload.size(); ++i)
        report[2 + i] = payload[i];
    return report;
}

// The driver on a probe's control channel, as the connect job attaches it; the probe's input reports
// are 10 bytes long, so a report carries up to 8 payload bytes.
class CalvenorProbeTest : public ::testing::Test
{
protected:
    static constexpr const wchar_t* kPath = L"/dev/hidraw7";

    void SetUp() override
    {
        auto control = std::make_unique<StreamIO::CUsbHostProbeControl>();
        ASSERT_TRUE(control->Open(kPath, 3));
        ASSERT_TRUE(m_pDevice != nullptr);
        ASSERT_TRUE(m_pDevice->AttachStream(control.get(), Device::ifUsb));
        control.release();
    }

    CCalvenor2Device& Calvenor() { return static_cast<CCalvenor2Device&>(*m_pDevice); }

    wztest::CScopedVirtualClock m_Clock;
    wztest::CScopedFakeHidBackend m_Hid;
    wztest::CFakeProbe& m_Probe = m_Hid->AddProbe(kPath, 16, 10, "1A2B");
    std::unique_ptr<Device::CWzDevice> m_pDevice{Device::CreateDevice(5)};
};

TEST_F(CalvenorProbeTest, RecordsAreReadFromTheDataChannelOfTheSameProbe)
{
    // Queued before the first read: discarded when the data channel opens.
    m_Probe.PushInputRaw(DataReport(1, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}));
    struct SCase
    {
        const char* szWhat;
        std::vector<std::vector<uint8_t>> reports; // arriving 5 ms apart
        int nTimeoutMs;
        bool bRead;
        std::array<uint8_t, 8> record;
        int nSequence;
    };
    const SCase cases[] = {
        {"one whole report",
         {DataReport(2, {1, 2, 3, 4, 5, 6, 7, 8})},
         100,
         true,
         {1, 2, 3, 4, 5, 6, 7, 8},
         2},
        {"a record over two reports",
         {DataReport(3, {9, 10, 11}), DataReport(4, {12, 13, 14, 15, 16})},
         100,
         true,
         {9, 10, 11, 12, 13, 14, 15, 16},
         4},
        {"a report repeating the last sequence adds nothing",
         {DataReport(4, {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE}),
          DataReport(7, {21, 22, 23, 24, 25, 26, 27, 28})},
         100,
         true,
         {21, 22, 23, 24, 25, 26, 27, 28},
         7},
        {"sequence numbers wrap",
         {DataReport(0, {31, 32, 33, 34, 35, 36, 37, 38})},
         100,
         true,
         {31, 32, 33, 34, 35, 36, 37, 38},
         0},
        {"too few bytes in the time-out", {DataReport(1, {41, 42, 43})}, 20, false, {}, -1},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szWhat);
        uint32_t delay = 5;
        for (const std::vector<uint8_t>& report : c.reports)
        {
            m_Probe.PushInputRaw(report, delay);
            delay += 5;
        }
        std::array<uint8_t, 8> record{};
        int sequence = -1;
        const uint64_t start = m_Clock->NowMs();
        EXPECT_EQ(Calvenor().ReadProbeRecord(record.data(), &sequence, c.nTimeoutMs), c.bRead);
        EXPECT_EQ(sequence, c.nSequence);
        if (c.bRead)
            EXPECT_EQ(record, c.record);
        else
            EXPECT_GE(m_Clock->NowMs() - start,
                      static_cast<uint64_t>(c.nTimeoutMs)); // the time-out of this call
    }
    // The data channel was opened once, on the probe's path, and shares its device handle.
    EXPECT_EQ(m_Probe.PipeOpens(), 1u);
    EXPECT_EQ(m_Probe.DeviceOpens(), 1u);
}

TEST_F(CalvenorProbeTest, ADataChannelThatCannotOpenIsAFailureOrItsException)
{
    std::array<uint8_t, 8> record{};
    int sequence = -1;
    m_Probe.FailOpenPipe(2);
    EXPECT_THROW(Calvenor().ReadProbeRecord(record.data(), &sequence, 100), StreamIO::CStreamException);
    EXPECT_EQ(sequence, -1);
}

} // namespace
