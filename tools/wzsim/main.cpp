// wzsim: serves simulated instruments on pseudo-terminals linked as COM<n> in a port folder and on
// TCP ports, so the library and the panel can be tried without hardware. Runs until SIGINT, SIGTERM or
// SIGHUP.
#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/Models.h"
#include "tools/wzsim/faults/ProtocolFaults.h"
#include "tools/wzsim/transports/PortLink.h"
#include "tools/wzsim/transports/PtyServer.h"
#include "tools/wzsim/transports/TcpServer.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace
{

using namespace wzsim;

// Parses the command line into one spec per instrument, checks it, and builds each instrument with
// its faults. Each one is served on a TCP listener or a pseudo-terminal, every pseudo-terminal is
// linked into the port folder, and one line per instrument is printed before the program waits for
// a stop signal. Options apply to the instrument begun by the last --com or --tcp, or to the first
// instrument before either. Command-line mistakes travel as CUsageError and exit with this code;
// other failures exit with 1, and a clean stop with 0.
constexpr int kUsageError = 2;

// A mistake in the command line; hint is where the user finds what is right.
class CUsageError : public std::invalid_argument
{
public:
    // The hint defaults to the help command; an empty hint makes main print the message alone.
    explicit CUsageError(const std::string& message, const char* hint = "wzsim --help")
        : std::invalid_argument(message), m_szHint(hint)
    {
    }
    const char* Hint() const { return m_szHint; }

private:
    // Kept as a bare pointer, so it must outlive the exception; every hint passed here is a string
    // literal.
    const char* m_szHint;
};

struct STcpAddress
{
    std::string strAddress = kLoopbackAddress;
    uint16_t nPort = 0;
};

struct SInstrumentSpec
{
    // At most one of port and tcp is set by the parser, since either option opens a new spec when
    // the current one already has a line.
    std::optional<unsigned> port;
    std::optional<STcpAddress> tcp;
    std::optional<unsigned> model;
    SInstrumentOptions options;
    // Copied into the line faults only after all options are read, so that "--fault none" does not
    // undo it.
    bool bSpareSetUp = false;
    SProtocolFaults protocolFaults;
    SNetFaults netFaults;

    // True once --com or --tcp has given this instrument a place to be served.
    bool HasLine() const { return port || tcp; }
};

struct SCommandLine
{
    // Empty until --ports or, failing that, the WZLINK_PORTS variable fills it.
    std::string strPorts;
    std::vector<SInstrumentSpec> instruments;
    bool bHelp = false;
    bool bList = false;
};

void PrintUsage()
{
    std::fputs(
        "usage: wzsim [--ports DIR] [--com N | --tcp [ADDR:]PORT] [--model N] [--crlf | --cr]\n"
        "             [--fault F]... [--spare-setup] [--seed N]\n"
        "             [--com N | --tcp [ADDR:]PORT  --model N ...]...\n"
        "       wzsim --list | --help\n"
        "\n"
        "Serves simulated instruments on pseudo-terminals linked as DIR/COM<N> and on TCP ports until\n"
        "SIGINT, SIGTERM or SIGHUP, and prints one line per instrument. Point the library at DIR with\n"
        "WZLINK_PORTS. On Ethernet, WZ_ConnectDevice takes an address and connects to its port 3728:\n"
        "serve an instrument there with --tcp ADDR:3728 and pass ADDR; several go on several loopback\n"
        "addresses (127.0.0.1, 127.0.0.2, ...: all of 127/8 is this machine), each at 3728.\n"
        "\n"
        "  --ports DIR   the port folder (default: $WZLINK_PORTS); needed for --com only\n"
        "  --com N       serves an instrument on COM<N>; each --com or --tcp starts the description\n"
        "                of another instrument, which the options after it describe (without either:\n"
        "                one instrument on COM1)\n"
        "  --tcp [ADDR:]PORT\n"
        "                serves an instrument on TCP, listening on ADDR (default 127.0.0.1) and PORT\n"
        "                (0: any free port). The library reaches only port 3728, the instrument's;\n"
        "                another is for a TCP client of your own. Models 0 and 10 are the instruments\n"
        "                with an Ethernet port.\n"
        "  --model N     the model number (default 0; --list shows them)\n"
        "  --crlf, --cr  the line mode at power-on (default: the model's); one of the two\n"
        "  --fault F     any line:\n"
        "                  silent        answers nothing, not even the reply byte (0x06) that\n"
        "                                acknowledges the 0x10 opening each exchange\n"
        "                  noreply       leaves out that reply byte, answers the rest\n"
        "                  lateack:MS    sends that reply byte MS late\n"
        "                  slow:MS[:GAP_MS]  waits MS before each answer (and GAP_MS between its bytes)\n"
        "                  garbage       sends random bytes instead of each answer\n"
        "                  hangup[:N]    drops the line when exchange N+1 begins (default 0: the\n"
        "                                first); a connect's own exchanges count (line mode and\n"
        "                                identification: EC?, EC0, @ID@), see --spare-setup\n"
        "                  line:in|out:BYTE:close|change|noise  drops the line at, changes, or puts\n"
        "                                noise before byte BYTE (from 0) the host sends (in) or the\n"
        "                                instrument answers (out)\n"
        "                  none          clears the faults given before it\n"
        "                text dialect: unended (answer lines without their line end) | cronly (CR\n"
        "                alone, also in CR LF mode)\n"
        "                binary dialect: wrongcheck | withhold:N (firmware statuses) | wrongstatus:N\n"
        "                | resend:CHUNK | withholdchunk:CHUNK | deafresync\n"
        "                file store: refuse | announce:LENGTH | shortdata\n"
        "                TCP only: reset[:BYTES] (resets the connection once, after BYTES answer bytes)\n"
        "  --spare-setup silent, noreply, lateack, slow, garbage, hangup, unended and cronly\n"
        "                spare the set-up, so WZ_ConnectDevice succeeds and they show on the\n"
        "                commands after it (try ID or GPOW): no exchange meets them until the\n"
        "                identification @ID@ has been answered, and later the set-up commands (EC?,\n"
        "                EC0, EC1, @ID@ and the Live models' RMInNa, RMSeNu, RMFWVe, RMHWVe) still\n"
        "                get sound answers; silent, noreply and lateack strike before a command has\n"
        "                come, so a later connect meets them. With the set-up spared,\n"
        "                hangup:N counts the exchanges after @ID@\n"
        "  --seed N      seeds the garbage fault's random bytes (default 1)\n"
        "  --list        lists the simulated models with the interfaces of the real instruments;\n"
        "                the library connects to a model only on an interface it has, though\n"
        "                wzsim serves any model on any line\n"
        "\n"
        "Exits with 0 when stopped, 2 for a mistake in the command line, 1 when it cannot serve (a\n"
        "port that is taken: the message says what stands there).\n",
        stdout);
}

// Accepts only a whole, non-empty run of decimal digits that fits an unsigned. A sign, spaces,
// trailing text or an overflow all give nullopt.
std::optional<unsigned> ParseNumber(std::string_view text)
{
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "[ADDR:]PORT"; throws CUsageError.
STcpAddress ParseTcpAddress(std::string_view text)
{
    STcpAddress tcp;
    // Splits at the last colon, so only the part after it is the port. Without a colon, "3728"
    // keeps the loopback default address.
    const size_t colon = text.rfind(':');
    if (colon != std::string_view::npos)
    {
        tcp.strAddress = std::string(text.substr(0, colon));
        text.remove_prefix(colon + 1);
    }
    std::optional<unsigned> port = ParseNumber(text);
    // The port is checked before the address, so "bad:99999" reports the port first.
    if (!port || *port > 65535) throw CUsageError("--tcp needs [ADDRESS:]PORT with a port of 0 to 65535");
    if (!IsIpv4Address(tcp.strAddress))
        throw CUsageError("--tcp needs an IPv4 address such as 127.0.0.2, not \"" + tcp.strAddress + "\"");
    tcp.nPort = static_cast<uint16_t>(*port);
    return tcp;
}

void ApplyAnyFault(std::string_view fault, SInstrumentSpec& spec)
{
    // The && chain stops at the first parser that knows the word, so each fault word sets exactly
    // one group of faults.
    if (!ApplyFault(fault, spec.options.faults) && !ApplyProtocolFault(fault, spec.protocolFaults) &&
        !ApplyNetFault(fault, spec.netFaults))
        throw CUsageError("unknown fault: " + std::string(fault));
}

void CheckInstruments(const std::vector<SInstrumentSpec>& instruments)
{
    std::set<unsigned> ports;
    std::set<std::pair<std::string, uint16_t>> tcpPorts;
    for (const SInstrumentSpec& spec : instruments)
    {
        if (spec.port && !ports.insert(*spec.port).second)
            throw CUsageError("COM" + std::to_string(*spec.port) + " is given twice");
        if (spec.tcp && spec.tcp->nPort != 0 &&
            !tcpPorts.insert({spec.tcp->strAddress, spec.tcp->nPort}).second)
            throw CUsageError("TCP port " + std::to_string(spec.tcp->nPort) + " is given twice");
        // The reset fault counts as set from zero up, as in "reset:0".
        if (!spec.tcp && spec.netFaults.nResetAfterBytes >= 0)
            throw CUsageError("the reset fault needs an instrument on --tcp");
    }
}

// Throws CUsageError with the message for the user.
SCommandLine ParseCommandLine(int argc, char** argv)
{
    SCommandLine line;
    // Starts with one spec so that options given before any --com or --tcp describe the first
    // instrument.
    line.instruments.emplace_back();
    // Moves i past the value it returns, so the main loop skips the value as well.
    auto value = [&](int& i) -> std::string_view
    {
        if (i + 1 >= argc) throw CUsageError(std::string(argv[i]) + " needs a value");
        return argv[++i];
    };
    auto number = [&](int& i)
    {
        // The option name is taken before value() advances i, so the error names the option and
        // not its value.
        std::string_view option = argv[i];
        std::optional<unsigned> n = ParseNumber(value(i));
        if (!n) throw CUsageError(std::string(option) + " needs a number");
        return *n;
    };
    for (int i = 1; i < argc; ++i)
    {
        std::string_view arg = argv[i];
        // This reference can dangle after emplace_back grows the vector. The --com and --tcp
        // branches therefore write through back() once they have added a spec.
        SInstrumentSpec& current = line.instruments.back();
        if (arg == "--help" || arg == "-h")
            line.bHelp = true;
        else if (arg == "--list")
            line.bList = true;
        else if (arg == "--ports")
            line.strPorts = value(i);
        else if (arg == "--com")
        {
            unsigned port = number(i);
            if (port == 0) throw CUsageError("--com needs a port number of 1 or more");
            // The first --com fills the spec that already holds earlier options. For "--model 3
            // --com 2 --com 4", model 3 belongs to COM2 and the COM4 instrument gets the default
            // model.
            if (current.HasLine()) line.instruments.emplace_back();
            line.instruments.back().port = port;
        }
        else if (arg == "--tcp")
        {
            STcpAddress tcp = ParseTcpAddress(value(i));
            if (current.HasLine()) line.instruments.emplace_back();
            line.instruments.back().tcp = tcp;
        }
        else if (arg == "--model")
        {
            const unsigned model = number(i);
            // The model is checked here, so StartInstrument can dereference FindModel without
            // testing it.
            if (!FindModel(model))
                throw CUsageError("no model has the number " + std::to_string(model), "wzsim --list");
            // One instrument is one model: a second number is a slip, not a choice.
            if (current.model && *current.model != model)
                throw CUsageError("one instrument cannot be model " + std::to_string(*current.model) +
                                  " and " + std::to_string(model) + " (each --com or --tcp starts another)");
            current.model = model;
        }
        else if (arg == "--crlf" || arg == "--cr")
        {
            const bool crlf = arg == "--crlf";
            // Giving the same mode twice is allowed; only a change of mode is refused.
            if (current.options.crlf && *current.options.crlf != crlf)
                throw CUsageError("--crlf and --cr contradict each other: give one line mode per instrument");
            current.options.crlf = crlf;
        }
        else if (arg == "--fault")
            ApplyAnyFault(value(i), current);
        else if (arg == "--spare-setup")
            current.bSpareSetUp = true;
        else if (arg == "--seed")
            current.options.nSeed = number(i);
        else
            throw CUsageError("unknown option " + std::string(arg));
    }
    for (SInstrumentSpec& spec : line.instruments)
    {
        // An instrument given by no --com or --tcp is served on COM1, which is why a bare "wzsim"
        // serves one instrument there.
        if (!spec.HasLine()) spec.port = 1;
        // After every fault, so "--fault none" clears the faults only.
        spec.options.faults.bSpareSetUp = spec.bSpareSetUp;
    }
    // Runs after the defaults are filled in, so two instruments that both fell back to COM1 are
    // caught as duplicates.
    CheckInstruments(line.instruments);
    // The environment variable is read only when --ports was not given.
    if (line.strPorts.empty())
        if (const char* env = std::getenv("WZLINK_PORTS")) line.strPorts = env;
    return line;
}

std::string DialectList(const CInstrument& instrument)
{
    std::string list;
    for (const std::string& name : instrument.DialectNames())
        list += (list.empty() ? "" : ",") + name;
    // "none" stands in for a model that has no dialects.
    return list.empty() ? "none" : list;
}

void ListModels()
{
    std::printf("%-5s  %-34s  %-21s  %-5s  %s\n", "model", "name", "interfaces", "line", "dialects");
    for (const SModel& model : Models())
    {
        // Builds a throwaway instrument of each model only to ask it which dialects it has.
        CInstrument instrument(model);
        std::printf("%5u  %-34s  %-21s  %-5s  %s\n", model.nNumber, model.szName,
                    PortNames(model.nPorts).c_str(), model.bCrLf ? "CR LF" : "CR",
                    DialectList(instrument).c_str());
    }
}

// An instrument on a TCP port other than the instrument's: WZ_ConnectDevice takes an address only and
// connects to port 3728 of it, so only a client of the user's own gets there.
void NoteUnreachablePort(const CTcpServer& tcp)
{
    // Silent for the one port the library connects to.
    if (tcp.Port() == kInstrumentPort) return;
    std::fprintf(
        stderr,
        "wzsim: note: tcp %s:%u is not port %u, the only one WZ_ConnectDevice connects to; the library "
        "cannot reach it\n",
        tcp.Address().c_str(), tcp.Port(), kInstrumentPort);
}

// What a caller passes WZ_ConnectDevice for an instrument on port 3728 of address.
std::string ConnectAddress(const std::string& address)
{
    return address == "0.0.0.0" ? "\"127.0.0.1\" (or any address of this machine)" : "\"" + address + "\"";
}

// A model served on a line its real instrument does not have: the simulator answers there all the same
// (tests use that), but WZ_ConnectDevice refuses the model on that interface at once.
void NoteMissingPort(const SModel& model, NPort line, const char* lineName)
{
    // nPorts is a bit set of interfaces; a set bit for this line means the real instrument has it,
    // and no note is needed.
    if (model.nPorts & line) return;
    std::fprintf(stderr,
                 "wzsim: note: model %u \"%s\" has no %s (its interfaces: %s); WZ_ConnectDevice refuses it "
                 "there\n",
                 model.nNumber, model.szName, lineName, PortNames(model.nPorts).c_str());
}

// Destroyed in reverse: the link goes while its pseudo-terminal still serves, so no other program can
// have taken the name as a leftover by then.
struct SServed
{
    // Declared first so it is destroyed last, after the pseudo-terminal and TCP servers that were
    // built on it.
    std::unique_ptr<CInstrument> pInstrument;
    std::unique_ptr<CPtyServer> pPty;
    std::unique_ptr<CTcpServer> pTcp;
    // Declared last so it is destroyed first, removing the name while the pseudo-terminal behind
    // it still exists.
    std::unique_ptr<CPortLink> pLink;
};

int WaitForStopSignal(const sigset_t& signals)
{
    int signal = 0;
    // The signals are blocked in every thread, so sigwait is the only place they arrive. It
    // returns whichever of the three came first.
    sigwait(&signals, &signal);
    return signal;
}

void CheckPortFolder(const SCommandLine& line)
{
    // The folder matters only when some instrument is served on --com.
    if (std::none_of(line.instruments.begin(), line.instruments.end(), [](const auto& s) { return s.port; }))
        return;
    // The empty hint leaves off "see wzsim --help", since the message says what to give.
    if (line.strPorts.empty()) throw CUsageError("no port folder: give --ports or set WZLINK_PORTS", "");
    std::error_code ec;
    // The error_code overload reports a missing path as a status that exists() rejects, instead of
    // throwing.
    const std::filesystem::file_status status = std::filesystem::status(line.strPorts, ec);
    if (!std::filesystem::exists(status))
        throw CUsageError("the port folder " + line.strPorts + " does not exist", "");
    if (!std::filesystem::is_directory(status))
        throw CUsageError("the port folder " + line.strPorts + " is not a folder", "");
}

// A TCP port that cannot be listened on: an address this machine does not have is a mistake in the
// command line, a port in use is taken; anything else goes out as it is.
std::unique_ptr<CTcpServer> ListenOn(CInstrument& instrument, const SInstrumentSpec& spec)
{
    const std::string where = spec.tcp->strAddress + ":" + std::to_string(spec.tcp->nPort);
    try
    {
        return std::make_unique<CTcpServer>(instrument, spec.tcp->strAddress, spec.tcp->nPort,
                                            spec.netFaults);
    }
    catch (const std::system_error& e)
    {
        // An address the machine does not have is treated as a usage error (exit code 2). An
        // address in use becomes a runtime error (exit code 1) that says what to do.
        if (e.code().value() == EADDRNOTAVAIL)
            throw CUsageError("--tcp " + where + ": " + spec.tcp->strAddress +
                                  " is no address of this machine (all of 127/8 is)",
                              "");
        if (e.code().value() == EADDRINUSE)
            throw std::runtime_error("tcp " + where + " is taken: " + e.code().message() +
                                     " (another program, perhaps another wzsim, listens there). Stop that "
                                     "program, or choose another --tcp address or port.");
        // Any other socket failure goes on unchanged to main's generic handler.
        throw;
    }
}

SServed StartInstrument(const SInstrumentSpec& spec)
{
    SServed s;
    // The model was validated while parsing. Without --model, model 0 is used.
    s.pInstrument = std::make_unique<CInstrument>(*FindModel(spec.model.value_or(0)), spec.options);
    // Faults are installed before any server exists, so the first byte a client sends already
    // meets them.
    InstallProtocolFaults(*s.pInstrument, spec.protocolFaults);
    if (spec.tcp)
    {
        NoteMissingPort(s.pInstrument->Model(), portEthernet, "Ethernet port");
        s.pTcp = ListenOn(*s.pInstrument, spec);
        NoteUnreachablePort(*s.pTcp);
    }
    else
    {
        NoteMissingPort(s.pInstrument->Model(), portSerial, "serial port");
        // Without tcp the parser has always set a port, so every pseudo-terminal gets a COM number
        // for its link.
        s.pPty = std::make_unique<CPtyServer>(*s.pInstrument);
    }
    return s;
}

void PrintInstrument(const SServed& s, const SInstrumentSpec& spec)
{
    const CInstrument& instrument = *s.pInstrument;
    std::string where;
    if (s.pTcp)
    {
        where = "tcp " + s.pTcp->Address() + ":" + std::to_string(s.pTcp->Port());
        if (s.pTcp->Port() == kInstrumentPort)
            where += " -> WZ_ConnectDevice address " + ConnectAddress(s.pTcp->Address());
    }
    else
        where = s.pLink->Path().string() + " -> " + s.pPty->SlavePath();
    // DescribeFaults gives "none" when there are no line faults. It is replaced by, not joined to,
    // any protocol or network fault words.
    std::string faults = DescribeFaults(instrument.GetFaults());
    for (const std::string& more :
         {DescribeProtocolFaults(spec.protocolFaults), DescribeNetFaults(spec.netFaults)})
        if (!more.empty()) faults = (faults == "none" ? "" : faults + " ") + more;
    // The note is added only when some fault is listed.
    if (spec.bSpareSetUp && faults != "none") faults += " (sparing the set-up)";
    std::printf("%s: model %u \"%s\", %s, dialects %s, faults %s\n", where.c_str(),
                instrument.Model().nNumber, instrument.Model().szName, instrument.IsCrLf() ? "CR LF" : "CR",
                DialectList(instrument).c_str(), faults.c_str());
}

int Serve(const SCommandLine& line)
{
    // Checked before anything is started, so a bad folder leaves nothing to clean up.
    CheckPortFolder(line);

    // Every thread inherits the blocked signals, so only sigwait below sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    // Blocked before any server is created, so threads the servers start inherit the mask and
    // never take the signals themselves.
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Every server first, so a TCP port that cannot be had leaves no link behind; a port that is taken
    // throws, and the links made before it go with served.
    std::vector<SServed> served;
    // If a server throws, the instruments already started are destroyed with served as the
    // exception leaves Serve.
    for (const SInstrumentSpec& spec : line.instruments)
        served.push_back(StartInstrument(spec));
    for (size_t i = 0; i < served.size(); ++i)
        if (served[i].pPty)
            served[i].pLink = std::make_unique<CPortLink>(line.strPorts, *line.instruments[i].port,
                                                          served[i].pPty->SlavePath());
    for (size_t i = 0; i < served.size(); ++i)
        PrintInstrument(served[i], line.instruments[i]);
    // Flushed so that a program reading wzsim's output through a pipe sees the lines before wzsim
    // blocks.
    std::fflush(stdout);

    WaitForStopSignal(signals);
    return 0; // the links go and the servers stop as served goes out of scope
}

} // namespace

// What the user can do about a port that is taken.
const char* WayOut(const CPortTaken& taken)
{
    // Served() tells whether a running program holds the name (it must be stopped) or only a
    // leftover file (it can be removed).
    return taken.Served() ? "Stop that program, or choose another --ports folder or --com number."
                          : "Remove it, or choose another --ports folder or --com number.";
}

int main(int argc, char** argv)
{
    SCommandLine line;
    try
    {
        line = ParseCommandLine(argc, argv);
        // --help wins over --list when both are given.
        if (line.bHelp)
        {
            PrintUsage();
            return 0;
        }
        if (line.bList)
        {
            ListModels();
            return 0;
        }
        return Serve(line);
    }
    catch (const CUsageError& e)
    {
        // One line that says what is wrong: the whole help after it would push it off the screen.
        if (*e.Hint())
            std::fprintf(stderr, "wzsim: %s (see %s)\n", e.what(), e.Hint());
        else
            std::fprintf(stderr, "wzsim: %s\n", e.what()); // the message names what to mend
        return kUsageError;
    }
    catch (const CPortTaken& e)
    {
        std::fprintf(stderr, "wzsim: %s. %s\n", e.what(), WayOut(e));
        return 1;
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "wzsim: %s\n", e.what());
        return 1;
    }
}
