/*
 * Runs one seeded random history of library calls against a wzsim process reached through a serial
 * or TCP relay that records every byte. Run starts a sound instrument and connects, then calls
 * Step until the deadline; each step goes through Send, Read, Connect or Disconnect, which log the
 * call and bound it with the shared watchdog. After each step Judge reads the whole wire record
 * again and judges only the calls it has not judged yet. Those judgements use Expected's answers
 * from a fault-free model and m_Foreign's answers for another protocol's runs. Steps that disturb
 * the line, and a quarter of the others, are followed by Liveness, which requires answers to calls
 * whose time-out exceeds the fault's whole answer time; every draw comes from m_Random, seeded
 * with the driver's seed.
 */
#include "tests/library/campaign/HistoryDriver.h"

#include "wzlink.h"

#include "tests/support/Loopback.h"
#include "tools/wzsim/Models.h"

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

namespace wzcampaign
{
namespace
{

// Long enough for any connect a first connect finds, slow instruments included.
constexpr uint32_t kSureConnectMs = 15000;
// What a liveness call's time-out has beyond the instrument's whole answer.
constexpr int kLivenessMarginMs = 1500;
// How many calls may fail on the backlog of reply bytes an instrument that holds them back still owes.
constexpr int kLateAckBacklogCalls = 3;
// The wrong answers and failures reported in full, per driver; later ones in one line.
constexpr size_t kFullReports = 3;

// One lock shared by every driver in the process, so reports from drivers on different threads do
// not interleave on std::cout.
std::mutex& OutputLock()
{
    static std::mutex lock;
    return lock;
}

// Formats a steady-clock time as milliseconds since the start, nine wide with one decimal, so log
// and wire lines line up.
std::string Ms(int64_t timeNs)
{
    char text[32];
    std::snprintf(text, sizeof text, "%9.1f", SinceStartMs(timeNs));
    return text;
}

} // namespace

// Slow with nMs 500 and nGapMs 10 gives "slow:500:10", followed by " (sparing the set-up)" while
// bSpareSetUp holds; StartInstrument passes wzsim only the part before the first space.
std::string SFault::Text() const
{
    std::string text;
    switch (eKind)
    {
    case EKind::None:
        return "none";
    case EKind::Slow:
        text = "slow:" + std::to_string(nMs) + (nGapMs ? ":" + std::to_string(nGapMs) : "");
        break;
    case EKind::LateAck:
        text = "lateack:" + std::to_string(nMs);
        break;
    }
    // None has already returned, so only a fault kind carries the note on the set-up.
    return text + (bSpareSetUp ? " (sparing the set-up)" : "");
}

CHistoryDriver::CHistoryDriver(const SInstrumentPlan& plan, uint64_t seed, CWatchdog& watchdog,
                               const std::string& portFolder)
    : m_Plan(plan), m_nSeed(seed), m_Random(seed), m_Watchdog(watchdog),
      m_Oracle(*wzsim::FindModel(plan.nModel))
{
    if (plan.bTcp)
    {
        // Each Ethernet plan gets its own loopback host, 100 + index; the TCP relay is built on
        // that address and Connect hands it to the library.
        m_strAddress = wztest::ProcessLoopbackAddress(100 + plan.nIndex);
        m_pTcpRelay = std::make_unique<CTcpRelay>(m_Record, m_strAddress);
    }
    else
        m_pSerialRelay = std::make_unique<CSerialRelay>(m_Record, portFolder, plan.nIndex + 1);
    // What the model answers another protocol's bytes: a simulated instrument of its own per channel,
    // without faults, fed those runs alone.
    // The record is read again after every step, so each run is answered once and remembered.
    m_Foreign = [this](unsigned channel, const std::string& run) -> size_t
    {
        // ReadRecord meets the same runs again on every pass, and m_ForeignSeen is reset before
        // each pass. So the n-th run on a channel gets the n-th cached answer, and only runs
        // beyond the cache reach the channel's oracle, in the order they came. The lambda returns
        // the answer's byte count.
        auto& answers = m_ForeignAnswers[channel];
        auto& seen = m_ForeignSeen[channel];
        if (seen < answers.size()) return answers[seen++];
        std::unique_ptr<wzsim::CInstrument>& oracle = m_ForeignOracles[channel];
        // Created on a channel's first run and kept, so each later run meets the state the earlier
        // runs left in it.
        if (!oracle) oracle = std::make_unique<wzsim::CInstrument>(*wzsim::FindModel(m_Plan.nModel));
        answers.push_back(oracle->Receive(run).Bytes().size());
        ++seen;
        return answers.back();
    };
    // The commands: the login's answer holds the user it names, so it differs from call to call; the
    // identifications and the power query where the model answers them.
    m_Commands = {"RLGI", "RLGI"};
    for (const char* command : {"ID", "GPOW", "@ID@"})
        if (Expected(command) != "?" && !Expected(command).empty()) m_Commands.emplace_back(command);
}

CHistoryDriver::~CHistoryDriver()
{
    // A handle still open is released through the library first; the wzsim process is then stopped
    // while the relays still exist.
    if (m_nHandle) Disconnect();
    m_pSim.reset();
}

std::string CHistoryDriver::Name() const
{
    return "model " + std::to_string(m_Plan.nModel) + " on " +
           (m_Plan.bTcp ? "Ethernet " + m_strAddress : "COM" + std::to_string(m_Plan.nIndex + 1));
}

std::string CHistoryDriver::Expected(const std::string& command)
{
    // Non-login answers are computed once per command and then served from m_Expected.
    auto it = m_Expected.find(command);
    if (it != m_Expected.end()) return it->second;
    // The simulated model itself, without faults, answers the command once.
    m_Oracle.Receive("\x10");
    const std::string line = m_Oracle.Receive(command + "\r").Bytes();
    std::string answer = AnswerOfLine(line).value_or("");
    // A login's answer names its user: it is not kept, every login has a user of its own.
    if (command.rfind("RLGI", 0) != 0) m_Expected[command] = answer;
    return answer;
}

void CHistoryDriver::Log(const std::string& line)
{
    std::lock_guard lock(m_LogLock);
    // Locked because Report may read the log from another thread.
    m_Log.push_back(Ms(NowNs()) + "  " + line);
}

std::string CHistoryDriver::Report(size_t lastSteps) const
{
    std::lock_guard lock(m_LogLock);
    std::ostringstream out;
    out << "history of " << Name() << " (seed " << m_nSeed << "), its last "
        << std::min(lastSteps, m_Log.size()) << " of " << m_Log.size() << " log lines:\n";
    // Starts lastSteps lines before the end, or at 0 when the log is shorter; Wire passes SIZE_MAX
    // to print the whole log.
    for (size_t i = m_Log.size() > lastSteps ? m_Log.size() - lastSteps : 0; i < m_Log.size(); ++i)
        out << "    " << m_Log[i] << "\n";
    return out.str();
}

std::string CHistoryDriver::Excerpt(int64_t fromNs, int64_t toNs) const
{
    std::ostringstream out;
    out << "the wire from " << Ms(fromNs) << " to " << Ms(toNs) << " ms (H> from the library, I< from the "
        << "instrument):\n";
    std::string run;
    bool fromHost = false;
    unsigned channel = 0;
    int64_t runStart = 0;
    auto flush = [&]
    {
        if (!run.empty())
            out << "    " << Ms(runStart) << " ch" << channel << (fromHost ? " H> " : " I< ")
                << Printable(run) << "\n";
        run.clear();
    };
    for (const SWireByte& b : m_Record.Bytes())
    {
        if (b.nTimeNs < fromNs || b.nTimeNs > toNs) continue;
        // A run ends when the direction or channel changes, or when a byte comes more than 2 ms
        // (2,000,000 ns) after the run's first byte. A reply trickling for 10 ms therefore shows
        // as about five lines.
        if (!run.empty() &&
            (b.bFromHost != fromHost || b.nChannel != channel || b.nTimeNs - runStart > 2000000))
            flush();
        if (run.empty())
        {
            runStart = b.nTimeNs;
            fromHost = b.bFromHost;
            channel = b.nChannel;
        }
        run += static_cast<char>(b.nByte);
    }
    flush();
    return out.str();
}

std::string CHistoryDriver::WireNotes() const
{
    // m_ForeignSeen is mutable so this const method can reset it; the reading then replays the
    // cached foreign answers from each channel's first run.
    m_ForeignSeen.clear();
    const SReading reading = ReadRecord(m_Record.Bytes(), m_Foreign);
    std::ostringstream out;
    out << reading.lines.size() << " command lines in " << m_Record.ChannelDescriptions().size()
        << " channels";
    if (!reading.strays.empty()) out << ", " << reading.strays.size() << " stray instrument bytes";
    if (!reading.foreign.empty())
    {
        out << ", " << reading.foreign.size() << " runs of another protocol (the first \""
            << Printable(reading.foreign[0].strRun) << "\", answered \""
            << Printable(reading.foreign[0].strAnswer) << "\")";
    }
    if (!reading.strays.empty())
        out << "; the first stray byte:\n"
            << Excerpt(reading.strays[0].nTimeNs - 20000000, reading.strays[0].nTimeNs + 5000000);
    if (m_Record.Dropped()) out << ", " << m_Record.Dropped() << " host bytes while no instrument was there";
    return out.str();
}

void CHistoryDriver::Fail(const std::string& what)
{
    // Failures and wrong answers share one budget: only while their sum is at most kFullReports
    // does a report include the last 40 log lines.
    m_Failures.push_back(what);
    std::lock_guard lock(OutputLock());
    std::cout << "\n[campaign seed " << m_nSeed << "] " << Name() << ": " << what << "\n";
    if (m_Failures.size() + m_WrongAnswers.size() <= kFullReports) std::cout << Report(40);
    std::cout.flush();
}

void CHistoryDriver::Judge()
{
    // Nothing new to judge, so the record is not read again.
    if (m_nJudged == m_Calls.size()) return;
    m_ForeignSeen.clear();
    // The whole record is read on each pass, but the loop starts at m_nJudged, so each call is
    // judged once.
    const SReading reading = ReadRecord(m_Record.Bytes(), m_Foreign);
    for (; m_nJudged < m_Calls.size(); ++m_nJudged)
    {
        const SCall& call = m_Calls[m_nJudged];
        const SVerdict verdict = JudgeCall(reading, call);
        // bChecked counts the calls actually compared; bOwn means the call got its own answer, and
        // any other verdict is reported as wrong.
        if (verdict.bChecked) ++m_nChecked;
        if (verdict.bOwn) continue;
        m_WrongAnswers.push_back(verdict.strWhy);
        std::lock_guard lock(OutputLock());
        std::cout << "\n[campaign seed " << m_nSeed << "] " << Name() << ": WRONG ANSWER: " << verdict.strWhy
                  << "\n";
        if (m_Failures.size() + m_WrongAnswers.size() <= kFullReports)
            std::cout << Report(40) << Excerpt(call.nStartNs - 4000000000LL, call.nEndNs + 200000000LL);
        std::cout.flush();
    }
}

bool CHistoryDriver::StartInstrument(const SFault& fault)
{
    // The old process is stopped and the relay is left without an instrument (serial detached, TCP
    // instrument port 0) before the new process starts.
    m_pSim.reset();
    if (m_pSerialRelay)
        m_pSerialRelay->Detach();
    else
        m_pTcpRelay->SetInstrumentPort(0);
    m_Fault = fault;
    SSimSpec spec;
    spec.nModel = m_Plan.nModel;
    spec.bTcp = m_Plan.bTcp;
    spec.strFolder = m_SimFolder.Path();
    if (fault.eKind != SFault::EKind::None)
    {
        // The text without the note on the set-up.
        std::string text = fault.Text();
        // The text stops before the set-up note; for example "lateack:700 (sparing the set-up)"
        // becomes "lateack:700".
        spec.faults.push_back(text.substr(0, text.find(' ')));
        spec.bSpareSetUp = fault.bSpareSetUp;
    }
    std::error_code ignored;
    // The sim folder's COM1 entry is removed before the new wzsim starts in that folder.
    std::filesystem::remove(std::filesystem::path(m_SimFolder.Path()) / "COM1", ignored);
    m_pSim = std::make_unique<CSimProcess>(spec);
    if (!m_pSim->Ready())
    {
        Fail("wzsim did not start: " + m_pSim->Description());
        return false;
    }
    if (m_pSerialRelay && !m_pSerialRelay->Attach(m_pSim->SerialPort()))
    {
        Fail("the relay cannot open the instrument's port " + m_pSim->SerialPort());
        return false;
    }
    if (m_pTcpRelay) m_pTcpRelay->SetInstrumentPort(m_pSim->TcpPort());
    // Set only after a successful start, so Liveness connects again before it relies on the old
    // handle.
    m_bRestartedSinceConnect = true;
    Log("wzsim serves, fault " + fault.Text() + ": " + m_pSim->Description());
    return true;
}

SFault CHistoryDriver::DrawFault()
{
    SFault fault;
    // Of 100 draws, 20 give no fault, 25 a slow fault of 30–2600 ms, 15 a slow fault of 30–800 ms
    // with a 2–40 ms gap, 30 a late-ack fault of 30–2600 ms, and 10 a slow fault that also hits
    // the set-up.
    const unsigned kind = Draw(0, 99);
    if (kind < 20) return fault;
    if (kind < 45)
    {
        fault.eKind = SFault::EKind::Slow;
        fault.nMs = static_cast<int>(Draw(30, 2600));
    }
    else if (kind < 60)
    {
        fault.eKind = SFault::EKind::Slow;
        fault.nMs = static_cast<int>(Draw(30, 800));
        fault.nGapMs = static_cast<int>(Draw(2, 40));
    }
    else if (kind < 90)
    {
        fault.eKind = SFault::EKind::LateAck;
        fault.nMs = static_cast<int>(Draw(30, 2600));
    }
    else
    {
        // Slow from the set-up on: the connect meets the delay too.
        fault.eKind = SFault::EKind::Slow;
        fault.nMs = static_cast<int>(Draw(100, 1000));
        fault.bSpareSetUp = false;
    }
    return fault;
}

bool CHistoryDriver::FirstConnectFinds() const
{
    // A slow fault that spares the set-up, or any delay up to 1000 ms, still lets a first connect
    // find the instrument; a late-ack fault does so only up to 1000 ms.
    switch (m_Fault.eKind)
    {
    case SFault::EKind::None:
        return true;
    case SFault::EKind::Slow:
        return m_Fault.bSpareSetUp || m_Fault.nMs <= 1000;
    case SFault::EKind::LateAck:
        return m_Fault.nMs <= 1000;
    }
    return false;
}

std::string CHistoryDriver::DrawCommand()
{
    const std::string& command = m_Commands[Draw(0, static_cast<uint32_t>(m_Commands.size() - 1))];
    if (command != "RLGI") return command;
    // Each login names a fresh user, for example RLGI "u7x12345";"p", with the counter making the
    // user name unique.
    return "RLGI \"u" + std::to_string(++m_nUnique) + "x" + std::to_string(Draw(0, 99999)) + "\";\"p\"";
}

int32_t CHistoryDriver::DrawSendTimeout()
{
    const int delay = m_Fault.DelayMs();
    // Nine equally likely cases, 0 to 8; cases 7 and 8 both fall to the default, so time-outs near
    // the delay are drawn twice as often as each other case.
    switch (Draw(0, 8))
    {
    case 0:
        return 0;
    case 1:
        return static_cast<int32_t>(Draw(1, 30));
    case 2:
        return static_cast<int32_t>(Draw(30, 300));
    case 3:
        // Half the delay, so the call gives up before the first owed byte; with no delay to halve,
        // 1–30 ms is drawn instead.
        return delay > 2 ? delay / 2 : static_cast<int32_t>(Draw(1, 30));
    case 4:
        return static_cast<int32_t>(m_Fault.AnswerMs()) + static_cast<int32_t>(Draw(200, 1500));
    case 5:
        return -1;
    case 6:
        return static_cast<int32_t>(Draw(0, 3000));
    default:
        // Near the delay, on either side.
        return std::max(1, delay + static_cast<int32_t>(Draw(0, 60)) - 30);
    }
}

uint32_t CHistoryDriver::DrawAnswerSize()
{
    // 256 appears three times in ten entries, so it is drawn 30% of the time.
    static constexpr uint32_t kSizes[] = {2, 3, 5, 8, 16, 30, 256, 256, 256, 1024};
    return kSizes[Draw(0, sizeof kSizes / sizeof kSizes[0] - 1)];
}

int32_t CHistoryDriver::Send(const std::string& command, int32_t timeoutMs, uint32_t answerSize,
                             bool liveness)
{
    // Filled with 0x7F rather than zeros, so strnlen stops at the first NUL the library wrote, or
    // at answerSize when it wrote none.
    std::vector<char> answer(answerSize, '\x7F');
    SCall call;
    call.strCommand = command;
    call.nAnswerSize = answerSize;
    call.strExpected = Expected(command);
    // The watchdog bound is 3 × timeout + 6000 ms (1000 ms gives 9000 ms), or 9000 ms for 0 or a
    // negative value; a serial call with 0 gets 40000 ms.
    int64_t bound = timeoutMs > 0 ? 3LL * timeoutMs + 6000 : 9000;
    if (timeoutMs == 0 && !m_Plan.bTcp) bound = 40000; // no limit: the instrument's own delays bound it
    const std::string what = Name() + ": WZ_SendCMD(" + std::to_string(m_nHandle) + ", \"" +
                             Printable(command) + "\", " + std::to_string(answerSize) + ", " +
                             std::to_string(timeoutMs) + ")";
    Log(what + (liveness ? " [must answer]" : "") + " ...");
    // Bound adds m_nPauseMs, so calls made while wzsim is stopped get the pause on top.
    const uint64_t watched = m_Watchdog.Enter(what, Bound(bound));
    call.nStartNs = NowNs();
    call.nResult = WZ_SendCMD(m_nHandle, command.c_str(), answer.data(), answerSize, timeoutMs);
    call.nEndNs = NowNs();
    m_Watchdog.Leave(watched);
    call.strAnswer = std::string(answer.data(), strnlen(answer.data(), answerSize));
    // Records the read time-out the library now applies: a positive value as given, 1000 ms for a
    // negative value, and for 0, 1 ms on TCP or 0 (no limit) on serial.
    m_nReadTimeoutInForce = timeoutMs > 0 ? timeoutMs : timeoutMs < 0 ? 1000 : (m_Plan.bTcp ? 1 : 0);
    std::ostringstream line;
    line << "    = " << call.nResult << " \"" << Printable(call.strAnswer) << "\" after "
         << (call.nEndNs - call.nStartNs) / 1000000 << " ms";
    Log(line.str());
    // Stored with its start and end times for Judge to compare against the record.
    m_Calls.push_back(call);
    return call.nResult;
}

int32_t CHistoryDriver::Read(uint32_t size, int32_t timeoutMs)
{
    std::vector<char> buffer(size);
    // A negative time-out means the one in force, so the watchdog bound uses
    // m_nReadTimeoutInForce; 0 counts as 1 ms.
    const int64_t own = timeoutMs > 0 ? timeoutMs : timeoutMs == 0 ? 1 : m_nReadTimeoutInForce;
    const std::string what = Name() + ": WZ_Read(" + std::to_string(m_nHandle) + ", " + std::to_string(size) +
                             ", " + std::to_string(timeoutMs) + ")";
    const uint64_t watched = m_Watchdog.Enter(what, Bound(own + 6000));
    const int64_t start = NowNs();
    const int32_t got = WZ_Read(m_nHandle, buffer.data(), size, timeoutMs);
    const int64_t end = NowNs();
    m_Watchdog.Leave(watched);
    // A negative time-out leaves the time-out in force unchanged.
    if (timeoutMs > 0) m_nReadTimeoutInForce = timeoutMs;
    if (timeoutMs == 0) m_nReadTimeoutInForce = 1;
    Log(what + " = " + std::to_string(got) + " \"" +
        Printable(std::string(buffer.data(), got > 0 ? static_cast<size_t>(got) : 0)) + "\" after " +
        std::to_string((end - start) / 1000000) + " ms");
    return got;
}

uint32_t CHistoryDriver::Connect(uint32_t timeoutMs)
{
    const std::string what = Name() + ": WZ_ConnectDevice(" + std::to_string(timeoutMs) + " ms)";
    const uint64_t watched = m_Watchdog.Enter(what, Bound(timeoutMs + 6000));
    const int64_t start = NowNs();
    uint32_t handle = 0;
    if (m_Plan.bTcp)
        handle = WZ_ConnectDevice(static_cast<uint16_t>(m_Plan.nModel), WZ_INTERFACE_ETHERNET, 0, 0,
                                  m_strAddress.c_str(), timeoutMs);
    else
        handle = WZ_ConnectDevice(static_cast<uint16_t>(m_Plan.nModel), WZ_INTERFACE_SERIAL, 0,
                                  static_cast<uint16_t>(m_Plan.nIndex + 1), nullptr, timeoutMs);
    const int64_t end = NowNs();
    m_Watchdog.Leave(watched);
    Log(what + " = " + std::to_string(handle) + " after " + std::to_string((end - start) / 1000000) + " ms");
    // A failed connect leaves m_nHandle as it was; every caller has already disconnected, so it is
    // 0 then.
    if (handle)
    {
        m_nHandle = handle;
        m_bRestartedSinceConnect = false;
        // Read then assumes 1000 ms for a negative time-out until a call sets another.
        m_nReadTimeoutInForce = 1000;
    }
    return handle;
}

void CHistoryDriver::Disconnect()
{
    const std::string what = Name() + ": WZ_DisconnectDevice(" + std::to_string(m_nHandle) + ")";
    const uint64_t watched = m_Watchdog.Enter(what, Bound(6000));
    const uint8_t result = WZ_DisconnectDevice(m_nHandle);
    m_Watchdog.Leave(watched);
    Log(what + " = " + std::to_string(result));
    // 1 is the only result accepted; the handle is cleared whatever the result.
    if (result != 1)
        Fail("WZ_DisconnectDevice of handle " + std::to_string(m_nHandle) + " returned " +
             std::to_string(result));
    m_nHandle = 0;
}

bool CHistoryDriver::ConnectForSure(const char* why)
{
    if (m_nHandle) Disconnect();
    // Slow 800 ms with a 40 ms gap gives AnswerMs 800 + 4000 = 4800, so the time-out is 15000 +
    // 19200 = 34200 ms.
    if (Connect(kSureConnectMs + 4 * static_cast<uint32_t>(m_Fault.AnswerMs()))) return true;
    // A miss counts as a failure only where a first connect must find the instrument; otherwise it
    // is just logged.
    if (FirstConnectFinds())
    {
        Fail(std::string("a connect (") + why +
             ") found nothing where a first connect finds the instrument (fault " + m_Fault.Text() + ")");
    }
    else
        Log("    (a first connect need not find it with this fault)");
    // Back to a sound instrument, which every connect must find.
    if (!StartInstrument(SFault{})) return false;
    if (Connect(kSureConnectMs)) return true;
    Fail(std::string("a connect (") + why + ") found nothing where a sound instrument answers");
    return false;
}

void CHistoryDriver::SendStep()
{
    // Without a handle the step connects first, and gives up if even that fails.
    if (!m_nHandle && !ConnectForSure("before a command")) return;
    const int32_t timeout = DrawSendTimeout();
    Send(DrawCommand(), timeout, DrawAnswerSize());
}

void CHistoryDriver::ReadStep()
{
    // Without a handle the step returns before any draw.
    if (!m_nHandle) return;
    int32_t timeout = 0;
    switch (Draw(0, 3))
    {
    case 0:
        timeout = 0;
        break;
    case 1:
        timeout = static_cast<int32_t>(Draw(1, 100));
        break;
    case 2:
        timeout = static_cast<int32_t>(Draw(100, 1500));
        break;
    default:
        // The time-out in force; not where that is no limit.
        timeout = m_nReadTimeoutInForce == 0 ? static_cast<int32_t>(Draw(1, 100)) : -1;
    }
    Read(Draw(1, 300), timeout);
}

void CHistoryDriver::ReconnectStep()
{
    ConnectForSure("disconnect and connect again");
}

void CHistoryDriver::AbandonedConnectStep()
{
    if (m_nHandle) Disconnect();
    uint32_t timeout = 0;
    // Short time-outs, 0 to 1500 ms, so the connect is often abandoned mid-search; a miss is not a
    // failure.
    switch (Draw(0, 3))
    {
    case 0:
        timeout = 0;
        break;
    case 1:
        timeout = Draw(1, 40);
        break;
    case 2:
        timeout = Draw(40, 400);
        break;
    default:
        timeout = Draw(400, 1500);
    }
    if (Connect(timeout)) Log("    (found in time)");
}

void CHistoryDriver::FaultStep()
{
    const SFault fault = DrawFault();
    // Decided before the restart; Chance draws only when a handle exists, because && skips it
    // otherwise.
    const bool keep = m_nHandle && Chance(50);
    if (!StartInstrument(fault)) return;
    if (keep)
    {
        // The old handle meets the new instrument (power-on state) before it is connected again.
        for (unsigned i = Draw(0, 2); i > 0; --i)
            Send(DrawCommand(), DrawSendTimeout(), DrawAnswerSize());
    }
}

void CHistoryDriver::PauseStep()
{
    if (!m_pSim) return;
    const uint32_t pauseMs = Draw(50, 3000);
    // Added to every watchdog bound during the pause, since calls made now may wait on the stopped
    // process.
    m_nPauseMs = pauseMs;
    std::mutex lock;
    std::condition_variable over;
    bool done = false;
    Log("wzsim paused (SIGSTOP) for " + std::to_string(pauseMs) + " ms");
    m_pSim->Pause();
    // The helper thread resumes wzsim after pauseMs, while this thread runs 1–3 steps against the
    // stopped process; join waits for that resume.
    std::thread resumer(
        [&]
        {
            std::unique_lock guard(lock);
            over.wait_for(guard, std::chrono::milliseconds(pauseMs), [&] { return done; });
            m_pSim->Resume();
        });
    for (unsigned i = Draw(1, 3); i > 0; --i)
    {
        // Without a handle this always chooses SendStep, which connects first.
        if (Chance(70) || !m_nHandle)
            SendStep();
        else
            ReadStep();
    }
    resumer.join();
    {
        std::lock_guard guard(lock);
        done = true;
    }
    // Cleared only after the resume, so no call in the pause got the shorter bound.
    m_nPauseMs = 0;
    Log("wzsim runs again (SIGCONT)");
}

void CHistoryDriver::RestartStep(bool keepHandle)
{
    // The fault already in force, copied before StartInstrument assigns m_Fault from its argument.
    const SFault fault = m_Fault;
    if (!StartInstrument(fault)) return;
    // With keepHandle, one call uses the old handle against the fresh process before anything
    // connects again.
    if (keepHandle && m_nHandle) Send(DrawCommand(), DrawSendTimeout(), DrawAnswerSize());
}

void CHistoryDriver::Liveness()
{
    // The header: connect again after a restart.
    if ((!m_nHandle || m_bRestartedSinceConnect) && !ConnectForSure("for the check after a step")) return;
    // Slow 2000 ms with no gap gives a time-out of 3500–4500 ms, each above the instrument's whole
    // answer time.
    const int32_t timeout = m_Fault.AnswerMs() + kLivenessMarginMs + static_cast<int32_t>(Draw(0, 1000));
    // An instrument that holds each reply byte back answers the announcements it has in the order they
    // came: those of calls and of a connect's search that gave up on them come first, each as late, so a
    // call's own may be later than its time-out however long that is. Such a backlog is worked off by the
    // calls that meet it: a few may fail, and then every call must get its answer.
    int backlog = m_Fault.eKind == SFault::EKind::LateAck ? kLateAckBacklogCalls : 0;
    // Two answered calls end the check. Under a late-ack fault, up to kLateAckBacklogCalls calls
    // may fail before the first answer; any failure after that, or under another fault, fails the
    // history.
    for (int answered = 0; answered < 2;)
    {
        const int32_t result = Send(DrawCommand(), timeout, 256, true);
        if (result > 0)
            ++answered;
        else if (answered == 0 && backlog > 0)
            --backlog;
        else
        {
            Fail("a call with time-out " + std::to_string(timeout) +
                 " ms, longer than the instrument's delay (" + m_Fault.Text() +
                 "), got no answer: " + std::to_string(result));
            return;
        }
    }
}

void CHistoryDriver::Step()
{
    ++m_nSteps;
    // Of 100 draws, 46 send, 12 read, 6 reconnect, 8 abandon a connect, 10 change the fault, 11
    // pause and 7 restart. The check draw is taken before the step, and every step other than send
    // and read forces the check.
    const unsigned draw = Draw(0, 99);
    bool check = Chance(25);
    if (draw < 46)
        SendStep();
    else if (draw < 58)
        ReadStep();
    else if (draw < 64)
        ReconnectStep(), check = true;
    else if (draw < 72)
        AbandonedConnectStep(), check = true;
    else if (draw < 82)
        FaultStep(), check = true;
    else if (draw < 93)
        PauseStep(), check = true;
    else
        RestartStep(Chance(50)), check = true;
    // The step's own calls are judged before Liveness adds its calls, which the second Judge
    // covers.
    Judge();
    if (!check) return;
    Liveness();
    Judge();
}

void CHistoryDriver::Run(int64_t untilNs)
{
    Log("history of " + Name() + ", seed " + std::to_string(m_nSeed));
    // A history starts from a sound instrument and a connect that must find it; if either fails,
    // no steps run.
    if (!StartInstrument(SFault{}) || !ConnectForSure("the first")) return;
    while (NowNs() < untilNs)
        Step();
    // Judges the calls of the last step.
    Judge();
}

} // namespace wzcampaign
