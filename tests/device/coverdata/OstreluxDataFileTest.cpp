// The cover meter's data file: golden texts typed from the file's layout in both unit systems, round
// trips, the reader's rules on each field, and hostile or cut texts.
#include "device/coverdata/OstreluxDataFile.h"
#include "device/instruments/OstreluxDevice.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <string>

using namespace Device::Cover;

namespace
{

// Dates are local time; the expected texts are in UTC.
class OstreluxDataFileTest : public ::testing::Test
{
protected:
    // The date checks call tzset right after setenv so that later conversions in this process see
    // the new zone. Nothing restores the old zone, so tests that run later in the same process
    // also run in UTC.
    void SetUp() override
    {
        setenv("TZ", "UTC", 1);
        tzset();
    }
};

// The golden texts write this instant as '5.3.2024  14:7:9', with no zero padding on day, month,
// hour, minute or second.
constexpr int64_t kDate = 1709647629; // 5 March 2024, 14:07:09 UTC

// Builds the one data set that both golden texts describe; the caller picks only the unit system.
// Each measurement is number, cover and raw diameter code. Row {2, 255, 0} has cover 255, which is
// written as n/a in every column. The Diameter column shows the raw code looked up in the unit's
// table, so raw 60 shows as 50 in metric and as #18 in inch.
TDataSet SampleSet(uint8_t unit)
{
    TDataSet set;
    // The major number sits in the upper 32 bits and the minor in the lower, so this is written as
    // '1.2'.
    set.version = CVersion(uint64_t{1} << 32 | 2);
    set.header.identity.strDeviceName = L"Ostrevanda";
    set.header.identity.strSerialNumber = L"OS20-006-1183";
    set.header.identity.strAppVersion = L"1.12.0";
    set.header.identity.strHwRev = L"3.0";
    set.header.identity.strSignature = L"06020001";
    set.header.nUnitSystem = unit;
    set.header.nStorageMode = kStorageAuto;
    set.header.nDefaultBarDiameter = 25;
    set.header.nNeighborCorrection = 0;
    // Holds CR LF, a tab, double quotes and an ampersand, which the writer turns into &#13, &#9,
    // &quot and &amp; the golden comment line shows each one.
    set.header.strComment = L"Line one\r\nTab\there \"q\" & done";
    set.header.strObjectName = L"Bridge \"A\"";
    set.header.tDate = kDate;
    set.header.nObjectNumber = 17;
    set.measurements = {{1, 50, 25}, {2, 255, 0}, {3, 7, 5}, {4, 120, 60}};
    return set;
}

// Each header line pads its label to a fixed column, then writes ";;;" and the value. Version,
// software version, signature, the numeric settings and the date carry a leading apostrophe. A
// neighbour correction of 0 is written '-'. Table cells are 18 characters wide: numbers take width
// 2, covers width 3 and diameters width 2, all right-aligned.
const std::wstring kGoldenMetric =
    L"Ostrevanda+ Data File Version       ;;;'1.2\r\n"
    L"\r\n"
    L"Instrument Data\r\n"
    L"    Name                            ;;;Ostrevanda\r\n"
    L"    Serial Number                   ;;;OS20-006-1183\r\n"
    L"    Software Version                ;;;'1.12.0\r\n"
    L"    Hardware Index                  ;;;3.0\r\n"
    L"    Signature                       ;;;'06020001\r\n"
    L"\r\n"
    L"Settings\r\n"
    L"    Regional                        ;;;Metric\r\n"
    L"    Data Storage Mode               ;;;Auto\r\n"
    L"    Raw Default Bar Diameter [mm]   ;;;'25\r\n"
    L"    Default Bar Diameter [mm]       ;;;'25\r\n"
    L"    Neighboring Bar Correction [mm] ;;;'-\r\n"
    L"\r\n"
    L"Comment\r\n"
    L"    \"Line one&#13Tab&#9here &quotq&quot &amp done\"\r\n"
    L"\r\n"
    L"\r\n"
    L"\r\n"
    L"Data\r\n"
    L"    Object Number                   ;;;17\r\n"
    L"    Object Name                     ;;;\"Bridge &quotA&quot\"\r\n"
    L"    Date                            ;;;'5.3.2024  14:7:9\r\n"
    L"    # of Measurements               ;;;4\r\n"
    L"\r\n"
    L"\r\n"
    L"Number            ;Cover [mm]        ;Diameter [mm]     ;Raw Diameter [mm] \r\n"
    L"------------------;------------------;------------------;------------------\r\n"
    L" 1                ; 50               ;25                ;25\r\n"
    L" 2                ;n/a               ;n/a               ;n/a\r\n"
    L" 3                ;  7               ; 5                ; 5\r\n"
    L" 4                ;120               ;50                ;60\r\n";

// Differs from the metric text in the Regional value, the bar diameter written as an ASTM number
// (#8) with no unit, and the correction in inches (55 mm writes 2.0). Covers are inches with two
// decimals: 50 mm gives 1.97, 7 mm gives 0.28 and 120 mm gives 4.72. Only the raw diameter column
// stays in millimetres.
const std::wstring kGoldenInch =
    L"Ostrevanda+ Data File Version       ;;;'1.2\r\n"
    L"\r\n"
    L"Instrument Data\r\n"
    L"    Name                            ;;;Ostrevanda\r\n"
    L"    Serial Number                   ;;;OS20-006-1183\r\n"
    L"    Software Version                ;;;'1.12.0\r\n"
    L"    Hardware Index                  ;;;3.0\r\n"
    L"    Signature                       ;;;'06020001\r\n"
    L"\r\n"
    L"Settings\r\n"
    L"    Regional                        ;;;ASTM inch\r\n"
    L"    Data Storage Mode               ;;;Auto\r\n"
    L"    Raw Default Bar Diameter [mm]   ;;;'25\r\n"
    L"    Default Bar Diameter            ;;;'#8\r\n"
    L"    Neighboring Bar Correction [in] ;;;'2.0\r\n"
    L"\r\n"
    L"Comment\r\n"
    L"    \"Line one&#13Tab&#9here &quotq&quot &amp done\"\r\n"
    L"\r\n"
    L"\r\n"
    L"\r\n"
    L"Data\r\n"
    L"    Object Number                   ;;;17\r\n"
    L"    Object Name                     ;;;\"Bridge &quotA&quot\"\r\n"
    L"    Date                            ;;;'5.3.2024  14:7:9\r\n"
    L"    # of Measurements               ;;;4\r\n"
    L"\r\n"
    L"\r\n"
    L"Number            ;Cover [in]        ;Diameter          ;Raw Diameter [mm] \r\n"
    L"------------------;------------------;------------------;------------------\r\n"
    L" 1                ;1.97              ;#8                ;25\r\n"
    L" 2                ;n/a               ;n/a               ;n/a\r\n"
    L" 3                ;0.28              ;#2                ; 5\r\n"
    L" 4                ;4.72              ;#18               ;60\r\n";

// Takes the text by value so that callers can pass temporaries such as FormatDataSetText's result
// or WithLine's. Returns ParseDataSet's success flag.
bool Parse(TDataSet& set, std::wstring text)
{
    return ParseDataSet(set, text);
}

// A text with one line replaced (the line that begins with prefix).
std::wstring WithLine(std::wstring text, const std::wstring& prefix, const std::wstring& line)
{
    // Replaces the text from the first match of prefix up to, but not including, the next CR LF.
    // The line ending stays, so an empty line argument leaves a blank line. Only the first match
    // counts, so prefixes must be unique up to the line wanted. A missing prefix fails the
    // expectation, and replace with npos then throws std::out_of_range, which fails the test.
    const size_t at = text.find(prefix);
    EXPECT_NE(at, std::wstring::npos) << "no line " << std::string(prefix.begin(), prefix.end());
    const size_t end = text.find(L"\r\n", at);
    return text.replace(at, end - at, line);
}

TEST_F(OstreluxDataFileTest, WritesTheGoldenTextsOfBothUnitSystems)
{
    EXPECT_EQ(FormatDataSetText(SampleSet(kUnitMetric)), kGoldenMetric);
    TDataSet inch = SampleSet(kUnitAstmInch);
    // Only the inch set gets a correction here; in the metric golden text the value 0 is written
    // '-'.
    inch.header.nNeighborCorrection = 55;
    EXPECT_EQ(FormatDataSetText(inch), kGoldenInch);

    wchar_t buffer[4096];
    // FormatDataSet returns the number of characters written. Only that many are compared, so the
    // check does not depend on what follows them in the buffer.
    EXPECT_EQ(FormatDataSet(inch, buffer, 4096), static_cast<int>(kGoldenInch.size()));
    EXPECT_EQ(std::wstring(buffer, kGoldenInch.size()), kGoldenInch);
}

TEST_F(OstreluxDataFileTest, ReadsTheGoldenTextsBackToTheSameValues)
{
    struct SCase
    {
        const std::wstring* text;
        uint8_t unit;
        uint8_t correction; // as read back: 55 mm is written 2.0 in and reads as 50
    };
    // The metric case keeps correction 0, which the text writes as '-' and which reads back as 0.
    for (const SCase& c : {SCase{&kGoldenMetric, kUnitMetric, 0}, SCase{&kGoldenInch, kUnitAstmInch, 50}})
    {
        TDataSet expected = SampleSet(c.unit);
        expected.header.nNeighborCorrection = c.correction;
        expected.header.strObjectName = L"Bridge A"; // the reader drops the name's quotes
        TDataSet read;
        ASSERT_TRUE(Parse(read, *c.text));
        // The comment and the measurements are compared again on their own so that a mismatch
        // shows which part differs.
        EXPECT_TRUE(read == expected) << "unit " << int(c.unit);
        EXPECT_EQ(read.header.strComment, expected.header.strComment);
        EXPECT_EQ(read.measurements, expected.measurements);
    }
}

TEST_F(OstreluxDataFileTest, RoundTripsEveryUnitSystemAndStorageMode)
{
    // Units 0 to 3 and both storage modes are every combination the writer accepts; unit 4 and
    // kNotSet are refused.
    for (uint8_t unit = 0; unit <= 3; ++unit)
        for (uint8_t storage = 0; storage <= 1; ++storage)
        {
            TDataSet set = SampleSet(unit);
            set.header.nStorageMode = storage;
            // The ampersand and the tab must pass through the name's escaping and come back
            // unchanged.
            set.header.strObjectName = L"Pier & deck\tnorth";
            // 130 is the lower bound of an inch step, so it reads back exactly. 150 is the largest
            // correction the reader accepts in millimetres; in inches 140 and above have no step.
            set.header.nNeighborCorrection = unit == kUnitAstmInch ? 130 : 150;
            // A zero date must also survive the round trip.
            set.header.tDate = 0;
            set.measurements.clear();
            // 99 rows numbered 1 to 99, since a row numbered 100 is dropped on reading. Raw codes
            // i % 61 run from 0 to 60 and so include 0, which has no table entry.
            for (uint8_t i = 1; i <= 99; ++i)
                set.measurements.push_back({i, static_cast<uint8_t>(i * 2), static_cast<uint8_t>(i % 61)});
            if (unit == kUnitAstmInch)
                for (TMeas& m : set.measurements)
                    m.nCover = static_cast<uint8_t>(m.nCover % 255); // 10.04 in is the largest cover
            TDataSet read;
            ASSERT_TRUE(Parse(read, FormatDataSetText(set))) << int(unit);
            EXPECT_TRUE(read == set) << "unit " << int(unit) << " storage " << int(storage);
        }
}

TEST_F(OstreluxDataFileTest, WriterRefusesWhatTheFileCannotHold)
{
    // The small buffer never gets written; its first character is checked at the end to prove the
    // refusals wrote nothing.
    wchar_t buffer[8] = {L'x', L'x'};
    // Unit 4 is past the last unit system, and kNotSet is not a storage mode the writer knows.
    TDataSet badUnit = SampleSet(4), badStorage = SampleSet(kUnitMetric);
    badStorage.header.nStorageMode = kNotSet;
    EXPECT_EQ(FormatDataSet(badUnit, buffer, 8), 0);
    EXPECT_EQ(FormatDataSet(badStorage, buffer, 8), 0);
    const int size = static_cast<int>(kGoldenMetric.size());
    std::wstring exact(kGoldenMetric.size(), L'-');
    // One character short of the text gives 0 and leaves the buffer as it was. The exact size
    // succeeds, so the writer needs no room beyond the text itself.
    EXPECT_EQ(FormatDataSet(SampleSet(kUnitMetric), exact.data(), size - 1), 0);
    EXPECT_EQ(exact, std::wstring(kGoldenMetric.size(), L'-')) << "nothing is written when it does not fit";
    EXPECT_EQ(FormatDataSet(SampleSet(kUnitMetric), exact.data(), size), size);
    EXPECT_EQ(buffer[0], L'x');
}

TEST_F(OstreluxDataFileTest, WritesTheUnitDependentCells)
{
    // ASTM mm writes diameters as bar numbers but keeps the correction and the covers in
    // millimetres.
    TDataSet set = SampleSet(kUnitAstmMm);
    set.header.nDefaultBarDiameter = 25;
    set.header.nNeighborCorrection = 45;
    const std::wstring astm = FormatDataSetText(set);
    EXPECT_NE(astm.find(L"    Default Bar Diameter            ;;;'#8\r\n"), std::wstring::npos);
    EXPECT_NE(astm.find(L"    Neighboring Bar Correction [mm] ;;;'45\r\n"), std::wstring::npos);
    EXPECT_NE(astm.find(L"Number            ;Cover [mm]        ;Diameter          ;Raw Diameter [mm] \r\n"),
              std::wstring::npos);
    set.header.nUnitSystem = kUnitAstmInch;
    // Inch steps begin at 50 mm, so 45 mm falls below the first step and is written 0.0.
    EXPECT_NE(FormatDataSetText(set).find(L"Correction [in] ;;;'0.0\r\n"), std::wstring::npos);
    set.header.nUnitSystem = kUnitJapanese;
    EXPECT_NE(FormatDataSetText(set).find(L"    Regional                        ;;;Japanese\r\n"),
              std::wstring::npos);
}

TEST_F(OstreluxDataFileTest, EmptyValuesReadEmptyWithoutTakingTheNextLabel)
{
    // With the signature, hardware index and object name empty, the reader must not take the next
    // line's label as the value. The unit and storage lines after them must still read correctly.
    TDataSet set = SampleSet(kUnitMetric);
    set.header.identity.strSignature.clear();
    set.header.identity.strHwRev.clear();
    set.header.strObjectName.clear();
    TDataSet read;
    ASSERT_TRUE(Parse(read, FormatDataSetText(set)));
    EXPECT_EQ(read.header.identity.strSignature, L"");
    EXPECT_EQ(read.header.identity.strHwRev, L"");
    EXPECT_EQ(read.header.nUnitSystem, kUnitMetric);
    EXPECT_EQ(read.header.nStorageMode, kStorageAuto);

    // A date cell holding only the apostrophe reads as 0, and the table after it is still read in
    // full.
    TDataSet emptyDate;
    ASSERT_TRUE(
        Parse(emptyDate, WithLine(kGoldenMetric, L"    Date ", L"    Date                            ;;;'")));
    EXPECT_EQ(emptyDate.header.tDate, 0);
    EXPECT_EQ(emptyDate.measurements.size(), 4u);
}

TEST_F(OstreluxDataFileTest, ReaderFieldRules)
{
    // One line of the metric golden text to replace: ok is whether parsing must succeed, and check
    // runs only when it does.
    struct SCase
    {
        const wchar_t* prefix;
        const wchar_t* line;
        bool ok;
        void (*check)(const TDataSet& set);
    };
    // Only major version 1 is accepted, and 1.7 keeps its minor part. A wrong or misspelled label
    // fails. A lowercase unit name gives kNotSet but does not fail. The raw default diameter
    // outside 0 to 100 becomes 0. A correction above 150 or not a number fails. An object number
    // outside 0 to 500 becomes kBadObjectNumber. Impossible dates become 0. A blank object name
    // line reads empty. A missing ruler, a negative cover or a cover of 256 fails the file. A bad
    // row number or raw diameter drops just that row.
    const SCase cases[] = {
        {L"Ostrevanda+", L"Ostrevanda+ Data File Version       ;;;'2.0", false, nullptr},
        {L"Ostrevanda+", L"Ostrevanda+ Data File Version       ;;;'0.0", false, nullptr},
        {L"Ostrevanda+", L"Ostrevanda+ Data File Version       ;;;'1.7", true,
         [](const TDataSet& s) { EXPECT_EQ(s.version.Value(), uint64_t{1} << 32 | 7); }},
        {L"Ostrevanda+", L"Ostrevanda Data File Version        ;;;'1.0", false, nullptr},
        {L"    Regional", L"    Regional                        ;;;ASTM in", false,
         nullptr}, // 50 in is no cover
        {L"    Regional", L"    Regional                        ;;;metric", true,
         [](const TDataSet& s) { EXPECT_EQ(s.header.nUnitSystem, kNotSet); }},
        {L"    Data Storage", L"    Data Storage Mode               ;;;A", true,
         [](const TDataSet& s) { EXPECT_EQ(s.header.nStorageMode, kStorageAuto); }},
        {L"    Data Storage", L"    Data Storage Mode               ;;;M", true,
         [](const TDataSet& s) { EXPECT_EQ(s.header.nStorageMode, kStorageManual); }},
        {L"    Raw Default", L"    Raw Default Bar Diameter [mm]   ;;;'101", true,
         [](const TDataSet& s) { EXPECT_EQ(s.header.nDefaultBarDiameter, 0); }},
        {L"    Raw Default", L"    Raw Default Bar Diameter [mm]   ;;;'-5", true,
         [](const TDataSet& s) { EXPECT_EQ(s.header.nDefaultBarDiameter, 0); }},
        {L"    Raw Default", L"    Raw Default Bar Diameter [mm]   ;;;'100", true,
         [](const TDataSet& s) { EXPECT_EQ(s.header.nDefaultBarDiameter, 100); }},
        {L"    Neighboring", L"    Neighboring Bar Correction [mm] ;;;'160", false, nullptr},
        {L"    Neighboring", L"    Neighboring Bar Correction [mm] ;;;'x", false, nullptr},
        {L"    Neighboring", L"    Neighboring Bar Correction [mm] ;;;'150", true,
         [](const TDataSet& s) { EXPECT_EQ(s.header.nNeighborCorrection, 150); }},
        {L"    Object Number", L"    Object Number                   ;;;501", true,
         [](const TDataSet& s) { EXPECT_EQ(s.header.nObjectNumber, kBadObjectNumber); }},
        {L"    Object Number", L"    Object Number                   ;;;-3", true,
         [](const TDataSet& s) { EXPECT_EQ(s.header.nObjectNumber, kBadObjectNumber); }},
        {L"    Object Number", L"    Object Number                   ;;;500", true,
         [](const TDataSet& s) { EXPECT_EQ(s.header.nObjectNumber, 500); }},
        {L"    Object Number", L"    Objekt Nummer                   ;;;5", false, nullptr},
        {L"    Date", L"    Date                            ;;;'31.2.1899  10:0:0", true,
         [](const TDataSet& s) { EXPECT_EQ(s.header.tDate, 0); }},
        {L"    Date", L"    Date                            ;;;'0.0.0  -1:-1:-1", true,
         [](const TDataSet& s) { EXPECT_EQ(s.header.tDate, 0); }},
        {L"    Date", L"    Date                            ;;;'1.1.1970 0:0:10", true,
         [](const TDataSet& s) { EXPECT_EQ(s.header.tDate, 10); }},
        {L"    Object Name", L"", true, [](const TDataSet& s) { EXPECT_EQ(s.header.strObjectName, L""); }},
        {L"------------------;", L"", false, nullptr},
        {L" 3  ", L" 3                ;-5                ; 5                ; 5", false, nullptr},
        {L" 3  ", L"-3                ;  7               ; 5                ; 5", true,
         [](const TDataSet& s) { EXPECT_EQ(s.measurements.size(), 2u); }},
        {L" 3  ", L" 3                ;  7               ; 5                ;-5", true,
         [](const TDataSet& s) { EXPECT_EQ(s.measurements.size(), 2u); }},
        {L" 3  ", L" 3                ;  7               ; 5                ;61", true,
         [](const TDataSet& s) { EXPECT_EQ(s.measurements.size(), 2u); }},
        {L" 3  ", L"100               ;  7               ; 5                ; 5", true,
         [](const TDataSet& s) { EXPECT_EQ(s.measurements.size(), 2u); }},
        {L" 3  ", L" 3                ;256               ; 5                ; 5", false, nullptr},
    };
    for (const SCase& c : cases)
    {
        // The lines are plain ASCII, so copying each wide character into a narrow string gives a
        // readable trace.
        SCOPED_TRACE(std::string(c.line, c.line + wcslen(c.line)));
        TDataSet read;
        const bool ok = Parse(read, WithLine(kGoldenMetric, c.prefix, c.line));
        EXPECT_EQ(ok, c.ok);
        if (ok && c.check) c.check(read);
    }
    // "ASTM in" is accepted when the table's covers are in inches; against millimetre covers the
    // same line fails.
    TDataSet inch;
    ASSERT_TRUE(Parse(
        inch, WithLine(kGoldenInch, L"    Regional", L"    Regional                        ;;;ASTM in")));
    EXPECT_EQ(inch.header.nUnitSystem, kUnitAstmInch);
}

TEST_F(OstreluxDataFileTest, CommentEscapesAndTable)
{
    TDataSet set = SampleSet(kUnitMetric);
    // The literal "&amp;" must come back unchanged, so the writer escapes its ampersand and the
    // reader undoes each escape only once.
    set.header.strComment = L"a;;b &amp; \"c\"\n\td";
    TDataSet read;
    ASSERT_TRUE(Parse(read, FormatDataSetText(set)));
    EXPECT_EQ(read.header.strComment, L"a;b &amp; \"c\"\r\n\td") << "\";;\" reads back as ';', LF as CR LF";

    // An empty table still parses and leaves the vector empty.
    set.measurements.clear();
    ASSERT_TRUE(Parse(read, FormatDataSetText(set)));
    EXPECT_TRUE(read.measurements.empty());

    // 120 rows with numbers cycling through 1 to 99, so some numbers repeat; the reader keeps 99
    // of them.
    for (uint8_t i = 0; i < 120; ++i)
        set.measurements.push_back({static_cast<uint8_t>(i % 99 + 1), 40, 12});
    ASSERT_TRUE(Parse(read, FormatDataSetText(set)));
    EXPECT_EQ(read.measurements.size(), 99u);
}

TEST_F(OstreluxDataFileTest, NumberCellsOfTheInchSystem)
{
    // ParseCover gives millimetres, or -1 when the cell is refused. 1.97 in is 50.04 mm, which
    // reads as 50. 10.05 in is past the largest inch cover. A negative value is refused in either
    // system.
    EXPECT_EQ(ParseCover(kUnitAstmInch, L"1.97"), 50);
    EXPECT_EQ(ParseCover(kUnitAstmInch, L"10.05"), -1);
    EXPECT_EQ(ParseCover(kUnitAstmInch, L"-0.5"), -1);
    // Spaces around n/a are ignored, and n/a reads as 255, the same value the writer prints as
    // n/a.
    EXPECT_EQ(ParseCover(kUnitMetric, L" n/a "), 255);
    EXPECT_EQ(ParseCover(kUnitMetric, L"-1"), -1);
    // Every step of the inch table reads back as the lowest correction of its step.
    for (unsigned mm = 50; mm < 140; mm += 10)
    {
        // mm + 5 is the middle of each 10 mm step from 50 to 130; reading it back gives the step's
        // lower bound.
        const std::wstring text = FormatNeighborCorrection(kUnitAstmInch, static_cast<uint8_t>(mm + 5));
        EXPECT_EQ(ParseNeighborCorrection(kUnitAstmInch, text), static_cast<int>(mm)) << mm;
    }
    // 1.9 in lies below the first step and reads as 0. 5.3 in lies above the last step (5.2) and
    // is refused.
    EXPECT_EQ(ParseNeighborCorrection(kUnitAstmInch, L"1.9"), 0);
    EXPECT_EQ(ParseNeighborCorrection(kUnitAstmInch, L"5.3"), -1);
    EXPECT_EQ(ParseNeighborCorrection(kUnitMetric, L"-"), 0);
}

TEST_F(OstreluxDataFileTest, MeasurementModelTables)
{
    // Tables are indexed by raw code. The inch and ASTM mm systems give bar numbers without '#',
    // which the writer adds. Metric and Japanese give diameters in millimetres.
    EXPECT_EQ(LookupBarDiameter(kUnitMetric, 25), L"25");
    EXPECT_EQ(LookupBarDiameter(kUnitAstmInch, 25), L"8");
    EXPECT_EQ(LookupBarDiameter(kUnitAstmMm, 60), L"18");
    EXPECT_EQ(LookupBarDiameter(kUnitJapanese, 25), L"25");
    EXPECT_EQ(LookupBarDiameter(kUnitMetric, 1), L"5");
    EXPECT_EQ(LookupBarDiameter(kUnitJapanese, 55), L"57");
    for (uint8_t unit = 0; unit < 4; ++unit)
    {
        // Codes 0 and 61 fall outside every table, and so does unit 4; all of them give "0".
        EXPECT_EQ(LookupBarDiameter(unit, 0), L"0");
        EXPECT_EQ(LookupBarDiameter(unit, 61), L"0");
    }
    EXPECT_EQ(LookupBarDiameter(4, 25), L"0");
    // 139 mm is in the last inch step. 140 and 49 are outside the table and give 0.0.
    EXPECT_EQ(NeighborCorrectionInches(139), 5.2);
    EXPECT_EQ(NeighborCorrectionInches(140), 0.0);
    EXPECT_EQ(NeighborCorrectionInches(49), 0.0);

    const TDataSet original = SampleSet(kUnitMetric);
    TDataSet copy = original;
    // Self-assignment must leave the set intact.
    copy = *&copy;
    EXPECT_TRUE(copy == original);
    // Changing the copy must not reach the original, so the measurements and strings are not
    // shared.
    copy.measurements[0].nCover = 1;
    copy.header.strComment += L"!";
    EXPECT_EQ(original.measurements[0].nCover, 50);
    // A default measurement has number 0, cover 255 (n/a) and raw code 0.
    EXPECT_EQ(TMeas{}, (TMeas{0, 255, 0}));
}

TEST_F(OstreluxDataFileTest, CutAndHostileTextsFailCleanly)
{
    const size_t ruler = kGoldenMetric.find(L"------");
    // Every prefix that ends at or before the ruler must fail. Longer prefixes may parse a partial
    // table, so their result is not checked.
    for (size_t n = 0; n < kGoldenMetric.size(); ++n)
    {
        TDataSet read;
        const bool ok = Parse(read, kGoldenMetric.substr(0, n));
        if (n <= ruler)
        {
            EXPECT_FALSE(ok) << n;
        }
    }
    // The fixed seed makes the 300 damaged texts the same on every run. Each text has 12
    // characters replaced by pieces of the file's own syntax.
    std::mt19937 random(7);
    const std::wstring alphabet = L";;;'\"&\r\n\t -0123456789.#nNameDateOstrevanda+ Data File Version";
    for (int round = 0; round < 300; ++round)
    {
        std::wstring text = kGoldenMetric;
        for (int i = 0; i < 12; ++i)
            text[random() % text.size()] = alphabet[random() % alphabet.size()];
        TDataSet read;
        Parse(read, text);
        // Damaged text may parse or not; all that is checked is that the measurement count never
        // passes kMaxMeasurements.
        EXPECT_LE(read.measurements.size(), kMaxMeasurements);
    }
}

} // namespace
