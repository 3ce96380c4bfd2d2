// The faults of the binary dialect and the file store as texts, so the program can set them too.
#pragma once

#include "tools/wzsim/dialects/BinaryDialect.h"
#include "tools/wzsim/dialects/FileStore.h"

#include <string>
#include <string_view>

namespace wzsim
{

struct SProtocolFaults
{
    SBinaryFaults binary;
    SFileFaults file;
};

// Applies one fault given as text: "wrongcheck", "withhold:<n>" (the next n firmware statuses are not
// sent), "wrongstatus:<n>", "resend:<chunk>", "withholdchunk:<chunk>", "deafresync", "refuse",
// "announce:<length>", "shortdata". False for anything else, faults unchanged.
bool ApplyProtocolFault(std::string_view text, SProtocolFaults& faults);
// The faults set, as ApplyProtocolFault reads them; empty when there are none.
std::string DescribeProtocolFaults(const SProtocolFaults& faults);
// Gives the instrument these faults of its binary dialect and its file store.
void InstallProtocolFaults(CInstrument& instrument, const SProtocolFaults& faults);

} // namespace wzsim
