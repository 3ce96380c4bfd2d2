// The S-record bootloader family (models 6, 7, 8, 9, 13) against the simulator: the bootloader
// identification, the signature, the updates, and the classes' own operations (ZediVez and Sanvero Lab
// writes and status, the live-output stop, the PM-2's remote mode and calibration check).
#include "device/factory/DeviceFactory.h"
#include "device/instruments/LusoranDevice.h"
#include "device/instruments/PelmaroDevice.h"
#include "device/instruments/SanveroLabDevice.h"
#include "device/instruments/TavenorDevice.h"
#include "device/instruments/ZediVezDevice.h"
#include "device/texts/MessageReport.h"
#include "device/update/UpdateErrors.h"
#include "tests/device/BootUpdate.h"
#include "tests/device/DriverOnSimulator.h"
#include "tests/support/QueuedLine.h"
#include "tools/wzsim/dialects/BootDialect.h"
#include "tools/wzsim/models/SRecordInstrument.h"
#include "util/Clock.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

using namespace Device;
using wztest::CDriverOnSimulator;
using wztest::CQueuedLine;

namespace
{

constexpr unsigned kSRecordModels[] = {6, 7, 8, 9, 13};

bool IsTarget2(unsigned model)
{
    return model == 6 || model == 13;
}

uint32_t ModelSignature(unsigned model)
{
    return static_cast<uint32_t>(
        std::stoul(std::string(wzsim::FindModel(model)->Field("signature")), nullptr, 16));
}

std::vector<uint8_t> SRecordPackage(uint32_t signature, const std::string& text,
                                    bool otherFormatFirst = false)
{
    wztest::CPackageBuilder builder;
    builder.TargetSignature(signature);
    builder.AddEntry({.nFlags = 1, .nExtra = 1, .nKind = 1});
    if (otherFormatFirst) builder.AddPlainBlock({'S', '1', '0', '0'});
    // Bank 2: the bank the target-2 bootloaders program.
    builder.AddTextBlock(bfSRecords, text, 16, 1, 2);
    return builder.Build();
}

const std::string kFirmwareData = "S-record family firmware 2.0: held byte for byte by the bootloader.";

struct CSRecordLine : CDriverOnSimulator
{
    explicit CSRecordLine(unsigned model) : CDriverOnSimulator(model) {}
    CSRecordLine(unsigned model, const wzsim::SModel& row) : CDriverOnSimulator(model, row) {}
    wzsim::SSRecordState& Sim() { return wzsim::SRecord(Instrument()); }
    wzsim::SBootState& Boot() { return wzsim::Bootloader(Instrument()); }
    bool Identify()
    {
        SDeviceInfo info;
        return Device().Identify(info);
    }
};

TEST(SRecordFamilyTest, EachModelIsUpdatedThroughItsBootloader)
{
    for (unsigned model : kSRecordModels)
    {
        SCOPED_TRACE(model);
        CSRecordLine line(model);
        const wztest::SFirmware firmware = wztest::SRecordFirmware(kFirmwareData);
        wztest::CRecordingCallback callback;
        Device::CContents selection = wztest::SelectionWithoutTheFirstContent();
        ASSERT_EQ(wztest::RunUpdate(
                      line.Device(),
                      wztest::SRecordsBehindAContentLeftOut(ModelSignature(model), firmware.strText, 2),
                      &callback, &selection),
                  ecOk);
        EXPECT_EQ(line.Boot().memory, firmware.memory);
        EXPECT_EQ(line.Sim().nEnters, 1u);
        EXPECT_EQ(line.Boot().nErases, 1u);
        EXPECT_EQ(line.Boot().nExits, 1u);
        EXPECT_EQ(callback.texts.back(), L"Finished the device update successfully.");
        EXPECT_TRUE(line.Identify()); // the application runs again
    }
}

TEST(SRecordFamilyTest, AnInstrumentSittingInItsBootloaderIsIdentifiedAndUpdatedThere)
{
    for (unsigned model : kSRecordModels)
    {
        SCOPED_TRACE(model);
        CSRecordLine line(model);
        wzsim::StartInBootloader(line.Instrument());
        ASSERT_TRUE(line.Identify());
        EXPECT_EQ(line.Boot().nIdentifies, 1u);
        // The target-2 form selects its target for the question and leaves it again.
        EXPECT_EQ(line.Boot().nTarget, IsTarget2(model) ? 0 : 1);
        const wztest::SFirmware firmware = wztest::SRecordFirmware(kFirmwareData);
        ASSERT_EQ(wztest::RunUpdate(line.Device(), SRecordPackage(ModelSignature(model), firmware.strText)),
                  ecOk);
        EXPECT_EQ(line.Boot().memory, firmware.memory);
        EXPECT_EQ(line.Sim().nEnters, 0u); // not sent there again
    }
}

// A line that drops at the erase frame, while the erase's long time-outs are in force, leaves the stream
// with the time-outs it had before the erase (the bootloader's 3000 ms), as an unacknowledged erase does.
// The family's steps let the stream's exception pass to the update job.
TEST(SRecordFamilyTest, ALineThatDropsAtTheEraseLeavesTheTimeoutsItFound)
{
    for (unsigned model : kSRecordModels)
    {
        SCOPED_TRACE(model);
        size_t eraseAt = 0;
        {
            CSRecordLine clean(model);
            CPackageHeader header;
            ASSERT_EQ(clean.Device().UpdateInit(header), ecOk);
            eraseAt = clean.Instrument().Received().find("SE030000FC\r\n");
            ASSERT_NE(eraseAt, std::string::npos);
        }
        CSRecordLine line(model);
        wzsim::SFaults faults;
        faults.line = {wzsim::SLineFault::EDirection::ToInstrument, wzsim::SLineFault::EKind::Close,
                       static_cast<uint32_t>(eraseAt)};
        line.Instrument().SetFaults(faults);
        CPackageHeader header;
        EXPECT_THROW(line.Device().UpdateInit(header), StreamIO::CStreamException);
        EXPECT_EQ(line.Stream().ReadTimeout(), 3000);
        EXPECT_EQ(line.Stream().WriteTimeout(), 3000);
    }
}

TEST(SRecordFamilyTest, AnUnidentifiedInstrumentHasNoSignatureAndIsNotErased)
{
    for (unsigned model : kSRecordModels)
    {
        SCOPED_TRACE(model);
        CSRecordLine line(model);
        line.Instrument().SetFaults({.bSilent = true});
        EXPECT_EQ(line.Device().GetSignature(), 0xFFFFFFFFu);
        // A package whose target signature is 0 must not pass.
        EXPECT_EQ(wztest::RunUpdate(line.Device(), SRecordPackage(0, wztest::SRecordFirmware("x").strText)),
                  ecCommunication);
        EXPECT_EQ(line.Boot().nErases, 0u);
        std::unique_ptr<CWzDevice> detached(CreateDevice(model));
        EXPECT_EQ(detached->GetSignature(), 0xFFFFFFFFu);
    }
}

TEST(SRecordFamilyTest, TheShortIdentificationAndABlockOfAnotherFormat)
{
    CSRecordLine line(8);
    SDeviceInfo info;
    ASSERT_TRUE(line.Device().GetShortId(info));
    EXPECT_EQ(info.strDeviceName, L"Lusoran");
    const wztest::SFirmware firmware = wztest::SRecordFirmware(kFirmwareData);
    ASSERT_EQ(wztest::RunUpdate(line.Device(), SRecordPackage(ModelSignature(8), firmware.strText, true)),
              ecOk);
    EXPECT_EQ(line.Boot().memory, firmware.memory);
}

TEST(SRecordFamilyTest, ARefusedBootloaderStartIsAModeChangeFailure)
{
    for (unsigned model : kSRecordModels)
    {
        SCOPED_TRACE(model);
        CSRecordLine line(model);
        line.Sim().refuseEnter = 0xF3;
        EXPECT_EQ(wztest::RunUpdate(line.Device(), SRecordPackage(ModelSignature(model), "S9030000FC\r\n")),
                  ecModeChange);
    }
}

TEST(SRecordFamilyTest, ZediVezWritesItsIdentityAsBytes)
{
    CSRecordLine line(13);
    auto& device = dynamic_cast<CZediVezDevice&>(line.Device());
    EXPECT_TRUE(device.WriteIdentity(L"ZV11-016-0042-EXTRA", L"1.1x", L"unused"));
    ASSERT_EQ(line.Sim().identityWrites.size(), 1u);
    EXPECT_EQ(line.Sim().identityWrites[0], "ZV11-016-0042;1.");
    EXPECT_TRUE(device.WriteIdentity(L"", L"", L""));
    EXPECT_EQ(line.Sim().identityWrites.back(), ";");
    // A character above 255 would go out as its low byte (U+010D as CR); a control character changes
    // the command: neither is sent.
    line.Stream().ClearWritten();
    EXPECT_FALSE(device.WriteIdentity(L"ZV\u010D", L"1.1", L""));
    EXPECT_FALSE(device.WriteIdentity(L"ZV", L"1\r", L""));
    EXPECT_TRUE(line.Stream().Written().empty());
    CZediVezDevice detached;
    EXPECT_FALSE(detached.WriteIdentity(L"ZV", L"1", L""));
}

TEST(SRecordFamilyTest, SanveroLabStringsAndStatus)
{
    CSRecordLine line(6);
    auto& device = dynamic_cast<CSanveroLabDevice&>(line.Device());
    ASSERT_TRUE(device.SetDeviceStrings(L"first", L"second", L"third"));
    EXPECT_EQ(line.Sim().deviceStrings,
              (std::map<uint8_t, std::string>{{1, "first"}, {3, "second"}, {2, "third"}}));

    line.Sim().nStringFrames = 0;
    EXPECT_FALSE(device.SetDeviceStrings(L"first", std::wstring(46, L's'), L"third"));
    EXPECT_EQ(line.Sim().nStringFrames, 2u); // the opening and the first text
    line.Sim().nStringFrames = 0;
    line.Sim().refuseStringFrame = 2;
    EXPECT_FALSE(device.SetDeviceStrings(L"a", L"b", L"c"));
    EXPECT_EQ(line.Sim().nStringFrames, 3u);
    EXPECT_FALSE(device.SetDeviceStrings(L"a\x10", L"b", L"c"));
    EXPECT_FALSE(CSanveroLabDevice().SetDeviceStrings(L"a", L"b", L"c"));

    SLabStatus status;
    ASSERT_TRUE(device.ReadStatusFlags(status));
    EXPECT_EQ(status.value, 0x1234);
    line.Sim().status = std::string("\xFF\x00\x00\x34\x12\x00", 6);
    EXPECT_TRUE(device.ReadStatusFlags(status));
    line.Sim().status = std::string("\xFE\x00\x00\x34\x12\x00\x00", 7);
    EXPECT_FALSE(device.ReadStatusFlags(status));
    EXPECT_EQ(status.value, 0xFFFF);
    line.Sim().status = std::string("\xFF\x00\x00\x34\x12", 5);
    EXPECT_FALSE(device.ReadStatusFlags(status));

    EXPECT_TRUE(device.SendStatusSubcommand4());
    EXPECT_EQ(line.Sim().nSubcommand4, 1u);
}

// A Sanvero Lab+ sends a seventh status byte that must be 0; whether the instrument is one is told by its
// name, in any letter case. An answer without that byte has nothing to object to.
TEST(SRecordFamilyTest, ALabPlusStatusAlsoNeedsItsSeventhByteClear)
{
    struct SCase
    {
        const char* szName;
        std::string answer; // behind the count byte
        bool bResult;
        bool bByte6Ok;
    };
    const SCase cases[] = {
        {"Sanvero Lab+", std::string("\xFF\x00\x00\x34\x12\x00\x00", 7), true, true},
        {"Sanvero Lab+", std::string("\xFF\x00\x00\x34\x12\x00\x01", 7), false, false},
        {"SANVERO lab+", std::string("\xFF\x00\x00\x34\x12\x00\x80", 7), false, false},
        {"Sanvero Lab+", std::string("\xFF\x00\x00\x34\x12\x00", 6), true, true},
        {"Sanvero Lab+", std::string("\xFF\x00\x01\x34\x12\x00", 6), false, true},
        {"Sanvero Lab", std::string("\xFF\x00\x00\x34\x12\x00\x01", 7), true, true},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.szName << ", " << c.answer.size() << " bytes");
        std::vector<wzsim::SField> fields(wzsim::FindModel(6)->identity.begin(),
                                          wzsim::FindModel(6)->identity.end());
        for (wzsim::SField& field : fields)
            if (std::string_view(field.szKey) == "device_name") field.szValue = c.szName;
        wzsim::SModel row = *wzsim::FindModel(6);
        row.identity = fields;
        CSRecordLine line(6, row);
        ASSERT_TRUE(line.Identify());
        line.Sim().status = c.answer;
        SLabStatus status;
        EXPECT_EQ(dynamic_cast<CSanveroLabDevice&>(line.Device()).ReadStatusFlags(status), c.bResult);
        EXPECT_EQ(status.byte6Ok, c.bByte6Ok);
        EXPECT_EQ(status.value, 0x1234);
    }
}

