#include "device/families/CommonIdentify.h"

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

bool ReadSignature(std::wstring_view text, uint32_t& value)
{
    return wz::ScanHex32(text, value);
}

} // namespace Device::Identification
