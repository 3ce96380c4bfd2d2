// wzbenchsim: the simulated instruments of a benchmark run, in a process of their own (as a real
// instrument is outside the host), started by wzbench. wzsim serves the same instruments; this host adds
// what a benchmark needs and a user does not: the simulator's record of what arrived, asked for on
// standard input, so that each side's bytes can be checked after its timed rounds.
//
//   wzbenchsim ADDRESS PORTS_DIR INSTRUMENT...
//   INSTRUMENT: NAME=tcp:MODEL:PORT | NAME=com:MODEL:N (linked as PORTS_DIR/COM<N>) | NAME=pty:MODEL,
//   each optionally followed by ":cr" (lines end in CR alone at power-on)
//
// It prints "NAME tcp ADDRESS PORT" or "NAME pty SLAVE" for each instrument, then "ready". Requests, one
// a line, each answered with one line:
//   firmware NAME    the last firmware transfer: "<bytes> <CRC-32 in hex>", then forgets it
//   records NAME     what a bootloader programmed from S-records, in address order: "<bytes> <CRC-32 in
//                    hex>" ("gap" when the records do not follow on one another), then forgets it
//   file NAME PATH   a stored file: "<bytes> <CRC-32 in hex>" ("0 0" when there is none), then deletes it
//   mode NAME M      puts a binary-dialect instrument in mode M: "ok"
//   switch NAME MS   makes each of its mode switches (but into mode 0) take MS milliseconds: "ok"
//   signature NAME   the signature it identifies with, in hex
//   coversets NAME N a cover meter stores its first data set N times, in both forms: "ok"
// The end of standard input (wzbench ended, however), SIGTERM (also sent when wzbench dies), SIGINT or
// SIGHUP stop every server and the process, which then removes the COM links it made (those still leading
// to its lines) and PORTS_DIR itself when nothing else is left in it: a run that is killed leaves no
// folder behind.
#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/Models.h"
#include "tools/wzsim/dialects/BinaryDialect.h"
#include "tools/wzsim/dialects/BootDialect.h"
#include "tools/wzsim/dialects/FileStore.h"
#include "tools/wzsim/models/CoverMeter.h"
#include "tools/wzsim/transports/PortLink.h"
#include "tools/wzsim/transports/PtyServer.h"
#include "tools/wzsim/transports/TcpServer.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <malloc.h>
#include <map>
#include <memory>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <unistd.h>
#include <vector>

