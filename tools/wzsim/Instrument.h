// A simulated instrument: bytes from the host in, the instrument's bytes out with the delays between
// them. It knows nothing of the line it sits on; a transport (the scripted stream of the tests, a
// pseudo-terminal) feeds it and delivers what it answers.
//
// The bytes are dispatched at the byte level: while no exchange is in progress, each dialect the
// model speaks is offered the next byte, and the first one that recognises it as the start of one of
// its exchanges takes every following byte until that exchange has finished. An exchange may hand the
// line on to a follow-up exchange (raw data after a text command), so any protocol can be plugged in.
#pragma once

#include "tools/wzsim/Models.h"
#include "tools/wzsim/faults/Faults.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <typeindex>
#include <typeinfo>
#include <vector>

namespace wzsim
{

class CInstrument;

// Bytes the instrument sends, nDelayMs after the previous chunk (the first one: after the input that
// caused it).
struct SChunk
{
    std::string strBytes;
    uint32_t nDelayMs = 0;
};

struct SOutput
{
    std::vector<SChunk> chunks;
    bool bHangUp = false; // the instrument drops the line after the chunks

    // Every byte of the chunks, in order.
    std::string Bytes() const;
};

// One exchange in progress. It sees every byte the host sends until it reports that it has finished.
class IExchange
{
public:
    virtual ~IExchange() = default;
    // Takes bytes from the front of input and returns how many it took. An exchange that finishes
    // leaves the bytes after its end untaken; they go to the next exchange.
    virtual size_t Feed(CInstrument& instrument, std::string_view input) = 0;
    virtual bool IsFinished() const = 0;
};

// A protocol of the instrument, recognised by the first byte of each of its exchanges.
class IDialect
{
public:
    virtual ~IDialect() = default;
    virtual const char* Name() const = 0;
    // A new exchange when first opens one of this dialect's exchanges; null otherwise. The exchange is
    // then fed from first on.
    virtual std::unique_ptr<IExchange> Begin(CInstrument& instrument, uint8_t first) = 0;
    // Called once when the instrument is built, to set up state the dialect needs from the start.
    virtual void Attach(CInstrument&) {}
};

// What the remote-login commands check and answer.
struct SLoginState
{
    std::string strPassword; // the password that logs in; empty: any password does
    uint16_t nFlags = 3;     // the flags a login answers with
    bool bAcceptCode = true; // false: the form with a code is refused, only the short form works
    bool bLoggedIn = false;
    std::string strUser; // who logged in last
};

// What the power query answers.
struct SPowerState
{
    uint32_t nBatteryMv = 3950;
    bool bMains = false;
};

struct SInstrumentOptions
{
    std::optional<bool> crlf; // the line mode at power-on; unset: the model's
    SFaults faults;
    uint32_t nSeed = 1; // seeds the random bytes of the garbage fault, so a run can be repeated
};

// The byte an instrument acknowledges the start of an exchange with.
inline constexpr uint8_t kReplyByte = 0x06;

class CInstrument
{
public:
    explicit CInstrument(const SModel& model, const SInstrumentOptions& options = {});
    ~CInstrument();
    CInstrument(const CInstrument&) = delete;
    CInstrument& operator=(const CInstrument&) = delete;

    // Transport side; every operation of the instrument is safe to call from any thread.
    SOutput Receive(std::string_view bytes);
    const SModel& Model() const { return m_Model; }
    void SetFaults(const SFaults& faults);
    SFaults GetFaults() const;
    bool IsHungUp() const;
    // Whether the line fault of the faults in force has struck (false while its byte has not come).
    bool LineFaultStruck() const;
    // Everything the host sent, in order, since construction or the last ClearReceived (at most the
    // last MiB).
    std::string Received() const;
    void ClearReceived();
    // The names of the dialects this instrument speaks (those of the model that are simulated), the
    // number lines it sends unasked included.
    std::vector<std::string> DialectNames() const;

    // The rate the line runs at, as the transport sees it before it hands over input (0: the transport
    // has no rate, as the scripted stream).
    void SetLineRate(unsigned baud);
    // The rate the instrument's UART runs at (0: any). Input that arrives while the line runs at
    // another rate is lost, as a UART reads only noise then.
    void SetExpectedRate(unsigned baud);
    unsigned ExpectedRate() const;

    // State that commands read and change.
    bool IsCrLf() const;
    void SetCrLf(bool crlf);
    SLoginState Login() const;
    void SetLogin(const SLoginState& login);
    SPowerState Power() const;
    void SetPower(const SPowerState& power);

    // For exchanges, while they are fed.
    // The faults the exchange being fed meets: none where the faults spare the set-up and it is part of
    // it, the faults in force otherwise.
    SFaults ExchangeFaults() const;
    // The exchange being fed carries a set-up command (IsSetUpCommand), an identification or another.
    // Where the faults spare the set-up, its answer then meets none, and after an identification the
    // set-up is over for the exchanges that begin later.
    void NoteSetUpCommand(bool identification);
    // Acknowledges the start of an exchange (unless the faults suppress it).
    void SendReplyByte();
    // Sends an answer, as the faults let it through (delayed, garbled or not at all).
    void SendAnswer(std::string_view bytes);
    // The exchange that takes the line over when the current one finishes.
    void Continue(std::unique_ptr<IExchange> next);
    // State that a dialect or a command set keeps per instrument (a file store, a binary mode), made
    // on first use and kept for the instrument's life.
    template <class T> T& State()
    {
        std::lock_guard lock(m_Mutex);
        std::shared_ptr<void>& state = m_States[std::type_index(typeid(T))];
        if (!state) state = std::make_shared<T>();
        return *static_cast<T*>(state.get());
    }

private:
    void Dispatch(std::string_view input);
    bool BeginExchange(uint8_t first);
    std::string Garbage();
    void AppendDelayed(std::string_view bytes, const SFaults& faults);
    // The line fault on the bytes from the host; true when the line drops.
    bool StrikeInbound(std::string& input);
    // The line fault on what the input caused.
    void StrikeOutbound();

    mutable std::recursive_mutex m_Mutex;
    const SModel& m_Model;
    std::vector<std::unique_ptr<IDialect>> m_Dialects;
    std::unique_ptr<IExchange> m_pExchange;
    std::unique_ptr<IExchange> m_pNext;
    SFaults m_Faults;
    bool m_bCrLf;
    bool m_bHungUp = false;
    // Exchanges begun that the hang-up fault counts (with the set-up spared, those after it).
    unsigned m_nExchanges = 0;
    // The host has had the identification answered, which ends the set-up the faults may spare.
    bool m_bIdentified = false;
    bool m_bSpared = false; // the exchange being fed meets no fault
    unsigned m_nLineRate = 0;
    unsigned m_nExpectedRate = 0;
    SLoginState m_Login;
    SPowerState m_Power;
    std::mt19937 m_Random;
    std::string m_strReceived;
    SOutput m_Output; // what the input being received has caused so far
    // Bytes of each direction since the faults were set, and whether the line fault has struck.
    uint64_t m_nLineIn = 0;
    uint64_t m_nLineOut = 0;
    bool m_bLineStruck = false;
    std::map<std::type_index, std::shared_ptr<void>> m_States;
};

} // namespace wzsim
