// The base update steps against a simulated instrument of the binary dialect.
#include "device/texts/StringTable.h"
#include "device/update/UpdateErrors.h"
#include "tests/device/UpdateOnSimulator.h"
#include "tests/support/MemoryStream.h"
#include "tests/support/PackageBuilder.h"
#include "tools/wzsim/faults/Faults.h"

#include <array>

namespace
{

using namespace Device;
using wztest::CBaseUpdateDevice;
using wztest::CMemoryStream;
using wztest::CPackageBuilder;
using wztest::CUpdateRecorder;

// Each byte mixes position and seed; the i / 257 term shifts the pattern so it does not repeat
// every 256 bytes, and a shifted or repeated copy shows up as a mismatch.
std::vector<uint8_t> Firmware(size_t size, uint8_t seed = 1)
{
    std::vector<uint8_t> data(size);
    for (size_t i = 0; i < size; ++i)
        data[i] = static_cast<uint8_t>(i * 13 + seed + i / 257);
    return data;
}

// The tests choose the entry and exit values; the type is always 0x01.
SUpdateBlock Block(uint32_t length, uint8_t entryMode, uint8_t exitMode)
{
    SUpdateBlock block;
    block.nLength = length;
    block.nEntryMode = entryMode;
    block.nExitMode = exitMode;
    block.nType = 0x01;
    return block;
}

// Builds the event text the recorder logs for a status: "status ", the string-table text and an
// optional suffix such as the progress suffix.
std::wstring Status(unsigned id, const std::wstring& suffix = L"")
{
    return L"status " + GetString(id) + suffix;
}

class BaseUpdateSteps : public wztest::UpdateOnSimulator
{
protected:
    // A known parameter block, one block in the package, and the instrument's own signature as
    // target, so UpdateCheck passes until a test changes it.
    BaseUpdateSteps()
    {
        for (size_t i = 0; i < m_Header.m_ParamBlock.size(); ++i)
            m_Header.m_ParamBlock[i] = static_cast<uint8_t>(i ^ 0x5A);
        m_Header.m_nBlockCount = 1;
        m_Header.m_nTargetSignature = Signature();
        // Clearing the written bytes leaves only what each test causes on the line.
        m_Stream.ClearWritten();
        // Status and progress reports go to m_Receiver, which records them as text events.
        EXPECT_TRUE(m_Device.SetCallback(&m_Receiver));
    }

