// The Live family (models 17, 20, 21) against the simulator: identification with the Bluetooth
// module, the raw exchanges, the model-specific commands and both firmware updates.
#include "device/commands/BootFrames.h"
#include "device/factory/DeviceFactory.h"
#include "device/instruments/DurovanDIDDevice.h"
#include "device/instruments/TolvrikLiveDevice.h"
#include "device/instruments/UCILiveDevice.h"
#include "device/update/UpdateErrors.h"
#include "tests/device/BootUpdate.h"
#include "tests/device/DriverOnSimulator.h"
#include "tools/wzsim/dialects/BootDialect.h"
#include "tools/wzsim/models/LiveInstrument.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <type_traits>

using namespace Device;
using wztest::CDriverOnSimulator;

namespace
{

// The Live family's model numbers, looped over by most of the tests below.
constexpr unsigned kLiveModels[] = {17, 20, 21};

// The operations the three classes share, whichever class the driver is.
template <class TFunction> auto WithLive(CWzDevice& device, TFunction&& function)
{
    // Tries the three classes in turn. The reference cast on the last one throws std::bad_cast for
    // a driver of none of them. All three calls must return the same type, because the auto return
    // type is deduced from each return.
    if (auto* did = dynamic_cast<CDurovanDIDDevice*>(&device)) return function(*did);
    if (auto* tolvrik = dynamic_cast<CTolvrikLiveDevice*>(&device)) return function(*tolvrik);
    return function(dynamic_cast<CUCILiveDevice&>(device));
}

// Each class's SIdentity is returned as an SModuleIdentity, so every class's identity type must
// convert to it.
SModuleIdentity IdentityOf(CWzDevice& device)
{
    return WithLive(device,
                    [](auto& live) -> SModuleIdentity
                    {
                        // typename is needed because the identity type depends on the generic
                        // lambda's parameter type.
                        typename std::remove_reference_t<decltype(live)>::SIdentity identity;
                        live.GetIdentity(identity);
                        return identity;
                    });
}

// The module fields the simulated Live instruments answer with.
void ExpectTheSimulatedModule(const SModuleIdentity& identity)
{
    EXPECT_EQ(identity.strModuleName, L"BT-Mod 4");
    EXPECT_EQ(identity.strModuleSerial, L"BM40-100-0001");
    EXPECT_EQ(identity.strModuleAppVersion, L"2.0.1");
    EXPECT_EQ(identity.strModuleHwRev, L"1.1");
}

// Simulator line with Live helpers. m_nModel stays 0 from the constructor, so Line must be used to
// set it before ExitText is called.
struct CLiveLine : CDriverOnSimulator
{
    explicit CLiveLine(unsigned model) : CDriverOnSimulator(model) {}
    wzsim::SLiveState& Sim() { return wzsim::Live(Instrument()); }
    template <class TFunction> auto Do(TFunction&& function) { return WithLive(Device(), function); }
    bool Identify()
    {
        SDeviceInfo info;
        return Device().Identify(info);
    }
    // Command that leaves the module bootloader: "BBE" for model 17, "BBoEx" for 20 and 21.
    const char* ExitText() const { return m_nModel == 17 ? "BBE" : "BBoEx"; }
    // Counts exact matches in the simulator's command log. Tests clear that log between phases so
    // the count covers one phase only.
    size_t Count(const std::string& command)
    {
        const auto& commands = Sim().commands;
        return static_cast<size_t>(std::count(commands.begin(), commands.end(), command));
    }
    unsigned m_nModel = 0;
};

// Sets m_nModel after construction because CLiveLine's constructor leaves it at 0.
std::unique_ptr<CLiveLine> Line(unsigned model)
{
    auto line = std::make_unique<CLiveLine>(model);
    line->m_nModel = model;
    return line;
}

// After one Identify, the short id, signature, product code and a two-entry version list all come
// from the cache without any traffic. The product code is the signature's top byte: 0x1A000100 >>
// 24 is 0x1A.
TEST(LiveFamilyTest, IdentificationReadsTheModuleAndIsCachedForTheShortId)
{
    for (unsigned model : kLiveModels)
    {
        SCOPED_TRACE(model);
        auto line = Line(model);
        ASSERT_TRUE(line->Identify());
        const SModuleIdentity identity = IdentityOf(line->Device());
        ExpectTheSimulatedModule(identity);

        line->Instrument().ClearReceived();
        SDeviceInfo info;
        EXPECT_TRUE(line->Device().GetShortId(info));
        EXPECT_EQ(info.strSerialNumber, identity.strSerialNumber);
        EXPECT_EQ(line->Device().GetSignature() >> 24, line->Device().GetProductCode());
        EXPECT_TRUE(line->Instrument().Received().empty()); // all from the cache
        CContents list;
        ASSERT_TRUE(line->Device().GetVersionList(list));
        EXPECT_EQ(list.m_Entries.size(), 2u);
    }
}

// "A&B=C" becomes "A%26B%3DC", so '&' and '=' inside a value cannot split the query. The query
// holds nine keys in this fixed order.
TEST(LiveFamilyTest, TheInformationQueryEscapesEveryValueAndHoldsAllNineKeys)
{
    auto line = Line(20);
    line->Sim().strModuleName = "A&B=C";
    ASSERT_TRUE(line->Identify());
    const std::wstring query = line->Device().GetInfoQuery();
    EXPECT_EQ(query, L"device_name=Tolvrik Live&app_version=1.2.8&serial_number=TL10-026-0319"
                     L"&signature=1A000100&hw_rev=1.0&module_name=A%26B%3DC&module_app_version=2.0.1"
                     L"&module_serial=BM40-100-0001&module_hw_rev=1.1")
        << std::string(query.begin(), query.end());
}

// Without a stream the signature reads 0xFFFFFFFF, and GetShortId and SetOtm fail instead of
// sending.
TEST(LiveFamilyTest, WithoutAnEngineTheSignatureIsAllOnesAndNothingIsAsked)
{
    for (unsigned model : kLiveModels)
    {
        std::unique_ptr<CWzDevice> device(CreateDevice(model));
        EXPECT_EQ(device->GetSignature(), 0xFFFFFFFFu);
        SDeviceInfo info;
        EXPECT_FALSE(device->GetShortId(info));
        EXPECT_FALSE(WithLive(*device, [](auto& d) { return d.SetOtm(true); }));
    }
}

// An instrument already in its bootloader is identified through exactly one bootloader identify.
// The serial and module name are still filled afterwards.
TEST(LiveFamilyTest, AnInstrumentSittingInItsBootloaderIdentifiesThroughIt)
{
    for (unsigned model : kLiveModels)
    {
        SCOPED_TRACE(model);
        auto line = Line(model);
        line->Sim().bStartInBootloader = true;
        EXPECT_TRUE(line->Identify());
        EXPECT_EQ(wzsim::Bootloader(line->Instrument()).nIdentifies, 1u);
        EXPECT_FALSE(line->Device().GetSerialNumber().empty());
        EXPECT_EQ(IdentityOf(line->Device()).strModuleName, L"BT-Mod 4");
    }
}

// With one bad connection answer the retry succeeds; with two it fails. Either way the exit text
// and "@ID@" go out exactly twice, so there is one retry and no more.
TEST(LiveFamilyTest, ALostModuleConnectionLeavesTheModuleBootloaderAndAsksOnceMore)
{
    for (unsigned answers : {1u, 2u})
    {
        SCOPED_TRACE(answers);
        auto line = Line(17);
        line->Sim().nConNokAnswers = answers;
        EXPECT_EQ(line->Identify(), answers == 1);
        EXPECT_EQ(line->Count("BBE"), 2u); // the exit text twice, without the module frame
        EXPECT_EQ(line->Count("@ID@"), 2u);
    }
}

// The module-frame leave bytes must appear in the received text, and "BBoEx" must be sent once
// before the second question.
TEST(LiveFamilyTest, AModuleStillInItsBootloaderIsLeftBeforeTheSecondQuestion)
{
    auto line = Line(21);
    line->Sim().bModuleBootloader = true; // "@ID@" answers one character
    EXPECT_TRUE(line->Identify());
    EXPECT_EQ(line->Count("BBoEx"), 1u);
    EXPECT_NE(
        line->Instrument().Received().find(std::string(kModuleFrameLeave.begin(), kModuleFrameLeave.end())),
        std::string::npos);
}

// With "RMSeNu" unanswered, Identify still succeeds. The new module name is read and the serial is
// emptied; the application version keeps its old value because "RMFWVe" is never sent. Four sends
// of the silent query after the log was cleared show the attempts spent on that one field. Writing
// the module identity then fails.
TEST(LiveFamilyTest, TheModuleChainStopsAtTheFirstUnansweredField)
{
    auto line = Line(20);
    ASSERT_TRUE(line->Identify());
    line->Sim().strModuleName = "BT-Mod 5";
    line->Sim().strModuleAppVersion = "9.9.9";
    line->Sim().silent = {"RMSeNu"};
    line->Sim().commands.clear();
    EXPECT_TRUE(line->Identify()); // the module never decides
    const SModuleIdentity identity = IdentityOf(line->Device());
    EXPECT_EQ(identity.strModuleName, L"BT-Mod 5");
    EXPECT_EQ(identity.strModuleSerial, L"");
    EXPECT_EQ(identity.strModuleAppVersion, L"2.0.1"); // not asked
    EXPECT_EQ(line->Count("RMSeNu"), 4u);
    EXPECT_EQ(line->Count("RMFWVe"), 0u);
    EXPECT_FALSE(line->Do([](auto& d) { return d.WriteModuleIdentity(L"NEW-1", L"2.0"); }));
}

// With a status line sent ahead of the module's reply, QueryModule still returns the real value
// "1.1".
TEST(LiveFamilyTest, AStatusLineBeforeTheModulesAnswerIsNotTakenAsItsValue)
{
    auto line = Line(17);
    line->Sim().bStatusLineFirst = true;
    ASSERT_TRUE(line->Identify());
    std::wstring value;
    EXPECT_TRUE(line->Do([&](auto& d) { return d.QueryModule("RMHWVe", value, 1); }));
    EXPECT_EQ(value, L"1.1");
}

// A module that ends its lines with CR LF leaves an LF behind the status line's CR: that empty line is
// not the value, and the value behind it is read in the same attempt.
TEST(LiveFamilyTest, AModuleEndingItsLinesWithCrLfIsReadPastTheEmptyLine)
{
    for (unsigned model : kLiveModels)
    {
        SCOPED_TRACE(model);
        auto line = Line(model);
        line->Sim().bModuleCrLf = true;
        for (bool statusFirst : {true, false})
        {
            SCOPED_TRACE(statusFirst);
            line->Sim().bStatusLineFirst = statusFirst;
            line->Sim().commands.clear();
            ASSERT_TRUE(line->Identify());
            const SModuleIdentity identity = IdentityOf(line->Device());
            ExpectTheSimulatedModule(identity);
            EXPECT_EQ(line->Count("RMInNa"), 1u) << "one attempt for each field";
            EXPECT_EQ(line->Count("RMHWVe"), 1u);
        }
        // Writing the module identity also works against a module that ends its lines with CR LF,
        // and the simulator then holds both new values.
        EXPECT_TRUE(line->Do([](auto& d) { return d.WriteModuleIdentity(L"BM40-100-0002", L"1.3"); }));
        EXPECT_EQ(line->Sim().strModuleSerial, "BM40-100-0002");
        EXPECT_EQ(line->Sim().strModuleHwRev, "1.3");
    }
}

// Raw text of length -1 or 255 is refused with nothing written. "BBS" goes out as byte 0x10, the
// text and a CR, and the raw answer is returned. SendRawBytes returns the answer length: 7 here,
// -1 for a null buffer and 0 when the instrument is silent.
TEST(LiveFamilyTest, RawTextAndBytesGoOutWithoutTheTextHandshake)
{
    auto line = Line(20);
    auto& device = dynamic_cast<CTolvrikLiveDevice&>(line->Device());
    const std::string longText(255, 'A');
    for (int length : {-1, 255})
    {
        line->Stream().ClearWritten();
        EXPECT_EQ(device.SendRawText(longText.c_str(), length), L"");
        EXPECT_TRUE(line->Stream().Written().empty());
    }
    EXPECT_EQ(device.SendRawText("BBS", 3), L"\x06ok\r");
    EXPECT_EQ(line->Stream().Written(), std::string("\x10"
                                                    "BBS\r"));
    uint8_t answer[64] = {};
    EXPECT_EQ(device.SendRawBytes(kModuleFrameLeave.data(), 7, answer), 7);
    EXPECT_TRUE(std::equal(kModuleAck.begin(), kModuleAck.end(), answer));
    EXPECT_EQ(device.SendRawBytes(nullptr, 7, answer), -1);
    line->Instrument().SetFaults({.bSilent = true});
    EXPECT_EQ(device.SendRawBytes(kModuleFrameLeave.data(), 7, answer), 0);
}

// WriteIdentity reads "RDSeDa" first and writes only what differs. A successful write also updates
// the cached serial.
TEST(LiveFamilyTest, WriteIdentityWritesChecksAndReadsBack)
{
    auto line = Line(17);
    ASSERT_TRUE(line->Identify());
    auto& device = dynamic_cast<CDurovanDIDDevice&>(line->Device());

    // What the instrument holds already: only the read.
    line->Sim().commands.clear();
    EXPECT_TRUE(device.WriteIdentity(L"ID52-022-0870", L"1.0", L"2025-06-01"));
    EXPECT_EQ(line->Sim().commands, std::vector<std::string>{"RDSeDa"});

    line->Sim().commands.clear();
    EXPECT_TRUE(device.WriteIdentity(L"ID52-022-9999", L"1.2", L"2026-01-02"));
    EXPECT_EQ(line->Sim().fields["serial_number"], "ID52-022-9999");
    EXPECT_EQ(line->Count("WDSeDa2026-01-02"), 1u);
    EXPECT_EQ(device.GetSerialNumber(), L"ID52-022-9999");

    // Too long: asked, not written. A control character: nothing at all.
    line->Sim().commands.clear();
    // A 17-character serial is refused after the read, so nothing is written.
    EXPECT_FALSE(device.WriteIdentity(std::wstring(17, L'9'), L"1.2", L"2026-01-02"));
    EXPECT_EQ(line->Sim().commands, std::vector<std::string>{"RDSeDa"});
    line->Sim().commands.clear();
    // Two control characters and one character above 0x7F: each call fails before anything is
    // sent, as does the module write with an LF. The command log stays empty.
    for (const wchar_t* bad : {L"ID52\r@ID@", L"ID52\x10", L"ID52\u010D"})
        EXPECT_FALSE(device.WriteIdentity(bad, L"1.2", L"2026-01-02"));
    EXPECT_FALSE(device.WriteModuleIdentity(L"BM\n", L"1.1"));
    EXPECT_TRUE(line->Sim().commands.empty());

    EXPECT_TRUE(device.WriteModuleIdentity(L"BM40-100-0002", L"1.3"));
    EXPECT_EQ(line->Sim().strModuleSerial, "BM40-100-0002");
    std::wstring seDa;
    EXPECT_TRUE(device.ReadSeDa(seDa));
    EXPECT_EQ(seDa, L"2026-01-02");
}

// An answer of "?" to OBE and no answer to OTM_OFF both make the switch report failure. A normal
// switch sets the simulator's state.
TEST(LiveFamilyTest, SwitchesAnswerOkAndARefusalIsNotSuccess)
{
    auto line = Line(21);
    auto& device = dynamic_cast<CUCILiveDevice&>(line->Device());
    EXPECT_TRUE(device.SetObe(true));
    line->Sim().strObeAnswer = "?";
    EXPECT_FALSE(device.SetObe(false));
    EXPECT_TRUE(device.SetOtm(true));
    EXPECT_TRUE(line->Sim().bOtmOn);
    line->Sim().silent = {"OTM_OFF"};
    EXPECT_FALSE(device.SetOtm(false));
}

// Values arrive high byte first. Setting the status flag to 0xBF00 makes QueryStatusFlag false.
// The 64-bit id comes back as 16 hex digits, and a withheld answer fails the read.
TEST(LiveFamilyTest, C9ValuesAreBigEndian)
{
    auto line = Line(20);
    auto& device = dynamic_cast<CTolvrikLiveDevice&>(line->Device());
    EXPECT_TRUE(device.QueryStatusFlag());
    line->Sim().nStatusFlag = 0xBF00;
    EXPECT_FALSE(device.QueryStatusFlag());

    SValueTriple triple;
    ASSERT_TRUE(device.ReadValues21(triple));
    EXPECT_EQ(triple.nValues[0], 0x1234);
    EXPECT_EQ(triple.nValues[1], 1);
    EXPECT_EQ(triple.nValues[2], 0xFFFF);
    ASSERT_TRUE(device.ReadValues22(triple));
    EXPECT_EQ(triple.nValues[2], 0x0E0F);

    SValueSet set;
    ASSERT_TRUE(device.ReadValueSet(set));
    EXPECT_EQ(set.nValues[0], 0x0111);
    EXPECT_EQ(set.nValues[3], 0x0444);
    EXPECT_EQ(set.coVe.version, CVersion(std::wstring_view(L"1.4.2")));
    EXPECT_EQ(set.coVe.data[15], 0x1F);

    std::wstring id;
    ASSERT_TRUE(device.Read64BitId(id));
    EXPECT_EQ(id, L"0A1B2C3D4E5F6071");
    line->Sim().c9Withheld[0x41] = 2;
    EXPECT_FALSE(device.Read64BitId(id));

    // 0x12345 is stored as 0x2345, since only the low 16 bits go out. Each value is written high
    // byte first, as the bytes 12 34, 00 05, 23 45 in the frame show.
    EXPECT_TRUE(device.WriteCorA({{0x1234, 5, 0x12345}}));
    EXPECT_EQ(line->Sim().corA, (std::array<uint16_t, 3>{0x1234, 0x0005, 0x2345}));
    // The length 14 is given explicitly because the frame contains zero bytes that would end a
    // plain C string.
    EXPECT_NE(line->Stream().Written().find(std::string("\x10WDCorA\x12\x34\x00\x05\x23\x45\r", 14)),
              std::string::npos);
}

// One withheld answer fails the first ReadCoVe, and that failure caches nothing, so the second
// read asks again and fills the cache.
TEST(LiveFamilyTest, TheCoVeCacheTakesVersionAndDataOnlyTogether)
{
    auto line = Line(17);
    auto& device = dynamic_cast<CDurovanDIDDevice&>(line->Device());
    SCoVeRecord record;
    line->Sim().c9Withheld[0x23] = 1;
    EXPECT_FALSE(device.ReadCoVe(record, false));
    // The failed read left nothing behind: the next call asks again.
    ASSERT_TRUE(device.ReadCoVe(record, false));
    EXPECT_EQ(line->Count("RDCoVe"), 2u);
    EXPECT_EQ(record.data[0], 0x10);

    // Cached: nothing is sent, also without the engine.
    line->Sim().strCoVe = "9.9.9";
    // The driver gives up its stream, which is deleted here, so any later read needing the
    // instrument must fail.
    delete line->Device().DetachStream();
    SCoVeRecord cached;
    EXPECT_TRUE(device.ReadCoVe(cached, false));
    EXPECT_EQ(cached.version, record.version);
    // With true, ReadCoVe fails without a stream even though a record is cached, while false is
    // answered from the cache.
    EXPECT_FALSE(device.ReadCoVe(cached, true));
}

} // namespace

