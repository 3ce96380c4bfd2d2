// One thread's history: one simulated instrument (a wzsim process), the relay on its line, and random
// steps through the five exports: commands with random time-outs and answer sizes, reads, disconnects
// and connects, connects abandoned by a short time-out, other faults (a restart of wzsim with them), the
// instrument paused (SIGSTOP) for a random time while calls go on, and plain restarts. After each step
// the record is read and every WZ_SendCMD success judged (ExchangeChecker.h); after many steps a call
// with a time-out clearly longer than the instrument's delay must get its own answer, and so must the
// one after it. Every draw comes from the driver's seed, so a history can be drawn again.
#pragma once

#include "tests/library/campaign/ExchangeChecker.h"
#include "tests/library/campaign/SerialRelay.h"
#include "tests/library/campaign/SimProcess.h"
#include "tests/library/campaign/TcpRelay.h"
#include "tests/library/campaign/Watchdog.h"
#include "tests/library/campaign/WireRecord.h"
#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/transports/Pty.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <vector>

namespace wzcampaign
{

struct SInstrumentPlan
{
    unsigned nModel = 0;
    bool bTcp = false;
    unsigned nIndex = 0; // serial: COM<index + 1>; Ethernet: loopback host 100 + index
};

// The fault wzsim serves with.
struct SFault
{
    enum class EKind
    {
        None,
        Slow,
        LateAck
    };
    EKind eKind = EKind::None;
    int nMs = 0;
    int nGapMs = 0;
    bool bSpareSetUp = true;

    std::string Text() const;
    // The longest the instrument stays quiet before a byte it owes.
    int DelayMs() const { return eKind == EKind::None ? 0 : nMs; }
    // The longest a whole answer takes once the instrument has the command (a slow line trickling).
    int AnswerMs() const { return DelayMs() + nGapMs * 100; }
};

class CHistoryDriver
{
public:
    CHistoryDriver(const SInstrumentPlan& plan, uint64_t seed, CWatchdog& watchdog,
                   const std::string& portFolder);
    ~CHistoryDriver();
    CHistoryDriver(const CHistoryDriver&) = delete;
    CHistoryDriver& operator=(const CHistoryDriver&) = delete;

    // Draws and runs steps until the steady clock passes untilNs.
    void Run(int64_t untilNs);

    std::string Name() const;
    size_t Checked() const { return m_nChecked; }
    size_t Steps() const { return m_nSteps; }
    const std::vector<std::string>& WrongAnswers() const { return m_WrongAnswers; }
    const std::vector<std::string>& Failures() const { return m_Failures; }
    // The history's last steps, for a report (any thread).
    std::string Report(size_t lastSteps) const;
    // What the relay saw that fits no exchange, for the summary.
    std::string WireNotes() const;
    // The whole record, and the whole log (WZ_CAMPAIGN_WIRE).
    std::string Wire() const { return Excerpt(0, INT64_MAX) + Report(SIZE_MAX); }

private:
    void Step();
    void SendStep();
    void ReadStep();
    void ReconnectStep();
    void AbandonedConnectStep();
    void FaultStep();
    void PauseStep();
    void RestartStep(bool keepHandle);
    void Liveness();

    bool StartInstrument(const SFault& fault);
    SFault DrawFault();
    std::string DrawCommand();
    int32_t DrawSendTimeout();
    uint32_t DrawAnswerSize();

    // The calls, each logged and bounded by the watchdog.
    int32_t Send(const std::string& command, int32_t timeoutMs, uint32_t answerSize, bool liveness = false);
    int32_t Read(uint32_t size, int32_t timeoutMs);
    uint32_t Connect(uint32_t timeoutMs);
    void Disconnect();
    // A connect with a time-out long enough for any instrument a first connect finds.
    bool ConnectForSure(const char* why);
    // Whether a first connect finds this instrument under the fault it serves with now.
    bool FirstConnectFinds() const;

    std::string Expected(const std::string& command);
    void Judge();
    void Log(const std::string& line);
    void Fail(const std::string& what);
    std::string Excerpt(int64_t fromNs, int64_t toNs) const;
    int64_t Bound(int64_t ownMs) const { return ownMs + m_nPauseMs; }
    uint32_t Draw(uint32_t from, uint32_t to)
    {
        return std::uniform_int_distribution<uint32_t>(from, to)(m_Random);
    }
    bool Chance(unsigned percent) { return Draw(0, 99) < percent; }

    SInstrumentPlan m_Plan;
    uint64_t m_nSeed;
    std::mt19937_64 m_Random;
    CWatchdog& m_Watchdog;
    wzsim::CPortFolder m_SimFolder;
    CWireRecord m_Record;
    std::unique_ptr<CSerialRelay> m_pSerialRelay;
    std::unique_ptr<CTcpRelay> m_pTcpRelay;
    std::string m_strAddress;
    std::unique_ptr<CSimProcess> m_pSim;
    SFault m_Fault;
    wzsim::CInstrument m_Oracle;
    std::map<std::string, std::string> m_Expected;
    std::vector<std::string> m_Commands;
    mutable std::map<unsigned, std::unique_ptr<wzsim::CInstrument>> m_ForeignOracles;
    ForeignAnswer m_Foreign;
    // Per channel: what each run so far is owed, and how many of them the reading under way has met.
    mutable std::map<unsigned, std::vector<size_t>> m_ForeignAnswers;
    mutable std::map<unsigned, size_t> m_ForeignSeen;

    uint32_t m_nHandle = 0;
    bool m_bRestartedSinceConnect = false;
    int32_t m_nReadTimeoutInForce = 1000; // 0: none (a serial port after WZ_SendCMD with 0)
    int64_t m_nPauseMs = 0;               // added to the watchdog's bounds while the instrument is paused
    uint64_t m_nUnique = 0;

    std::vector<SCall> m_Calls;
    size_t m_nJudged = 0;
    size_t m_nChecked = 0;
    size_t m_nSteps = 0;
    std::vector<std::string> m_WrongAnswers;
    std::vector<std::string> m_Failures;
    mutable std::mutex m_LogLock;
    std::vector<std::string> m_Log;
};

} // namespace wzcampaign
