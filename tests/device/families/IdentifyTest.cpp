// Identification of every driver that asks "@ID@": its own model among all simulated ones, and one table
// of answers that exercises the field rules (empty fields, separators, missing and surplus fields,
// signatures, the classes' adjustments).
#include "device/WzDevice.h"
#include "device/factory/DeviceFactory.h"
#include "device/instruments/KettrinDevice.h"
#include "device/instruments/UsMcDevice.h"
#include "device/instruments/ZediVezDevice.h"
#include "tests/device/DriverOnSimulator.h"
#include "tests/support/ParamName.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

using Device::CWzDevice;
using Device::SDeviceInfo;
using wztest::CDriverOnSimulator;
using wztest::CRawAnswerModel;

namespace
{

// The drivers that identify with "@ID@": every model the factory makes whose instrument speaks the text
// dialect, so a new model is taken in by its rows. All but the Nolvest, which only sends number lines.
// Gathered on first use, after the catalogues' static objects are built.
const std::vector<unsigned>& AskingModels()
{
    // The lambda runs once, on the first call, when the function-local static is initialised. A
    // type is taken when the factory builds a driver for it, the simulator has a row, and that
    // row's dialect flags include dlText. The temporary unique_ptr deletes the probe driver at
    // once.
    static const std::vector<unsigned> models = []
    {
        std::vector<unsigned> found;
        for (unsigned type = 0; type < Device::kModelCount; ++type)
        {
            const wzsim::SModel* row = wzsim::FindModel(type);
            if (std::unique_ptr<CWzDevice>(Device::CreateDevice(type)) && row &&
                (row->nDialects & wzsim::dlText))
                found.push_back(type);
        }
        return found;
    }();
    return models;
}

// Checks every type the factory can build: it is in AskingModels exactly when it is not 22.
TEST(IdentifyTest, OnlyTheNolvestIsLeftOut)
{
    const std::vector<unsigned>& asking = AskingModels();
    for (unsigned type = 0; type < Device::kModelCount; ++type)
    {
        if (!std::unique_ptr<CWzDevice>(Device::CreateDevice(type))) continue;
        const bool asks = std::find(asking.begin(), asking.end(), type) != asking.end();
        EXPECT_EQ(asks, type != 22) << type;
    }
}

// Preset record whose old values reveal whether Identify wrote into the caller's record.
const SDeviceInfo kUntouched{L"old name", L"old version", L"old serial"};

// The cached fields as the information text shows them, by the label of their line; the first line of
// a label wins (the Live family's module lines repeat some labels).
std::map<std::wstring, std::wstring> InfoFields(CWzDevice& device)
{
    // Splits the text at CR LF. Each line holding ":\t" maps its label to the text after the tab.
    // For example, "Device type:\tKettrin\r\nSignature:\t" gives Device type → Kettrin and
    // Signature → "". Lines without the separator are skipped.
    std::map<std::wstring, std::wstring> fields;
    const std::wstring& text = device.GetInfoText();
    size_t start = 0;
    // Using <= lets a last line without CR LF still be read. After that line, start = end + 2
    // passes the text size and ends the loop.
    while (start <= text.size())
    {
        size_t end = text.find(L"\r\n", start);
        if (end == std::wstring::npos) end = text.size();
        const std::wstring line = text.substr(start, end - start);
        const size_t tab = line.find(L":\t");
        // emplace leaves an existing key alone, so the first line with a given label keeps its
        // value.
        if (tab != std::wstring::npos) fields.emplace(line.substr(0, tab), line.substr(tab + 2));
        start = end + 2;
    }
    return fields;
}

std::wstring InfoAppVersion(const std::map<std::wstring, std::wstring>& fields)
{
    auto it = fields.find(L"Application Version");
    if (it == fields.end()) it = fields.find(L"Firmware Version");
    return it == fields.end() ? L"<none>" : it->second;
}

// Widens byte by byte, matching how ExpectedInfoText widens the simulator fields.
std::wstring Widen(std::string_view text)
{
    return std::wstring(text.begin(), text.end());
}

// Every asking driver meets every asking simulated model, so n models give n×n runs. Identify must
// succeed only where driver and model are the same.
TEST(IdentifyTest, EachDriverIdentifiesExactlyItsOwnSimulatedModel)
{
    for (unsigned driver : AskingModels())
        for (unsigned model : AskingModels())
        {
            SCOPED_TRACE(testing::Message() << "driver " << driver << ", instrument " << model);
            CDriverOnSimulator line(driver, *wzsim::FindModel(model));
            SDeviceInfo info;
            EXPECT_EQ(line.Device().Identify(info), driver == model);
        }
}

// After a successful Identify, the caller's record holds the row's name, application version and
// serial number. GetSerialNumber reports that same cached serial.
TEST(IdentifyTest, TheCallersRecordReceivesNameVersionAndSerialNumber)
{
    for (unsigned model : AskingModels())
    {
        SCOPED_TRACE(testing::Message() << "model " << model);
        const wzsim::SModel& row = *wzsim::FindModel(model);
        CDriverOnSimulator line(model);
        SDeviceInfo info;
        ASSERT_TRUE(line.Device().Identify(info));
        EXPECT_EQ(info.strDeviceName, Widen(row.Field("device_name")));
        EXPECT_EQ(info.strAppVersion, Widen(row.Field("app_version")));
        EXPECT_EQ(info.strSerialNumber, Widen(row.Field("serial_number")));
        EXPECT_EQ(line.Device().GetSerialNumber(), info.strSerialNumber);
    }
}

// One raw "@ID@" answer fed to one driver, with the expected result and the fields read back from
// the information text afterwards.
struct SAnswerCase
{
    const char* szWhat;
    unsigned nType;
    const char* szAnswer;
    bool bIdentified;
    bool bRecordWritten; // the caller's record holds name, version and serial number afterwards
    // The cached fields afterwards.
    const wchar_t* szName;
    const wchar_t* szHwRev;
    const wchar_t* szSerial;
    const wchar_t* szSignature;
    // Compared through InfoAppVersion, so it matches under either version label.
    const wchar_t* szAppVersion;
};

// Fields are separated by ';'. These rows fix each driver's rules: an empty field is shown as "-";
// a single pass loses the second of two adjacent empty fields and shifts later fields up; some
// drivers fill a "-" or empty serial with a fixed pattern; the signature is parsed as hexadecimal,
// with or without 0x. Any answer containing '?' leaves every cached field empty.
const SAnswerCase kAnswers[] = {
    {"five fields", 3, "Ostrevanda;3.0;OS20;06020001;1.12.0", true, true, L"Ostrevanda", L"3.0", L"OS20",
     L"06020001", L"1.12.0"},
    {"empty field keeps its place as -", 14, "Kettrin;;KE10;11000100;1.9.4;1.0", true, true, L"Kettrin", L"-",
     L"KE10", L"11000100", L"1.9.4"},
    {"one pass loses the second of two empty fields", 14, "Kettrin;;;11000100;1.9.4;1.0", false, true,
     L"Kettrin", L"-", L"11000100", L"1.9.4", L"1.0"},
    {"one pass: the shifted answer runs short", 13, "ZediVez;;;10000101;2.2.0", false, false, L"ZediVez",
     L"-", L"10000101", L"2.2.0", L""},
    {"repeated passes keep both empty fields", 18, "Sanvero MC;;;17000301;2.7.0", true, true, L"Sanvero MC",
     L"-", L"-", L"17000301", L"2.7.0"},
    {"repeated passes keep three empty fields", 9, "PM-2;;;;0C000202;5.1.4", false, true, L"PM-2", L"-",
     L"PE00-000-0000", L"-", L"0C000202"},
    {"leading separator moves every field up", 18, ";MC31;SER;17000301;2.7.0", false, false, L"MC31", L"SER",
     L"17000301", L"2.7.0", L""},
    {"Calvenor names an instrument without a name", 5, ";3.2.0;CA30;08000300;1.0", true, true,
     L"New Calvenor 3", L"1.0", L"CA30", L"08000300", L"3.2.0"},
    {"Calvenor needs no hardware revision", 5, "Calvenor 3;3.2.0;CA30;08000300", true, true, L"Calvenor 3",
     L"", L"CA30", L"08000300", L"3.2.0"},
    {"Calvenor needs no name or serial number", 5, "-;3.2.0;-;08000300;1.0", true, true, L"-", L"1.0", L"-",
     L"08000300", L"3.2.0"},
    {"missing optional bootloader version", 2, "Morvessa;1.1;MO10;05000103;3.0.2", true, true, L"Morvessa",
     L"1.1", L"MO10", L"05000103", L"3.0.2"},
    {"missing earlier field ends at once", 14, "Kettrin;1.0;KE10", false, false, L"Kettrin", L"1.0", L"KE10",
     L"", L""},
    {"Durovan 3 without time-zone id fails, record written", 0,
     "Durovan 3;2.1;DU30;03010204;1.4.2.0;2.0.1.3;en-GB", false, true, L"Durovan 3", L"2.1", L"DU30",
     L"03010204", L"1.4.2.0"},
    {"Sanvero MC without its last field leaves the caller's record", 18, "Sanvero MC;3.1;MC31;17000301",
     false, false, L"Sanvero MC", L"3.1", L"MC31", L"17000301", L""},
    {"surplus fields are ignored", 7, "Tavenor;1.2;TV12;0A000102;2.0.5;extra;more", true, true, L"Tavenor",
     L"1.2", L"TV12", L"0A000102", L"2.0.5"},
    // The signature is a number: seven digits still carry the product code in bits 24 to 27, six do not.
    {"seven-digit signature", 1, "TESSIMA;B;01-234-5678;4000001;1.2.3;0.9", true, true, L"Durovan Tessima 1",
     L"B", L"01-234-5678", L"4000001", L"1.2.3"},
    {"six-digit signature has top byte 0", 1, "TESSIMA;B;01-234-5678;400001;1.2.3;0.9", false, true,
     L"Durovan Tessima 1", L"B", L"01-234-5678", L"400001", L"1.2.3"},
    {"signature above 32 bits", 1, "TESSIMA;B;01-234-5678;104000001;1.2.3;0.9", false, true,
     L"Durovan Tessima 1", L"B", L"01-234-5678", L"104000001", L"1.2.3"},
    {"another model's product code", 2, "TESSIMA;B;01-234-5678;04000001;1.2.3;0.9", false, true, L"TESSIMA",
     L"B", L"01-234-5678", L"04000001", L"1.2.3"},
    {"Tessima model word", 1, "TESSIMA;B;01-234-5678;04000001;1.2.3;0.9", true, true, L"Durovan Tessima 1",
     L"B", L"01-234-5678", L"04000001", L"1.2.3"},
    {"Tessima model word with its blank", 1, "Vinta2 ;B;01;04000001;1.2.3", true, true, L"Durovan Vintaro 2",
     L"B", L"01", L"04000001", L"1.2.3"},
    {"Tessima model word must match exactly", 1, "TESSIMA ;B;01;04000001;1.2.3", true, true, L"TESSIMA ",
     L"B", L"01", L"04000001", L"1.2.3"},
    {"Tavenor serial -", 7, "Tavenor;1.2;-;0A000102;2.0.5", true, true, L"Tavenor", L"1.2", L"TV00-000-0000",
     L"0A000102", L"2.0.5"},
    {"Lusoran empty serial", 8, "Lusoran;1.0;;0B000100;1.3.0", true, true, L"Lusoran", L"1.0",
     L"LU00-000-0000", L"0B000100", L"1.3.0"},
    {"PM-2 serial of two dashes stays", 9, "PM-2;2.2;--;0C000202;5.1.4", true, true, L"PM-2", L"2.2", L"--",
     L"0C000202", L"5.1.4"},
    {"Live serial -", 17, "DID;1.0;-;16000100;1.6.2", true, true, L"DID", L"1.0", L"ID52-000-0000",
     L"16000100", L"1.6.2"},
    {"Live answer of another Live model", 20, "DID;1.0;-;16000100;1.6.2", false, true, L"DID", L"1.0",
     L"ID52-000-0000", L"16000100", L"1.6.2"},
    {"ZediVez serial - stays", 13, "ZediVez;1.1;-;10000101;2.2.0", true, true, L"ZediVez", L"1.1", L"-",
     L"10000101", L"2.2.0"},
    {"Sanvero Lab without its sixth field", 6, "Sanvero Lab;2.0;SL20;09000110;4.3.1", true, true,
     L"Sanvero Lab", L"2.0", L"SL20", L"09000110", L"4.3.1"},
    {"Dedadaru echo is removed, time-zone id optional", 10,
     "@ID@Dedadaru;1.4;DD14;0D010400;1.8.3.0;3.1.0.7;1.2.0.0;1.0.6.0;de-AT", true, true, L"Dedadaru", L"1.4",
     L"DD14", L"0D010400", L"1.8.3.0"},
    {"Dedadaru without localization", 10, "Dedadaru;1.4;DD14;0D010400;1.8.3.0;3.1.0.7;1.2.0.0;1.0.6.0", false,
     false, L"Dedadaru", L"1.4", L"DD14", L"0D010400", L"1.8.3.0"},
    {"signature that is not hexadecimal", 3, "Ostrevanda;3.0;OS20;xyz;1.12.0", false, true, L"Ostrevanda",
     L"3.0", L"OS20", L"xyz", L"1.12.0"},
    {"signature with 0x", 4, "Fentaro;1.0;FE10;0x07000102;1.5.1", true, true, L"Fentaro", L"1.0", L"FE10",
     L"0x07000102", L"1.5.1"},
    {"answer with ? is refused", 3, "Ostrevanda;3.0;?;06020001;1.12.0", false, false, L"", L"", L"", L"",
     L""},
};

// gtest calls this to print a parameter in failure messages; the case description is enough to
// tell which row failed.
void PrintTo(const SAnswerCase& c, std::ostream* os)
{
    *os << c.szWhat;
}

class IdentifyAnswerTest : public testing::TestWithParam<SAnswerCase>
{
};

TEST_P(IdentifyAnswerTest, FieldsAndResult)
{
    const SAnswerCase& c = GetParam();
    // The raw-answer model replies to "@ID@" with szAnswer, and its model row drives the
    // simulator.
    CRawAnswerModel model(c.szAnswer);
    CDriverOnSimulator line(c.nType, model.Model());
    SDeviceInfo info = kUntouched;

    EXPECT_EQ(line.Device().Identify(info), c.bIdentified);

    // fields.at throws if a label is missing from the text, which fails the test rather than
    // letting an absent line compare as empty.
    const auto fields = InfoFields(line.Device());
    EXPECT_EQ(fields.at(L"Device type"), c.szName);
    EXPECT_EQ(fields.at(L"Hardware revision"), c.szHwRev);
    EXPECT_EQ(fields.at(L"Serial number"), c.szSerial);
    EXPECT_EQ(fields.at(L"Signature"), c.szSignature);
    EXPECT_EQ(InfoAppVersion(fields), c.szAppVersion);
    // In every row the three record fields are either all written or all left at kUntouched.
    if (c.bRecordWritten)
    {
        EXPECT_EQ(info.strDeviceName, c.szName);
        EXPECT_EQ(info.strAppVersion, c.szAppVersion);
        EXPECT_EQ(info.strSerialNumber, c.szSerial);
    }
    else
    {
        EXPECT_EQ(info.strDeviceName, kUntouched.strDeviceName);
        EXPECT_EQ(info.strAppVersion, kUntouched.strAppVersion);
        EXPECT_EQ(info.strSerialNumber, kUntouched.strSerialNumber);
    }
}

INSTANTIATE_TEST_SUITE_P(Answers, IdentifyAnswerTest, testing::ValuesIn(kAnswers),
                         [](const testing::TestParamInfo<SAnswerCase>& info)
                         { return wztest::NameOf(info.param.szWhat); });

// A second, shorter answer overwrites the name and hardware revision it supplies and empties the
// serial, the first missing field. The signature and application version keep the first
// identification's values, and the caller's record stays untouched.
TEST(IdentifyTest, AFailedIdentificationKeepsTheFieldsAfterTheMissingOne)
{
    CRawAnswerModel model("Sanvero MC;3.1;MC31;17000301;2.7.0");
    CDriverOnSimulator line(18, model.Model());
    SDeviceInfo info;
    ASSERT_TRUE(line.Device().Identify(info));

    model.SetAnswer("Other;4.0");
    SDeviceInfo second = kUntouched;
    EXPECT_FALSE(line.Device().Identify(second));
    const auto fields = InfoFields(line.Device());
    EXPECT_EQ(fields.at(L"Device type"), L"Other");
    EXPECT_EQ(fields.at(L"Hardware revision"), L"4.0");
    EXPECT_EQ(fields.at(L"Serial number"), L"");
    EXPECT_EQ(fields.at(L"Signature"), L"17000301");
    EXPECT_EQ(InfoAppVersion(fields), L"2.7.0");
    EXPECT_EQ(second.strDeviceName, kUntouched.strDeviceName);
}

// The signature text "10ABCDEF" is kept as the number 0x10ABCDEF. The static_cast relies on model
// 13's driver being a CZediVezDevice.
TEST(IdentifyTest, SignatureValueIsKeptByTheDriversThatHoldIt)
{
    CRawAnswerModel model("ZediVez;1.1;ZV11;10ABCDEF;2.2.0");
    CDriverOnSimulator line(13, model.Model());
    SDeviceInfo info;
    ASSERT_TRUE(line.Device().Identify(info));
    Device::CZediVezDevice::SIdentity identity;
    static_cast<Device::CZediVezDevice&>(line.Device()).GetIdentity(identity);
    EXPECT_EQ(identity.nSignatureValue, 0x10ABCDEFu);
}

// A driver straight from the factory has no stream, and the second driver's stream is closed. Both
// fail without sending a byte or writing the caller's record.
TEST(IdentifyTest, NothingIsSentWithoutAnOpenStreamOrAnEngine)
{
    for (unsigned type : AskingModels())
    {
        SCOPED_TRACE(testing::Message() << "model " << type);
        std::unique_ptr<CWzDevice> device(Device::CreateDevice(type));
        SDeviceInfo info = kUntouched;
        EXPECT_FALSE(device->Identify(info));

        CDriverOnSimulator line(type);
        line.Stream().Close();
        EXPECT_FALSE(line.Device().Identify(info));
        EXPECT_EQ(line.Instrument().Received(), "");
        EXPECT_EQ(info.strDeviceName, kUntouched.strDeviceName);
    }
}

TEST(IdentifyTest, SilentOrBrokenInstrumentIsNotIdentified)
{
    // Fault names understood by wzsim::ApplyFault; the ASSERT catches a name it does not accept.
    const char* const kFaults[] = {"silent", "noreply", "garbage", "hangup:0"};
    for (unsigned type : AskingModels())
        for (const char* fault : kFaults)
        {
            SCOPED_TRACE(testing::Message() << "model " << type << ", fault " << fault);
            wzsim::SInstrumentOptions options;
            ASSERT_TRUE(wzsim::ApplyFault(fault, options.faults));
            CDriverOnSimulator line(type, *wzsim::FindModel(type), options);
            SDeviceInfo info = kUntouched;
            EXPECT_FALSE(line.Device().Identify(info));
            EXPECT_EQ(info.strDeviceName, kUntouched.strDeviceName);
        }
}

TEST(IdentifyTest, LineEndingIsNegotiatedByTheDriversThatAskForIt)
{
    // Both power up answering with CR LF; the identification tells them to use CR.
    for (unsigned type : {0u, 10u})
    {
        SCOPED_TRACE(testing::Message() << "model " << type);
        CDriverOnSimulator line(type);
        // The precondition that the simulator starts with CR LF makes the later IsCrLf check
        // meaningful.
        ASSERT_TRUE(line.Instrument().IsCrLf());
        SDeviceInfo info;
        EXPECT_TRUE(line.Device().Identify(info));
        EXPECT_FALSE(line.Instrument().IsCrLf());
        // The received text must contain "EC?" ended by a bare CR.
        EXPECT_NE(line.Instrument().Received().find("EC?\r"), std::string::npos);
    }
}

} // namespace
