// The cover meter's own operations against the simulated instrument: the 0xD2 sub-commands, the
// signature and short identification, the monitor, and the download of its stored data sets in both
// forms (written to the data file and read back).
#include "device/instruments/OstreluxDevice.h"
#include "device/coverdata/OstreluxDataFile.h"
#include "device/covermeter/OstreluxDownload.h"
#include "tests/device/DriverOnSimulator.h"
#include "tools/wzsim/dialects/BootDialect.h"
#include "tools/wzsim/models/CoverMeter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

using Device::COstreluxDevice;
using namespace Device::Cover;

namespace
{

// Every test gets a new simulated instrument of model 3. Cover() casts the driver's device by
// reference, so it throws std::bad_cast if the driver built another type. State() exposes the
// simulated cover meter, so tests can set its answers and faults and read back what it recorded.
class OstreluxDeviceTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The download's date is compared with a fixed epoch value, so the host's time zone must
        // not shift it.
        setenv("TZ", "UTC", 1);
        tzset();
    }

    wztest::CDriverOnSimulator m_Sim{3};
    COstreluxDevice& Cover() { return dynamic_cast<COstreluxDevice&>(m_Sim.Device()); }
    wzsim::SCoverState& State() { return wzsim::CoverMeter(m_Sim.Instrument()); }
};

TEST_F(OstreluxDeviceTest, SubCommandsOfD2)
{
    EXPECT_EQ(Cover().ReadSubcommandText(), L"OSTREVANDA 1.12");
    EXPECT_TRUE(Cover().SendSubcommandDigit1());
    EXPECT_TRUE(Cover().SendSubcommandDigit2());
    // The simulator counts each sub-command it executes, so each send must reach it exactly once.
    EXPECT_EQ(State().nDigit1, 1u);
    EXPECT_EQ(State().nDigit2, 1u);
    EXPECT_TRUE(Cover().WriteNameValue(L"Site", L"B7"));
    ASSERT_EQ(State().pairs.size(), 1u);
    EXPECT_EQ(State().pairs[0], (std::pair<std::string, std::string>{"Site", "B7"}));
    EXPECT_TRUE(Cover().SetSwitchText(true));
    EXPECT_EQ(State().strSwitch, "406010000");
    EXPECT_TRUE(Cover().SetSwitchText(false));
    EXPECT_EQ(State().strSwitch, "406000000");
    EXPECT_EQ(Cover().ReadSubcommandByte(), 0x2A);
    EXPECT_TRUE(Cover().CheckSubcommandStatus());
    // With a different check answer set in the simulator, the same call now reports failure.
    State().nCheckAnswer = 1;
    EXPECT_FALSE(Cover().CheckSubcommandStatus());
    EXPECT_TRUE(Cover().RunSubcommandAndWait());

    // A name and value of 46 characters do not fit one frame: refused before anything is sent.
    m_Sim.Instrument().ClearReceived();
    // The name and value together are 40 + 6 = 46 characters. The empty Received() after
    // ClearReceived() shows the refusal happens before any byte goes out.
    EXPECT_FALSE(Cover().WriteNameValue(std::wstring(40, L'n'), std::wstring(6, L'v')));
    EXPECT_TRUE(m_Sim.Instrument().Received().empty());
}

TEST_F(OstreluxDeviceTest, RunThatNeverEndsGivesUpAfterFiftyPolls)
{
    // This flag makes the simulator never report the run as finished, so RunSubcommandAndWait must
    // stop on its own poll limit.
    State().bRunNeverEnds = true;
    const uint64_t start = wz::NowMs();
    EXPECT_FALSE(Cover().RunSubcommandAndWait());
    // At least 50 ms plus 100 ms for each of the 50 polls, 5050 ms in all, measured with wz::NowMs
    // rather than a simulated clock.
    EXPECT_GE(wz::NowMs() - start, 50u + 50u * 100u);
    const std::string received = m_Sim.Instrument().Received();
    size_t polls = 0;
    // Each find restarts one byte past the last match. This counts every occurrence of the
    // three-byte poll frame in everything the instrument received.
    for (size_t at = 0; (at = received.find("\xC1\xD2\x05", at)) != std::string::npos; ++at)
        ++polls;
    EXPECT_EQ(polls, 50u);
}

