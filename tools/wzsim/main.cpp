// wzsim: serves simulated instruments on pseudo-terminals linked as COM<n> in a port folder, so the
// library and the panel can be tried without hardware. Runs until SIGINT, SIGTERM or SIGHUP.
#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/Models.h"
#include "tools/wzsim/PtyServer.h"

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

struct SInstrumentSpec
{
    std::optional<unsigned> port;
    unsigned nModel = 0;
    SInstrumentOptions options;
};

struct SCommandLine
{
    std::string strPorts;
    std::vector<SInstrumentSpec> instruments;
    bool bHelp = false;
    bool bList = false;
};

void PrintUsage(FILE* to)
{
    std::fputs(
        "usage: wzsim [--ports DIR] [--com N] [--model N] [--crlf | --cr] [--fault F]... [--seed N]\n"
        "             [--com N --model N ...]...\n"
        "       wzsim --list | --help\n"
        "\n"
        "Serves simulated instruments on pseudo-terminals linked as DIR/COM<N> until SIGINT, SIGTERM\n"
        "or SIGHUP, and prints one line per instrument. Point the library at DIR with WZLINK_PORTS.\n"
        "\n"
        "  --ports DIR   the port folder (default: $WZLINK_PORTS)\n"
        "  --com N       the port number of an instrument (default 1); a further --com starts the\n"
        "                description of another instrument, which the options after it describe\n"
        "  --model N     the model number (default 0; --list shows them)\n"
        "  --crlf, --cr  the line mode at power-on (default: the model's)\n"
        "  --fault F     silent | noreply | slow:MS[:GAP_MS] | garbage | hangup[:EXCHANGES] | none\n"
        "  --seed N      seeds the garbage fault's random bytes (default 1)\n"
        "  --list        lists the simulated models\n",
        to);
}

std::optional<unsigned> ParseNumber(std::string_view text)
{
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Throws std::invalid_argument with the message for the user.
SCommandLine ParseCommandLine(int argc, char** argv)
{
    SCommandLine line;
    line.instruments.emplace_back();
    auto value = [&](int& i) -> std::string_view
    {
        if (i + 1 >= argc)
            throw std::invalid_argument(std::string(argv[i]) + " needs a value");
        return argv[++i];
    };
    auto number = [&](int& i)
    {
        std::string_view option = argv[i];
        std::optional<unsigned> n = ParseNumber(value(i));
        if (!n)
            throw std::invalid_argument(std::string(option) + " needs a number");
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
            if (port == 0)
                throw std::invalid_argument("--com needs a port number of 1 or more");
            if (current.port)
                line.instruments.emplace_back();
            line.instruments.back().port = port;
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
        {
            std::string_view fault = value(i);
            if (!ApplyFault(fault, current.options.faults))
                throw std::invalid_argument("unknown fault: " + std::string(fault));
        }
        else if (arg == "--seed")
            current.options.nSeed = number(i);
        else
            throw std::invalid_argument("unknown option: " + std::string(arg));
    }
    std::set<unsigned> ports;
    for (SInstrumentSpec& spec : line.instruments)
    {
        spec.port = spec.port.value_or(1);
        if (!ports.insert(*spec.port).second)
            throw std::invalid_argument("COM" + std::to_string(*spec.port) + " is given twice");
    }
    if (line.strPorts.empty())
        if (const char* env = std::getenv("WZLINK_PORTS"))
            line.strPorts = env;
    return line;
}

std::string DialectList(const CInstrument& instrument)
{
    std::string list;
    for (const std::string& name : instrument.DialectNames())
        list += (list.empty() ? "" : ",") + name;
    return list.empty() ? "none simulated yet" : list;
}

void ListModels()
{
    for (const SModel& model : Models())
    {
        CInstrument instrument(model);
        std::printf("%2u  %-36s %-5s %s\n", model.nNumber, model.szName, model.bCrLf ? "CRLF" : "CR",
                    DialectList(instrument).c_str());
    }
}

struct SServed
{
    std::unique_ptr<CInstrument> pInstrument;
    std::unique_ptr<CPtyServer> pServer;
    std::filesystem::path link;
};

// Removes our link, unless something else has replaced it meanwhile.
void Unlink(const SServed& served)
{
    std::error_code ec;
    if (std::filesystem::read_symlink(served.link, ec) == served.pServer->SlavePath())
        std::filesystem::remove(served.link, ec);
}

int WaitForStopSignal(const sigset_t& signals)
{
    int signal = 0;
    sigwait(&signals, &signal);
    return signal;
}

int Serve(const SCommandLine& line)
{
    if (line.strPorts.empty())
        throw std::invalid_argument("no port folder: give --ports or set WZLINK_PORTS");
    if (!std::filesystem::is_directory(line.strPorts))
        throw std::invalid_argument("the port folder " + line.strPorts + " does not exist");

    // Every thread inherits the blocked signals, so only sigwait below sees them.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    std::vector<SServed> served;
    for (const SInstrumentSpec& spec : line.instruments)
    {
        SServed s;
        s.pInstrument = std::make_unique<CInstrument>(*FindModel(spec.nModel), spec.options);
        s.pServer = std::make_unique<CPtyServer>(*s.pInstrument);
        s.link = std::filesystem::path(line.strPorts) / ("COM" + std::to_string(*spec.port));
        served.push_back(std::move(s));
        served.back().pServer->LinkAs(line.strPorts, *spec.port);
    }
    for (const SServed& s : served)
    {
        const CInstrument& instrument = *s.pInstrument;
        std::printf("%s -> %s: model %u \"%s\", %s, dialects %s, faults %s\n", s.link.c_str(),
                    s.pServer->SlavePath().c_str(), instrument.Model().nNumber, instrument.Model().szName,
                    instrument.IsCrLf() ? "CR LF" : "CR", DialectList(instrument).c_str(),
                    DescribeFaults(instrument.GetFaults()).c_str());
    }
    std::fflush(stdout);

    WaitForStopSignal(signals);
    for (const SServed& s : served)
        Unlink(s);
    return 0; // the servers stop as served goes out of scope
}

} // namespace

int main(int argc, char** argv)
{
    try
    {
        SCommandLine line = ParseCommandLine(argc, argv);
        if (line.bHelp)
        {
            PrintUsage(stdout);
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
        std::fprintf(stderr, "wzsim: %s\n", e.what());
        PrintUsage(stderr);
        return kUsageError;
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "wzsim: %s\n", e.what());
        return 1;
    }
}
