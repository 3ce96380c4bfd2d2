#include "tools/wzsim/Dialects.h"

#include "tools/wzsim/dialects/BinaryDialect.h"
#include "tools/wzsim/dialects/BootDialect.h"
#include "tools/wzsim/dialects/TextDialect.h"
#include "tools/wzsim/models/CoverMeter.h"
#include "tools/wzsim/models/LiveInstrument.h"
#include "tools/wzsim/models/SRecordInstrument.h"

namespace wzsim
{
namespace
{

struct SDialectEntry
{
    NDialect eDialect;
    std::unique_ptr<IDialect> (*pfnMake)();
};

// A new dialect gets one row here. The order is the order in which dialects are offered a byte that
// starts an exchange, so a dialect whose first bytes overlap another's must come first.
const SDialectEntry kDialects[] = {
    {dlLiveFrames, &MakeLiveFrameDialect},    {dlText, &MakeTextDialect},
    {dlCoverMeter, &MakeCoverMeterDialect}, // takes its 0xD2 frames before the binary dialect
    {dlCalibration, &MakeCalibrationDialect}, {dlBinary, &MakeBinaryDialect},
    {dlBootloader, &MakeBootDialect},
};

} // namespace

std::vector<std::unique_ptr<IDialect>> MakeDialects(uint32_t dialects)
{
    std::vector<std::unique_ptr<IDialect>> made;
    for (const SDialectEntry& entry : kDialects)
        if (dialects & entry.eDialect) made.push_back(entry.pfnMake());
    return made;
}

} // namespace wzsim
