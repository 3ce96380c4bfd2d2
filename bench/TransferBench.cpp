// Throughput of the firmware transfer (WriteDataBlocks, whole and in chunks of the drivers' 0x8000
// bytes) and of the file transfer (SaveFile, LoadFile). The exported functions carry text commands only,
// so these run on the device layer's command engine, CWzCommands, on the library's own streams as a
// driver holds them: the IP stream to TCP on this process's loopback address, and the serial stream on a
// pseudo-terminal opened as a COM port. Beside each, a plain client moves the same bytes to the same
// simulated instrument, written from the wire format the instrument understands; the summary gives the
// library's bytes per second as a share of the plain client's.
#include "bench/BenchSupport.h"

#include "device/WzCommands.h"
#include "streamio/ip/IpStream.h"
#include "streamio/serial/Rs232Stream.h"
#include "tests/support/MemoryStream.h"
#include "tools/wzsim/BinaryDialect.h"
#include "tools/wzsim/FileStore.h"

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace wzbench
{
namespace
{

using Device::CWzCommands;
using StreamIO::CIoStream;
using wztest::CMemoryStream;

constexpr uint32_t kBytes = 1 << 20;
constexpr uint32_t kChunkBytes = 0x8000;
constexpr int kCrc32 = 2; // the check the Durovan 3 verifies its firmware data with
constexpr unsigned kComPort = 2;
const std::wstring kPath = L"bench.bin";
const std::string kPlainPath = "bench.bin";
// The engine waits this long before a text command on every stream whose name does not begin with "COM" (the
// serial streams are named "\\.\COM<n>", so they wait too); the plain client does not.
constexpr double kPauseSeconds = 0.005;

enum class ELink
{
    Tcp,
    Pty
};

SLinePair& Lines()
{
    // The file commands expect the instrument's lines to end in CR alone.
    static SLinePair lines(kComPort, 0,
                           []
                           {
                               wzsim::SInstrumentOptions options;
                               options.crlf = false;
                               return options;
                           }());
    return lines;
}

wzsim::CInstrument& InstrumentOf(ELink link)
{
    return link == ELink::Tcp ? Lines().tcpInstrument : Lines().ptyInstrument;
}

const std::vector<uint8_t>& Payload()
{
    static const std::vector<uint8_t> bytes = []
    {
        std::vector<uint8_t> data(kBytes);
        for (size_t i = 0; i < data.size(); ++i)
            data[i] = static_cast<uint8_t>(i * 7 + i / 251);
        return data;
    }();
    return bytes;
}

std::string AsString(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

// ---- the plain client, from the wire format

uint32_t PlainCrc32(const uint8_t* data, size_t count)
{
    static const std::array<uint32_t, 256> table = []
    {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i)
        {
            uint32_t c = i;
            for (int bit = 0; bit < 8; ++bit)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < count; ++i)
        crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

void PutLe(uint8_t* at, uint32_t value, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        at[i] = static_cast<uint8_t>(value >> (8 * i));
}

bool PlainStatusOk(int fd)
{
    uint8_t status = 0xFF;
    return PlainReceive(fd, &status, 1) && status == 0;
}

// 0xC6 0xF8 0x01, checked, the length; the data; their CRC-32; one status byte.
bool PlainFirmwareWhole(int fd, std::vector<uint8_t>& data)
{
    uint8_t head[8] = {0xC6, 0xF8, 0x01, 0x01};
    PutLe(head + 4, kBytes, 4);
    uint8_t check[4];
    PutLe(check, PlainCrc32(data.data(), data.size()), 4);
    return PlainSend(fd, head, sizeof head) && PlainSend(fd, data.data(), data.size()) &&
           PlainSend(fd, check, sizeof check) && PlainStatusOk(fd);
}

// 0xC9 0xF8 0x01, checked, the length, the chunk size; then each chunk with its CRC-32 and a status byte.
bool PlainFirmwareChunked(int fd, std::vector<uint8_t>& data)
{
    uint8_t head[11] = {0xC9, 0xF8, 0x01, 0x01};
    PutLe(head + 4, kBytes, 4);
    PutLe(head + 8, kChunkBytes, 3);
    if (!PlainSend(fd, head, sizeof head)) return false;
    for (uint32_t at = 0; at < kBytes; at += kChunkBytes)
    {
        const uint32_t size = std::min(kChunkBytes, kBytes - at);
        uint8_t check[4];
        PutLe(check, PlainCrc32(data.data() + at, size), 4);
        if (!PlainSend(fd, data.data() + at, size) || !PlainSend(fd, check, sizeof check) ||
            !PlainStatusOk(fd))
            return false;
    }
    return true;
}

// 0x10, the reply byte, the command line and CR.
bool PlainAnnounce(int fd, const std::string& command)
{
    char reply = 0;
    const std::string line = command + '\r';
    return PlainSend(fd, "\x10", 1) && PlainReceive(fd, &reply, 1) && PlainSend(fd, line.data(), line.size());
}

// SAVE "path", its answer line; the length and the data; "Y" and CR.
bool PlainSave(int fd, std::vector<uint8_t>& data)
{
    uint8_t length[4];
    PutLe(length, kBytes, 4);
    char answer[2] = {};
    return PlainAnnounce(fd, "SAVE \"" + kPlainPath + "\"") && PlainSkipLine(fd) &&
           PlainSend(fd, length, sizeof length) && PlainSend(fd, data.data(), data.size()) &&
           PlainReceive(fd, answer, sizeof answer) && answer[0] == 'Y';
}

// LOAD "path"; the instrument answers the length and the data.
bool PlainLoad(int fd, std::vector<uint8_t>& data)
{
    uint8_t length[4] = {};
    if (!PlainAnnounce(fd, "LOAD \"" + kPlainPath + "\"") || !PlainReceive(fd, length, sizeof length))
        return false;
    const uint32_t size = uint32_t(length[0]) | uint32_t(length[1]) << 8 | uint32_t(length[2]) << 16 |
                          uint32_t(length[3]) << 24;
    return size == data.size() && PlainReceive(fd, data.data(), size);
}

// ---- the library

bool LibraryFirmwareWhole(CWzCommands& engine, CMemoryStream& data)
{
    data.SeekTo(0);
    return engine.WriteDataBlocks(&data, kBytes, kCrc32, 0, nullptr) == kBytes;
}

bool LibraryFirmwareChunked(CWzCommands& engine, CMemoryStream& data)
{
    data.SeekTo(0);
    return engine.WriteDataBlocks(&data, kBytes, kCrc32, kChunkBytes, nullptr) == kBytes;
}

bool LibrarySave(CWzCommands& engine, CMemoryStream& data)
{
    data.SeekTo(0);
    return engine.SaveFile(kPath, &data);
}

bool LibraryLoad(CWzCommands& engine, CMemoryStream& data)
{
    data.SeekTo(0);
    return engine.LoadFile(&data, kPath);
}

// ---- what each operation leaves where its bytes went

void ForgetFirmware(wzsim::CInstrument& instrument)
{
    wzsim::Binary(instrument).strFirmware.clear();
}
std::string Firmware(wzsim::CInstrument& instrument, const std::vector<uint8_t>&)
{
    return wzsim::Binary(instrument).strFirmware;
}
void ForgetFile(wzsim::CInstrument& instrument)
{
    wzsim::Files(instrument).files.erase(kPlainPath);
}
std::string SavedFile(wzsim::CInstrument& instrument, const std::vector<uint8_t>&)
{
    return wzsim::Files(instrument).files[kPlainPath];
}
void StoreFile(wzsim::CInstrument& instrument)
{
    wzsim::Files(instrument).files[kPlainPath] = AsString(Payload());
}
std::string Loaded(wzsim::CInstrument&, const std::vector<uint8_t>& loaded)
{
    return AsString(loaded);
}

struct SOperation
{
    const char* name;
    const char* what;
    bool bLoads;  // the bytes come from the instrument
    bool bPauses; // a text command goes first, with the text dialect's 5 ms pause before it
    bool (*library)(CWzCommands& engine, CMemoryStream& data);
    bool (*plain)(int fd, std::vector<uint8_t>& data);
    void (*prepare)(wzsim::CInstrument& instrument);
    std::string (*arrived)(wzsim::CInstrument& instrument, const std::vector<uint8_t>& loaded);
};

const SOperation kOperations[] = {
    {"FirmwareWhole", "firmware, whole", false, false, LibraryFirmwareWhole, PlainFirmwareWhole,
     ForgetFirmware, Firmware},
    {"FirmwareChunked", "firmware, chunks of 0x8000", false, false, LibraryFirmwareChunked,
     PlainFirmwareChunked, ForgetFirmware, Firmware},
    {"SaveFile", "SaveFile", false, true, LibrarySave, PlainSave, ForgetFile, SavedFile},
    {"LoadFile", "LoadFile", true, false, LibraryLoad, PlainLoad, StoreFile, Loaded},
};

std::unique_ptr<CIoStream> OpenLibraryStream(ELink link)
{
    try
    {
        if (link == ELink::Tcp)
        {
            auto stream = std::make_unique<StreamIO::CIpStream>();
            if (stream->Open(Lines().tcp.StreamName(), StreamIO::ofReadWrite)) return stream;
        }
        else
        {
            auto stream = std::make_unique<StreamIO::CRs232Stream>();
            StreamIO::SRs232Settings settings;
            if (stream->OpenPort(kComPort, StreamIO::ofReadWrite, &settings)) return stream;
        }
    }
    catch (const StreamIO::CStreamException&)
    {
    }
    return nullptr;
}

std::vector<uint8_t> StartBytes(const SOperation& operation)
{
    return operation.bLoads ? std::vector<uint8_t>(kBytes, 0) : Payload();
}

void Finish(benchmark::State& state, const SOperation& operation, ELink link,
            const std::vector<uint8_t>& loaded)
{
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kBytes);
    if (operation.arrived(InstrumentOf(link), loaded) != AsString(Payload()))
        state.SkipWithError("the bytes did not arrive unchanged");
}

void RunLibrary(benchmark::State& state, const SOperation& operation, ELink link)
{
    operation.prepare(InstrumentOf(link));
    std::unique_ptr<CIoStream> stream = OpenLibraryStream(link);
    if (!stream)
    {
        state.SkipWithError("no line to the instrument");
        return;
    }
    CWzCommands engine(stream.get());
    CMemoryStream data(StartBytes(operation));
    // A first transfer, not timed, warms the connection and the allocator.
    if (!operation.library(engine, data))
    {
        state.SkipWithError("transfer failed");
        return;
    }
    for (auto _ : state)
        if (!operation.library(engine, data))
        {
            state.SkipWithError("transfer failed");
            return;
        }
    Finish(state, operation, link, data.Bytes());
}

void RunPlain(benchmark::State& state, const SOperation& operation, ELink link)
{
    operation.prepare(InstrumentOf(link));
    const int fd = link == ELink::Tcp ? PlainConnect(Lines().tcp.Address(), Lines().tcp.Port())
                                      : PlainOpenTty(Lines().pty.SlavePath());
    if (fd < 0)
    {
        state.SkipWithError("no line to the instrument");
        return;
    }
    std::vector<uint8_t> data = StartBytes(operation);
    if (!operation.plain(fd, data))
    {
        state.SkipWithError("transfer failed");
        close(fd);
        return;
    }
    for (auto _ : state)
        if (!operation.plain(fd, data))
        {
            state.SkipWithError("transfer failed");
            close(fd);
            return;
        }
    close(fd);
    Finish(state, operation, link, data);
}

} // namespace

void SetUpTransferBenchmarks()
{
    Lines();
    struct
    {
        ELink link;
        const char* name;
        const char* what;
    } const links[] = {{ELink::Tcp, "Tcp", "TCP"}, {ELink::Pty, "Pty", "a pseudo-terminal"}};
    for (const SOperation& operation : kOperations)
        for (const auto& link : links)
        {
            const std::string base = std::string("BM_") + operation.name + link.name;
            benchmark::RegisterBenchmark((base + "Library").c_str(), RunLibrary, operation, link.link)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
            benchmark::RegisterBenchmark((base + "Plain").c_str(), RunPlain, operation, link.link)
                ->UseRealTime()
                ->Unit(benchmark::kMillisecond);
            AddRatio(std::string(operation.what) + " over " + link.what, base + "Library", base + "Plain",
                     "target 80 %", ERatio::Throughput);
            if (operation.bPauses)
                AddRatio(std::string(operation.what) + " over " + link.what + ", less the pause",
                         base + "Library", base + "Plain", "the 5 ms before its text command",
                         ERatio::Throughput, kPauseSeconds);
        }
}

} // namespace wzbench
