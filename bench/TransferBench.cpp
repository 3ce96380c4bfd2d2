// The firmware transfer (WriteDataBlocks, whole and in chunks of the drivers' 0x8000 bytes) and the file
// transfer (SaveFile, LoadFile), 2 MiB each. The exported functions carry text commands only, so these run
// on the device layer's command engine, CWzCommands, on the library's own streams as a driver holds them:
// the IP stream to the simulator's TCP port, and the serial stream on a pseudo-terminal opened as a COM
// port. Beside each, a plain client moves the same bytes to a like instrument of the same simulator,
// written from the wire format the instrument understands; afterwards the simulator reports what each
// instrument got.
#include "bench/BenchSupport.h"

#include "device/commands/WzCommands.h"
#include "streamio/ip/IpStream.h"
#include "streamio/serial/Rs232Stream.h"
#include "tests/support/MemoryStream.h"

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

constexpr uint32_t kBytes = 2 << 20;
constexpr uint32_t kChunkBytes = 0x8000;
constexpr int kCrc32 = 2;        // the check the Durovan 3 verifies its firmware data with
constexpr unsigned kComPort = 2; // where the simulator links the library's instrument on a pseudo-terminal
const std::wstring kPath = L"bench.bin";
const std::string kPlainPath = "bench.bin";

enum class ELink
{
    Tcp,
    Pty
};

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

// ---- the plain client, from the wire format

// The Durovan 3 checks its firmware data with CRC-32.
bool PlainWhole(int fd, std::vector<uint8_t>& data)
{
    return PlainFirmwareWhole(fd, data.data(), kBytes, true);
}

bool PlainChunked(int fd, std::vector<uint8_t>& data)
{
    return PlainFirmwareChunked(fd, data.data(), kBytes, kChunkBytes);
}

// SAVE "path", its answer line; the length and the data, in one write as the engine sends them; "Y"
// and CR.
bool PlainSave(int fd, std::vector<uint8_t>& data)
{
    uint8_t length[4];
    PutLe(length, kBytes, 4);
    char answer[2] = {};
    return PlainAnnounce(fd, "SAVE \"" + kPlainPath + "\"", kTextPauseMs) &&
           !PlainReceiveUntil(fd, "\r").empty() &&
           PlainSendParts(fd, {{length, sizeof length}, {data.data(), data.size()}}) &&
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

enum class EArrives
{
    Firmware, // the instrument's last firmware transfer
    File,     // the file it stores
    Here      // the target the bytes were loaded into
};

struct SOperation
{
    const char* name;
    const char* what;
    EArrives arrives;
    bool (*library)(CWzCommands& engine, CMemoryStream& data);
    bool (*plain)(int fd, std::vector<uint8_t>& data);
};

const SOperation kOperations[] = {
    {"FirmwareWhole", "firmware, whole", EArrives::Firmware, LibraryFirmwareWhole, PlainWhole},
    {"FirmwareChunked", "firmware, chunks of 0x8000", EArrives::Firmware, LibraryFirmwareChunked,
     PlainChunked},
    {"SaveFile", "SaveFile", EArrives::File, LibrarySave, PlainSave},
    {"LoadFile", "LoadFile", EArrives::Here, LibraryLoad, PlainLoad},
};

struct SLink
{
    ELink link;
    const char* name;
    const char* what;
    const char* libraryInstrument;
    const char* plainInstrument;
};

const SLink kLinks[] = {{ELink::Tcp, "Tcp", "TCP", "lib-tcp", "plain-tcp"},
                        {ELink::Pty, "Pty", "a pseudo-terminal", "lib-pty", "plain-pty"}};

std::unique_ptr<CIoStream> OpenLibraryStream(const SLink& link)
{
    try
    {
        if (link.link == ELink::Tcp)
        {
            const SPlace& place = Instrument(link.libraryInstrument);
            const std::string name = "IP:" + place.strAddress + ":" + std::to_string(place.nPort);
            auto stream = std::make_unique<StreamIO::CIpStream>();
            if (stream->Open(std::wstring(name.begin(), name.end()), StreamIO::ofReadWrite)) return stream;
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

// What the simulator holds of an operation's last bytes on one instrument.
bool ArrivedUnchanged(EArrives arrives, const std::string& instrument, const std::vector<uint8_t>& loaded)
{
    const std::string expected = Digest(Payload().data(), Payload().size());
    switch (arrives)
    {
    case EArrives::Firmware:
        return AskSimulator("firmware " + instrument) == expected;
    case EArrives::File:
        return AskSimulator("file " + instrument + " " + kPlainPath) == expected;
    case EArrives::Here:
        return loaded == Payload();
    }
    return false;
}

// Both sides of one operation on one link, each on its own instrument of the simulator.
struct SSides
{
    std::unique_ptr<CIoStream> stream;
    std::unique_ptr<CWzCommands> engine;
    std::unique_ptr<CMemoryStream> libraryData;
    int fd = -1;
    std::vector<uint8_t> plainData;

    ~SSides()
    {
        engine.reset();
        if (fd >= 0) close(fd);
    }
};

SComparison Transfer(benchmark::State& state, const SOperation& operation, const SLink& link)
{
    auto sides = std::make_shared<SSides>();
    sides->stream = OpenLibraryStream(link);
    sides->fd = link.link == ELink::Tcp ? PlainConnect(Instrument(link.plainInstrument))
                                        : PlainOpenTty(Instrument(link.plainInstrument));
    if (!sides->stream || sides->fd < 0)
    {
        state.SkipWithError("no line to the instrument");
        return {};
    }
    sides->engine = std::make_unique<CWzCommands>(sides->stream.get());
    sides->libraryData = std::make_unique<CMemoryStream>(Payload());
    sides->plainData = Payload();
    // A load needs the file there first: each side saves it with its own save.
    if (operation.arrives == EArrives::Here &&
        (!LibrarySave(*sides->engine, *sides->libraryData) || !PlainSave(sides->fd, sides->plainData)))
    {
        state.SkipWithError("the file to load could not be saved");
        return {};
    }
    SComparison c;
    c.strWhat = std::string(operation.what) + " over " + link.what;
    c.library = [sides, &operation] { return operation.library(*sides->engine, *sides->libraryData); };
    c.plain = [sides, &operation] { return operation.plain(sides->fd, sides->plainData); };
    c.check = [sides, &operation, &link]
    {
        return ArrivedUnchanged(operation.arrives, link.libraryInstrument, sides->libraryData->Bytes()) &&
               ArrivedUnchanged(operation.arrives, link.plainInstrument, sides->plainData);
    };
    return c;
}

} // namespace

void SetUpTransferBenchmarks()
{
    for (const SOperation& operation : kOperations)
        for (const SLink& link : kLinks)
            RegisterComparison(std::string(operation.name) + link.name,
                               [&operation, &link](benchmark::State& state)
                               { return Transfer(state, operation, link); });
}

} // namespace wzbench
