// Names of the cases of value-parameterised tests. ctest lists each case by the name its instantiation's
// generator gives (the programs are discovered without the printed parameter), so every instantiation
// outside test_util has a generator, and a name may hold only letters, digits and '_'.
#pragma once

#include <cctype>
#include <string>
#include <string_view>

namespace wztest
{

// The text with every character a test name may not hold spelt '_'; "Empty" for an empty text.
inline std::string NameOf(std::string_view text)
{
    std::string name(text);
    for (char& c : name)
        if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
    return name.empty() ? std::string("Empty") : name;
}

} // namespace wztest
