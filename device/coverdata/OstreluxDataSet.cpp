/*
 * Holds the tables that turn a raw diameter into a unit system's bar diameter and a correction in
 * mm into inches, and compares sets field by field. BuildRow expands each list of ranges at
 * compile time into a 64-slot row indexed by raw mm, and LookupBarDiameter picks the row by unit,
 * both ASTM systems sharing one.
 */
#include "device/coverdata/OstreluxDataSet.h"

#include "util/Format.h"

#include <array>

namespace Device::Cover
{
namespace
{

// Raw diameters index the rows directly; slot 0 and slots 61 to 63 stay 0.
constexpr size_t kDiameterSlots = 64;
// Raws from here on read slot 0 instead, so they give 0.
constexpr uint8_t kFirstUnknownRaw = 61;

struct SRange
{
    uint8_t nLastRaw; // the range runs from the previous range's end + 1 to here
    uint8_t nValue;
};

// Ranges must rise; each fills the slots after the previous range up to its nLastRaw, and slot 0
// is never filled. In kMetric the first range {5, 5} maps raws 1 to 5 to 5, and {13, 12} after
// {11, 11} maps raws 12 and 13 to 12.
template <size_t N> constexpr std::array<uint8_t, kDiameterSlots> BuildRow(const SRange (&ranges)[N])
{
    std::array<uint8_t, kDiameterSlots> row{};
    unsigned raw = 1;
    for (const SRange& range : ranges)
        for (; raw <= range.nLastRaw; ++raw)
            row[raw] = range.nValue;
    return row;
}

constexpr SRange kMetric[] = {{5, 5},   {6, 6},   {7, 7},   {8, 8},   {9, 9},   {10, 10}, {11, 11},
                              {13, 12}, {15, 14}, {17, 16}, {19, 18}, {21, 20}, {23, 22}, {26, 25},
                              {30, 28}, {34, 32}, {38, 36}, {42, 40}, {47, 44}, {60, 50}};
constexpr SRange kAstm[] = {{8, 2},   {11, 3},  {14, 4},  {17, 5},  {20, 6},  {23, 7},  {27, 8},  {30, 9},
                            {33, 10}, {36, 11}, {39, 12}, {42, 13}, {46, 14}, {49, 15}, {54, 16}, {60, 18}};
constexpr SRange kJapanese[] = {{7, 6},   {9, 9},   {11, 10}, {14, 13}, {17, 16}, {20, 19},
                                {23, 22}, {27, 25}, {30, 29}, {33, 32}, {36, 35}, {39, 38},
                                {42, 41}, {46, 44}, {49, 48}, {54, 51}, {60, 57}};

// Rows: 0 metric, 1 both ASTM systems, 2 Japanese.
constexpr std::array<std::array<uint8_t, kDiameterSlots>, 3> kBarDiameters = {
    BuildRow(kMetric), BuildRow(kAstm), BuildRow(kJapanese)};

// Indexed by the correction in mm divided by 10: 60 to 69 mm give 2.4 in, and below 50 mm every
// entry is 0.0.
constexpr double kNeighborInches[] = {0.0, 0.0, 0.0, 0.0, 0.0, 2.0, 2.4, 2.8, 3.2, 3.6, 4.0, 4.4, 4.8, 5.2};

} // namespace

bool operator==(const TDataSetHeader& a, const TDataSetHeader& b)
{
    const SSignedIdentity& x = a.identity;
    const SSignedIdentity& y = b.identity;
    return x.strDeviceName == y.strDeviceName && x.strAppVersion == y.strAppVersion &&
           x.strSerialNumber == y.strSerialNumber && x.strHwRev == y.strHwRev &&
           x.strSignature == y.strSignature && a.nUnitSystem == b.nUnitSystem &&
           a.nStorageMode == b.nStorageMode && a.nDefaultBarDiameter == b.nDefaultBarDiameter &&
           a.nNeighborCorrection == b.nNeighborCorrection && a.strComment == b.strComment &&
           a.strObjectName == b.strObjectName && a.tDate == b.tDate && a.nObjectNumber == b.nObjectNumber;
}

bool operator==(const TDataSet& a, const TDataSet& b)
{
    return a.version == b.version && a.header == b.header && a.measurements == b.measurements;
}

const wchar_t* UnitSystemName(uint8_t unit)
{
    switch (unit)
    {
    case kUnitMetric:
        return L"Metric";
    case kUnitAstmInch:
        return L"ASTM inch";
    case kUnitAstmMm:
        return L"ASTM mm";
    case kUnitJapanese:
        return L"Japanese";
    default:
        return nullptr;
    }
}

std::wstring LookupBarDiameter(uint8_t unit, uint8_t rawDiameter)
{
    const size_t raw = rawDiameter >= kFirstUnknownRaw ? 0 : rawDiameter;
    int value = 0;
    if (unit == kUnitMetric)
        value = kBarDiameters[0][raw];
    else if (unit == kUnitAstmInch || unit == kUnitAstmMm)
        value = kBarDiameters[1][raw];
    else if (unit == kUnitJapanese)
        value = kBarDiameters[2][raw];
    return wz::Format(L"%d", value);
}

double NeighborCorrectionInches(unsigned correctionMm)
{
    const size_t index = correctionMm / 10;
    // Integer division drops the units digit; 140 mm or more fall back to the first entry, 0.0.
    return index < std::size(kNeighborInches) ? kNeighborInches[index] : kNeighborInches[0];
}

} // namespace Device::Cover
