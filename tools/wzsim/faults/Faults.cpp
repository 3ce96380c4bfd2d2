/*
 * Reads fault texts into SFaults and writes SFaults back as such texts. ApplyFault splits the text
 * at its first colon and dispatches on the name, passing the faults that take arguments to the
 * helpers below. Those helpers parse every part before they assign anything, so a refused text
 * leaves the faults unchanged. Each call adds one fault to those already set, and only "none"
 * clears them. DescribeFaults lists the set faults as blank-separated items in a fixed order, in
 * the form ApplyFault reads.
 */
#include "tools/wzsim/faults/Faults.h"

#include <charconv>
#include <optional>

namespace wzsim
{
namespace
{

// Accepts decimal digits only, covering the whole text, up to 0x7FFFFFFF, so a value also fits the
// int of nHangUpAfter; empty text is refused.
std::optional<uint32_t> ParseCount(std::string_view text)
{
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value > 0x7FFFFFFF)
        return std::nullopt;
    return value;
}

// Splits "name:rest" at the first colon; rest is empty when there is none.
std::pair<std::string_view, std::string_view> SplitName(std::string_view text)
{
    size_t colon = text.find(':');
    if (colon == std::string_view::npos) return {text, {}};
    return {text.substr(0, colon), text.substr(colon + 1)};
}

bool ApplySlow(std::string_view arguments, SFaults& faults)
{
    // "slow:200" gives 200 ms and no gap, and "slow:200:5" adds a 5 ms gap. "slow:200:" is
    // refused, because the gap is parsed whenever a colon is present.
    auto [delay, gap] = SplitName(arguments);
    std::optional<uint32_t> delayMs = ParseCount(delay);
    const bool hasGap = arguments.find(':') != std::string_view::npos;
    std::optional<uint32_t> gapMs = hasGap ? ParseCount(gap) : std::optional<uint32_t>(0);
    if (!delayMs || !gapMs) return false;
    faults.nDelayMs = *delayMs;
    faults.nByteGapMs = *gapMs;
    return true;
}

bool ApplyHangUp(std::string_view arguments, SFaults& faults)
{
    // No arguments means 0: the hang-up comes as the very first exchange begins.
    std::optional<uint32_t> after = arguments.empty() ? std::optional<uint32_t>(0) : ParseCount(arguments);
    if (!after) return false;
    faults.nHangUpAfter = static_cast<int>(*after);
    return true;
}

bool ApplyLine(std::string_view arguments, SFaults& faults)
{
    // "line:out:12:noise" splits into out, 12 and noise; any further colon stays in the kind
    // ("noise:x"), which is then refused.
    auto [direction, rest] = SplitName(arguments);
    auto [position, kind] = SplitName(rest);
    SLineFault line;
    if (direction == "in")
        line.eDirection = SLineFault::EDirection::ToInstrument;
    else if (direction == "out")
        line.eDirection = SLineFault::EDirection::ToHost;
    else
        return false;
    if (kind == "close")
        line.eKind = SLineFault::EKind::Close;
    else if (kind == "change")
        line.eKind = SLineFault::EKind::Change;
    else if (kind == "noise")
        line.eKind = SLineFault::EKind::Noise;
    else
        return false;
    std::optional<uint32_t> at = ParseCount(position);
    if (!at) return false;
    line.nPosition = *at;
    // The single line fault is replaced whole, and only once all three parts are valid.
    faults.line = line;
    return true;
}

const char* LineKindName(SLineFault::EKind kind)
{
    switch (kind)
    {
    case SLineFault::EKind::Close:
        return "close";
    case SLineFault::EKind::Change:
        return "change";
    case SLineFault::EKind::Noise:
        return "noise";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

} // namespace

bool ApplyFault(std::string_view text, SFaults& faults)
{
    auto [name, arguments] = SplitName(text);
    // A bare name has no colon at all; "silent:" is not bare, even with nothing after the colon.
    const bool bare = text.find(':') == std::string_view::npos;
    if (name == "slow") return !bare && ApplySlow(arguments, faults);
    if (name == "lateack")
    {
        const std::optional<uint32_t> delayMs = bare ? std::nullopt : ParseCount(arguments);
        if (!delayMs) return false;
        faults.nReplyDelayMs = *delayMs;
        return true;
    }
    // Bare "hangup" means 0, while "hangup:" with nothing after it is refused.
    if (name == "hangup") return (bare || !arguments.empty()) && ApplyHangUp(arguments, faults);
    if (name == "line") return !bare && ApplyLine(arguments, faults);
    // The remaining faults take no arguments, so any colon refuses them.
    if (!bare) return false;
    // "none" resets every field to its default, bSpareSetUp included.
    if (name == "none")
        faults = SFaults();
    else if (name == "silent")
        faults.bSilent = true;
    else if (name == "noreply")
        faults.bNoReplyByte = true;
    else if (name == "garbage")
        faults.bGarbage = true;
    else if (name == "unended")
        faults.eLineEnd = ELineEnd::Missing;
    else if (name == "cronly")
        faults.eLineEnd = ELineEnd::CrOnly;
    else
        return false;
    return true;
}

std::string DescribeFaults(const SFaults& faults)
{
    std::string text;
    auto add = [&](const std::string& item) { text += (text.empty() ? "" : " ") + item; };
    if (faults.bSilent) add("silent");
    if (faults.bNoReplyByte) add("noreply");
    if (faults.nReplyDelayMs) add("lateack:" + std::to_string(faults.nReplyDelayMs));
    // The gap appears only when it is non-zero, so 200 ms with no gap is "slow:200", and a gap
    // alone is "slow:0:5".
    if (faults.nDelayMs || faults.nByteGapMs)
        add("slow:" + std::to_string(faults.nDelayMs) +
            (faults.nByteGapMs ? ":" + std::to_string(faults.nByteGapMs) : std::string()));
    if (faults.bGarbage) add("garbage");
    // 0 is listed too, since only a negative count means no hang-up.
    if (faults.nHangUpAfter >= 0) add("hangup:" + std::to_string(faults.nHangUpAfter));
    if (faults.line.eDirection != SLineFault::EDirection::None)
        add(std::string("line:") +
            (faults.line.eDirection == SLineFault::EDirection::ToInstrument ? "in" : "out") + ":" +
            std::to_string(faults.line.nPosition) + ":" + LineKindName(faults.line.eKind));
    if (faults.eLineEnd == ELineEnd::Missing) add("unended");
    if (faults.eLineEnd == ELineEnd::CrOnly) add("cronly");
    // With no fault set the text is "none", which ApplyFault reads back as clearing everything.
    return text.empty() ? "none" : text;
}

} // namespace wzsim
