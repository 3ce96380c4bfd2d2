// The cover meter's data file: one data set as text, beginning "Ostrevanda+ Data File Version". Labels
// are filled with spaces to column 36 and separated from their values by ";;;"; the measurement table
// has columns of 18 characters separated by ';'. Lines end with CR LF.
//
// The reader takes outside input (files, the instrument's download): it never reads past the text,
// bounds every number before it stores it, and reports a text it cannot read as false.
#pragma once

#include "device/coverdata/OstreluxDataSet.h"

#include <string>
#include <string_view>

namespace Device::Cover
{

// The whole text of a set; empty when the set cannot be written (a unit system other than 0 to 3, a
// storage mode other than 0 and 1).
std::wstring FormatDataSetText(const TDataSet& set);
// The text into buffer, without a terminating zero. Returns the characters written; 0 when the set
// cannot be written or the text does not fit capacity (then nothing is written).
int FormatDataSet(const TDataSet& set, wchar_t* buffer, int capacity);
// Reads one set; text is normalised in place first. False at the first fault; the fields filled
// before it keep their values.
bool ParseDataSet(TDataSet& set, std::wstring& text);

// The escapes of comment and object name ("&amp", "&#13", "&quot", "&#9"), or their undoing.
std::wstring EscapeText(std::wstring_view text, bool unescape);
// "-" for no correction; the inch table's value for unit 1; mm otherwise.
std::wstring FormatNeighborCorrection(uint8_t unit, uint8_t correctionMm);
// The cover of a table cell in mm: 255 for "n/a"; -1 for a text that is no cover.
int ParseCover(uint8_t unit, std::wstring_view text);
// The correction of the file in mm: 0 for "-"; -1 for a text that is no correction.
int ParseNeighborCorrection(uint8_t unit, std::wstring_view text);

} // namespace Device::Cover