namespace
{

// Parses the model's signature field as hexadecimal; std::stoul throws if the field has no hex
// digits.
uint32_t ModelSignature(unsigned model)
{
    return static_cast<uint32_t>(
        std::stoul(std::string(wzsim::FindModel(model)->Field("signature")), nullptr, 16));
}

// A package aimed at the model's signature, with one entry of the given kind. When
// otherFormatFirst is true, a plain block of another format comes before the text block.
std::vector<uint8_t> LivePackage(unsigned model, uint16_t kind, uint8_t format, const std::string& text,
                                 bool otherFormatFirst = false)
{
    wztest::CPackageBuilder builder;
    builder.TargetSignature(ModelSignature(model));
    builder.AddEntry({.nFlags = 1, .nExtra = 1, .nKind = kind});
    if (otherFormatFirst) builder.AddPlainBlock({'S', '1', 'x', 'y', 'z'});
    builder.AddTextBlock(format, text);
    return builder.Build();
}

const std::string kFirmwareData = "Live firmware image, version 1.7.0; every byte must arrive as it left.";

// Each model's application update writes the image exactly, with one erase, one exit, one reset
// and the success message last. Only model 20 verifies, and the instrument identifies again
// afterwards.
TEST(LiveFamilyTest, TheApplicationIsUpdatedThroughTheInstrumentsBootloader)
{
    for (unsigned model : kLiveModels)
    {
        SCOPED_TRACE(model);
        auto line = Line(model);
        const wztest::SFirmware firmware = wztest::SRecordFirmware(kFirmwareData);
        wztest::CRecordingCallback callback;
        // The selection leaves out the first content, matching a package whose records sit behind
        // a content that is left out.
        Device::CContents selection = wztest::SelectionWithoutTheFirstContent();
        ASSERT_EQ(wztest::RunUpdate(
                      line->Device(),
                      wztest::SRecordsBehindAContentLeftOut(ModelSignature(model), firmware.strText, 0),
                      &callback, &selection),
                  ecOk);
        const wzsim::SBootState& boot = wzsim::Bootloader(line->Instrument());
        EXPECT_EQ(boot.memory, firmware.memory);
        EXPECT_EQ(boot.nErases, 1u);
        EXPECT_EQ(boot.nExits, 1u);
        EXPECT_EQ(boot.nVerifies, model == 20 ? 1u : 0u);
        EXPECT_EQ(line->Sim().nResets, 1u);
        EXPECT_EQ(callback.texts.back(), L"Finished the device update successfully.");
        EXPECT_TRUE(line->Identify()); // the application runs again
    }
}

// The module update fills only the module memory, erases nothing and sends "BBS" once. Only model
// 17 sends "ORST" and resets. Each model's exit text is sent once, and the module ends outside its
// bootloader.
TEST(LiveFamilyTest, TheBluetoothModuleIsUpdatedThroughItsBootloader)
{
    for (unsigned model : kLiveModels)
    {
        SCOPED_TRACE(model);
        auto line = Line(model);
        const wztest::SFirmware firmware = wztest::ModuleFirmware(kFirmwareData + kFirmwareData);
        ASSERT_EQ(wztest::RunUpdate(line->Device(), LivePackage(model, 12, bfModuleImage, firmware.strText)),
                  ecOk);
        EXPECT_EQ(wzsim::Bootloader(line->Instrument()).moduleMemory, firmware.memory);
        EXPECT_EQ(wzsim::Bootloader(line->Instrument()).nErases, 0u);
        EXPECT_EQ(line->Count("BBS"), 1u);
        EXPECT_EQ(line->Count("ORST"), model == 17 ? 1u : 0u);
        EXPECT_EQ(line->Count(line->ExitText()), 1u);
        EXPECT_FALSE(line->Sim().bModuleBootloader);
        EXPECT_EQ(line->Sim().nResets, model == 17 ? 1u : 0u);
        EXPECT_TRUE(line->Identify());
    }
}

// How each model retries a refused "BBS" before sending the module image. Model 21 gives up after
// two refusals with ecCommunication and writes nothing.
TEST(LiveFamilyTest, AModuleBootloaderThatDoesNotStartAtOnceIsAskedAgainInTheModelsWay)
{
    struct SCase
    {
        unsigned nModel;
        unsigned nRefusals;
        std::vector<std::string> commands; // what the instrument was told before the module image
    };
    const SCase cases[] = {
        {17, 1, {"BBS", "BBS", "ORST"}},                         // after a reset
        {17, 2, {"BBS", "BBS", "OBTRST", "BMR", "BBS", "ORST"}}, // after a module reset too
        {20, 1, {"BBS", "BBS"}},                                 // once more after a pause
        {21, 2, {}},                                             // twice refused: given up
    };
    for (const SCase& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.nModel << " " << c.nRefusals);
        auto line = Line(c.nModel);
        ASSERT_TRUE(line->Identify());
        line->Sim().commands.clear();
        line->Sim().nBbsRefusals = c.nRefusals;
        const wztest::SFirmware firmware = wztest::ModuleFirmware(kFirmwareData);
        const int result =
            wztest::RunUpdate(line->Device(), LivePackage(c.nModel, 12, bfModuleImage, firmware.strText));
        if (c.commands.empty())
        {
            EXPECT_EQ(result, ecCommunication);
            EXPECT_TRUE(wzsim::Bootloader(line->Instrument()).moduleMemory.empty());
            continue;
        }
        EXPECT_EQ(result, ecOk);
        std::vector<std::string> sent = line->Sim().commands;
        // Only the first commands are compared; whatever follows them does not matter to this
        // check.
        sent.resize(std::min(sent.size(), c.commands.size()));
        EXPECT_EQ(sent, c.commands);
        EXPECT_EQ(wzsim::Bootloader(line->Instrument()).moduleMemory, firmware.memory);
    }
}

