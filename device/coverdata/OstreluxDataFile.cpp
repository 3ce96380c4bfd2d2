/*
 * Writes a cover-meter data set as data-file text and reads such text back into a set.
 * FormatDataSetText builds the text line by line from fixed labels, the header fields and one row
 * of four 18-character cells per measurement, and FormatDataSet copies it into a caller's buffer.
 * ParseDataSet first normalises the text in place so that line ends, tabs and runs of ';' become
 * single separators. It then walks the text with CTokenReader, searching each label from where the
 * last one ended and taking the next token as its value: title, identity, settings, comment,
 * object, date, table. The unit system read from "Regional" decides how cover and correction are
 * read.
 */
#include "device/coverdata/OstreluxDataFile.h"

#include "util/Format.h"
#include "util/Scan.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <optional>

namespace Device::Cover
{
namespace
{

constexpr std::wstring_view kCrLf = L"\r\n";
constexpr std::wstring_view kTitleKey = L"Ostrevanda+ Data File Version";
constexpr std::wstring_view kRulerKey = L"------------------";
// Table rows beyond this are not read, so a parsed set holds no more measurements than
// kMaxMeasurements.
constexpr size_t kMaxTableRows = kMaxMeasurements;
// Upper bounds the reader applies; a value above one is either refused or replaced, depending on
// the field.
constexpr int kMaxDefaultBarDiameter = 100;
constexpr int kMaxObjectNumber = 500;
constexpr int kMaxRowNumber = 99;
constexpr int kMaxRawDiameter = 60;
constexpr int kMaxCorrectionMm = 150;
constexpr double kMaxCorrectionInches = 5.2;
constexpr double kMinCorrectionInches = 2.0;
// The inch bounds times 25 give 50 to 130 mm, whose tenth indexes NeighborCorrectionInches: 2.4 in
// gives 60 mm, index 6, and so 2.4 in again.
constexpr double kInchesToCorrection = 25.0;
constexpr int kMaxCoverMm = 255;
// 10.04 in times 25.4 is 255.016, which rounds to 255 mm, the metric bound.
constexpr double kMaxCoverInches = 10.04;
constexpr double kMmPerInch = 25.4;

// Label lines: four spaces, the words, spaces to column 36, ";;;" and for most an apostrophe.
constexpr std::wstring_view kTitleLabel = L"Ostrevanda+ Data File Version       ;;;'";
// The apostrophe after ';;;' is removed again by Normalise on reading, so values read the same
// with or without it.
constexpr std::wstring_view kNameLabel = L"    Name                            ;;;";
constexpr std::wstring_view kSerialLabel = L"    Serial Number                   ;;;";
constexpr std::wstring_view kSoftwareLabel = L"    Software Version                ;;;'";
constexpr std::wstring_view kHardwareLabel = L"    Hardware Index                  ;;;";
constexpr std::wstring_view kSignatureLabel = L"    Signature                       ;;;'";
constexpr std::wstring_view kRegionalLabel = L"    Regional                        ;;;";
constexpr std::wstring_view kStorageLabel = L"    Data Storage Mode               ;;;";
constexpr std::wstring_view kRawDefaultLabel = L"    Raw Default Bar Diameter [mm]   ;;;'";
constexpr std::wstring_view kDefaultMmLabel = L"    Default Bar Diameter [mm]       ;;;'";
constexpr std::wstring_view kDefaultAstmLabel = L"    Default Bar Diameter            ;;;'";
constexpr std::wstring_view kCorrectionMmLabel = L"    Neighboring Bar Correction [mm] ;;;'";
constexpr std::wstring_view kCorrectionInLabel = L"    Neighboring Bar Correction [in] ;;;'";
constexpr std::wstring_view kObjectNumberLabel = L"    Object Number                   ;;;";
// The object name opens with a double quote here; the writer appends the closing one and the
// reader erases both.
constexpr std::wstring_view kObjectNameLabel = L"    Object Name                     ;;;\"";
constexpr std::wstring_view kDateLabel = L"    Date                            ;;;'";
constexpr std::wstring_view kCountLabel = L"    # of Measurements               ;;;";

// One table head per unit system, each cell 18 characters and a ';'. The ASTM heads give no unit
// for the diameter column, as it holds bar numbers.
constexpr std::wstring_view kHeadMm =
    L"Number            ;Cover [mm]        ;Diameter [mm]     ;Raw Diameter [mm] ";
constexpr std::wstring_view kHeadAstmMm =
    L"Number            ;Cover [mm]        ;Diameter          ;Raw Diameter [mm] ";
constexpr std::wstring_view kHeadAstmInch =
    L"Number            ;Cover [in]        ;Diameter          ;Raw Diameter [mm] ";
// The reader finds the table by the first 18 dashes of this line and skips all its cells.
constexpr std::wstring_view kRuler =
    L"------------------;------------------;------------------;------------------";
// "n/a" padded to the 18-character cell width, for a missing cover or raw diameter.
constexpr std::wstring_view kNoValueCell = L"n/a               ;";

// What a token of this file can be besides a value: its labels (words only) and section titles. A
// value that is empty in the file leaves its label followed directly by one of these.
constexpr std::wstring_view kLabelTexts[] = {
    kTitleKey,
    L"Instrument Data",
    L"Name",
    L"Serial Number",
    L"Software Version",
    L"Hardware Index",
    L"Signature",
    L"Settings",
    L"Regional",
    L"Data Storage Mode",
    L"Raw Default Bar Diameter [mm]",
    L"Default Bar Diameter [mm]",
    L"Default Bar Diameter",
    L"Neighboring Bar Correction [mm]",
    L"Neighboring Bar Correction [in]",
    L"Comment",
    L"Data",
    L"Object Number",
    L"Object Name",
    L"Date",
    L"# of Measurements",
};

// Both ASTM systems show bar diameters as numbers with '#'.
bool IsAstm(uint8_t unit)
{
    return unit == kUnitAstmInch || unit == kUnitAstmMm;
}

// Builds a new string left to right and resumes after each hit, so text brought in by to is never
// searched again: replacing "&" by "&amp" in "a&b" gives "a&ampb".
void ReplaceAll(std::wstring& text, std::wstring_view from, std::wstring_view to)
{
    std::wstring out;
    out.reserve(text.size());
    size_t pos = 0;
    for (size_t hit; (hit = text.find(from, pos)) != std::wstring::npos; pos = hit + from.size())
    {
        out.append(text, pos, hit - pos);
        out.append(to);
    }
    out.append(text, pos);
    text.swap(out);
}

// Only spaces are cut, as Normalise has already turned tabs into separators; an all-space text
// gives an empty view.
std::wstring_view Trim(std::wstring_view text)
{
    const size_t first = text.find_first_not_of(L' ');
    if (first == std::wstring_view::npos) return {};
    return text.substr(first, text.find_last_not_of(L' ') - first + 1);
}

// Label tokens keep their padding to column 36, so they are trimmed before being compared with the
// bare words.
bool IsLabelToken(std::wstring_view token)
{
    const std::wstring_view words = Trim(token);
    return std::find(std::begin(kLabelTexts), std::end(kLabelTexts), words) != std::end(kLabelTexts);
}

void AppendLine(std::wstring& out, std::wstring_view a, std::wstring_view b = {})
{
    out.append(a);
    out.append(b);
    out.append(kCrLf);
}

// Seconds since 1970 shown in local time as day.month.year, two spaces, hour:minute:second,
// without leading zeros. A value that does not fit time_t or that localtime_r rejects is written
// as "0.0.0  -1:-1:-1", which ReadDate refuses for its year below 1900.
std::wstring DateText(int64_t date)
{
    const time_t t = static_cast<time_t>(date);
    struct tm local;
    if (static_cast<int64_t>(t) != date || localtime_r(&t, &local) == nullptr)
        return wz::Format(L"%d.%d.%d  %d:%d:%d", 0, 0, 0, -1, -1, -1);
    return wz::Format(L"%d.%d.%d  %d:%d:%d", local.tm_mday, local.tm_mon + 1, local.tm_year + 1900,
                      local.tm_hour, local.tm_min, local.tm_sec);
}

// A raw diameter of 0 is no measurement. Otherwise the looked-up value is padded so the cell stays
// 18 characters, a one-character value getting one more space: ASTM raw 20 gives "#6" (the range
// ending at 20 is bar 6), metric raw 12 gives "12".
std::wstring DiameterCell(uint8_t unit, uint8_t raw)
{
    if (raw == 0) return std::wstring(kNoValueCell);
    const std::wstring value = LookupBarDiameter(unit, raw);
    std::wstring cell;
    if (IsAstm(unit))
        cell = L"#" + value + (value.size() == 1 ? L"                ;" : L"               ;");
    else
        cell = (value.size() == 1 ? L" " + value : value) + L"                ;";
    return cell;
}

// Inch files show the cover in inches with two decimals: 50 mm is 1.9685 in, shown "1.97", which
// ParseCover turns back into 50. Other units show whole mm right-aligned in three places.
std::wstring CoverCell(uint8_t unit, uint8_t cover)
{
    if (cover == kNoCover) return std::wstring(kNoValueCell);
    if (unit == kUnitAstmInch) return wz::Format(L"%4.2f              ;", cover / kMmPerInch);
    return wz::Format(L"%3d               ;", static_cast<int>(cover));
}

// A decimal number that must lie in 0 to max.
std::optional<int> ReadBounded(std::wstring_view text, int max)
{
    int value = 0;
    if (wz::Scan(text, L"%d", value) != 1 || value < 0 || value > max) return std::nullopt;
    return value;
}

// Reading position over the normalised text: tokens are the pieces between ';', empty ones skipped.
class CTokenReader
{
public:
    // Holds only a view, so the text must stay alive and unchanged while the reader is used.
    explicit CTokenReader(std::wstring_view text) : m_Text(text) {}