TEST(OstreluxDeviceWithoutEngine, FailsAtOnceAndSendsNothing)
{
    // No stream is ever attached to this device. Each call must return false, an empty string or 0
    // without touching the line.
    COstreluxDevice device;
    COstreluxDevice::SMonitorBlock block;
    TDataSetList list;
    list.dataSets.resize(2);
    EXPECT_FALSE(device.SendSubcommandDigit1());
    EXPECT_FALSE(device.SendSubcommandDigit2());
    EXPECT_FALSE(device.WriteNameValue(L"a", L"b"));
    EXPECT_FALSE(device.SetSwitchText(true));
    EXPECT_FALSE(device.CheckSubcommandStatus());
    EXPECT_FALSE(device.RunSubcommandAndWait());
    EXPECT_EQ(device.ReadSubcommandText(), L"");
    EXPECT_EQ(device.ReadSubcommandByte(), 0);
    EXPECT_FALSE(device.ReadMonitorBlock(block));
    EXPECT_FALSE(device.ResetViaMonitor());
    EXPECT_FALSE(device.SetBaudRate(115200));
    EXPECT_FALSE(device.DownloadDataSets(list, 19200, true));
    // A failed download leaves the caller's two existing entries in place.
    EXPECT_EQ(list.dataSets.size(), 2u);
    // No signature, as for the other families: never 0, which a package could name.
    EXPECT_EQ(device.GetSignature(), 0xFFFFFFFFu);
    EXPECT_FALSE(device.SelectBootTarget1());
    EXPECT_FALSE(device.SelectBootTarget2());
}

TEST_F(OstreluxDeviceTest, SignatureAndShortIdentification)
{
    // This is the same value the update tests build their package for.
    EXPECT_EQ(Cover().GetSignature(), 0x06020001u);
    Device::SDeviceInfo info;
    EXPECT_TRUE(Cover().GetShortId(info));
    EXPECT_EQ(info.strDeviceName, L"Ostrevanda");

    // An instrument that cannot be identified never matches a package's signature, 0 included.
    wzsim::SFaults silent;
    // A silent instrument answers nothing, so the signature falls back to the all-ones value.
    silent.bSilent = true;
    m_Sim.Instrument().SetFaults(silent);
    EXPECT_EQ(Cover().GetSignature(), 0xFFFFFFFFu);
    // Target selections need the bootloader.
    EXPECT_FALSE(Cover().SelectBootTarget1());
    EXPECT_FALSE(Cover().SelectBootTarget2());
}

TEST(OstreluxInBootloader, IdentifiesThroughTheBootloader)
{
    // An instrument sitting in its bootloader: no text dialect, the same five fields from "SI".
    static const wzsim::SModel kInBootloader = []
    {
        // A static local, so the lambda runs once. It copies model 3 and clears only the
        // text-dialect bit, which leaves the bootloader as the sole way to identify.
        wzsim::SModel model = *wzsim::FindModel(3);
        model.nDialects &= ~uint32_t{wzsim::dlText};
        return model;
    }();
    wztest::CDriverOnSimulator sim(3, kInBootloader);
    auto& cover = dynamic_cast<COstreluxDevice&>(sim.Device());
    Device::SDeviceInfo info;
    ASSERT_TRUE(cover.Identify(info));
    EXPECT_EQ(info.strSerialNumber, L"OS20-006-1183");
    EXPECT_EQ(wzsim::Bootloader(sim.Instrument()).nTarget, 0) << "the target it selected itself is left";
    // The three bootloader frames must appear back to back and in this order.
    EXPECT_NE(sim.Instrument().Received().find("SC030202F8\r\nSI030000FC\r\nSC030200FA\r\n"),
              std::string::npos);
    // In the bootloader the target selections work.
    EXPECT_TRUE(cover.SelectBootTarget1());
    EXPECT_TRUE(cover.SelectBootTarget2());
    // Target 1 was selected and then target 2, so the simulator is left with the last selection.
    EXPECT_EQ(wzsim::Bootloader(sim.Instrument()).nTarget, 2);
}

TEST_F(OstreluxDeviceTest, MonitorBlockIsReadAndDecoded)
{
    COstreluxDevice::SMonitorBlock block;
    ASSERT_TRUE(Cover().ReadMonitorBlock(block));
    // The simulator fills block byte i with 0xA0 + i. Streaming i names the failing index.
    for (size_t i = 0; i < sizeof block.bytes; ++i)
        EXPECT_EQ(block.bytes[i], 0xA0 + i) << i;
    const std::string received = m_Sim.Instrument().Received();
    // Exactly one command frame is sent, with nothing before or after it.
    EXPECT_EQ(received, std::string("\xC1\xD2\x04"
                                    "1000s002Cn"));

    // Only a whole block counts: a cut answer is a failure.
    State().nShortAnswers = 1;
    EXPECT_FALSE(Cover().ReadMonitorBlock(block));
    // After the monitor the instrument takes commands again.
    EXPECT_EQ(Cover().ReadSubcommandByte(), 0x2A);
}

