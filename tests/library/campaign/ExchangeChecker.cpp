/*
 * Reads a relay's record of wire bytes into command lines, reply bytes, foreign runs and strays,
 * then judges each WZ_SendCMD success against that reading. ReadRecord walks the bytes in record
 * order and keeps one SChannelState per channel, so the result depends on the bytes' order within
 * each channel. JudgeCall only reads the SReading that ReadRecord built: it finds the call's own
 * command line by text and time and compares the returned copy and length with that line's answer.
 * Whose is used only for a wrong answer, to name the lines the returned text matches.
 */
#include "tests/library/campaign/ExchangeChecker.h"

#include <algorithm>
#include <cstdio>
#include <deque>
#include <map>
#include <sstream>

namespace wzcampaign
{
namespace
{

// The host byte that opens an exchange; it is owed one reply byte.
constexpr uint8_t kOpen = 0x10;

// One thing the instrument still owes on a channel, queued in the order the host sent what it
// answers.
struct SDebt
{
    enum class EKind
    {
        Reply,
        Line,
        Foreign
    };
    EKind eKind = EKind::Reply;
    size_t nIndex = 0; // into the reading's replies, lines or foreign runs
};

// Per-channel reading state: bOpen holds between a 0x10 and its CR, currentLine is the answer line
// being taken in until its CR, and bAwaitLf is set just after that CR.
struct SChannelState
{
    bool bOpen = false;
    std::string strText;
    int64_t nOpenedNs = 0;
    size_t nLines = 0;
    std::deque<SDebt> debts;
    std::optional<size_t> currentLine;
    bool bAwaitLf = false;
    std::optional<size_t> openForeign;    // a run of another protocol's host bytes not yet closed
    std::optional<size_t> currentForeign; // an answer to one being taken in
};

std::string Ms(int64_t timeNs)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", SinceStartMs(timeNs));
    return text;
}

std::string Describe(const SCommandLine& line)
{
    std::ostringstream out;
    out << "the line answering \"" << Printable(line.strText) << "\" (channel " << line.nChannel
        << ", command line " << line.nIndex << ", sent at " << Ms(line.nSentNs) << ", line ";
    if (line.nLineStartNs < 0)
        out << "never came)";
    else
        out << "came " << Ms(line.nLineStartNs) << " to "
            << (line.nLineEndNs < 0 ? std::string("no end") : Ms(line.nLineEndNs)) << ": \""
            << Printable(line.strLine) << "\")";
    return out.str();
}

// Whose answer the returned text is: the lines (and reply bytes leading them) it matches.
std::string Whose(const SReading& reading, const SCall& call)
{
    std::string copy = call.strAnswer;
    size_t leading = 0;
    // Counts the 0x06 bytes that lead the answer, so the rest can be matched against lines without
    // them.
    while (leading < copy.size() && static_cast<uint8_t>(copy[leading]) == 0x06)
        ++leading;
    const std::string rest = copy.substr(leading);
    std::ostringstream out;
    if (leading) out << "; it begins with " << leading << " reply byte(s) 0x06";
    // The latest lines first: a wrong answer is nearly always one that came during the call or shortly
    // before it.
    int found = 0;
    for (auto it = reading.lines.rbegin(); it != reading.lines.rend() && found < 2; ++it)
    {
        const SCommandLine& line = *it;
        // Only lines that began before the call ended can have given its answer.
        if (line.nLineStartNs < 0 || line.nLineStartNs > call.nEndNs) continue;
        std::optional<std::string> answer = AnswerOfLine(line.strLine);
        if (!answer || answer->empty()) continue;
        const bool whole = !rest.empty() && answer->substr(0, rest.size()) == rest;
        // A piece needs at least two bytes, so a single character does not match half the lines of
        // the record; "ur", for example, is a piece of "Durovan 3;...".
        const bool piece = !whole && rest.size() >= 2 && answer->find(rest) != std::string::npos;
        if (!whole && !piece) continue;
        ++found;
        out << "; " << (whole ? "it is the answer in " : "it is a piece of the answer in ") << Describe(line);
    }
    if (!found) out << "; no line of the record gives it";
    return out.str();
}

} // namespace

std::string Printable(const std::string& bytes)
{
    std::string text;
    for (char c : bytes)
    {
        const auto u = static_cast<uint8_t>(c);
        if (c == '\r')
            text += "\\r";
        else if (c == '\n')
            text += "\\n";
        else if (c == '\\')
            text += "\\\\";
        else if (u >= 0x20 && u < 0x7F)
            text += c;
        else
        {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", u);
            text += hex;
        }
    }
    return text;
}