// The instrument on a stream of its own, so the test can delete the driver and see what it sent last.
std::string SentWhenDeleted(unsigned model)
{
    wztest::CScopedVirtualClock clock;
    wzsim::CInstrument instrument(*wzsim::FindModel(model));
    auto stream = std::make_unique<wztest::CScriptedStream>(L"SIM:");
    wzsim::AttachInstrument(*stream, instrument);
    std::unique_ptr<CWzDevice> device(CreateDevice(model));
    EXPECT_TRUE(device->AttachStream(stream.release(), ifSerial));
    device.reset();
    return instrument.Received();
}

TEST(SRecordFamilyTest, OnlyTheLusoranStopsItsLiveOutputWhenDeleted)
{
    EXPECT_EQ(SentWhenDeleted(8), "C0C0i");
    EXPECT_EQ(SentWhenDeleted(7), "");
    EXPECT_EQ(SentWhenDeleted(9), "");
    CLusoranDevice detached; // no stream: nothing to write, nothing thrown
}

// A connect that was abandoned deletes the driver it found on the device thread, with the job's cancel
// signal raised: the Lusoran's "C0C0i" still goes out before its stream closes.
TEST(SRecordFamilyTest, TheLusoransLastBytesGoOutWhenItsJobWasCancelled)
{
    CQueuedLine::SRecord line;
    std::unique_ptr<CWzDevice> device(CreateDevice(8));
    ASSERT_TRUE(device->AttachStream(new CQueuedLine(line), ifSerial));
    wz::CCancelToken cancel;
    cancel.Raise();
    {
        const wz::CCancelScope job(&cancel);
        device.reset();
        // The job's later waits still end at once.
        EXPECT_TRUE(wz::IsCancelRaised());
    }
    EXPECT_EQ(line.strWritten, "C0C0i");
    EXPECT_EQ(line.strSent, "C0C0i");
    EXPECT_EQ(line.strDiscarded, "");
}