TEST_F(OstreluxDeviceTest, ResetViaMonitor)
{
    EXPECT_TRUE(Cover().ResetViaMonitor());
    EXPECT_EQ(State().nResets, 1u) << "the reset code matches the instrument's";
    const std::string received = m_Sim.Instrument().Received();
    // The expected 13 bytes are 3 frame bytes, 5 characters, the reset code and "t". This holds
    // only when CoverResetCode() is four characters long.
    EXPECT_EQ(received.substr(0, 13), std::string("\xC1\xD2\x04"
                                                  "1128s") +
                                          Device::CoverResetCode() + "t");

    // Answers of one character carry no flag yet: the polls go on.
    State().nShortAnswers = 3;
    EXPECT_TRUE(Cover().ResetViaMonitor());

    // The simulator keeps the reset pending for 1000 reads, more than ResetViaMonitor polls before
    // it gives up.
    State().nResetReads = 1000;
    EXPECT_FALSE(Cover().ResetViaMonitor()) << "the reset never completes";
}

TEST(OstreluxDecodeHex, PairsAndSkippedLetters)
{
    struct SCase
    {
        std::string in;
        std::string out;
    };
    // DecodeHexBytes works in place: it writes the decoded bytes to the start of the buffer and
    // sets count to how many there are. The cases show that lowercase letters are skipped, an odd
    // trailing digit is dropped, and empty input gives zero bytes.
    const SCase cases[] = {{"1A2B", "\x1A\x2B"},
                           {"a1A2B", "\x1A\x2B"},
                           {"1A2", "\x1A"},
                           {"", ""},
                           {"d", ""},
                           {"0Fc10", std::string("\x0F\x10")}};
    for (const SCase& c : cases)
    {
        std::string buffer = c.in;
        int count = static_cast<int>(buffer.size());
        COstreluxDevice::DecodeHexBytes(buffer.data(), count);
        EXPECT_EQ(buffer.substr(0, static_cast<size_t>(count)), c.out) << c.in;
    }
    char none[2] = {'1', '2'};
    int negative = -4;
    // A negative count comes back as 0.
    COstreluxDevice::DecodeHexBytes(none, negative);
    EXPECT_EQ(negative, 0);
}

TEST_F(OstreluxDeviceTest, DownloadsBothFormsAndKeepsThemThroughTheDataFile)
{
    // One set is downloaded in each form. FormatDataSet writes it as data-file text into a fixed
    // 8192-character buffer, and ParseDataSet reading that text back must reproduce the set field
    // for field.
    for (bool recordForm : {true, false})
    {
        TDataSetList list;
        ASSERT_TRUE(Cover().DownloadDataSets(list, 19200, recordForm)) << recordForm;
        EXPECT_EQ(list.version.Value(), uint64_t{1} << 32);
        ASSERT_EQ(list.dataSets.size(), 1u);
        const TDataSet& set = list.dataSets[0];
        EXPECT_EQ(set.header.identity.strSerialNumber, L"OS20-006-1183");
        EXPECT_EQ(set.header.nDefaultBarDiameter, 16);
        EXPECT_EQ(set.header.nStorageMode, kStorageManual);
        EXPECT_EQ(set.measurements, (std::vector<TMeas>{{1, 35, 16}, {2, 41, 17}}));
        // Only the text form is checked for object name and date.
        if (!recordForm)
        {
            EXPECT_EQ(set.header.strObjectName, L"Wall N");
            EXPECT_EQ(set.header.tDate, 1748770200); // 1 June 2025, 9:30 UTC
        }
        wchar_t text[8192];
        const int length = Cover().FormatDataSet(set, text, 8192);
        ASSERT_GT(length, 0);
        std::wstring file(text, static_cast<size_t>(length));
        TDataSet read;
        ASSERT_TRUE(Cover().ParseDataSet(read, file));
        EXPECT_TRUE(read == set) << recordForm;
    }
}