    size_t Position() const { return m_nPos; }
    // Clamped to the text's end, where Next and Value find nothing.
    void SetPosition(size_t pos) { m_nPos = std::min(pos, m_Text.size()); }

    // The next token, consumed; nothing when only separators are left.
    std::optional<std::wstring_view> Next()
    {
        const std::optional<std::pair<size_t, size_t>> token = Peek(m_nPos);
        if (!token) return std::nullopt;
        m_nPos = token->second;
        return m_Text.substr(token->first, token->second - token->first);
    }

    // Finds key from the current position and skips the token holding it. False when it is not there.
    bool SkipPast(std::wstring_view key)
    {
        // The key is found as a substring anywhere ahead, so one key can match several labels, and
        // keys must be searched in file order since nothing before the position is seen again.
        const size_t hit = m_Text.find(key, m_nPos);
        if (hit == std::wstring_view::npos) return false;
        // Stops on the ';' that ends the label token, so the label's padding spaces are skipped
        // with it.
        const size_t end = m_Text.find(L';', hit);
        m_nPos = end == std::wstring_view::npos ? m_Text.size() : end;
        return true;
    }

    // The value after a label just skipped: empty, and not consumed, when the next token is itself a
    // label; nothing when the text ends.
    std::optional<std::wstring_view> Value()
    {
        const std::optional<std::pair<size_t, size_t>> token = Peek(m_nPos);
        if (!token) return std::nullopt;
        const std::wstring_view text = m_Text.substr(token->first, token->second - token->first);
        // A label here means the value was empty in the file; leaving it unconsumed lets the next
        // search still find it.
        if (IsLabelToken(text)) return std::wstring_view();
        m_nPos = token->second;
        return text;
    }

