/*
 * Routes a binary frame to the handler registered for the instrument's model number in a fixed
 * table, and builds little-endian byte strings for binary answers.
 */
#include "tools/wzsim/OwnBinary.h"

#include <algorithm>
#include <iterator>

namespace wzsim
{
namespace
{

struct SOwnBinary
{
    unsigned nModel;
    ModelBinaryHandler pfnHandler;
};

// One row per model that has binary commands of its own.
constexpr SOwnBinary kOwnBinary[] = {
    {0, &AnswerDurovan3Binary}, {1, &AnswerBinaryFamily}, {2, &AnswerBinaryFamily},
    {4, &AnswerBinaryFamily},   {14, &AnswerBinaryFamily}, {18, &AnswerSanveroMc},
};

} // namespace

bool AnswerOwnBinary(CInstrument& instrument, uint8_t command, std::string_view data)
{
    const unsigned model = instrument.Model().nNumber;
    auto it = std::find_if(std::begin(kOwnBinary), std::end(kOwnBinary),
                           [&](const SOwnBinary& row) { return row.nModel == model; });
    // False both when the model has no row and when its handler declines the frame.
    return it != std::end(kOwnBinary) && it->pfnHandler(instrument, command, data);
}

std::string LeBytes(uint32_t value, int count)
{
    // Each byte takes the next 8 bits from the low end; LeBytes(0x0102, 3) gives 02 01 00, and
    // count 0 gives an empty string.
    std::string out(static_cast<size_t>(count), '\0');
    for (int i = 0; i < count; ++i)
        out[static_cast<size_t>(i)] = static_cast<char>(value >> (8 * i));
    return out;
}

} // namespace wzsim
