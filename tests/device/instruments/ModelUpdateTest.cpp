// Each model of these drivers updated end to end through the update job from a built package into the
// simulator, which must hold the firmware byte for byte; and each model's own failure paths, which end
// with their codes and leave the instrument in normal operation.
#include "device/WzDevice.h"
#include "device/update/UpdatePackage.h"
#include "tests/device/BootUpdate.h"
#include "tests/device/DriverOnSimulator.h"
#include "tests/device/UpdateOnSimulator.h"
#include "tests/support/MemoryStream.h"
#include "tests/support/PackageBuilder.h"
#include "tools/wzsim/dialects/BinaryDialect.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using Device::CWzDevice;
using wztest::CDriverOnSimulator;
using wztest::CPackageBuilder;

namespace
{

struct SModelCase
{
    unsigned nModel;
    uint8_t nRecoveredMode; // where a failed update's recovery leaves the instrument
    bool bParamBlock;       // the model sends the package's parameter block
    unsigned nChunks;       // chunks of the 40000-byte transfer (0: in one piece)
};

const SModelCase kModels[] = {
    // The binary family recovers to mode 8 (re-enumerating), every other model to mode 12.
    {0, 12, true, 2}, {1, 8, true, 0},  {2, 8, true, 0},   {4, 8, true, 0},
    {14, 8, true, 0}, {5, 12, true, 2}, {10, 12, true, 5}, {18, 12, false, 2},
};

std::vector<uint8_t> Firmware()
{
    std::vector<uint8_t> bytes(40000);
    uint32_t x = 12345;
    for (uint8_t& b : bytes)
    {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    return bytes;
}

uint32_t Signature(unsigned model)
{
    return static_cast<uint32_t>(
        std::strtoul(std::string(wzsim::FindModel(model)->Field("signature")).c_str(), nullptr, 16));
}

std::array<uint8_t, 128> ParamBlock()
{
    std::array<uint8_t, 128> block;
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(0xA0 ^ i);
    return block;
}

// A package the model accepts: its signature, an OS version the Durovan 3 (2.0.1.3) and the Dedadaru
// (3.1.0.7) run, their hardware revisions (B2, C4) inside the limits; one block entered in mode 13
// (with the parameter block) and left programmed in mode 12.
CPackageBuilder Package(unsigned model, const std::vector<uint8_t>& firmware, uint8_t exitMode = 0x4C)
{
    CPackageBuilder builder;
    builder.AddEntry({})
        .TargetSignature(Signature(model))
        .ParamBlock(ParamBlock())
        .AddPlainBlock(firmware, 0x0D, exitMode);
    if (model == 0) builder.PackageVersion(2, 0, 0).HwRevisions(0x0101, 0x0105);
    if (model == 10) builder.PackageVersion(3, 0, 0).HwRevisions(0x0203, 0x0300);
    return builder;
}

// The same package with a content of its own in front: a block of other data, which a selection can
// leave out so that the firmware block must be found behind it.
CPackageBuilder PackageBehindAnotherContent(unsigned model, const std::vector<uint8_t>& firmware)
{
    CPackageBuilder builder;
    builder.AddEntry({})
        .AddEntry({.nFirstBlock = 1})
        .TargetSignature(Signature(model))
        .ParamBlock(ParamBlock());
    builder.AddPlainBlock(std::vector<uint8_t>(3000, 0x5A), 0x0D, 0x4C).AddPlainBlock(firmware, 0x0D, 0x4C);
    if (model == 0) builder.PackageVersion(2, 0, 0).HwRevisions(0x0101, 0x0105);
    if (model == 10) builder.PackageVersion(3, 0, 0).HwRevisions(0x0203, 0x0300);
    return builder;
}

class CModelLine
{
public:
    explicit CModelLine(unsigned model) : m_Line(model)
    {
        Device::SDeviceInfo info;
        m_bIdentified = m_Line.Device().Identify(info);
        wzsim::Binary(m_Line.Instrument()).nMode = 12;
    }
    CDriverOnSimulator& Line() { return m_Line; }
    wzsim::SBinaryState& Sim() { return wzsim::Binary(m_Line.Instrument()); }
    bool Identified() const { return m_bIdentified; }
    // The update job's one result (-1 when it reported none or more than one).
    int Update(const CPackageBuilder& builder, Device::CContents* selection = nullptr)
    {
        const int before = m_Recorder.finishedCount;
        wztest::InstallThroughJob(m_Line.Device(), builder.Build(), m_Recorder, selection);
        return m_Recorder.finishedCount == before + 1 ? m_Recorder.lastCode : -1;
    }
    wztest::CUpdateRecorder& Recorder() { return m_Recorder; }

private:
    CDriverOnSimulator m_Line;
    wztest::CUpdateRecorder m_Recorder;
    bool m_bIdentified = false;
};

// The firmware's block comes behind a content the selection leaves out, so each model must find it
// after the job has passed over the other block's data.
TEST(ModelUpdateTest, EachModelTakesItsSelectedFirmwareByteForByte)
{
    const std::vector<uint8_t> firmware = Firmware();
    Device::CContents selection = wztest::SelectionWithoutTheFirstContent();
    for (const SModelCase& c : kModels)
    {
        SCOPED_TRACE(testing::Message() << "model " << c.nModel);
        CModelLine model(c.nModel);
        ASSERT_TRUE(model.Identified());
        EXPECT_EQ(model.Update(PackageBehindAnotherContent(c.nModel, firmware), &selection), Device::ecOk);
        EXPECT_TRUE(model.Sim().strFirmware == std::string(firmware.begin(), firmware.end()));
        EXPECT_EQ(model.Sim().nPrograms, 1u);
        EXPECT_EQ(model.Sim().nChunks, c.nChunks);
        EXPECT_EQ(model.Sim().nMode, 12); // the block's exit mode
        EXPECT_EQ(model.Sim().paramBlock.has_value(), c.bParamBlock);
        if (c.bParamBlock)
        {
            EXPECT_EQ(*model.Sim().paramBlock, ParamBlock());
        }
        EXPECT_FALSE(model.Recorder().Only(L"status Write datablock.").empty());
        EXPECT_EQ(model.Recorder().Only(L"finished"), std::vector<std::wstring>{L"finished 0 "});
    }
}

TEST(ModelUpdateTest, APackageForAnotherInstrumentIsRefusedBeforeAnyBlock)
{
    for (const SModelCase& c : kModels)
    {
        SCOPED_TRACE(testing::Message() << "model " << c.nModel);
        CModelLine model(c.nModel);
        CPackageBuilder builder = Package(c.nModel, Firmware());
        builder.TargetSignature(Signature(c.nModel) ^ 0x00010000);
        EXPECT_EQ(model.Update(builder), Device::ecWrongDevice);
        EXPECT_EQ(model.Sim().nTransfers, 0u);
    }
}

TEST(ModelUpdateTest, RefusedModeChangesAndSwitchesThatNeverArriveEndInNormalOperation)
{
    for (const SModelCase& c : kModels)
    {
        SCOPED_TRACE(testing::Message() << "model " << c.nModel);
        {
            // The instrument does not know the entry mode.
            CModelLine model(c.nModel);
            model.Sim().nKnownModes = static_cast<uint16_t>(~(1u << 13));
            EXPECT_EQ(model.Update(Package(c.nModel, Firmware())), Device::ecModeChange);
            EXPECT_EQ(model.Sim().nTransfers, 0u);
            EXPECT_EQ(model.Sim().nMode, c.nRecoveredMode);
        }
        {
            // The wait for the entry mode runs out: the instrument never gets there.
            CModelLine model(c.nModel);
            model.Sim().switchTarget[13] = 12;
            const uint64_t start = model.Line().Clock().NowMs();
            EXPECT_EQ(model.Update(Package(c.nModel, Firmware())), Device::ecModeChange);
            EXPECT_GE(model.Line().Clock().NowMs() - start, 1500u);
            EXPECT_EQ(model.Sim().nTransfers, 0u);
            EXPECT_EQ(model.Sim().nMode, c.nRecoveredMode);
        }
        {
            // The mode after the block is refused once the firmware is programmed.
            CModelLine model(c.nModel);
            model.Sim().nKnownModes = static_cast<uint16_t>(~(1u << 11));
            EXPECT_EQ(model.Update(Package(c.nModel, Firmware(), 0x4B)), Device::ecModeChange);
            EXPECT_EQ(model.Sim().nPrograms, 1u);
            EXPECT_EQ(model.Sim().nMode, c.nRecoveredMode);
        }
    }
}

// A first update programs its firmware, then the instrument refuses to leave the entry mode and to go back
// to normal operation, so it is still in mode 13 when the corrected package comes. That package's block
// enters mode 13 without a switch: its own parameter block must go with it, not the first package's.
TEST(ModelUpdateTest, ASecondUpdateOnTheSameObjectSendsItsOwnParameterBlock)
{
    std::array<uint8_t, 128> corrected = ParamBlock();
    for (uint8_t& b : corrected)
        b = static_cast<uint8_t>(~b);
    for (const SModelCase& c : kModels)
    {
        if (!c.bParamBlock) continue;
        SCOPED_TRACE(testing::Message() << "model " << c.nModel);
        CModelLine model(c.nModel);
        model.Sim().nKnownModes = static_cast<uint16_t>(~((1u << 8) | (1u << 11) | (1u << 12)));
        EXPECT_EQ(model.Update(Package(c.nModel, Firmware(), 0x4B)), Device::ecModeChange);
        ASSERT_EQ(model.Sim().nMode, 13);
        ASSERT_EQ(model.Sim().paramBlock, ParamBlock());

        model.Sim().nKnownModes = 0xFFFF;
        CPackageBuilder second = Package(c.nModel, Firmware());
        second.ParamBlock(corrected);
        EXPECT_EQ(model.Update(second), Device::ecOk);
        EXPECT_EQ(model.Sim().nPrograms, 2u);
        EXPECT_EQ(model.Sim().paramBlock, corrected);
        EXPECT_EQ(model.Sim().nMode, 12);
    }
}

TEST(ModelUpdateTest, HardwareRevisionAndOsVersionOutsideThePackageAreRefused)
{
    struct SCase
    {
        unsigned nModel;
        const char* szWhat;
        std::function<void(CPackageBuilder&)> spoil;
        int nCode;
    };
    const SCase cases[] = {
        {0, "revision below the lowest", [](CPackageBuilder& b) { b.HwRevisions(0x0103, 0); }, 10},
        {0, "revision above the highest", [](CPackageBuilder& b) { b.HwRevisions(0x0100, 0x0101); }, 10},
        {0, "a newer OS", [](CPackageBuilder& b) { b.PackageVersion(2, 1, 0); }, 11},
        {0, "another major OS", [](CPackageBuilder& b) { b.PackageVersion(1, 0, 0); }, 11},
        {10, "revision below the lowest", [](CPackageBuilder& b) { b.HwRevisions(0x0205, 0); }, 10},
        {10, "a newer OS", [](CPackageBuilder& b) { b.PackageVersion(3, 2, 0); }, 11},
        {10, "no OS limit", [](CPackageBuilder& b) { b.PackageVersion(0, 0, 0); }, 0},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "model " << c.nModel << ": " << c.szWhat);
        CModelLine model(c.nModel);
        CPackageBuilder builder = Package(c.nModel, Firmware());
        c.spoil(builder);
        EXPECT_EQ(model.Update(builder), c.nCode);
        EXPECT_EQ(model.Sim().nTransfers, c.nCode == 0 ? 1u : 0u);
        EXPECT_EQ(model.Sim().nMode, 12);
    }
}

TEST(ModelUpdateTest, DedadaruRefusesAnUpdateOnALowBattery)
{
    struct SCase
    {
        uint32_t nMv;
        bool bMains;
        int nCode;
    };
    for (const SCase& c : {SCase{3699, false, 16}, SCase{3700, false, 0}, SCase{3000, true, 0}})
    {
        SCOPED_TRACE(testing::Message() << c.nMv << " mV, mains " << c.bMains);
        CModelLine model(10);
        wzsim::SPowerState power;
        power.nBatteryMv = c.nMv;
        power.bMains = c.bMains;
        model.Line().Instrument().SetPower(power);
        EXPECT_EQ(model.Update(Package(10, Firmware())), c.nCode);
        EXPECT_EQ(model.Sim().nMode, 12);
    }
}

TEST(ModelUpdateTest, ASanveroMcThatNeverIdentifiedCannotBeUpdated)
{
    CDriverOnSimulator line(18);
    wztest::CRecordingCallback receiver;
    CPackageBuilder builder;
    builder.AddEntry({}).TargetSignature(0).AddPlainBlock(Firmware(), 0x0D, 0x4C);
    wztest::InstallThroughJob(line.Device(), builder.Build(), receiver);
    EXPECT_EQ(receiver.results, std::vector<int>{Device::ecCommunication});
    EXPECT_EQ(wzsim::Binary(line.Instrument()).nTransfers, 0u);
}

// Step by step: the update job always has a receiver.
TEST(ModelUpdateTest, DurovanAndDedadaruProgramAlsoWithoutACallback)
{
    for (unsigned model : {0u, 10u})
    {
        SCOPED_TRACE(testing::Message() << "model " << model);
        CModelLine line(model);
        std::unique_ptr<wztest::CMemoryStream> package = Package(model, Firmware()).BuildStream();
        Device::CPackageHeader header;
        std::vector<Device::SUpdateBlock> blocks;
        ASSERT_EQ(Device::ReadUpdatePackage(package.get(), header, blocks), Device::ecOk);
        ASSERT_TRUE(line.Line().Device().AttachPackageStream(package.get()));
        EXPECT_EQ(line.Line().Device().UpdateEnterMode(header, blocks[0]), Device::ecOk);
        EXPECT_EQ(line.Line().Device().UpdateTransfer(blocks[0]), Device::ecOk);
        EXPECT_EQ(line.Line().Device().UpdateWrite(blocks[0]), Device::ecOk);
        EXPECT_EQ(line.Sim().nPrograms, 1u);
        line.Line().Device().DetachPackageStream();
    }
}

} // namespace

namespace
{

TEST(ModelUpdateTest, TheNolvestTakesNoFirmware)
{
    for (uint32_t target : {0u, 0x12345678u})
    {
        CDriverOnSimulator line(22);
        wztest::CRecordingCallback receiver;
        CPackageBuilder builder;
        builder.AddEntry({}).TargetSignature(target).AddPlainBlock(Firmware(), 0x0D, 0x4C);
        wztest::InstallThroughJob(line.Device(), builder.Build(), receiver);
        EXPECT_EQ(receiver.results,
                  std::vector<int>{target == 0 ? Device::ecNotReady : Device::ecWrongDevice});
    }
}

} // namespace