    // The value of a label: nothing when the label or its value is missing.
    std::optional<std::wstring_view> Labelled(std::wstring_view key)
    {
        if (!SkipPast(key)) return std::nullopt;
        return Value();
    }

    size_t Find(wchar_t c, size_t from) const { return m_Text.find(c, from); }

private:
    // Skips the separators before the token and returns its start and end, the end being the next
    // ';' or the text's end.
    std::optional<std::pair<size_t, size_t>> Peek(size_t from) const
    {
        size_t start = from;
        while (start < m_Text.size() && m_Text[start] == L';')
            ++start;
        if (start >= m_Text.size()) return std::nullopt;
        size_t end = m_Text.find(L';', start);
        if (end == std::wstring_view::npos) end = m_Text.size();
        return std::make_pair(start, end);
    }

    std::wstring_view m_Text;
    size_t m_nPos = 0;
};

// Every line end and tab becomes ';', so lines, labels, values and cells all become tokens. CR LF
// is replaced first so that a pair gives one separator.
void Normalise(std::wstring& text)
{
    ReplaceAll(text, L"\r\n", L";");
    std::replace(text.begin(), text.end(), L'\n', L';');
    std::replace(text.begin(), text.end(), L'\t', L';');
    // Runs of separators become one; the replacement is repeated, as ";;;" leaves ";;" after one pass.
    std::wstring collapsed;
    collapsed.reserve(text.size());
    for (wchar_t c : text)
        if (c != L';' || collapsed.empty() || collapsed.back() != L';') collapsed.push_back(c);
    text.swap(collapsed);
    // Drops the apostrophe the writer puts before many values: ";;;'x" has become ";'x" and now
    // reads ";x".
    ReplaceAll(text, L";'", L";");
}

bool ReadDate(std::wstring_view value, int64_t& date)
{
    int day = 0, month = 0, year = 0, hour = 0, minute = 0, second = 0;
    if (wz::Scan(value, L"%d.%d.%d %d:%d:%d", day, month, year, hour, minute, second) != 6) return false;
    if (year < 1900 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 59)
        return false;
    struct tm local = {};
    local.tm_mday = day;
    local.tm_mon = month - 1;
    local.tm_year = year - 1900;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    // Lets mktime decide whether daylight saving applies, as localtime_r did when the date was
    // written.
    local.tm_isdst = -1;
    // mktime returns -1 both on failure and for one second before 1970; errno, cleared first,
    // tells the two apart.
    errno = 0;
    const time_t t = mktime(&local);
    if (t == static_cast<time_t>(-1) && errno != 0) return false;
    date = static_cast<int64_t>(t);
    return true;
}

} // namespace

// Writing escapes '&' first, so the '&' of later escapes is not escaped again, and CR LF before
// lone LF, so each pair becomes one "&#13", read back as CR LF. Reading undoes "&amp" last: the
// text "&#9" is written "&amp#9" and read back as "&#9", whereas undoing "&amp" first would turn
// it into a tab.
std::wstring EscapeText(std::wstring_view text, bool unescape)
{
    std::wstring out(text);
    if (unescape)
    {
        ReplaceAll(out, L"&#9", L"\t");
        ReplaceAll(out, L"&quot", L"\"");
        ReplaceAll(out, L"&#13", L"\r\n");
        ReplaceAll(out, L"&amp", L"&");
    }
    else
    {
        ReplaceAll(out, L"&", L"&amp");
        ReplaceAll(out, L"\r\n", L"&#13");
        ReplaceAll(out, L"\n", L"&#13");
        ReplaceAll(out, L"\"", L"&quot");
        ReplaceAll(out, L"\t", L"&#9");
    }
    return out;
}

// 60 mm gives "2.4" in inch files and "60" otherwise; in inches a correction below 50 mm gives
// "0.0".
std::wstring FormatNeighborCorrection(uint8_t unit, uint8_t correctionMm)
{
    if (correctionMm == 0) return L"-";
    if (unit == kUnitAstmInch) return wz::Format(L"%0.*f", 1, NeighborCorrectionInches(correctionMm));
    return wz::Format(L"%0.*f", 0, static_cast<double>(correctionMm));
}

int ParseCover(uint8_t unit, std::wstring_view text)
{
    if (text.find(L"n/a") != std::wstring_view::npos) return kNoCover;
    if (unit == kUnitAstmInch)
    {
        double inches = 0;
        if (wz::Scan(text, L"%f", inches) != 1 || inches > kMaxCoverInches || inches < 0) return -1;
        return static_cast<int>(inches * kMmPerInch + 0.5);
    }
    int mm = 0;
    if (wz::Scan(text, L"%d", mm) != 1 || mm > kMaxCoverMm || mm < 0) return -1;
    return mm;
}

int ParseNeighborCorrection(uint8_t unit, std::wstring_view text)
{
    // A '-' anywhere in the text means no correction.
    if (text.find(L'-') != std::wstring_view::npos) return 0;
    if (unit == kUnitAstmInch)
    {
        double inches = 0;
        if (wz::Scan(text, L"%f", inches) != 1 || inches > kMaxCorrectionInches) return -1;
        // The inch table holds only 0.0 below 2.0 in, so such values mean no correction.
        if (inches < kMinCorrectionInches) return 0;
        // Cut to an integer, but not below the decimal value: "2.4" is 2.39999... as a double, and where
        // the product keeps extra precision (x87 in 32-bit builds) it would cut to 59 instead of 60.
        // Tenths times 25 end in .0 or .5, so the nudge never reaches the next integer.
        return static_cast<int>(inches * kInchesToCorrection + 1e-6);
    }
    int mm = 0;
    if (wz::Scan(text, L"%d", mm) != 1 || mm > kMaxCorrectionMm || mm < 0) return -1;
    return mm;
}

std::wstring FormatDataSetText(const TDataSet& set)
{
    const TDataSetHeader& h = set.header;
    const wchar_t* unitName = UnitSystemName(h.nUnitSystem);
    if (unitName == nullptr || (h.nStorageMode != kStorageManual && h.nStorageMode != kStorageAuto))
        return {};
    const uint8_t unit = h.nUnitSystem;
    const int64_t version = static_cast<int64_t>(set.version.Value());

    std::wstring out;
    // The version's high and low 32 bits are written as major.minor.
    AppendLine(out, kTitleLabel, wz::Format(L"%I64d.%I64d", version >> 32, version & 0xFFFFFFFF));
    AppendLine(out, L"");
    AppendLine(out, L"Instrument Data");
    AppendLine(out, kNameLabel, h.identity.strDeviceName);
    AppendLine(out, kSerialLabel, h.identity.strSerialNumber);
    AppendLine(out, kSoftwareLabel, h.identity.strAppVersion);
    AppendLine(out, kHardwareLabel, h.identity.strHwRev);
    AppendLine(out, kSignatureLabel, h.identity.strSignature);
    AppendLine(out, L"");
    AppendLine(out, L"Settings");
    AppendLine(out, kRegionalLabel, unitName);
    AppendLine(out, kStorageLabel, h.nStorageMode == kStorageManual ? L"Manual" : L"Auto");
    // Both the raw default and its looked-up bar diameter are written; the reader reads only the
    // raw value and its next search passes over the other.
    AppendLine(out, kRawDefaultLabel, wz::Format(L"%d", static_cast<int>(h.nDefaultBarDiameter)));
    AppendLine(out, IsAstm(unit) ? kDefaultAstmLabel : kDefaultMmLabel,
               (IsAstm(unit) ? L"#" : L"") + LookupBarDiameter(unit, h.nDefaultBarDiameter));
    AppendLine(out, unit == kUnitAstmInch ? kCorrectionInLabel : kCorrectionMmLabel,
               FormatNeighborCorrection(unit, h.nNeighborCorrection));
    AppendLine(out, L"");
    AppendLine(out, L"Comment");
    // Quotes inside are escaped, so the reader finds the comment between the first two quotes
    // after its label.
    AppendLine(out, L"    \"" + EscapeText(h.strComment, false) + L"\"");
    AppendLine(out, L"");
    AppendLine(out, L"");
    AppendLine(out, L"");
    AppendLine(out, L"Data");
    AppendLine(out, kObjectNumberLabel, wz::Format(L"%d", static_cast<int>(h.nObjectNumber)));
    AppendLine(out, kObjectNameLabel, EscapeText(h.strObjectName, false) + L"\"");
    AppendLine(out, kDateLabel, DateText(h.tDate));
    // The reader ignores this count and takes the rows from the table itself.
    AppendLine(out, kCountLabel, wz::Format(L"%d", static_cast<int>(set.measurements.size())));
    AppendLine(out, L"");
    AppendLine(out, L"");
    AppendLine(out, unit == kUnitAstmInch ? kHeadAstmInch : unit == kUnitAstmMm ? kHeadAstmMm : kHeadMm);
    AppendLine(out, kRuler);
    for (const TMeas& m : set.measurements)
    {
        // Each row holds number, cover, looked-up diameter and the raw diameter that the reader
        // rebuilds the measurement from.
        out += wz::Format(L"%2d                ;", static_cast<int>(m.nNumber));
        out += CoverCell(unit, m.nCover);
        out += DiameterCell(unit, m.nRawDiameter);
        out += m.nRawDiameter == 0 ? std::wstring(L"n/a\r\n")
                                   : wz::Format(L"%2d\r\n", static_cast<int>(m.nRawDiameter));
    }
    return out;
}

// Nothing is written unless the whole text fits; a null buffer or a negative capacity also gives
// 0.
int FormatDataSet(const TDataSet& set, wchar_t* buffer, int capacity)
{
    const std::wstring text = FormatDataSetText(set);
    if (text.empty() || buffer == nullptr || capacity < 0 || text.size() > static_cast<size_t>(capacity))
        return 0;
    std::copy(text.begin(), text.end(), buffer);
    return static_cast<int>(text.size());
}

bool ParseDataSet(TDataSet& set, std::wstring& text)
{
    // Done in place, so the caller's text stays changed even when reading fails.
    Normalise(text);
    CTokenReader reader(text);
    TDataSetHeader& h = set.header;

    // The title token still carries its padding spaces, so only its start is compared.
    const std::optional<std::wstring_view> title = reader.Next();
    if (!title || title->substr(0, kTitleKey.size()) != kTitleKey) return false;
    const std::optional<std::wstring_view> versionText = reader.Next();
    if (!versionText) return false;
    set.version = CVersion(*versionText);
    if (set.version.GetPart(1) != 1) return false;

    struct SIdentityLabel
    {
        std::wstring_view key;
        std::wstring SSignedIdentity::*pField;
    };
    static constexpr SIdentityLabel kIdentity[] = {
        {L"Name", &SSignedIdentity::strDeviceName},
        {L"Serial Number", &SSignedIdentity::strSerialNumber},
        {L"Software Version", &SSignedIdentity::strAppVersion},
        {L"Hardware Index", &SSignedIdentity::strHwRev},
        {L"Signature", &SSignedIdentity::strSignature},
    };
    // Each label is searched from where the previous one ended, so they must appear in this order.
    // A missing label fails the read; an empty value, whose place the next label takes, gives an
    // empty string.
    for (const SIdentityLabel& label : kIdentity)
    {
        const std::optional<std::wstring_view> value = reader.Labelled(label.key);
        if (!value) return false;
        h.identity.*label.pField = std::wstring(*value);
    }

    // An unknown Regional text leaves kNotSet without failing; cover and correction are then read
    // as mm, and FormatDataSetText gives empty text for such a set.
    h.nUnitSystem = kNotSet;
    const std::optional<std::wstring_view> regional = reader.Labelled(L"Regional");
    if (!regional) return false;
    if (*regional == L"Metric")
        h.nUnitSystem = kUnitMetric;
    else if (*regional == L"ASTM inch" || *regional == L"ASTM in")
        h.nUnitSystem = kUnitAstmInch;
    else if (*regional == L"ASTM mm")
        h.nUnitSystem = kUnitAstmMm;
    else if (*regional == L"Japanese")
        h.nUnitSystem = kUnitJapanese;
    const uint8_t unit = h.nUnitSystem;

    // An unknown storage text likewise leaves kNotSet.
    h.nStorageMode = kNotSet;
    const std::optional<std::wstring_view> storage = reader.Labelled(L"Data Storage Mode");
    if (!storage) return false;
    if (*storage == L"M" || *storage == L"Manual")
        h.nStorageMode = kStorageManual;
    else if (*storage == L"A" || *storage == L"Auto")
        h.nStorageMode = kStorageAuto;

    // The key omits "[mm]", so it matches the label with or without it. A value that is no number
    // from 0 to 100 stores 0.
    const std::optional<std::wstring_view> rawDefault = reader.Labelled(L"Raw Default Bar Diameter");
    if (!rawDefault) return false;
    h.nDefaultBarDiameter =
        static_cast<uint8_t>(ReadBounded(*rawDefault, kMaxDefaultBarDiameter).value_or(0));

    // The key matches both the [mm] and [in] labels; the unit read above, not the label, decides
    // how the value is read.
    const std::optional<std::wstring_view> correctionText = reader.Labelled(L"Neighboring Bar Correction");
    if (!correctionText) return false;
    const int correction = ParseNeighborCorrection(unit, *correctionText);
    if (correction < 0) return false;
    h.nNeighborCorrection = static_cast<uint8_t>(correction);

    // The comment is optional; it runs between the first two double quotes after its label.
    h.strComment.clear();
    // Optional; cut out between its quotes rather than taken as a token, so a ';' inside does not
    // split it. Without a closing quote the comment stays empty and reading goes on after the
    // label.
    const size_t beforeComment = reader.Position();
    if (reader.SkipPast(L"Comment") && reader.Position() > 0)
    {
        const size_t open = reader.Find(L'"', reader.Position());
        const size_t close = open == std::wstring::npos ? open : reader.Find(L'"', open + 1);
        if (close != std::wstring::npos)
        {
            h.strComment = EscapeText(std::wstring_view(text).substr(open + 1, close - open - 1), true);
            reader.SetPosition(close + 1);
        }
    }
    else
        reader.SetPosition(beforeComment);

    // A missing label fails; an unreadable value or one above 500 stores kBadObjectNumber.
    const std::optional<std::wstring_view> objectNumber = reader.Labelled(L"Object Number");
    if (!objectNumber) return false;
    h.nObjectNumber =
        static_cast<uint16_t>(ReadBounded(*objectNumber, kMaxObjectNumber).value_or(kBadObjectNumber));

    // Optional. Its token holds the name in quotes, erased after unescaping; when the label is
    // missing the date search starts from the same place.
    h.strObjectName.clear();
    size_t resume = reader.Position();
    if (reader.SkipPast(L"Object Name"))
    {
        const std::optional<std::wstring_view> name = reader.Value();
        if (!name) return false;
        std::wstring unescaped = EscapeText(*name, true);
        std::erase(unescaped, L'"');
        h.strObjectName = std::move(unescaped);
        resume = reader.Position();
    }
    reader.SetPosition(resume);

    // Optional: without the label tDate is 0, while a date ReadDate refuses leaves tDate as it was
    // on entry.
    if (reader.SkipPast(L"Date"))
    {
        const std::optional<std::wstring_view> date = reader.Value();
        if (!date) return false;
        ReadDate(*date, h.tDate);
        resume = reader.Position();
    }
    else
        h.tDate = 0;
    reader.SetPosition(resume);

    // The table starts after the ruler; the ruler line's remaining dash cells are skipped next.
    if (!reader.SkipPast(kRulerKey)) return false;
    set.measurements.clear();
    std::optional<std::wstring_view> token = reader.Next();
    while (token && *token == kRulerKey)
        token = reader.Next();
    // The table ends quietly, keeping the rows read, at a token that is no row number from 0 to
    // 99, at a missing cell, or at a raw diameter that is neither "n/a" nor 0 to 60; only a cover
    // cell that is no cover fails the whole read.
    while (token && set.measurements.size() < kMaxTableRows)
    {
        const std::optional<int> number = ReadBounded(*token, kMaxRowNumber);
        if (!number) break;
        const std::optional<std::wstring_view> coverText = reader.Next();
        if (!coverText) break;
        const int cover = ParseCover(unit, *coverText);
        if (cover < 0) return false;
        if (!reader.Next()) break; // the diameter column follows from the raw diameter
        const std::optional<std::wstring_view> rawText = reader.Next();
        if (!rawText) break;
        int raw = 0;
        // "n/a" is stored as raw 0, which the writer shows as "n/a" again.
        if (rawText->find(L"n/a") == std::wstring_view::npos)
        {
            const std::optional<int> value = ReadBounded(*rawText, kMaxRawDiameter);
            if (!value) break;
            raw = *value;
        }
        set.measurements.push_back(
            {static_cast<uint8_t>(*number), static_cast<uint8_t>(cover), static_cast<uint8_t>(raw)});
        token = reader.Next();
    }
    return true;
}

} // namespace Device::Cover