TEST(SRecordFamilyTest, Pm2RemoteModeIsLeftBeforeACalibrationQuestion)
{
    CSRecordLine line(9);
    auto& device = dynamic_cast<CPelmaroDevice&>(line.Device());
    ASSERT_TRUE(device.EnterRemoteMode());
    EXPECT_TRUE(line.Sim().bRemoteMode);
    line.Instrument().ClearReceived();
    EXPECT_TRUE(device.QueryCalibration(0xE1));
    const std::string received = line.Instrument().Received();
    EXPECT_EQ(received.substr(received.size() - 8), std::string("0000x\xC4\xC1\xE1"));
    EXPECT_TRUE(device.LeaveRemoteMode(true, true));
    EXPECT_NE(line.Instrument().Received().find("C0C1r"), std::string::npos);
}

// The PM-2's calibration check after its bootloader was left, with the messages it gave.
struct SCheck
{
    int nResult;
    std::vector<uint8_t> codes;
    std::vector<std::wstring> messages;
};

SCheck RunCheck(CSRecordLine& line)
{
    SCheck check;
    MessageSink previous = SetMessageSink(
        [&check](const std::wstring&, const std::wstring& message, unsigned style)
        {
            EXPECT_EQ(style, kStyleErrorOkOnly);
            check.messages.push_back(message);
            return 0;
        });
    check.nResult = line.Device().UpdateFinish();
    SetMessageSink(previous);
    check.codes = line.Sim().calibrationCodes;
    return check;
}