SReading ReadRecord(const std::vector<SWireByte>& bytes, const ForeignAnswer& foreign)
{
    SReading reading;
    std::map<unsigned, SChannelState> channels;
    // A run of another protocol's bytes ends with the next text exchange or the instrument's next byte;
    // then what it is owed is known and takes its place in the order.
    auto closeForeign = [&](SChannelState& state)
    {
        // Nothing to close when no foreign run is open on this channel.
        if (!state.openForeign) return;
        SReading::SForeign& run = reading.foreign[*state.openForeign];
        // Without a callback a foreign run is owed nothing, so its answer bytes are later read as
        // reply bytes, lines or strays.
        run.nOwed = foreign ? foreign(run.nChannel, run.strRun) : 0;
        if (run.nOwed) state.debts.push_back({SDebt::EKind::Foreign, *state.openForeign});
        state.openForeign.reset();
    };
    for (const SWireByte& b : bytes)
    {
        // The map creates a default state the first time a channel appears.
        SChannelState& state = channels[b.nChannel];
        if (b.bFromHost)
        {
            if (b.nByte == kOpen)
            {
                // The foreign run's debt is queued before the new reply debt, keeping the
                // instrument's order.
                closeForeign(state);
                // A command line begun and not ended is abandoned: no line is owed for it.
                state.bOpen = true;
                state.strText.clear();
                state.nOpenedNs = b.nTimeNs;
                // The reply's time stays -1 until an instrument byte pays this debt.
                reading.replies.push_back({b.nChannel, b.nTimeNs, -1, 0});
                state.debts.push_back({SDebt::EKind::Reply, reading.replies.size() - 1});
            }
            else if (state.bOpen && b.nByte == '\r')
            {
                SCommandLine line;
                line.nChannel = b.nChannel;
                line.nIndex = state.nLines++;
                line.strText = state.strText;
                line.nOpenedNs = state.nOpenedNs;
                line.nSentNs = b.nTimeNs;
                reading.lines.push_back(std::move(line));
                state.debts.push_back({SDebt::EKind::Line, reading.lines.size() - 1});
                state.bOpen = false;
            }
            else if (state.bOpen)
                state.strText += static_cast<char>(b.nByte);
            else
            {
                // The first host byte outside an exchange starts a new foreign run; later ones
                // extend it until it is closed.
                if (!state.openForeign)
                {
                    reading.foreign.push_back({b.nChannel, b.nTimeNs, {}, 0, {}});
                    state.openForeign = reading.foreign.size() - 1;
                }
                reading.foreign[*state.openForeign].strRun += static_cast<char>(b.nByte);
            }
            continue;
        }
        // An instrument byte ends the channel's open foreign run, so that run's debt is queued
        // before this byte pays anything.
        closeForeign(state);
        if (state.currentLine)
        {
            SCommandLine& line = reading.lines[*state.currentLine];
            // The line has ended at its CR: a LF right after it belongs to the line, and any other
            // byte falls through to pay the next debt.
            if (state.bAwaitLf)
            {
                state.bAwaitLf = false;
                state.currentLine.reset();
                if (b.nByte == '\n')
                {
                    line.strLine += '\n';
                    line.lineTimesNs.push_back(b.nTimeNs);
                    continue;
                }
            }
            else
            {
                // Bytes of an unfinished line go to that line before any debt is paid, so a late
                // line cannot be taken for a reply byte.
                line.strLine += static_cast<char>(b.nByte);
                line.lineTimesNs.push_back(b.nTimeNs);
                if (b.nByte == '\r')
                {
                    line.nLineEndNs = b.nTimeNs;
                    state.bAwaitLf = true;
                }
                continue;
            }
        }
        // A foreign answer longer than one byte takes the following bytes until it has all nOwed
        // of them.
        if (state.currentForeign)
        {
            SReading::SForeign& run = reading.foreign[*state.currentForeign];
            run.strAnswer += static_cast<char>(b.nByte);
            if (run.strAnswer.size() >= run.nOwed) state.currentForeign.reset();
            continue;
        }
        // An instrument byte with nothing owed and nothing being continued is a stray.
        if (state.debts.empty())
        {
            reading.strays.push_back({b.nChannel, b.nTimeNs, b.nByte});
            continue;
        }
        const SDebt debt = state.debts.front();
        state.debts.pop_front();
        if (debt.eKind == SDebt::EKind::Reply)
        {
            reading.replies[debt.nIndex].nTimeNs = b.nTimeNs;
            reading.replies[debt.nIndex].nByte = b.nByte;
            continue;
        }
        if (debt.eKind == SDebt::EKind::Foreign)
        {
            SReading::SForeign& run = reading.foreign[debt.nIndex];
            run.strAnswer += static_cast<char>(b.nByte);
            // A one-byte answer is complete already; only a longer one stays current.
            if (run.strAnswer.size() < run.nOwed) state.currentForeign = debt.nIndex;
            continue;
        }
        // This byte starts the owed answer line; a line that is a single CR ends right here.
        SCommandLine& line = reading.lines[debt.nIndex];
        state.currentLine = debt.nIndex;
        line.nLineStartNs = b.nTimeNs;
        line.strLine += static_cast<char>(b.nByte);
        line.lineTimesNs.push_back(b.nTimeNs);
        if (b.nByte == '\r')
        {
            line.nLineEndNs = b.nTimeNs;
            state.bAwaitLf = true;
        }
    }
    return reading;
}

