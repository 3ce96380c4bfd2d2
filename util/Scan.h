// Strict scanners for the number texts the library reads: versions, signatures, measured values,
// serial numbers and dates.
//
// They replace the C runtime's scanf family: no locale dependence, and a number that does not fit its
// target is a failure rather than undefined behaviour or a silently wrapped value.
#pragma once

#include <cstdint>
#include <string_view>
#include <variant>
#include <vector>

namespace wz
{

// The result of Scan when the text ended (or held only white space) before the first conversion, as
// scanf's EOF: "nothing to scan", as opposed to 0, "the text does not begin with what the format asks".
constexpr int kScanEnd = -1;

// One output of a scan, by reference. Its type decides the range a number must fit.
class CScanTarget
{
public:
    using Pointer = std::variant<short*, int*, long*, long long*, unsigned short*, unsigned*, unsigned long*,
                                 unsigned long long*, float*, double*, char*, wchar_t*>;

    template <typename T, typename = decltype(Pointer(static_cast<T*>(nullptr)))>
    CScanTarget(T& target) : m_Target(&target)
    {
    }

    const Pointer& Target() const { return m_Target; }

private:
    Pointer m_Target;
};

// Reads text as the C runtime's scanf reads it with format, for these conversions:
// - %d and %u decimal, %x and %X hexadecimal (an optional "0x" or "0X" ahead of the digits), each after
//   optional white space, with an optional '+' (and '-' for %d only: a negative number never becomes an
//   unsigned one); the number must fit its target, else the conversion fails;
// - %f %lf %e %g: a decimal floating-point number, [sign] digits [. digits] [e [sign] digits]; "inf",
//   "nan" and hexadecimal forms are not numbers here; a value beyond the target's range fails;
// - %c: one character, white space included; into a char it must have a Windows-1252 byte;
// - a field width ("%3u", "%02d") limits the characters a conversion reads (white space before the
//   number not counted); the size prefixes of the Windows runtime (%I64d, %I32x, %hd, %ld ...) are
//   accepted and ignored, the target's type decides;
// - white space in the format matches any white space, or none; %% and other characters must match.
// Returns the number of targets assigned, up to the first failure; kScanEnd when the text ends before
// the first conversion. Text after the last conversion is not looked at. An unsupported conversion, a
// missing target or one of the wrong kind (a number for %c) ends the scan like a failed conversion.
int ScanArgs(std::wstring_view text, std::wstring_view format, const std::vector<CScanTarget>& targets);
int ScanArgsA(std::string_view text, std::string_view format, const std::vector<CScanTarget>& targets);

template <typename... Targets> int Scan(std::wstring_view text, std::wstring_view format, Targets&... targets)
{
    return ScanArgs(text, format, std::vector<CScanTarget>{CScanTarget(targets)...});
}

template <typename... Targets> int ScanA(std::string_view text, std::string_view format, Targets&... targets)
{
    return ScanArgsA(text, format, std::vector<CScanTarget>{CScanTarget(targets)...});
}

// "%I32x": one hexadecimal number of at most 32 bits, as signature texts hold it ("0x03A1B2C3",
// "03A1B2C3"): optional leading white space, an optional '+', an optional "0x" or "0X", then at least
// one digit. Text after the digits is ignored, as scanf ignores it. A value above 0xFFFFFFFF or a '-'
// fails (scanf would wrap them). value is unchanged on failure.
bool ScanHex32(std::wstring_view text, uint32_t& value);
bool ScanHex32(std::string_view text, uint32_t& value);

// Up to four signed 64-bit decimal numbers separated by '.', as "%I64d.%I64d.%I64d.%I64d" reads them:
// white space may precede each number, a sign is allowed, and what follows a number that is not '.'
// ends the scan. A negative number is kept as its two's complement. A number outside the signed 64-bit
// range still counts as converted (its digits are consumed, its value saturates) and sets bOutOfRange.
struct SVersionNumbers
{
    int nCount = 0;
    uint64_t parts[4] = {};
    bool bOutOfRange = false;
};
SVersionNumbers ScanVersionNumbers(std::wstring_view text);

} // namespace wz