TEST(LiveFamilyTest, AnInstrumentFoundInItsBootloaderIsUpdatedWithoutBeingSentThere)
{
    auto line = Line(21);
    line->Sim().bStartInBootloader = true;
    ASSERT_TRUE(line->Identify());
    const wztest::SFirmware firmware = wztest::SRecordFirmware(kFirmwareData);
    ASSERT_EQ(wztest::RunUpdate(line->Device(), LivePackage(21, 1, bfSRecords, firmware.strText)), ecOk);
    EXPECT_EQ(wzsim::Bootloader(line->Instrument()).memory, firmware.memory);
    EXPECT_EQ(line->Sim().nResets, 0u);
    EXPECT_EQ(wzsim::Bootloader(line->Instrument()).nProbes, 0u);
}

TEST(LiveFamilyTest, ABlockOfAnotherFormatIsPassedOverWithItsData)
{
    auto line = Line(20);
    const wztest::SFirmware firmware = wztest::SRecordFirmware(kFirmwareData);
    ASSERT_EQ(wztest::RunUpdate(line->Device(), LivePackage(20, 1, bfSRecords, firmware.strText, true)),
              ecOk);
    EXPECT_EQ(wzsim::Bootloader(line->Instrument()).memory, firmware.memory);
}

// The probe runs with a 50 ms read time-out and the erase with 15000 ms for both; a line that drops
// while either is in force leaves the stream with the time-outs it had before them (the bootloader's
// 3000 ms), as an unanswered probe and an unacknowledged erase do. Where none were raised, the 3000 ms
// stay as they were set. The family's steps let the stream's exception pass to the update job.
TEST(LiveFamilyTest, ALineThatDropsInTheBootloaderEntryOrTheEraseLeavesTheTimeoutsItFound)
{
    // The bootloader frames at which the line is dropped: the probe, the selection of target 1 and
    // the erase.
    const std::string probe = "SC030000FC\r\n", select = "SC030102F9\r\n", erase = "SE030000FC\r\n";
    struct SCase
    {
        const char* szWhere;
        wzsim::SBootFaults boot; // the S-line answers withheld before the drop
        const std::string* pFrame;
        int nOccurrence; // the frame the line drops at, counted from 1
    };
    using EBoot = wzsim::SBootFaults::EKind;
    const SCase cases[] = {
        {"at the first probe", {}, &probe, 1},
        {"at the fifth probe", {.eKind = EBoot::NoAck, .nFrom = 0, .nCount = 4}, &probe, 5},
        {"at the selection of target 1", {}, &select, 1},
        {"at the erase", {}, &erase, 1},
        {"at the erase sent once more", {.eKind = EBoot::NoAck, .nFrom = 2, .nCount = 1}, &erase, 2},
    };
    for (unsigned model : kLiveModels)
        for (const SCase& c : cases)
        {
            SCOPED_TRACE(testing::Message() << model << " " << c.szWhere);
            // A clean run with the same boot faults finds the offset of the nOccurrence-th frame
            // in the received bytes. The second run closes the line toward the instrument at
            // exactly that offset.
            size_t dropAt = std::string::npos;
            {
                auto clean = Line(model);
                wzsim::SetBootFaults(clean->Instrument(), c.boot);
                CPackageHeader header;
                ASSERT_EQ(clean->Device().UpdateInit(header), ecOk);
                const std::string received = clean->Instrument().Received();
                // Each search starts one past the previous hit, so an nOccurrence of 5 stops at
                // the fifth probe.
                for (int n = 0; n < c.nOccurrence; ++n)
                    dropAt = received.find(*c.pFrame, dropAt == std::string::npos ? 0 : dropAt + 1);
                ASSERT_NE(dropAt, std::string::npos);
            }
            auto line = Line(model);
            wzsim::SetBootFaults(line->Instrument(), c.boot);
            wzsim::SFaults faults;
            faults.line = {wzsim::SLineFault::EDirection::ToInstrument, wzsim::SLineFault::EKind::Close,
                           static_cast<uint32_t>(dropAt)};
            line->Instrument().SetFaults(faults);
            CPackageHeader header;
            EXPECT_THROW(line->Device().UpdateInit(header), StreamIO::CStreamException);
            EXPECT_EQ(line->Stream().ReadTimeout(), 3000);
            EXPECT_EQ(line->Stream().WriteTimeout(), 3000);
        }
}

