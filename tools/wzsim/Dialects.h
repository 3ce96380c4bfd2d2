// The simulated dialects, made from a model's dialect bits.
#pragma once

#include "tools/wzsim/Instrument.h"

#include <memory>
#include <vector>

namespace wzsim
{

// One simulation of each dialect named in the bits, in the order of the dialect table; a dialect
// that has no simulation yet is left out.
std::vector<std::unique_ptr<IDialect>> MakeDialects(uint32_t dialects);

} // namespace wzsim