namespace
{

struct SServed
{
    std::unique_ptr<wzsim::CInstrument> pInstrument;
    std::unique_ptr<wzsim::CPtyServer> pPty;
    std::unique_ptr<wzsim::CTcpServer> pTcp;
    std::unique_ptr<wzsim::CPortLink> pLink; // destroyed first: removed while its line still serves
};

uint32_t Crc32(const std::string& bytes)
{
    uint32_t crc = 0xFFFFFFFFu;
    for (const char c : bytes)
    {
        crc ^= static_cast<uint8_t>(c);
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

std::string Digest(const std::string& bytes)
{
    char line[32];
    std::snprintf(line, sizeof line, "%zu %08x", bytes.size(), Crc32(bytes));
    return line;
}

std::vector<std::string> Split(const std::string& text, char by)
{
    std::vector<std::string> parts;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, by);)
        parts.push_back(part);
    return parts;
}

// "NAME=KIND:MODEL[:N][:cr]"; throws on what it cannot serve, and on a COM port that is taken.
SServed Start(const std::string& spec, const std::string& address, const std::string& ports,
              std::string& where)
{
    const size_t equals = spec.find('=');
    const std::vector<std::string> parts = Split(spec.substr(equals + 1), ':');
    if (equals == std::string::npos || parts.size() < 2)
        throw std::invalid_argument("bad instrument: " + spec);
    const wzsim::SModel* model = wzsim::FindModel(static_cast<unsigned>(std::stoul(parts[1])));
    if (model == nullptr) throw std::invalid_argument("no such model: " + spec);
    wzsim::SInstrumentOptions options;
    if (parts.back() == "cr") options.crlf = false;
    SServed s;
    s.pInstrument = std::make_unique<wzsim::CInstrument>(*model, options);
    const std::string name = spec.substr(0, equals);
    if (parts[0] == "tcp" && parts.size() >= 3)
    {
        s.pTcp = std::make_unique<wzsim::CTcpServer>(*s.pInstrument, address,
                                                     static_cast<uint16_t>(std::stoul(parts[2])));
        where = name + " tcp " + s.pTcp->Address() + " " + std::to_string(s.pTcp->Port());
    }
    else if (parts[0] == "com" || parts[0] == "pty")
    {
        s.pPty = std::make_unique<wzsim::CPtyServer>(*s.pInstrument);
        if (parts[0] == "com")
        {
            const unsigned port = static_cast<unsigned>(std::stoul(parts[2]));
            s.pLink = std::make_unique<wzsim::CPortLink>(ports, port, s.pPty->SlavePath());
        }
        where = name + " pty " + s.pPty->SlavePath();
    }
    else
        throw std::invalid_argument("bad instrument: " + spec);
    return s;
}

std::string Answer(const std::string& request, std::map<std::string, SServed>& served)
{
    const std::vector<std::string> words = Split(request, ' ');
    if (words.size() < 2 || served.count(words[1]) == 0) return "unknown";
    wzsim::CInstrument& instrument = *served[words[1]].pInstrument;
    if (words[0] == "firmware")
    {
        std::string& firmware = wzsim::Binary(instrument).strFirmware;
        const std::string digest = Digest(firmware);
        firmware.clear();
        return digest;
    }
    if (words[0] == "records")
    {
        auto& memory = wzsim::Bootloader(instrument).memory;
        std::string programmed;
        bool gap = false;
        for (const auto& [address, data] : memory)
        {
            gap = gap || address != memory.begin()->first + programmed.size();
            programmed += data;
        }
        memory.clear();
        return gap ? "gap" : Digest(programmed);
    }
    if (words[0] == "file" && words.size() == 3)
    {
        auto& files = wzsim::Files(instrument).files;
        const auto file = files.find(words[2]);
        if (file == files.end()) return "0 0";
        const std::string digest = Digest(file->second);
        files.erase(file);
        return digest;
    }
    if (words[0] == "switch" && words.size() == 3)
    {
        wzsim::SBinaryState& state = wzsim::Binary(instrument);
        state.switchMs.fill(static_cast<uint32_t>(std::stoul(words[2])));
        state.switchMs[0] = 0;
        return "ok";
    }
    if (words[0] == "coversets" && words.size() == 3)
    {
        wzsim::SCoverState& state = wzsim::CoverMeter(instrument);
        if (state.records.empty() || state.texts.empty()) return "unknown";
        const size_t count = std::stoul(words[2]);
        state.records.assign(count, std::string(state.records.front()));
        state.texts.assign(count, std::string(state.texts.front()));
        return "ok";
    }
    if (words[0] == "signature") return std::string(instrument.Model().Field("signature"));
    if (words[0] == "mode" && words.size() == 3)
    {
        wzsim::Binary(instrument).nMode = static_cast<uint8_t>(std::stoul(words[2]));
        return "ok";
    }
    return "unknown";
}

// Answers the requests on standard input, one a line, until it ends or one of the signals comes.
void AnswerRequests(std::map<std::string, SServed>& served, int signals)
{
    std::string pending;
    for (;;)
    {
        pollfd p[2] = {{0, POLLIN, 0}, {signals, POLLIN, 0}};
        if (poll(p, 2, -1) < 0)
        {
            if (errno == EINTR) continue;
            return;
        }
        if (p[1].revents != 0) return;
        char block[512];
        const ssize_t n = read(0, block, sizeof block);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        pending.append(block, static_cast<size_t>(n));
        for (size_t end = pending.find('\n'); end != std::string::npos; end = pending.find('\n'))
        {
            const std::string request = pending.substr(0, end);
            pending.erase(0, end + 1);
            std::cout << Answer(request, served) << std::endl;
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    // The signals that end a run arrive on a descriptor, as a line of standard input does, so that the
    // host ends the same way for each; blocked before any server thread starts, which inherits the mask.
    sigset_t stops;
    sigemptyset(&stops);
    for (const int signal : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&stops, signal);
    sigprocmask(SIG_BLOCK, &stops, nullptr);
    const int signals = signalfd(-1, &stops, SFD_CLOEXEC);
    // A benchmark that dies however leaves no simulator behind.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Megabytes of transfer data are allocated and freed for every operation. With glibc's thresholds
    // that adapt to them, some operations get memory that must be faulted in again and others do not,
    // which the simulator then adds to one side's time or the other's; fixed ones keep the memory.
    mallopt(M_MMAP_THRESHOLD, 64 << 20);
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    std::signal(SIGPIPE, SIG_IGN);
    if (signals < 0)
    {
        std::perror("wzbenchsim: signalfd");
        return 1;
    }
    if (argc < 4)
    {
        std::fprintf(stderr, "usage: wzbenchsim ADDRESS PORTS_DIR NAME=KIND:MODEL[:N][:cr]...\n");
        return 2;
    }
    int result = 0;
    try
    {
        std::map<std::string, SServed> served;
        for (int i = 3; i < argc; ++i)
        {
            std::string where;
            SServed s = Start(argv[i], argv[1], argv[2], where);
            served.emplace(where.substr(0, where.find(' ')), std::move(s));
            std::cout << where << '\n';
        }
        std::cout << "ready" << std::endl;
        AnswerRequests(served, signals);
    } // the links go and the servers stop as served goes out of scope
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "wzbenchsim: %s\n", e.what());
        result = 1;
    }
    rmdir(argv[2]); // once its links are gone; fails, and so keeps it, when anything else is in it
    return result;
}
