/*
 * Turns one fault word, bare or as name:number, into a setting of the binary dialect's or the file
 * store's faults. It also writes the faults that are set back out as those words, and copies both
 * fault sets into an instrument. ApplyProtocolFault changes only the one field its word names, so
 * faults accumulate word by word until InstallProtocolFaults hands them over.
 */
#include "tools/wzsim/faults/ProtocolFaults.h"

#include <charconv>
#include <optional>

namespace wzsim
{
namespace
{

// Reads "name:number". The colon must come straight after the name and at least one character must
// follow it, so "withhold" alone and "withhold:" both give nullopt.
std::optional<uint32_t> ParseValue(std::string_view text, std::string_view name)
{
    // Checking where the colon is also keeps "withhold" from taking "withholdchunk:3", whose next
    // character after the name is 'c' rather than ':'.
    if (!text.starts_with(name) || text.size() <= name.size() + 1 || text[name.size()] != ':')
        return std::nullopt;
    text.remove_prefix(name.size() + 1);
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole rest must be digits, and the value at most 0x7FFFFFFF so the casts to a 32-bit int
    // below stay non-negative. So "resend:3x" and "resend:4294967295" both fail, and from_chars
    // into an unsigned refuses a leading '-'.
    if (ec != std::errc() || end != text.data() + text.size() || value > 0x7FFFFFFF) return std::nullopt;
    return value;
}

} // namespace

// Bare words are tried first, then the name:number forms. The first match sets one field and
// returns true. An unknown word returns false with nothing changed, so the caller can offer it to
// other fault parsers.
bool ApplyProtocolFault(std::string_view text, SProtocolFaults& faults)
{
    SBinaryFaults& binary = faults.binary;
    SFileFaults& file = faults.file;
    if (text == "wrongcheck")
        binary.bWrongCheck = true;
    else if (text == "deafresync")
        binary.bDeafToResync = true;
    else if (text == "refuse")
        file.bRefuse = true;
    else if (text == "shortdata")
        file.bShortData = true;
    else if (auto n = ParseValue(text, "withhold"))
        binary.nWithholdStatus = static_cast<int>(*n);
    else if (auto n = ParseValue(text, "wrongstatus"))
        binary.nWrongStatus = static_cast<int>(*n);
    else if (auto n = ParseValue(text, "resend"))
        binary.nResendChunk = static_cast<int>(*n);
    else if (auto n = ParseValue(text, "withholdchunk"))
        binary.nWithholdChunk = static_cast<int>(*n);
    else if (auto n = ParseValue(text, "announce"))
        file.nAnnounceLength = *n;
    else
        return false;
    return true;
}

// Lists only settings past their thresholds: status counts above zero, and chunk numbers and the
// announced length from zero up. So "withhold:0" is accepted by ApplyProtocolFault but leaves no
// word here. Words are joined by single spaces.
std::string DescribeProtocolFaults(const SProtocolFaults& faults)
{
    std::string text;
    auto add = [&](const std::string& item) { text += (text.empty() ? "" : " ") + item; };
    const SBinaryFaults& binary = faults.binary;
    const SFileFaults& file = faults.file;
    if (binary.bWrongCheck) add("wrongcheck");
    if (binary.nWithholdStatus > 0) add("withhold:" + std::to_string(binary.nWithholdStatus));
    if (binary.nWrongStatus > 0) add("wrongstatus:" + std::to_string(binary.nWrongStatus));
    if (binary.nResendChunk >= 0) add("resend:" + std::to_string(binary.nResendChunk));
    if (binary.nWithholdChunk >= 0) add("withholdchunk:" + std::to_string(binary.nWithholdChunk));
    if (binary.bDeafToResync) add("deafresync");
    if (file.bRefuse) add("refuse");
    if (file.nAnnounceLength >= 0) add("announce:" + std::to_string(file.nAnnounceLength));
    if (file.bShortData) add("shortdata");
    return text;
}

// Overwrites both of the instrument's fault sets, so faults given to it earlier are replaced
// rather than merged.
void InstallProtocolFaults(CInstrument& instrument, const SProtocolFaults& faults)
{
    Binary(instrument).faults = faults.binary;
    Files(instrument).faults = faults.file;
}

} // namespace wzsim
