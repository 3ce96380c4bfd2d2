/*
 * Simulates an instrument: Receive logs the host's bytes, loses input at a mismatched rate or
 * after a hang-up, applies an inbound line fault, and dispatches the rest byte by byte to dialect
 * exchanges. Exchanges call back into SendReplyByte, SendAnswer and Continue, which append delayed
 * chunks to m_Output under the current exchange's faults. The outbound line fault is then applied
 * and the collected output returned. One recursive mutex guards all state, because exchanges fed
 * while Receive holds it call public methods that lock it again.
 */
#include "tools/wzsim/Instrument.h"

#include "tools/wzsim/Dialects.h"

#include <algorithm>
#include <utility>

namespace wzsim
{
namespace
{

constexpr size_t kReceivedLimit = 1 << 20;
// How far line and UART rates may differ before the UART reads noise (per cent).
constexpr unsigned kRateTolerancePercent = 3;

bool RatesMatch(unsigned line, unsigned expected)
{
    // A rate of 0 on either side means none or any, so it never loses input.
    if (line == 0 || expected == 0) return true;
    const unsigned difference = line > expected ? line - expected : expected - line;
    // Within 3 per cent of the expected rate: with 9600 expected, 9850 differs by 250 and 25000 <=
    // 28800 passes, while 9900 gives 30000 and fails; the 64-bit products cannot overflow.
    return uint64_t{difference} * 100 <= uint64_t{expected} * kRateTolerancePercent;
}

} // namespace

std::string SOutput::Bytes() const
{
    std::string all;
    for (const SChunk& chunk : chunks)
        all += chunk.strBytes;
    return all;
}

// The model is held by reference and must outlive the instrument; the options' line mode, when
// set, overrides the model's, and the seed fixes the garbage bytes.
CInstrument::CInstrument(const SModel& model, const SInstrumentOptions& options)
    : m_Model(model), m_Dialects(MakeDialects(model.nDialects)), m_Faults(options.faults),
      m_bCrLf(options.crlf.value_or(model.bCrLf)), m_Random(options.nSeed)
{
    // Each dialect is attached once, after all are made, in table order.
    for (const std::unique_ptr<IDialect>& dialect : m_Dialects)
        dialect->Attach(*this);
}

CInstrument::~CInstrument() = default;

SOutput CInstrument::Receive(std::string_view bytes)
{
    std::lock_guard lock(m_Mutex);
    // The log keeps bytes even when they are lost below; once past 1 MiB it is cut to its last 512
    // KiB, so the cut happens rarely rather than on every call.
    m_strReceived.append(bytes);
    // A simulator that serves a person for hours keeps only the recent past.
    if (m_strReceived.size() > kReceivedLimit)
        m_strReceived.erase(0, m_strReceived.size() - kReceivedLimit / 2);
    // The output starts empty for this input, and the early return below hands back an empty one
    // as well.
    m_Output = SOutput();
    // Input at another line rate than the instrument's is lost, as is everything after a hang-up.
    if (m_bHungUp || !RatesMatch(m_nLineRate, m_nExpectedRate)) return SOutput();
    // A copy, since the inbound fault may cut, change or lengthen the bytes.
    std::string input(bytes);
    // A line that drops takes the bytes before the cut to the instrument, and nothing it answers back.
    const bool drops = StrikeInbound(input);
    Dispatch(input);
    // The outbound fault runs once over everything this input caused, after all exchanges have
    // answered.
    StrikeOutbound();
    // A drop on the way in discards every answer, even to the bytes before the cut, leaving only
    // the hang-up.
    if (drops)
    {
        m_Output = SOutput();
        m_Output.bHangUp = true;
        m_bHungUp = true;
    }
    // Hands the output over and leaves m_Output empty for the next call.
    return std::exchange(m_Output, SOutput());
}

bool CInstrument::StrikeInbound(std::string& input)
{
    const SLineFault& fault = m_Faults.line;
    // Positions count host bytes since SetFaults, before any noise is inserted; this call covers
    // [first, m_nLineIn), so with first 10 and five bytes, a fault at 12 strikes index 2.
    const uint64_t first = m_nLineIn;
    m_nLineIn += input.size();
    // The fault strikes at most once, and only when its direction matches and its position falls
    // within this call's bytes.
    if (m_bLineStruck || fault.eDirection != SLineFault::EDirection::ToInstrument ||
        fault.nPosition < first || fault.nPosition >= m_nLineIn)
        return false;
    m_bLineStruck = true;
    const size_t at = static_cast<size_t>(fault.nPosition - first);
    switch (fault.eKind)
    {
    case SLineFault::EKind::Close:
        // Close keeps the bytes before the cut and reports the drop; with at 0 no byte reaches the
        // instrument.
        input.resize(at);
        return true;
    case SLineFault::EKind::Change:
        // Change flips the bits of 0x5A in that one byte; Noise goes in before the struck byte.
        input[at] = static_cast<char>(input[at] ^ 0x5A);
        break;
    case SLineFault::EKind::Noise:
        input.insert(at, kLineNoise);
        break;
    }
    return false;
}

void CInstrument::StrikeOutbound()
{
    const SLineFault& fault = m_Faults.line;
    // Each chunk advances the outbound count by its length, so the fault lands in whichever chunk
    // holds its position.
    for (size_t i = 0; i < m_Output.chunks.size(); ++i)
    {
        std::string& bytes = m_Output.chunks[i].strBytes;
        const uint64_t first = m_nLineOut;
        m_nLineOut += bytes.size();
        if (m_bLineStruck || fault.eDirection != SLineFault::EDirection::ToHost || fault.nPosition < first ||
            fault.nPosition >= m_nLineOut)
            continue;
        m_bLineStruck = true;
        const size_t at = static_cast<size_t>(fault.nPosition - first);
        switch (fault.eKind)
        {
        case SLineFault::EKind::Close:
            bytes.resize(at);
            // Close ends the output at the cut: later chunks are dropped and the line hangs up at
            // once.
            m_Output.chunks.resize(i + 1);
            m_Output.bHangUp = true;
            m_bHungUp = true;
            return;
        case SLineFault::EKind::Change:
            bytes[at] = static_cast<char>(bytes[at] ^ 0x5A);
            break;
        case SLineFault::EKind::Noise:
            bytes.insert(at, kLineNoise);
            // The inserted noise counts as sent, so later chunks' positions include it.
            m_nLineOut += kLineNoise.size();
            break;
        }
    }
}

bool CInstrument::LineFaultStruck() const
{
    std::lock_guard lock(m_Mutex);
    return m_bLineStruck;
}

void CInstrument::Dispatch(std::string_view input)
{
    while (!input.empty() && !m_bHungUp)
    {
        // A byte is offered to the dialects only when no exchange is in progress, a follow-up set
        // through Continue included.
        const bool fresh = !m_pExchange;
        if (fresh && !BeginExchange(static_cast<uint8_t>(input.front())))
        {
            // A byte that opens no exchange (a stray line end, noise) is dropped, as an instrument
            // waiting for a command would.
            input.remove_prefix(1);
            continue;
        }
        // A hang-up in BeginExchange returns true without setting an exchange, so this check stops
        // m_pExchange being used while null.
        if (m_bHungUp) break;
        // Clamped to the input, so a count larger than what the exchange was given cannot overrun.
        size_t taken = std::min(m_pExchange->Feed(*this, input), input.size());
        // An exchange always takes the byte that opened it; this keeps a faulty one from stalling the line.
        if (fresh && taken == 0) taken = 1;
        input.remove_prefix(taken);
        // A finished exchange gives way to the follow-up set with Continue, or to none, and then
        // the next byte opens a new exchange.
        if (m_pExchange->IsFinished())
            m_pExchange = std::move(m_pNext);
        else if (taken == 0)
            break; // it waits for more bytes than there are
    }
}

bool CInstrument::BeginExchange(uint8_t first)
{
    // Dialects are asked in table order and the first that returns an exchange wins, so a later
    // dialect never sees a byte an earlier one claims.
    for (const std::unique_ptr<IDialect>& dialect : m_Dialects)
    {
        std::unique_ptr<IExchange> exchange = dialect->Begin(*this, first);
        if (!exchange) continue;
        // Whether the exchange is part of the set-up has to be told before its first byte is answered:
        // the reply byte goes out before the command has come.
        m_bSpared = m_Faults.bSpareSetUp && !m_bIdentified;
        // Spared exchanges are not counted, so the hang-up count starts after the set-up.
        if (!m_bSpared) ++m_nExchanges;
        // With nHangUpAfter 2 the first two counted exchanges run and the third hangs up, with 0
        // the first does; the new exchange is discarded, and returning true keeps Dispatch from
        // dropping the byte as a stray.
        if (!m_bSpared && m_Faults.nHangUpAfter >= 0 &&
            m_nExchanges > static_cast<unsigned>(m_Faults.nHangUpAfter))
        {
            m_bHungUp = true;
            m_Output.bHangUp = true;
            return true;
        }
        m_pExchange = std::move(exchange);
        return true;
    }
    return false;
}

void CInstrument::SetFaults(const SFaults& faults)
{
    std::lock_guard lock(m_Mutex);
    m_Faults = faults;
    // Line positions count from the moment faults are set, and a new line fault can strike again.
    m_nLineIn = m_nLineOut = 0;
    m_bLineStruck = false;
}

SFaults CInstrument::GetFaults() const
{
    std::lock_guard lock(m_Mutex);
    return m_Faults;
}

bool CInstrument::IsHungUp() const
{
    std::lock_guard lock(m_Mutex);
    return m_bHungUp;
}

std::string CInstrument::Received() const
{
    std::lock_guard lock(m_Mutex);
    return m_strReceived;
}

void CInstrument::ClearReceived()
{
    std::lock_guard lock(m_Mutex);
    m_strReceived.clear();
}

std::vector<std::string> CInstrument::DialectNames() const
{
    std::vector<std::string> names;
    for (const std::unique_ptr<IDialect>& dialect : m_Dialects)
        names.emplace_back(dialect->Name());
    // Not a dialect that answers the host: the line servers send these lines on their own.
    if (m_Model.nDialects & dlNumberLines) names.emplace_back("number lines");
    return names;
}

void CInstrument::SetLineRate(unsigned baud)
{
    std::lock_guard lock(m_Mutex);
    m_nLineRate = baud;
}

void CInstrument::SetExpectedRate(unsigned baud)
{
    std::lock_guard lock(m_Mutex);
    m_nExpectedRate = baud;
}

unsigned CInstrument::ExpectedRate() const
{
    std::lock_guard lock(m_Mutex);
    return m_nExpectedRate;
}

bool CInstrument::IsCrLf() const
{
    std::lock_guard lock(m_Mutex);
    return m_bCrLf;
}

void CInstrument::SetCrLf(bool crlf)
{
    std::lock_guard lock(m_Mutex);
    m_bCrLf = crlf;
}

SLoginState CInstrument::Login() const
{
    std::lock_guard lock(m_Mutex);
    return m_Login;
}

void CInstrument::SetLogin(const SLoginState& login)
{
    std::lock_guard lock(m_Mutex);
    m_Login = login;
}

SPowerState CInstrument::Power() const
{
    std::lock_guard lock(m_Mutex);
    return m_Power;
}

void CInstrument::SetPower(const SPowerState& power)
{
    std::lock_guard lock(m_Mutex);
    m_Power = power;
}

SFaults CInstrument::ExchangeFaults() const
{
    std::lock_guard lock(m_Mutex);
    // A spared exchange keeps only the line fault and the spare flag; every other field takes its
    // default, so there is no delay, silence or garbage.
    return m_bSpared ? SFaults{.line = m_Faults.line, .bSpareSetUp = true} : m_Faults;
}

void CInstrument::NoteSetUpCommand(bool identification)
{
    std::lock_guard lock(m_Mutex);
    // Only with the set-up spared: the current exchange then meets no faults from here on, and an
    // identification ends the set-up for exchanges begun later.
    if (!m_Faults.bSpareSetUp) return;
    m_bSpared = true;
    if (identification) m_bIdentified = true;
}

void CInstrument::SendReplyByte()
{
    std::lock_guard lock(m_Mutex);
    // The faults of the current exchange; the nested lock is allowed by the recursive mutex.
    const SFaults faults = ExchangeFaults();
    // Both silence and the no-reply fault suppress the byte; its delay comes from nReplyDelayMs.
    if (faults.bSilent || faults.bNoReplyByte) return;
    m_Output.chunks.push_back({std::string(1, static_cast<char>(kReplyByte)), faults.nReplyDelayMs});
}

void CInstrument::SendAnswer(std::string_view bytes)
{
    std::lock_guard lock(m_Mutex);
    const SFaults faults = ExchangeFaults();
    // An empty answer sends nothing, even with the garbage fault on; garbage replaces the answer
    // rather than adding to it.
    if (faults.bSilent || bytes.empty()) return;
    if (faults.bGarbage)
        AppendDelayed(Garbage(), faults);
    else
        AppendDelayed(bytes, faults);
}

void CInstrument::AppendDelayed(std::string_view bytes, const SFaults& faults)
{
    // With no byte gap the answer is one chunk after nDelayMs; otherwise one chunk per byte, so
    // "OK" with delay 100 and gap 5 is "O" after 100 ms, then "K" 5 ms later.
    if (faults.nByteGapMs == 0)
    {
        m_Output.chunks.push_back({std::string(bytes), faults.nDelayMs});
        return;
    }
    for (size_t i = 0; i < bytes.size(); ++i)
        m_Output.chunks.push_back({std::string(1, bytes[i]), i == 0 ? faults.nDelayMs : faults.nByteGapMs});
}

std::string CInstrument::Garbage()
{
    // Between 4 and 48 bytes, each 0-255, drawn from the seeded generator so a run can be
    // repeated.
    std::uniform_int_distribution<int> length(4, 48);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(static_cast<size_t>(length(m_Random)), '\0');
    for (char& c : bytes)
        c = static_cast<char>(byte(m_Random));
    return bytes;
}

void CInstrument::Continue(std::unique_ptr<IExchange> next)
{
    std::lock_guard lock(m_Mutex);
    // Dispatch installs this when the current exchange reports it has finished; a second call
    // before then replaces the first.
    m_pNext = std::move(next);
}

} // namespace wzsim
