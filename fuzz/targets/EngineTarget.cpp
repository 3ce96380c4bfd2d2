// The command engine against an instrument whose answers come from the fuzz input. Byte 0 picks the
// operation; the chunks that follow are what the instrument answers to each write.
#include "device/commands/WzCommands.h"
#include "device/common/Callback.h"
#include "device/common/DeviceInfo.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/Targets.h"
#include "streamio/IoStream.h"
#include "tests/support/MemoryStream.h"
#include "tools/wzsim/Instrument.h"
#include "tools/wzsim/Models.h"

#include <array>
#include <functional>
#include <string>
#include <vector>

namespace wzfuzz
{
namespace
{

using Device::CWzCommands;

// Hours of virtual time: more than any operation's time-outs add up to.
constexpr uint64_t kEngineBoundMs = 6ull * 3600 * 1000;

// Ignores every event, so operations that want a progress sink run silently.
class CQuietProgress : public Device::CCallback
{
public:
    void OnDeviceFound(Device::CWzDevice*) override {}
    void OnStatusText(std::wstring&) override {}
    void OnUpdateFinished(std::wstring&, int) override {}
    void OnProgress(int, int, int) override {}
};

// Deterministic bytes, i*13+5 cut to 8 bits: byte 0 is 5, byte 1 is 18 and byte 20 is 9 (265 minus
// 256). Seeds and replays therefore send the same data.
std::vector<uint8_t> Firmware(size_t size)
{
    std::vector<uint8_t> bytes(size);
    for (size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<uint8_t>(i * 13 + 5);
    return bytes;
}

using Operation = std::function<void(CWzCommands& engine)>;

// Byte 0 of each input and seed indexes this list of 21 operations, for example 25 % 21 = 4, the
// login. Inserting or reordering entries changes what every stored seed and reproducer exercises.
const std::vector<Operation>& Operations()
{
    static const std::vector<Operation> operations = {
        [](CWzCommands& e)
        {
            char answer[64];
            e.QueryText("GVER", answer, sizeof answer, 500);
        },
        [](CWzCommands& e)
        {
            std::wstring answer;
            e.QueryIdentification(answer, 1000);
        },
        [](CWzCommands& e)
        {
            Device::SDeviceInfo info;
            e.QueryShortId(info);
        },
        [](CWzCommands& e)
        {
            std::wstring answer;
            e.QueryPower(answer);
        },
        [](CWzCommands& e)
        {
            Device::SRemoteLoginInfo login{L"service", L"secret", 0, 0x1234};
            e.Login(login);
            e.Logout();
        },
        [](CWzCommands& e) { e.SetLineMode(true, true); },
        [](CWzCommands& e)
        {
            std::wstring listing;
            e.ListDirectory(0, listing);
        },
        [](CWzCommands& e)
        {
            wztest::CMemoryStream target;
            e.LoadFile(&target, L"/data/file.txt");
        },
        [](CWzCommands& e)
        {
            wztest::CMemoryStream target;
            e.RequestFile(L"/data/file.txt", &target);
        },
        [](CWzCommands& e)
        {
            wztest::CMemoryStream source(Firmware(700));
            e.SaveFile(L"/data/file.bin", &source);
        },
        [](CWzCommands& e)
        {
            std::array<uint8_t, 512> buffer{};
            // size goes in as the capacity of the buffer, 512.
            unsigned size = buffer.size();
            uint16_t status = 0;
            e.RequestSsBlock(buffer.data(), &size, &status);
        },
        [](CWzCommands& e)
        {
            // The first three bytes are 1, 2 and 3 and the rest of the 300 are zero; the whole
            // length is passed.
            std::array<uint8_t, 300> data{1, 2, 3};
            e.SendBinaryCommand(0x20, 3, data.data(), static_cast<int>(data.size()), 500);
        },
        [](CWzCommands& e)
        {
            // The first byte is 7 and the rest are zero; the full 4096 is given as the limit.
            std::array<uint8_t, 4096> data{7};
            unsigned received = 0;
            CQuietProgress progress;
            e.ReadBinaryData(0x21, data.data(), 1, &received, static_cast<int>(data.size()), 500, 5000,
                             &progress);
        },
        [](CWzCommands& e)
        {
            std::array<uint8_t, 64> data{};
            e.SendShortBinary(0x22, 0, data.data(), 16, 500);
        },
        [](CWzCommands& e) { e.ReadSignatureWord(); },
        [](CWzCommands& e)
        {
            bool switched = false;
            CQuietProgress progress;
            e.SwitchOperationMode(0x03, &switched, &progress, 100);
        },
        [](CWzCommands& e)
        {
            e.Resync();
            e.SetModeTimer(true, 5000);
            e.SendModeD0();
        },
        [](CWzCommands& e)
        {
            const std::vector<uint8_t> block = Firmware(128);
            e.WriteBlock128(block.data(), 3);
        },
        [](CWzCommands& e)
        {
            wztest::CMemoryStream source(Firmware(1000));
            CQuietProgress progress;
            // The two WriteDataBlocks entries differ only in their third and fourth arguments (1,
            // 0 here and 2, 256 below), over the same 1000 bytes.
            e.WriteDataBlocks(&source, 1000, 1, 0, &progress);
        },
        [](CWzCommands& e)
        {
            wztest::CMemoryStream source(Firmware(1000));
            CQuietProgress progress;
            e.WriteDataBlocks(&source, 1000, 2, 256, &progress);
        },
        [](CWzCommands& e)
        {
            CQuietProgress progress;
            e.ProgramBlock(&progress, 1, true);
        },
    };
    return operations;
}

// Only stream exceptions are caught; any other exception escapes, and the fuzzer reports it. Runs
// and seeding share this handling.
void RunOperation(CWzCommands& engine, size_t index)
{
    try
    {
        Operations()[index](engine);
    }
    catch (const StreamIO::CStreamException&)
    {
        // The operations that pass stream exceptions on (programming, time-out sizing) may do so.
    }
}

} // namespace

void RunEngine(const uint8_t* data, size_t size)
{
    CInput input(data, size);
    // Byte() gives 0 on an empty input, so an empty input runs QueryText with no answers at all.
    const size_t operation = input.Byte() % Operations().size();
    // The clock comes before the stream and the engine, so all of their waits run in virtual time
    // under the bound.
    CClockBudget clock(kEngineBoundMs);
    CReplayStream stream(input.Chunks());
    CWzCommands engine(&stream);
    RunOperation(engine, operation);
}

void SeedEngine(const std::filesystem::path& folder)
{
    // A Durovan 3 speaks the text, binary and file dialects: each operation as the simulator answers it.
    const wzsim::SModel* model = wzsim::FindModel(0);
    size_t index = 0;
    for (size_t operation = 0; operation < Operations().size(); ++operation)
    {
        // A fresh clock and simulator for each operation, so each seed starts from the
        // instrument's initial state.
        CClockBudget clock(kEngineBoundMs);
        wzsim::CInstrument instrument(*model);
        CRecordingStream stream(instrument);
        {
            CWzCommands engine(&stream);
            RunOperation(engine, operation);
        }
        // index always equals operation here, and the operation index is also the seed's byte 0.
        WriteSeed(folder, index++,
                  std::string(1, static_cast<char>(operation)) + EncodeChunks(stream.Answers()));
    }
}

} // namespace wzfuzz