std::optional<std::string> AnswerOfLine(const std::string& line)
{
    std::string answer = line;
    // With a LF (the CR LF form), the answer starts after the first blank: "RLGI u7;3\r\n" gives
    // "u7;3".
    if (answer.find('\n') != std::string::npos)
    {
        const size_t blank = answer.find(' ');
        if (blank == std::string::npos) return std::nullopt;
        answer = answer.substr(blank + 1);
    }
    const size_t cr = answer.rfind('\r');
    // Cutting at the last CR drops the CR and the LF after it; a line without a CR is kept whole
    // as far as it came.
    if (cr != std::string::npos) answer.resize(cr);
    // An empty answer counts only for a line without a LF.
    if (line.find('\n') != std::string::npos && answer.empty()) return std::nullopt;
    return answer;
}

SVerdict JudgeCall(const SReading& reading, const SCall& call)
{
    SVerdict verdict;
    // A failure or a zero result is neither checked nor counted as wrong.
    if (call.nResult <= 0) return verdict;
    verdict.bChecked = true;
    std::ostringstream why;
    why << "WZ_SendCMD(\"" << Printable(call.strCommand) << "\", size " << call.nAnswerSize << ") from "
        << Ms(call.nStartNs) << " to " << Ms(call.nEndNs) << " returned " << call.nResult << " \""
        << Printable(call.strAnswer) << "\"";

    // The call's own command lines: its text, ended while it ran. The last is the one it answers.
    const SCommandLine* own = nullptr;
    int sent = 0;
    // The last line with the call's text whose CR was sent while the call ran is the one it
    // answers; sent counts the repeats.
    for (const SCommandLine& line : reading.lines)
    {
        if (line.strText != call.strCommand || line.nSentNs < call.nStartNs || line.nSentNs > call.nEndNs)
            continue;
        ++sent;
        own = &line;
    }
    // One byte of the answer buffer is kept for the NUL, so the copy holds at most this many
    // bytes.
    const size_t keep = call.nAnswerSize - 1;
    auto wrong = [&](const std::string& what)
    {
        verdict.bOwn = false;
        verdict.strWhy = why.str() + ": " + what + Whose(reading, call);
        return verdict;
    };
    if (!own)
        return wrong("the call sent no command line \"" + Printable(call.strCommand) + "\" while it ran");
    if (sent > 1) why << " (it sent its command line " << sent << " times)";

    // The own line reached its CR before the call returned.
    if (own->nLineEndNs >= 0 && own->nLineEndNs <= call.nEndNs)
    {
        // Its line had come: the answer must be that line's. A reader in CR mode ends a CR LF line at its
        // CR (the LF stays behind), and then takes the line whole, the echo included.
        std::optional<std::string> answer = AnswerOfLine(own->strLine);
        if (!answer) return wrong("its own line holds no answer: " + Describe(*own));
        std::vector<std::string> forms = {*answer};
        // The CR-mode form: up to the LF the line is "RLGI u7;3\r", which AnswerOfLine reads
        // whole, echo included, as "RLGI u7;3".
        if (const size_t lf = own->strLine.find('\n'); lf != std::string::npos)
            forms.push_back(AnswerOfLine(own->strLine.substr(0, lf)).value_or(""));
        bool matched = false;
        for (const std::string& form : forms)
        {
            // The copy must be the form cut to keep and the result the form's full length: for a
            // 31-byte ID with size 5, keep is 4, the copy "Duro" and the result 31.
            const std::string copy = form.substr(0, std::min(form.size(), keep));
            matched =
                matched || (call.nResult == static_cast<int32_t>(form.size()) && call.strAnswer == copy);
        }
        if (!matched)
            return wrong("its own answer is \"" + Printable(*answer) + "\" (length " +
                         std::to_string(answer->size()) + "), in " + Describe(*own));
        // A second check against the simulator's known answer, which catches a misread record
        // rather than a wrong call.
        if (!call.strExpected.empty() && *answer != call.strExpected)
            return wrong("the instrument's line for it is \"" + Printable(*answer) + "\", not the answer \"" +
                         Printable(call.strExpected) + "\" this command gets (the record is misread?), in " +
                         Describe(*own));
        return verdict;
    }

    // Its line had not ended: only a line cut short after running past the answer size, as far as it had
    // come, is the call's own.
    std::string came;
    // Only the bytes of the line that had come by the time the call returned count.
    for (size_t i = 0; i < own->strLine.size() && own->lineTimesNs[i] <= call.nEndNs; ++i)
        came += own->strLine[i];
    std::vector<std::string> forms = {came};
    // An echoed line may also be returned from after its first blank.
    if (const size_t blank = came.find(' '); blank != std::string::npos)
        forms.push_back(came.substr(blank + 1));
    for (const std::string& form : forms)
    {
        // The line must have run past the buffer: with 25 bytes come and size 4, keep is 3, so
        // result 25 with "Dur" passes, while with size 256 the result 25 is not above 255 and
        // fails.
        if (call.nResult > static_cast<int32_t>(keep) && call.nResult <= static_cast<int32_t>(form.size()) &&
            call.strAnswer == form.substr(0, keep))
            return verdict;
    }
    return wrong("its own line had not come to its end when the call returned: " + Describe(*own));
}

} // namespace wzcampaign
