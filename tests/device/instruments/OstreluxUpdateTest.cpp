// The cover meter updated end to end through the update job from a built package into both bootloader
// targets of the simulated instrument, which keeps every byte it received; single steps where one
// step's refusal is the point.
#include "device/instruments/OstreluxDevice.h"
#include "device/update/UpdateErrors.h"
#include "device/update/UpdatePackage.h"
#include "tests/device/BootUpdate.h"
#include "tests/device/DriverOnSimulator.h"
#include "tests/device/UpdateOnSimulator.h"
#include "tests/support/FirmwareImages.h"
#include "tests/support/MemoryStream.h"
#include "tests/support/PackageBuilder.h"
#include "tools/wzsim/dialects/BootDialect.h"
#include "tools/wzsim/models/CoverMeter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using namespace Device;

namespace
{

constexpr uint32_t kSignature = 0x06020001;

class OstreluxUpdateTest : public ::testing::Test
{
protected:
    OstreluxUpdateTest()
    {
        SetAbortRequested(false);
        m_Text1 = wztest::SRecord('1', 0x1000, 2, wztest::Pattern(16, 1)) +
                  wztest::SRecord('1', 0x1010, 2, wztest::Pattern(16, 2)) + wztest::SRecord('9', 0, 2, {});
        m_Text2 = wztest::SRecord('2', 0x200000, 3, wztest::Pattern(24, 3)) + wztest::SRecord('8', 0, 3, {});
        wztest::CPackageBuilder builder;
        builder.AddEntry({.nKind = 1, .nFirstBlock = 0, .nBlockCount = 3})
            .TargetSignature(kSignature)
            .AddTextBlock(bfSRecords, m_Text1, 24, 1, 1)
            .AddPlainBlock(wztest::Pattern(40, 9), 0x08, 0)
            .AddTextBlock(bfSRecords, m_Text2, 16, 1, 2);
        m_Package = builder.Build();
    }

    COstreluxDevice& Cover() { return dynamic_cast<COstreluxDevice&>(m_Sim.Device()); }
    wzsim::SBootState& Boot() { return wzsim::Bootloader(m_Sim.Instrument()); }

    // The update job's one result (-1 when it reported none or more than one).
    int RunUpdate()
    {
        wztest::InstallThroughJob(Cover(), m_Package, m_Recorder);
        return m_Recorder.finishedCount == 1 ? m_Recorder.lastCode : -1;
    }

