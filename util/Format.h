// A small type-safe printf-style formatter in the C locale, for the library's texts and commands.
//
// Format strings are the library's own (string table, command templates); text from an instrument is
// never used as a format. Supported conversions: %s (wide or narrow text argument), %c, %d %i, %u,
// %x %X, %o, %f %e %g with flags (-, +, space, 0, #), width and precision (also '*'), the size prefixes
// of the Windows runtime (%I64d, %I32x, %I64u, %hd, %hhx, %ld, %lld, %zu ...) which are accepted and
// ignored since the argument carries its own type, and %% . Integer conversions cast the argument to the
// signedness the conversion asks for (as printf would see the bits). A malformed format or an argument
// of the wrong kind (text for %d, a double for %x) produces the conversion text unchanged, never undefined
// behaviour; so does a width or precision above 4096. An integer under %f %e %g is formatted as its value.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wz
{

class CFormatArg
{
public:
    enum class EKind
    {
        Signed,
        Unsigned,
        Double,
        Wide,
        Narrow,
        Char
    };

    CFormatArg(int v) : m_eKind(EKind::Signed), m_nSigned(v) {}
    CFormatArg(long v) : m_eKind(EKind::Signed), m_nSigned(v), m_b64Bit(sizeof(v) > 4) {}
    CFormatArg(long long v) : m_eKind(EKind::Signed), m_nSigned(v), m_b64Bit(true) {}
    CFormatArg(short v) : m_eKind(EKind::Signed), m_nSigned(v) {}
    CFormatArg(signed char v) : m_eKind(EKind::Signed), m_nSigned(v) {}
    CFormatArg(unsigned v) : m_eKind(EKind::Unsigned), m_nUnsigned(v) {}
    CFormatArg(unsigned long v) : m_eKind(EKind::Unsigned), m_nUnsigned(v), m_b64Bit(sizeof(v) > 4) {}
    CFormatArg(unsigned long long v) : m_eKind(EKind::Unsigned), m_nUnsigned(v), m_b64Bit(true) {}
    CFormatArg(unsigned short v) : m_eKind(EKind::Unsigned), m_nUnsigned(v) {}
    CFormatArg(unsigned char v) : m_eKind(EKind::Unsigned), m_nUnsigned(v) {}
    CFormatArg(bool v) : m_eKind(EKind::Unsigned), m_nUnsigned(v) {}
    CFormatArg(char v) : m_eKind(EKind::Char), m_nUnsigned(static_cast<unsigned char>(v)), m_bNarrowChar(true)
    {
    }
    CFormatArg(wchar_t v) : m_eKind(EKind::Char), m_nUnsigned(static_cast<uint32_t>(v)) {}
    CFormatArg(double v) : m_eKind(EKind::Double), m_dValue(v) {}
    CFormatArg(float v) : m_eKind(EKind::Double), m_dValue(v) {}
    CFormatArg(const wchar_t* v) : m_eKind(EKind::Wide), m_Wide(v ? v : L"(null)") {}
    CFormatArg(const std::wstring& v) : m_eKind(EKind::Wide), m_Wide(v) {}
    CFormatArg(std::wstring_view v) : m_eKind(EKind::Wide), m_Wide(v) {}
    CFormatArg(const char* v) : m_eKind(EKind::Narrow), m_Narrow(v ? v : "(null)") {}
    CFormatArg(const std::string& v) : m_eKind(EKind::Narrow), m_Narrow(v) {}
    CFormatArg(std::string_view v) : m_eKind(EKind::Narrow), m_Narrow(v) {}

    EKind Kind() const { return m_eKind; }
    int64_t Signed() const
    {
        return m_eKind == EKind::Signed ? m_nSigned : static_cast<int64_t>(m_nUnsigned);
    }
    uint64_t Unsigned() const
    {
        return m_eKind == EKind::Signed ? static_cast<uint64_t>(m_nSigned) : m_nUnsigned;
    }
    double Double() const { return m_dValue; }
    std::wstring_view Wide() const { return m_Wide; }
    std::string_view Narrow() const { return m_Narrow; }
    // An integer argument as printf would receive it: promoted to int unless it is wider.
    bool Is64Bit() const { return m_b64Bit; }
    // A char (a Windows-1252 byte) rather than a wchar_t (a code point).
    bool IsNarrowChar() const { return m_bNarrowChar; }

private:
    EKind m_eKind;
    int64_t m_nSigned = 0;
    uint64_t m_nUnsigned = 0;
    double m_dValue = 0;
    std::wstring_view m_Wide;
    std::string_view m_Narrow;
    bool m_b64Bit = false;
    bool m_bNarrowChar = false;
};

// The arguments are referenced, not copied: use the result before the arguments go away (a call
// expression does this naturally).
std::wstring FormatArgs(std::wstring_view format, const std::vector<CFormatArg>& args);
// Narrow output; a wide %s argument is converted to Windows-1252 ('?' is never substituted: a
// character without a byte makes ok false). Use for command texts sent to instruments.
std::string FormatArgsA(std::string_view format, const std::vector<CFormatArg>& args, bool* ok = nullptr);

template <typename... Args> std::wstring Format(std::wstring_view format, const Args&... args)
{
    return FormatArgs(format, std::vector<CFormatArg>{CFormatArg(args)...});
}

template <typename... Args> std::string FormatA(std::string_view format, const Args&... args)
{
    return FormatArgsA(format, std::vector<CFormatArg>{CFormatArg(args)...});
}

} // namespace wz
