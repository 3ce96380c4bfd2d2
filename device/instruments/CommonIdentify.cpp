#include "device/instruments/CommonIdentify.h"

#include "util/Scan.h"

namespace Device::Identification
{

std::wstring MarkEmptyFields(std::wstring_view text, EEmptyFieldPasses passes)
{
    std::wstring out;
    out.reserve(text.size() + text.size() / 2);
    for (size_t i = 0; i < text.size(); ++i)
    {
        out.push_back(text[i]);
        if (text[i] != L';' || i + 1 >= text.size() || text[i + 1] != L';') continue;
        out.push_back(L'-');
        // One left-to-right pass over non-overlapping pairs takes the second ';' of the pair with it,
        // so a third ';' right after it gets no mark.
        if (passes == EEmptyFieldPasses::One)
        {
            out.push_back(L';');
            ++i;
        }
    }
    return out;
}

std::optional<std::wstring_view> CFieldSplitter::Next()
{
    while (m_nPos < m_Text.size() && m_Text[m_nPos] == L';')
        ++m_nPos;
    if (m_nPos >= m_Text.size()) return std::nullopt;
    const size_t end = std::min(m_Text.find(L';', m_nPos), m_Text.size());
    const std::wstring_view field = m_Text.substr(m_nPos, end - m_nPos);
    m_nPos = end;
    return field;
}

bool ReadSignature(std::wstring_view text, uint32_t& value)
{
    return wz::ScanHex32(text, value);
}

} // namespace Device::Identification