TEST(SRecordFamilyTest, Pm2CalibrationCheckRepairsWhatIsNotValid)
{
    const std::wstring kRetry = L"Please retry or contact Wenzora if the problem persists.";
    struct SCase
    {
        const char* szName;
        std::optional<char> factory, lastUsed;
        unsigned nFactoryFailures, nLastFailures;
        std::vector<uint8_t> codes;
        std::vector<std::wstring> messages;
    };
    const SCase cases[] = {
        {"all valid", 'y', 'y', 0, 0, {0xE3, 0xE1, 0xE2}, {}},
        {"factory repaired on the third try", 'n', 'y', 2, 0, {0xE3, 0xE1, 0xE2, 0xD1, 0xD1, 0xD1}, {}},
        {"last used never repaired",
         'y',
         'n',
         0,
         10,
         {0xE3, 0xE1, 0xE2, 0xD2, 0xD2, 0xD2, 0xD2, 0xD2, 0xD2, 0xD2, 0xD2, 0xD2, 0xD2},
         {L"Error(s):\nFailed to overwrite the last used calibration.\n" + kRetry}},
        // Silence is no answer: nothing is overwritten, the check is reported as failed.
        {"factory question unanswered",
         std::nullopt,
         'n',
         0,
         0,
         {0xE3, 0xE1},
         {L"Error: Failed to verify calibration validity.\n" + kRetry}},
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        CSRecordLine line(9);
        line.Sim().calibration[0xE1] = c.factory;
        line.Sim().calibration[0xE2] = c.lastUsed;
        line.Sim().overwriteFailures[0xD1] = c.nFactoryFailures;
        line.Sim().overwriteFailures[0xD2] = c.nLastFailures;
        const SCheck check = RunCheck(line);
        EXPECT_EQ(check.nResult, ecOk);
        EXPECT_EQ(check.codes, c.codes);
        EXPECT_EQ(check.messages, c.messages);
    }
}