    wztest::CDriverOnSimulator m_Sim{3};
    wztest::CUpdateRecorder m_Recorder;
    std::string m_Text1, m_Text2;
    std::vector<uint8_t> m_Package;
};

TEST_F(OstreluxUpdateTest, UpdatesBothTargetsFromAPackage)
{
    ASSERT_EQ(RunUpdate(), ecOk);
    EXPECT_EQ(wzsim::CoverMeter(m_Sim.Instrument()).nBootEntries, 1u);
    EXPECT_EQ(Boot().nProbes, 5u);
    EXPECT_EQ(Boot().nErases, 2u);
    EXPECT_EQ(Boot().nExits, 2u);
    EXPECT_EQ(Boot().nRecords, 5u);
    EXPECT_EQ(Boot().memory.size(), 3u) << "the records of both targets are programmed";

    // Byte for byte: enter, probes, both erases, then each block's records in its own target, the
    // block of another format never sent, and the two exits.
    const std::string received = m_Sim.Instrument().Received();
    const size_t enter = received.find("\xC1\xD2\x01");
    ASSERT_NE(enter, std::string::npos);
    std::string probes;
    for (int i = 0; i < 5; ++i)
        probes += "SC030000FC\r\n";
    EXPECT_EQ(received.substr(enter + 3, probes.size()), probes);
    const std::string afterProbes = received.substr(enter + 3 + probes.size());
    const std::string steps = "SC030102F9\r\nSE030000FC\r\nSC030100FB\r\nSC030202F8\r\nSE030000FC\r\n"
                              "SC030200FA\r\nSC030102F9\r\n" +
                              m_Text1 + "SC030100FB\r\nSC030202F8\r\n" + m_Text2 +
                              "SC030200FA\r\nSC030102F9\r\nSX030000FC\r\nSC030202F8\r\nSX030000FC\r\n";
    EXPECT_EQ(afterProbes, steps);

    EXPECT_EQ(m_Recorder.Only(L"status").back(), L"status " + GetString(idsUpdateFinished));
    const std::vector<std::wstring> progress = m_Recorder.Only(L"progress");
    ASSERT_GE(progress.size(), 3u);
    EXPECT_EQ(progress[0], L"progress 0 1 0");
    EXPECT_EQ(progress[1], L"progress 50 1 0");
    EXPECT_EQ(progress[2], L"progress 100 1 0");
}

TEST_F(OstreluxUpdateTest, MalformedBlocksAndFailedFrames)
{
    wztest::CMemoryStream package(m_Package);
    CPackageHeader header;
    std::vector<SUpdateBlock> blocks;
    ASSERT_EQ(ReadUpdatePackage(&package, header, blocks), ecOk);
    ASSERT_TRUE(Cover().AttachPackageStream(&package));
    ASSERT_EQ(Cover().UpdateCheck(header), ecOk);
    ASSERT_EQ(Cover().UpdateInit(header), ecOk);
    // A block header that does not add up with its block is refused before anything is sent.
    SUpdateBlock wrong = blocks[0];
    wrong.nLength += 1;
    m_Sim.Instrument().ClearReceived();
    EXPECT_EQ(Cover().UpdateTransfer(wrong), ecNotReady);
    EXPECT_EQ(m_Sim.Instrument().Received(), "");
    // A bank the instrument has no target for.
    SUpdateBlock bank3 = blocks[0];
    bank3.nBank = 3;
    EXPECT_EQ(Cover().UpdateEnterMode(header, bank3), ecNotReady);
    // An erase that is not acknowledged.
    wzsim::SBootFaults faults;
    faults.eKind = wzsim::SBootFaults::EKind::NoAck;
    wzsim::SetBootFaults(m_Sim.Instrument(), faults);
    EXPECT_EQ(Cover().UpdateFinish(), ecCommunication);
    Cover().DetachPackageStream();
}

// A line that drops in the middle of a step ends that step with a communication failure, whatever the
// frame it dropped at, never with the refusal a frame the instrument declined would give.
TEST_F(OstreluxUpdateTest, ALineThatDropsEndsTheStepWithACommunicationFailure)
{
    const std::string enter = "\xC1\xD2\x01";
    const std::string probe = "SC030000FC\r\n";
    struct SCase
    {
        const char* szWhere;
        uint32_t nDropAt; // bytes the host sends before the line drops
    };
    const SCase cases[] = {
        {"at the second probe", static_cast<uint32_t>(enter.size() + probe.size())},
        {"at the selection of target 1", static_cast<uint32_t>(enter.size() + 5 * probe.size())},
        {"at the selection of target 2", static_cast<uint32_t>(enter.size() + 5 * probe.size() + 24)},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szWhere);
        wztest::CDriverOnSimulator sim(3);
        wzsim::SFaults faults;
        faults.line = {wzsim::SLineFault::EDirection::ToInstrument, wzsim::SLineFault::EKind::Close,
                       c.nDropAt};
        sim.Instrument().SetFaults(faults);
        CPackageHeader header;
        EXPECT_EQ(sim.Device().UpdateInit(header), ecCommunication);
        EXPECT_EQ(sim.Instrument().Received().substr(0, enter.size()), enter);
        // Nothing follows the frame the line dropped in.
        EXPECT_EQ(sim.Instrument().Received().size(), c.nDropAt + probe.size());
    }
}

// The erase runs with long time-outs; a line that drops anywhere while they are in force ends the step
// with the time-outs the stream had before, as an unacknowledged erase does.
TEST_F(OstreluxUpdateTest, ALineThatDropsInTheEraseLeavesTheTimeoutsItFound)
{
    const size_t erasesStart = std::string("\xC1\xD2\x01").size() + 5 * std::string("SC030000FC\r\n").size();
    const size_t frame = std::string("SE030000FC\r\n").size();
    struct SCase
    {
        const char* szWhere;
        size_t nFrame; // the frame of the erase sequence the line drops in, from its selection of target 1
    };
    const SCase cases[] = {
        {"at the erase of target 1", 1},
        {"at the leave of target 1", 2},
        {"at the selection of target 2", 3},
        {"at the erase of target 2", 4},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szWhere);
        wztest::CDriverOnSimulator sim(3);
        wzsim::SFaults faults;
        faults.line = {wzsim::SLineFault::EDirection::ToInstrument, wzsim::SLineFault::EKind::Close,
                       static_cast<uint32_t>(erasesStart + c.nFrame * frame)};
        sim.Instrument().SetFaults(faults);
        CPackageHeader header;
        EXPECT_EQ(sim.Device().UpdateInit(header), ecCommunication);
        // The bootloader's 3000 ms that the step ran with up to the erase, not the erase's 15000 ms.
        EXPECT_EQ(sim.Stream().ReadTimeout(), 3000);
        EXPECT_EQ(sim.Stream().WriteTimeout(), 3000);
    }
}

TEST_F(OstreluxUpdateTest, UnidentifiedInstrumentIsNeverUpdated)
{
    wzsim::SFaults silent;
    silent.bSilent = true;
    m_Sim.Instrument().SetFaults(silent);
    EXPECT_EQ(RunUpdate(), ecCommunication);
    EXPECT_EQ(m_Sim.Instrument().Received().find("\xC1\xD2\x01"), std::string::npos)
        << "sent to its bootloader";
    EXPECT_EQ(Boot().nErases, 0u);
}

} // namespace