    CPackageHeader m_Header;
    CUpdateRecorder m_Receiver;
};

TEST_F(BaseUpdateSteps, CheckComparesTheInstrumentsSignature)
{
    EXPECT_EQ(m_Device.UpdateCheck(m_Header), ecOk);
    m_Header.m_nTargetSignature ^= 1;
    // Flipping the lowest bit of the signature is enough to make the check fail.
    EXPECT_EQ(m_Device.UpdateCheck(m_Header), ecWrongDevice);
    // An instrument that does not answer cannot be checked at all.
    wzsim::SFaults silent;
    silent.bSilent = true;
    m_Instrument.SetFaults(silent);
    EXPECT_EQ(m_Device.UpdateCheck(m_Header), ecCommunication);
    // Each of the three checks above reported idsDeviceChecks once, whatever its outcome.
    EXPECT_EQ(m_Receiver.Only(L"status"), std::vector<std::wstring>(3, Status(idsDeviceChecks)));

    // The abort flag stops both Check and Init with ecAborted; it is cleared before Init can
    // succeed.
    SetAbortRequested(true);
    EXPECT_EQ(m_Device.UpdateCheck(m_Header), ecAborted);
    EXPECT_EQ(m_Device.UpdateInit(m_Header), ecAborted);
    SetAbortRequested(false);
    EXPECT_EQ(m_Device.UpdateInit(m_Header), ecOk);
    EXPECT_EQ(m_Receiver.events.back(), Status(idsDeviceInit));
}

TEST_F(BaseUpdateSteps, EnteringAModeWithTheParameterBlockSendsItOncePerSwitch)
{
    // Entry 0x0D puts the simulator in mode 13; exit 0x4D carries the 0x40 program bit.
    m_Receiver.m_bOperationProgress = true;
    m_Device.SetProgressSuffix(L" [1/2]");
    const SUpdateBlock block = Block(10, 0x0D, 0x4D);
    ASSERT_EQ(m_Device.UpdateEnterMode(m_Header, block), ecOk);
    EXPECT_EQ(Sim().nMode, 13);
    EXPECT_EQ(Sim().paramBlock, m_Header.m_ParamBlock);
    EXPECT_TRUE(m_Device.ParamBlockSent());
    EXPECT_EQ(m_Receiver.events.front(), Status(idsEnterMode, L" [1/2]"));
    // With operation progress on, the step ends with a 100 percent report.
    EXPECT_EQ(m_Receiver.events.back(), L"progress 100 1 0");

    // Already in mode 13 and the block already accepted: nothing is sent again.
    Sim().paramBlock.reset();
    ASSERT_EQ(m_Device.UpdateEnterMode(m_Header, block), ecOk);
    EXPECT_FALSE(Sim().paramBlock.has_value());

    // Leaving into the same mode number without 0x10 switches nothing and sends no block.
    const size_t before = m_Stream.Written().size();
    ASSERT_EQ(m_Device.UpdateLeaveMode(m_Header, block), ecOk);
    EXPECT_EQ(m_Stream.Written().size(), before);
    EXPECT_EQ(Sim().nMode, 13);

    // A switch back when entering sends the block again.
    Sim().nMode = 12;
    ASSERT_EQ(m_Device.UpdateEnterMode(m_Header, block), ecOk);
    EXPECT_EQ(Sim().paramBlock, m_Header.m_ParamBlock);
}

TEST_F(BaseUpdateSteps, ModeAndBlockFailuresHaveTheirCodes)
{
    // Bit 13 is left out of the known modes, so entering 13 and leaving into 13 both give
    // ecModeChange.
    Sim().nKnownModes = 0xFFFF & ~(1u << 13);
    EXPECT_EQ(m_Device.UpdateEnterMode(m_Header, Block(1, 0x0D, 0)), ecModeChange);
    EXPECT_EQ(m_Device.UpdateLeaveMode(m_Header, Block(1, 0x0C, 0x0D)), ecModeChange);
    Sim().nKnownModes = 0xFFFF;
    Sim().nChecksumType = 1; // the instrument refuses the CRC-32 check of the block
    EXPECT_EQ(m_Device.UpdateEnterMode(m_Header, Block(1, 0x0D, 0)), ecBlockWrite);
    // A refused block is not remembered as sent, so the next entry tries again.
    EXPECT_FALSE(m_Device.ParamBlockSent());
    EXPECT_EQ(m_Device.UpdateLeaveMode(m_Header, Block(1, 0x0C, 0x0D)), ecBlockWrite);

    // A device with no stream fails each step that needs the instrument with ecNotReady.
    CBaseUpdateDevice detached;
    EXPECT_EQ(detached.UpdateInit(m_Header), ecNotReady);
    EXPECT_EQ(detached.UpdateEnterMode(m_Header, Block(1, 0, 0)), ecNotReady);
    EXPECT_EQ(detached.UpdateTransfer(Block(1, 0, 0)), ecNotReady);
    EXPECT_EQ(detached.UpdateWrite(Block(1, 0, 0x40)), ecNotReady);
    EXPECT_EQ(detached.UpdateLeaveMode(m_Header, Block(1, 0, 0)), ecNotReady);
    EXPECT_EQ(detached.UpdateSkipBlock(Block(1, 0, 0)), ecNotReady);
    EXPECT_EQ(detached.UpdateFinish(), ecOk); // no receiver: nothing to report
    EXPECT_FALSE(detached.RestoreNormalMode());
}

struct STransferCase
{
    const char* name;
    int chunkSize;
    size_t length;
};

class BaseUpdateTransfer : public BaseUpdateSteps, public testing::WithParamInterface<STransferCase>
{
};

TEST_P(BaseUpdateTransfer, SendsTheBlocksBytesAndProgramsThem)
{
    const STransferCase& c = GetParam();
    // 0 sends the block whole, 1024 splits 3000 bytes into chunks, and 0x8000 leaves 100 bytes as
    // one short chunk.
    m_Device.chunkSize = c.chunkSize;
    const std::vector<uint8_t> data = Firmware(c.length);
    std::vector<uint8_t> file = Firmware(7, 99); // bytes before the block
    file.insert(file.end(), data.begin(), data.end());
    file.resize(file.size() + 5, 0xEE); // and after it
    CMemoryStream package(file);
    package.SeekTo(7);
    ASSERT_TRUE(m_Device.AttachPackageStream(&package));
    m_Device.SetProgressSuffix(L" [2/3]");

    const SUpdateBlock block = Block(static_cast<uint32_t>(c.length), 0x0C, 0x4C);
    ASSERT_EQ(m_Device.UpdateTransfer(block), ecOk);
    EXPECT_EQ(Sim().strFirmware, std::string(data.begin(), data.end()));
    // The package is left just past the block, at 7 + length.
    EXPECT_EQ(package.GetPosition(), 7 + c.length);
    // Programming happens once because the exit value carries 0x40.
    ASSERT_EQ(m_Device.UpdateWrite(block), ecOk);
    EXPECT_EQ(Sim().nPrograms, 1u);
    const std::vector<std::wstring> status = m_Receiver.Only(L"status");
    EXPECT_EQ(status, (std::vector<std::wstring>{Status(idsTransferDatablock, L" [2/3]"),
                                                 Status(idsWriteDatablock, L" [2/3]")}));
    EXPECT_EQ(m_Device.DetachPackageStream(), &package);
}

// The last argument names each instance after the case's name field.
INSTANTIATE_TEST_SUITE_P(Forms, BaseUpdateTransfer,
                         testing::Values(STransferCase{"Whole", 0, 3000},
                                         STransferCase{"Chunked", 1024, 3000},
                                         STransferCase{"OneShortChunk", 0x8000, 100}),
                         [](const auto& info) { return info.param.name; });

TEST_F(BaseUpdateSteps, TransferAndWriteFailures)
{
    const std::vector<uint8_t> data = Firmware(500);
    CMemoryStream package(data);
    // With no package stream attached the transfer refuses.
    EXPECT_EQ(m_Device.UpdateTransfer(Block(500, 0, 0x40)), ecNotReady); // no package stream
    ASSERT_TRUE(m_Device.AttachPackageStream(&package));

    // The package ends before the block does.
    EXPECT_EQ(m_Device.UpdateTransfer(Block(501, 0, 0x40)), ecTransfer);
    package.SeekTo(0);
    SetAbortRequested(true);
    EXPECT_EQ(m_Device.UpdateTransfer(Block(500, 0, 0x40)), ecAborted);
    EXPECT_EQ(m_Device.UpdateWrite(Block(500, 0, 0x40)), ecAborted);
    SetAbortRequested(false);

    // Without the program bit nothing is programmed and nothing is reported.
    const size_t events = m_Receiver.events.size();
    EXPECT_EQ(m_Device.UpdateWrite(Block(500, 0, 0x0C)), ecOk);
    EXPECT_EQ(m_Receiver.events.size(), events);
    // One refused status from the instrument makes programming fail with ecProgram.
    Sim().faults.nWrongStatus = 1;
    EXPECT_EQ(m_Device.UpdateWrite(Block(500, 0, 0x40)), ecProgram);
    m_Device.DetachPackageStream();
}

TEST_F(BaseUpdateSteps, SkipMovesPastTheBlockAndRefusesOneBeyondThePackage)
{
    CMemoryStream package(Firmware(1000));
    ASSERT_TRUE(m_Device.AttachPackageStream(&package));
    package.SeekTo(100);
    // From offset 100 a 900-byte block ends exactly at the end of 1000 bytes, and a zero-length
    // block is accepted there too.
    EXPECT_EQ(m_Device.UpdateSkipBlock(Block(900, 0, 0)), ecOk);
    EXPECT_EQ(package.GetPosition(), 1000u);
    EXPECT_EQ(m_Device.UpdateSkipBlock(Block(0, 0, 0)), ecOk);

    // Lengths of 2^31 and more must not turn into a backward seek.
    package.SeekTo(100);
    // 901 overshoots by one; the other three are negative as signed 32-bit values, 0xFFFFFF9C
    // being -100, which from 100 would seek back to 0. The position must stay at 100.
    for (uint32_t length : {901u, 0x80000000u, 0xFFFFFF9Cu, 0xFFFFFFFFu})
    {
        EXPECT_EQ(m_Device.UpdateSkipBlock(Block(length, 0, 0)), ecNotReady) << length;
        EXPECT_EQ(package.GetPosition(), 100u);
    }
    package.SetSeekable(false);
    EXPECT_EQ(m_Device.UpdateSkipBlock(Block(10, 0, 0)), ecNotReady);
    EXPECT_EQ(m_Stream.Written(), ""); // skipping never talks to the instrument
    m_Device.DetachPackageStream();
}

TEST_F(BaseUpdateSteps, FinishReportsTheEnd)
{
    ASSERT_EQ(m_Device.UpdateFinish(), ecOk);
    // Finish reports idsUpdateFinished and then a 100 percent progress.
    EXPECT_EQ(m_Receiver.events, (std::vector<std::wstring>{Status(idsUpdateFinished), L"progress 100 1 0"}));
    SetAbortRequested(true);
    EXPECT_EQ(m_Device.UpdateFinish(), ecAborted);
    SetAbortRequested(false);
}

TEST_F(BaseUpdateSteps, RestoreNormalModeResynchronisesAndSwitchesToMode12)
{
    Sim().nMode = 13;
    // The instrument is resynchronised once and then switched from 13 to 12.
    EXPECT_TRUE(m_Device.RestoreNormalMode());
    EXPECT_EQ(Sim().nMode, 12);
    EXPECT_EQ(Sim().nResyncs, 1u);
    wzsim::SFaults silent;
    silent.bSilent = true;
    m_Instrument.SetFaults(silent);
    EXPECT_FALSE(m_Device.RestoreNormalMode());
}

TEST_F(BaseUpdateSteps, ReconnectAfterUpdateByContentKind)
{
    SDeviceInfo info;
    int wait = -1;
    // After an operating-system update the call fails and sets the wait to 70000 ms.
    EXPECT_FALSE(m_Device.ReconnectAfterUpdate(info, ckOperatingSystem, &wait));
    EXPECT_EQ(wait, 70000);
    // A bootloader update needs no wait and no identification.
    EXPECT_TRUE(m_Device.ReconnectAfterUpdate(info, ckBootloader, &wait));
    EXPECT_EQ(wait, 0);
    EXPECT_EQ(m_Device.identifyCalls, 0);

    // The application and the module are identified, with one second chance.
    int calls = 0;
    // The first identification fails and the second succeeds, within the single retry.
    m_Device.identify = [&](SDeviceInfo&) { return ++calls == 2; };
    EXPECT_TRUE(m_Device.ReconnectAfterUpdate(info, ckApplication, nullptr));
    EXPECT_EQ(m_Device.identifyCalls, 2);
    // An exception from identification is caught and turned into a failure.
    m_Device.identify = [](SDeviceInfo&) -> bool { throw StreamIO::CStreamException(109, L"COM3"); };
    EXPECT_FALSE(m_Device.ReconnectAfterUpdate(info, ckBluetoothModule, &wait));
    CBaseUpdateDevice detached;
    // Without a stream identification is not even tried.
    EXPECT_FALSE(detached.ReconnectAfterUpdate(info, ckApplication, &wait));
    EXPECT_EQ(detached.identifyCalls, 0);
}

} // namespace