TEST_F(OstreluxDeviceTest, DownloadAnswersAndTheirFaults)
{
    // Both forms download at 19200, and the list is reused across calls.
    auto download = [this](bool recordForm, TDataSetList& list)
    { return Cover().DownloadDataSets(list, 19200, recordForm); };
    TDataSetList list;

    // Nothing stored: status 243 is an empty but good download, in both forms.
    State().records.clear();
    State().texts.clear();
    // The list is empty after both empty downloads, so the second one leaves no sets behind.
    EXPECT_TRUE(download(true, list));
    EXPECT_TRUE(download(false, list));
    EXPECT_TRUE(list.dataSets.empty());

    // A transfer that broke off after its first data byte 0xF3 is no "nothing stored".
    State().recordAnswer = std::string("\x05\xF3\x01", 3);
    EXPECT_FALSE(download(true, list));
    // A complete answer shorter than the record form's head.
    State().recordAnswer = std::string("\x03\x01\x01\x00", 4);
    EXPECT_FALSE(download(true, list));

    // A record whose measurement count is 100 fails; the others are still taken.
    State().recordAnswer.reset();
    // The middle record's count of 100 fails that record. The download returns false, yet the list
    // still holds two sets. The second set is the third record, with its three covers numbered 1
    // to 3.
    wzsim::SCoverRecord good{.strName = "Ostrevanda", .nCount = 3, .covers = {{20, 10}, {21, 11}, {22, 12}}};
    wzsim::SCoverRecord bad = good;
    bad.nCount = 100;
    State().records = {wzsim::CoverRecordBytes(good), wzsim::CoverRecordBytes(bad),
                       wzsim::CoverRecordBytes(good)};
    EXPECT_FALSE(download(true, list));
    ASSERT_EQ(list.dataSets.size(), 2u);
    EXPECT_EQ(list.dataSets[1].measurements, (std::vector<TMeas>{{1, 20, 10}, {2, 21, 11}, {3, 22, 12}}));
}

TEST(OstreluxDownloadForms, HeadsCountsAndMissingSets)
{
    TDataSetList list;
    // Callback under its own name: it accepts every record, so only the head and counts decide
    // these results.
    auto never = [](TDataSet&, const uint8_t*) { return true; };
    const uint8_t shortHead[] = {1, 1, 0};
    // A three-byte head is too short.
    EXPECT_FALSE(ReadRecordAnswer(shortHead, list, never));
    const uint8_t none[] = {1, 0, 0, 6, 1};
    // The head here announces no records and is accepted. Changing its fourth byte from 6 to 5
    // below makes it fail.
    EXPECT_TRUE(ReadRecordAnswer(none, list, never));
    EXPECT_EQ(list.version.Value(), uint64_t{1} << 32);
    const uint8_t wrongSize[] = {1, 0, 0, 5, 1};
    EXPECT_FALSE(ReadRecordAnswer(wrongSize, list, never));
    const uint8_t announcedOnly[] = {1, 2, 0, 6, 1}; // two records announced, none received
    EXPECT_FALSE(ReadRecordAnswer(announcedOnly, list, never));

    // ReadTextAnswer hands each set's text to the free ParseDataSet.
    auto parse = [](TDataSet& set, std::wstring& text) { return ParseDataSet(set, text); };
    auto bytes = [](const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); };
    const std::string set =
        "Ostrevanda+ Data File Version       ;;;'1.0\r\n"
        "    Name     ;;;A\r\n    Serial Number ;;;S\r\n    Software Version ;;;'1\r\n"
        "    Hardware Index ;;;H\r\n    Signature ;;;'06000000\r\n    Regional ;;;Metric\r\n"
        "    Data Storage Mode ;;;Auto\r\n    Raw Default Bar Diameter [mm] ;;;'10\r\n"
        "    Neighboring Bar Correction [mm] ;;;'-\r\n    Object Number ;;;1\r\n"
        "------------------;------------------;------------------;------------------\r\n"
        " 1 ; 30 ;10 ;10\r\n";
    list = {};
    // The head announces three sets but only two follow. The call fails, and the two parsed sets
    // stay in the list.
    EXPECT_FALSE(ReadTextAnswer(bytes("1;3;" + set + "<eof>" + set + "<eof>"), list, parse));
    EXPECT_EQ(list.dataSets.size(), 2u) << "the sets found stay in the list";
    list = {};
    // A line break between sets and stray bytes after the last <eof> are both tolerated.
    EXPECT_TRUE(ReadTextAnswer(bytes("1;2;" + set + "<eof>\r\n" + set + "<eof>\x12\x34"), list, parse));
    EXPECT_EQ(list.dataSets.size(), 2u);
    EXPECT_FALSE(ReadTextAnswer(bytes("1;1;" + set), list, parse)) << "no closing <eof>";
    // Heads rejected here: a first field of 0, a count of 501, a count of 0, a missing second
    // semicolon, a comma separator and no head at all. Each must fail and leave the list empty.
    for (const char* head : {"0;1;", "1;501;", "1;0;", "1;1", "1,1;", ""})
    {
        list = {};
        EXPECT_FALSE(ReadTextAnswer(bytes(head + set + "<eof>"), list, parse)) << head;
        EXPECT_TRUE(list.dataSets.empty());
    }
}

} // namespace
