// The run's simulator process: bench/simhost's wzbenchsim, started beside this program with every
// instrument of the run, talked to through a pipe each way. Its TCP instruments listen on this
// process's own loopback address (so the connect job's fixed port 3728 never meets another run), its
// COM ports are linked in a private temporary folder, and it ends when its standard input closes or its
// parent-death signal comes: at the end of the run, or when this process dies however (SIGKILL too). It
// then removes its links and the folder.
#include "bench/BenchSupport.h"

#include "wzlink.h"

#include "device/WzDevice.h"
#include "device/factory/DeviceFactory.h"
#include "streamio/ip/IpStream.h"
#include "streamio/serial/Rs232Stream.h"
#include "tests/support/Loopback.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <stdexcept>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace wzbench
{
namespace
{

// Every instrument of the run: its name, and how wzbenchsim serves it ("cr": lines end in CR alone, as
// the file commands expect).
const char* const kInstruments[] = {
    "exports=tcp:0:3728", // WZ_ConnectDevice on Ethernet looks for an instrument on port 3728
    "serial=com:0:1",     // and on serial, for COM1 of WZLINK_PORTS
    "id-tcp=tcp:0:0",       "id-pty=pty:0",         // the plain client's "@ID@"
    "lib-tcp=tcp:0:0:cr",   "plain-tcp=tcp:0:0:cr", // transfers over TCP
    "lib-pty=com:0:2:cr",   "plain-pty=pty:0:cr",   // and over a pseudo-terminal (COM2)
    "lib-upd1=com:1:3:cr",  "plain-upd1=pty:1:cr",  // a firmware update of the binary family
    "lib-upd0=tcp:0:0",     "plain-upd0=tcp:0:0",   // and of the OS family, on Ethernet
    "lib-upd20=com:20:20",  "plain-upd20=pty:20",   // and of the Live family
    "lib-upd7=com:7:7:cr",  "plain-upd7=pty:7:cr",  // and of the S-record family
    "lib-cover=com:3:4:cr", "plain-cover=pty:3:cr", // the cover meter's data sets
};

bool Pin(const std::vector<int>& cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (const int cpu : cpus)
        CPU_SET(cpu, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

// The cpus of --cpus: this process's and the simulator's; false when none were given or they cannot be
// had. The simulator inherits the cpus of this process when it is started.
bool PinnedCpus(std::vector<int>& own, std::vector<int>& simulator)
{
    std::vector<int> cpus;
    if (Options().strCpus.empty() || !ParseCpus(Options().strCpus, cpus)) return false;
    own.assign(cpus.begin(), cpus.begin() + 1);
    simulator = cpus.size() > 1 ? std::vector<int>(cpus.begin() + 1, cpus.end()) : own;
    return true;
}

std::string ProgramFolder()
{
    std::error_code error;
    return std::filesystem::read_symlink("/proc/self/exe", error).parent_path().string();
}

class CSimulatorProcess
{
public:
    CSimulatorProcess()
    {
        char folder[] = "/tmp/wzbench-XXXXXX";
        if (mkdtemp(folder) == nullptr) throw std::runtime_error("no temporary folder");
        m_strFolder = folder;
        setenv("WZLINK_PORTS", m_strFolder.c_str(), 1);
        m_strAddress = wztest::ProcessLoopbackAddress();

        std::vector<std::string> words = {ProgramFolder() + "/simhost/wzbenchsim", m_strAddress, m_strFolder};
        words.insert(words.end(), std::begin(kInstruments), std::end(kInstruments));
        std::vector<char*> argv;
        for (std::string& word : words)
            argv.push_back(word.data());
        argv.push_back(nullptr);

        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
            throw std::runtime_error("no pipes");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
        posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
        std::vector<int> own, simulator;
        const bool pinned = PinnedCpus(own, simulator);
        if (pinned && !Pin(simulator))
            throw std::runtime_error("cannot run on the cpus " + Options().strCpus);
        const int spawned = posix_spawn(&m_nPid, argv[0], &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // Every thread this process starts from now on inherits its cpu.
        if (pinned) Pin(own);
        close(toChild[0]);
        close(fromChild[1]);
        m_nRequests = toChild[1];
        m_nAnswers = fromChild[0];
        if (spawned != 0) throw std::runtime_error("cannot start " + words[0]);

        for (std::string line = ReadLine(); line != "ready"; line = ReadLine())
        {
            if (line.empty()) throw std::runtime_error("the simulator did not start");
            // "NAME tcp ADDRESS PORT" or "NAME pty SLAVE"
            char name[64], kind[8], where[256];
            unsigned port = 0;
            if (std::sscanf(line.c_str(), "%63s %7s %255s %u", name, kind, where, &port) < 3)
                throw std::runtime_error("the simulator said " + line);
            m_Places[name] = {where, static_cast<uint16_t>(port)};
        }
    }

    ~CSimulatorProcess()
    {
        close(m_nRequests); // the end of its standard input stops it
        // Its standard output closes when it has ended; one that does not end in 5 s is killed.
        for (;;)
        {
            pollfd p{m_nAnswers, POLLIN, 0};
            const int ready = poll(&p, 1, 5000);
            if (ready < 0 && errno == EINTR) continue;
            char block[512];
            if (ready == 1 && read(m_nAnswers, block, sizeof block) > 0) continue;
            if (ready != 1) kill(m_nPid, SIGKILL);
            break;
        }
        waitpid(m_nPid, nullptr, 0);
        close(m_nAnswers);
        // It removes the folder itself; this is for a simulator that had to be killed.
        std::error_code error;
        std::filesystem::remove_all(m_strFolder, error);
    }

    const SPlace& Place(const std::string& name) const
    {
        static const SPlace none;
        const auto place = m_Places.find(name);
        return place == m_Places.end() ? none : place->second;
    }

    std::string Ask(const std::string& request)
    {
        const std::string line = request + '\n';
        if (write(m_nRequests, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
        return ReadLine();
    }

    pid_t Pid() const { return m_nPid; }
    const std::string& Folder() const { return m_strFolder; }
    const std::string& Address() const { return m_strAddress; }

private:
    // The next line it prints; empty when none came within 10 s.
    std::string ReadLine()
    {
        for (;;)
        {
            if (const size_t end = m_strPending.find('\n'); end != std::string::npos)
            {
                std::string line = m_strPending.substr(0, end);
                m_strPending.erase(0, end + 1);
                return line;
            }
            pollfd p{m_nAnswers, POLLIN, 0};
            if (poll(&p, 1, 10000) != 1) return {};
            char block[512];
            const ssize_t n = read(m_nAnswers, block, sizeof block);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return {};
            m_strPending.append(block, static_cast<size_t>(n));
        }
    }

    std::string m_strFolder, m_strAddress, m_strPending;
    std::map<std::string, SPlace> m_Places;
    pid_t m_nPid = -1;
    int m_nRequests = -1, m_nAnswers = -1;
};

CSimulatorProcess& Simulator()
{
    static CSimulatorProcess simulator;
    return simulator;
}

} // namespace

const SPlace& Instrument(const std::string& name)
{
    return Simulator().Place(name);
}

std::string AskSimulator(const std::string& request)
{
    return Simulator().Ask(request);
}

std::string Digest(const uint8_t* bytes, size_t count)
{
    char line[32];
    std::snprintf(line, sizeof line, "%zu %08x", count, Crc32(bytes, count));
    return line;
}

const std::string& PortFolder()
{
    return Simulator().Folder();
}

pid_t SimulatorPid()
{
    return Simulator().Pid();
}

bool ParseCpus(const std::string& text, std::vector<int>& cpus)
{
    cpus.clear();
    const char* at = text.c_str();
    while (*at != '\0')
    {
        char* end = nullptr;
        const long first = std::strtol(at, &end, 10);
        long last = first;
        if (end == at || first < 0 || first >= CPU_SETSIZE) return false;
        if (*end == '-')
        {
            at = end + 1;
            last = std::strtol(at, &end, 10);
            if (end == at || last < first || last >= CPU_SETSIZE) return false;
        }
        for (long cpu = first; cpu <= last; ++cpu)
            cpus.push_back(static_cast<int>(cpu));
        if (*end != ',' && *end != '\0') return false;
        at = *end == ',' ? end + 1 : end;
    }
    return !cpus.empty();
}

std::string CpusOf(pid_t pid)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(pid, sizeof set, &set) != 0) return "unknown";
    std::string list;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set)) list += (list.empty() ? "" : ",") + std::to_string(cpu);
    return list;
}

namespace
{

// The model's driver on an opened stream (null: it did not open), attached on the interface and, when
// identify, identified; null when the attach or the identification failed.
std::unique_ptr<Device::CWzDevice> AttachDriver(unsigned model, std::unique_ptr<StreamIO::CIoStream> stream,
                                                int interfaceType, bool identify)
{
    std::unique_ptr<Device::CWzDevice> device(Device::CreateDevice(model));
    try
    {
        if (!stream || !device || !device->AttachStream(stream.get(), interfaceType)) return nullptr;
    }
    catch (const StreamIO::CStreamException&)
    {
        return nullptr;
    }
    stream.release(); // the device's now
    Device::SDeviceInfo info;
    return !identify || device->Identify(info) ? std::move(device) : nullptr;
}

} // namespace

std::unique_ptr<Device::CWzDevice> OpenDriver(unsigned model, unsigned comPort, uint32_t baudRate,
                                              bool identify)
{
    auto stream = std::make_unique<StreamIO::CRs232Stream>();
    StreamIO::SRs232Settings settings;
    if (baudRate != 0) settings.nBaudRate = baudRate;
    try
    {
        if (!stream->OpenPort(comPort, StreamIO::ofReadWrite, &settings)) stream.reset();
    }
    catch (const StreamIO::CStreamException&)
    {
        stream.reset();
    }
    return AttachDriver(model, std::move(stream), Device::ifSerial, identify);
}

std::unique_ptr<Device::CWzDevice> OpenDriver(unsigned model, const SPlace& place)
{
    auto stream = std::make_unique<StreamIO::CIpStream>();
    const std::string name = "IP:" + place.strAddress + ":" + std::to_string(place.nPort);
    try
    {
        if (!stream->Open(std::wstring(name.begin(), name.end()), StreamIO::ofReadWrite)) stream.reset();
    }
    catch (const StreamIO::CStreamException&)
    {
        stream.reset();
    }
    return AttachDriver(model, std::move(stream), Device::ifEthernet, true);
}

uint32_t ConnectSerial()
{
    Simulator();
    return WZ_ConnectDevice(kModel, WZ_INTERFACE_SERIAL, 0, 1, nullptr, 5000);
}

uint32_t ConnectEthernet()
{
    return WZ_ConnectDevice(kModel, WZ_INTERFACE_ETHERNET, 0, 0, Instrument("exports").strAddress.c_str(),
                            5000);
}

} // namespace wzbench