// A raw calibration command waits 100 ms for its answer byte; any answer but the expected one, silence
// included, costs a further 100 ms, in the questions of the check as in the operations.
TEST(SRecordFamilyTest, Pm2AnythingButTheExpectedAnswerGetsAFurtherPause)
{
    struct SCase
    {
        const char* szName;
        std::optional<char> answer;
        bool bExpected;
        bool bSilent;
    };
    const SCase cases[] = {{"yes", 'y', true, false},
                           {"no", 'n', false, false},
                           {"another byte", 'x', false, false},
                           {"silence", std::nullopt, false, true}};
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(c.szName);
        CSRecordLine line(9);
        auto& device = dynamic_cast<CPelmaroDevice&>(line.Device());
        line.Sim().calibration[0xE1] = c.answer;
        const uint64_t readMs = static_cast<uint64_t>(line.Stream().ReadTimeout());
        const uint64_t before = line.Clock().SleptMs();
        EXPECT_EQ(device.QueryCalibration(0xE1), c.bExpected);
        EXPECT_EQ(line.Clock().SleptMs() - before,
                  100u + (c.bExpected ? 0u : 100u) + (c.bSilent ? readMs : 0u));
    }

    // The check: against one where all is valid, a "no" that is repaired at once costs its own pause
    // and the repair's wait; silence to the factory question costs the read time-out and the pause, and
    // the last question is not asked (one wait less).
    auto checkSleeps = [](std::optional<char> factory, std::optional<char> lastUsed, uint64_t* readMs)
    {
        CSRecordLine line(9);
        line.Sim().calibration[0xE1] = factory;
        line.Sim().calibration[0xE2] = lastUsed;
        const uint64_t before = line.Clock().SleptMs();
        const SCheck check = RunCheck(line);
        EXPECT_EQ(check.nResult, ecOk);
        if (readMs != nullptr) *readMs = static_cast<uint64_t>(line.Stream().ReadTimeout());
        return line.Clock().SleptMs() - before;
    };
    const uint64_t allValid = checkSleeps('y', 'y', nullptr);
    EXPECT_EQ(checkSleeps('n', 'y', nullptr), allValid + 100u + 100u);
    EXPECT_EQ(checkSleeps('y', 'n', nullptr), allValid + 100u + 100u);
    uint64_t readMs = 0;
    const uint64_t silent = checkSleeps(std::nullopt, 'y', &readMs);
    EXPECT_EQ(silent, allValid - 100u + readMs + 100u);
}

TEST(SRecordFamilyTest, Pm2CalibrationIsNotAskedOfFirmwareBefore160)
{
    const wzsim::SModel& pm2 = *wzsim::FindModel(9);
    std::vector<wzsim::SField> fields(pm2.identity.begin(), pm2.identity.end());
    for (wzsim::SField& field : fields)
        if (std::string_view(field.szKey) == "app_version") field.szValue = "1.5.9";
    wzsim::SModel old = pm2;
    old.identity = fields;
    CSRecordLine line(9, old);
    const SCheck check = RunCheck(line);
    EXPECT_EQ(check.nResult, ecOk);
    EXPECT_TRUE(check.codes.empty());
    EXPECT_TRUE(check.messages.empty());
}

} // namespace
