// The cover meter's data sets: one measured object with the instrument that recorded it, the settings
// in force, its name, number and date, and up to 99 measurements of cover and bar diameter. Also the
// tables that turn raw diameters and the neighbouring-bar correction into what the user sees.
//
// The types are those of COstreluxDevice (it names them TMeas, TDataSetHeader and TDataSet); they live
// here so that the data file and the download can be used without the driver.
#pragma once

#include "device/families/IdentityRecords.h"
#include "util/Version.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Device::Cover
{

// Unit systems.
inline constexpr uint8_t kUnitMetric = 0;
inline constexpr uint8_t kUnitAstmInch = 1;
inline constexpr uint8_t kUnitAstmMm = 2;
inline constexpr uint8_t kUnitJapanese = 3;
inline constexpr uint8_t kNotSet = 255;

// Storage modes.
inline constexpr uint8_t kStorageManual = 0;
inline constexpr uint8_t kStorageAuto = 1;

inline constexpr uint8_t kNoCover = 255;             // a measurement without a cover value
inline constexpr uint16_t kBadObjectNumber = 0xFFFF; // a file's object number that was missing or too large
inline constexpr size_t kMaxMeasurements = 99;

struct TMeas
{
    uint8_t nNumber = 0;       // 1 to 99 within its set
    uint8_t nCover = kNoCover; // mm
    uint8_t nRawDiameter = 0;  // mm as measured, 1 to 60; 0: none

    friend bool operator==(const TMeas&, const TMeas&) = default;
};

struct TDataSetHeader
{
    SSignedIdentity identity; // the instrument that recorded the set
    uint8_t nUnitSystem = kNotSet;
    uint8_t nStorageMode = kNotSet;
    uint8_t nDefaultBarDiameter = 0; // raw mm
    uint8_t nNeighborCorrection = 0; // mm; 0: none
    std::wstring strComment;
    std::wstring strObjectName;
    int64_t tDate = 0; // seconds since 1970 UTC; 0: none
    uint16_t nObjectNumber = 0;
};

struct TDataSet
{
    CVersion version; // two-number form: major in the high 32 bits
    TDataSetHeader header;
    std::vector<TMeas> measurements;
};

// What a download brings: the sets in the instrument's order.
struct TDataSetList
{
    CVersion version;
    std::vector<TDataSet> dataSets;
};

bool operator==(const TDataSetHeader& a, const TDataSetHeader& b);
bool operator==(const TDataSet& a, const TDataSet& b);

// The unit system's name in the data file; null for a value that names none.
const wchar_t* UnitSystemName(uint8_t unit);

// The bar diameter (metric and Japanese: mm; ASTM: the bar number) of a raw diameter, as decimal text.
// A raw diameter of 61 or more, or a unit above 3, gives "0".
std::wstring LookupBarDiameter(uint8_t unit, uint8_t rawDiameter);
// The neighbouring-bar correction in inches for a correction in mm (50 to 139 mm: 2.0 to 5.2 in
// steps of 0.4 per 10 mm; anything else 0.0).
double NeighborCorrectionInches(unsigned correctionMm);

} // namespace Device::Cover