// Each refusal ends the update with its own code rather than a general failure.
TEST(LiveFamilyTest, RefusalsEndTheUpdateWithTheirCodes)
{
    {
        // The module bootloader does not start: "BBS" twice without "ok".
        auto line = Line(20);
        line->Sim().nBbsRefusals = 2;
        EXPECT_EQ(wztest::RunUpdate(line->Device(),
                                    LivePackage(20, 12, bfModuleImage, wztest::ModuleFirmware("x").strText)),
                  ecCommunication);
    }
    {
        // The instrument's bootloader never answers its probe.
        auto line = Line(17);
        // A probe that is never acknowledged is sent five times, then the update ends with
        // ecModeChange before any erase.
        wzsim::SetBootFaults(line->Instrument(), {.eKind = wzsim::SBootFaults::EKind::NoAck});
        EXPECT_EQ(wztest::RunUpdate(line->Device(),
                                    LivePackage(17, 1, bfSRecords, wztest::SRecordFirmware("x").strText)),
                  ecModeChange);
        const std::string received = line->Instrument().Received();
        size_t probes = 0;
        for (size_t at = received.find("SC030000FC"); at != std::string::npos;
             at = received.find("SC030000FC", at + 1))
            ++probes;
        EXPECT_EQ(probes, 5u);
        EXPECT_EQ(wzsim::Bootloader(line->Instrument()).nErases, 0u);
    }
    {
        // Another instrument's package.
        auto line = Line(21);
        // A package built for model 20's signature is refused by model 21 with ecWrongDevice.
        EXPECT_EQ(wztest::RunUpdate(line->Device(),
                                    LivePackage(20, 1, bfSRecords, wztest::SRecordFirmware("x").strText)),
                  ecWrongDevice);
    }
}

} // namespace
