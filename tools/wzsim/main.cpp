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
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace
{

using namespace wzsim;

constexpr int kUsageError = 2;

struct STcpAddress
{
    std::string strAddress = kLoopbackAddress;
    uint16_t nPort = 0;
};

struct SInstrumentSpec
{
    std::optional<unsigned> port;
    std::optional<STcpAddress> tcp;
    unsigned nModel = 0;
    SInstrumentOptions options;
    SProtocolFaults protocolFaults;
    SNetFaults netFaults;

    bool HasLine() const { return port || tcp; }
};

struct SCommandLine
{
    std::string strPorts;
    std::vector<SInstrumentSpec> instruments;
    bool bHelp = false;
    bool bList = false;
};

void PrintUsage()
{
    std::fputs(
        "usage: wzsim [--ports DIR] [--com N | --tcp [ADDR:]PORT] [--model N] [--crlf | --cr]\n"
        "             [--fault F]... [--seed N] [--com N | --tcp [ADDR:]PORT  --model N ...]...\n"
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
        "  --crlf, --cr  the line mode at power-on (default: the model's)\n"
        "  --fault F     any line: silent | noreply | slow:MS[:GAP_MS] | garbage | hangup[:EXCHANGES]\n"
        "                | lateack:MS (the byte acknowledging an exchange comes MS late) | none\n"
        "                text dialect: unended (answer lines without their line end) | cronly (CR\n"
        "                alone, also in CR LF mode)\n"
        "                binary dialect: wrongcheck | withhold:N (firmware statuses) | wrongstatus:N\n"
        "                | resend:CHUNK | withholdchunk:CHUNK | deafresync\n"
        "                file store: refuse | announce:LENGTH | shortdata\n"
        "                TCP only: reset[:BYTES] (resets the connection once, after BYTES answer bytes)\n"
        "  --seed N      seeds the garbage fault's random bytes (default 1)\n"
        "  --list        lists the simulated models with the interfaces of the real instruments;\n"
        "                the library connects to a model only on an interface it has, though\n"
        "                wzsim serves any model on any line\n",
        stdout);
}

std::optional<unsigned> ParseNumber(std::string_view text)
{
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "[ADDR:]PORT"; throws std::invalid_argument.
STcpAddress ParseTcpAddress(std::string_view text)
{
    STcpAddress tcp;
    const size_t colon = text.rfind(':');
    if (colon != std::string_view::npos)
    {
        tcp.strAddress = std::string(text.substr(0, colon));
        text.remove_prefix(colon + 1);
    }
    std::optional<unsigned> port = ParseNumber(text);
    if (!port || *port > 65535)
        throw std::invalid_argument("--tcp needs [ADDRESS:]PORT with a port of 0 to 65535");
    tcp.nPort = static_cast<uint16_t>(*port);
    return tcp;
}

void ApplyAnyFault(std::string_view fault, SInstrumentSpec& spec)
{
    if (!ApplyFault(fault, spec.options.faults) && !ApplyProtocolFault(fault, spec.protocolFaults) &&
        !ApplyNetFault(fault, spec.netFaults))
        throw std::invalid_argument("unknown fault: " + std::string(fault));
}

void CheckInstruments(const std::vector<SInstrumentSpec>& instruments)
{
    std::set<unsigned> ports;
    std::set<std::pair<std::string, uint16_t>> tcpPorts;
    for (const SInstrumentSpec& spec : instruments)
    {
        if (spec.port && !ports.insert(*spec.port).second)
            throw std::invalid_argument("COM" + std::to_string(*spec.port) + " is given twice");
        if (spec.tcp && spec.tcp->nPort != 0 &&
            !tcpPorts.insert({spec.tcp->strAddress, spec.tcp->nPort}).second)
            throw std::invalid_argument("TCP port " + std::to_string(spec.tcp->nPort) + " is given twice");
        if (!spec.tcp && spec.netFaults.nResetAfterBytes >= 0)
            throw std::invalid_argument("the reset fault needs an instrument on --tcp");
    }
}

// Throws std::invalid_argument with the message for the user.
SCommandLine ParseCommandLine(int argc, char** argv)
{
    SCommandLine line;
    line.instruments.emplace_back();
    auto value = [&](int& i) -> std::string_view
    {
        if (i + 1 >= argc) throw std::invalid_argument(std::string(argv[i]) + " needs a value");
        return argv[++i];
    };
    auto number = [&](int& i)
    {
        std::string_view option = argv[i];
        std::optional<unsigned> n = ParseNumber(value(i));
        if (!n) throw std::invalid_argument(std::string(option) + " needs a number");
        return *n;
    };
    for (int i = 1; i < argc; ++i)
    {
        std::string_view arg = argv[i];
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
            if (port == 0) throw std::invalid_argument("--com needs a port number of 1 or more");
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
            current.nModel = number(i);
            if (!FindModel(current.nModel))
                throw std::invalid_argument("no model has the number " + std::to_string(current.nModel));
        }
        else if (arg == "--crlf" || arg == "--cr")
            current.options.crlf = arg == "--crlf";
        else if (arg == "--fault")
            ApplyAnyFault(value(i), current);
        else if (arg == "--seed")
            current.options.nSeed = number(i);
        else
            throw std::invalid_argument("unknown option " + std::string(arg));
    }
    for (SInstrumentSpec& spec : line.instruments)
        if (!spec.HasLine()) spec.port = 1;
    CheckInstruments(line.instruments);
    if (line.strPorts.empty())
        if (const char* env = std::getenv("WZLINK_PORTS")) line.strPorts = env;
    return line;
}

std::string DialectList(const CInstrument& instrument)
{
    std::string list;
    for (const std::string& name : instrument.DialectNames())
        list += (list.empty() ? "" : ",") + name;
    return list.empty() ? "none" : list;
}

void ListModels()
{
    std::printf("%-5s  %-34s  %-21s  %-5s  %s\n", "model", "name", "interfaces", "line", "dialects");
    for (const SModel& model : Models())
    {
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
    std::unique_ptr<CInstrument> pInstrument;
    std::unique_ptr<CPtyServer> pPty;
    std::unique_ptr<CTcpServer> pTcp;
    std::unique_ptr<CPortLink> pLink;
};

int WaitForStopSignal(const sigset_t& signals)
{
    int signal = 0;
    sigwait(&signals, &signal);
    return signal;
}

void CheckPortFolder(const SCommandLine& line)
{
    if (std::none_of(line.instruments.begin(), line.instruments.end(), [](const auto& s) { return s.port; }))
        return;
    if (line.strPorts.empty())
        throw std::invalid_argument("no port folder: give --ports or set WZLINK_PORTS");
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(line.strPorts, ec);
    if (!std::filesystem::exists(status))
        throw std::invalid_argument("the port folder " + line.strPorts + " does not exist");
    if (!std::filesystem::is_directory(status))
        throw std::invalid_argument("the port folder " + line.strPorts + " is not a folder");
}

SServed StartInstrument(const SInstrumentSpec& spec)
{
    SServed s;
    s.pInstrument = std::make_unique<CInstrument>(*FindModel(spec.nModel), spec.options);
    InstallProtocolFaults(*s.pInstrument, spec.protocolFaults);
    if (spec.tcp)
    {
        NoteMissingPort(s.pInstrument->Model(), portEthernet, "Ethernet port");
        s.pTcp = std::make_unique<CTcpServer>(*s.pInstrument, spec.tcp->strAddress, spec.tcp->nPort,
                                              spec.netFaults);
        NoteUnreachablePort(*s.pTcp);
    }
    else
    {
        NoteMissingPort(s.pInstrument->Model(), portSerial, "serial port");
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
    std::string faults = DescribeFaults(instrument.GetFaults());
    for (const std::string& more :
         {DescribeProtocolFaults(spec.protocolFaults), DescribeNetFaults(spec.netFaults)})
        if (!more.empty()) faults = (faults == "none" ? "" : faults + " ") + more;
    std::printf("%s: model %u \"%s\", %s, dialects %s, faults %s\n", where.c_str(),
                instrument.Model().nNumber, instrument.Model().szName, instrument.IsCrLf() ? "CR LF" : "CR",
                DialectList(instrument).c_str(), faults.c_str());
}

int Serve(const SCommandLine& line)
{
    CheckPortFolder(line);

    // Every thread inherits the blocked signals, so only sigwait below sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    // Every server first, so a TCP port that cannot be had leaves no link behind; a port that is taken
    // throws, and the links made before it go with served.
    std::vector<SServed> served;
    for (const SInstrumentSpec& spec : line.instruments)
        served.push_back(StartInstrument(spec));
    for (size_t i = 0; i < served.size(); ++i)
        if (served[i].pPty)
            served[i].pLink = std::make_unique<CPortLink>(line.strPorts, *line.instruments[i].port,
                                                          served[i].pPty->SlavePath());
    for (size_t i = 0; i < served.size(); ++i)
        PrintInstrument(served[i], line.instruments[i]);
    std::fflush(stdout);

    WaitForStopSignal(signals);
    return 0; // the links go and the servers stop as served goes out of scope
}

} // namespace

int main(int argc, char** argv)
{
    SCommandLine line;
    try
    {
        line = ParseCommandLine(argc, argv);
    }
    catch (const std::invalid_argument& e)
    {
        // One line that says what is wrong: the whole help after it would push it off the screen.
        std::fprintf(stderr, "wzsim: %s (see wzsim --help)\n", e.what());
        return kUsageError;
    }
    try
    {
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
    catch (const std::invalid_argument& e)
    {
        std::fprintf(stderr, "wzsim: %s\n", e.what()); // the port folder, which the message names
        return kUsageError;
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "wzsim: %s\n", e.what());
        return 1;
    }
}
