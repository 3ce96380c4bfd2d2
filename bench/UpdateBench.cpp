// A whole firmware update of one model of a family through the update job, from a package to a
// programmed instrument, against a plain client that sends the same bytes itself, written from the
// family's wire format: the binary family's Durovan Tessima on a pseudo-terminal, the OS family's
// Durovan 3 on Ethernet, the Live family's Tolvrik Live and the S-record bootloader family's Tavenor on
// pseudo-terminals. The simulator is told to take its mode switches in kSwitchMs instead of the 1.5 s
// of a real instrument: both sides wait what the instrument announces, and a round stays short enough
// to repeat.
#include "bench/BenchSupport.h"

#include "device/WzDevice.h"
#include "device/common/Callback.h"
#include "device/factory/DeviceFactory.h"
#include "device/jobs/DeviceThread.h"
#include "device/update/UpdateErrors.h"
#include "device/update/UpdatePackage.h"
#include "streamio/serial/Rs232Stream.h"
#include "tests/support/FirmwareImages.h"
#include "tests/support/MemoryStream.h"
#include "tests/support/PackageBuilder.h"

#include <algorithm>
#include <array>
#include <memory>
#include <poll.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace wzbench
{
namespace
{

constexpr uint32_t kFirmwareBytes = 256 << 10;
constexpr uint32_t kSwitchMs = 20;
// The OS family sends its firmware in chunks of this size, each answered by a status byte.
constexpr uint32_t kChunkBytes = 0x8000;
// Every S-record is a round trip of its own, so the bootloader families' firmware is smaller.
constexpr uint32_t kSRecordFirmwareBytes = 64 << 10;

const std::vector<uint8_t>& Firmware()
{
    static const std::vector<uint8_t> bytes = []
    {
        std::vector<uint8_t> data(kFirmwareBytes);
        uint32_t x = 12345;
        for (uint8_t& b : data)
        {
            x = x * 1103515245u + 12345u;
            b = static_cast<uint8_t>(x >> 16);
        }
        return data;
    }();
    return bytes;
}

std::array<uint8_t, 128> ParamBlock()
{
    std::array<uint8_t, 128> block;
    for (size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<uint8_t>(0xA0 ^ i);
    return block;
}

// Every report of the job is taken and dropped, but its result.
class CResult : public Device::CCallback
{
public:
    void OnDeviceFound(Device::CWzDevice*) override {}
    void OnStatusText(std::wstring&) override {}
    void OnUpdateFinished(std::wstring&, int code) override { nCode = code; }
    void OnProgress(int, int, int) override {}
    int nCode = -1;
};

struct SLibraryUpdate
{
    std::unique_ptr<Device::CWzDevice> device;
    std::vector<uint8_t> package;

    bool operator()()
    {
        CResult result;
        Device::SetAbortRequested(false);
        Device::SJobEntry job;
        job.nKind = Device::jkUpdate;
        job.pCallback = &result;
        job.pDevice = device.get();
        job.pPackageStream = new wztest::CMemoryStream(package); // the job deletes it
        Device::RunUpdateJob(job);
        return result.nCode == Device::ecOk;
    }
};

// ---- the plain client, from the binary dialect's wire format

// A frame and exactly answerBytes of answer (the count byte and the data); the answer, empty when it
// did not come.
std::vector<uint8_t> Ask(int fd, std::vector<uint8_t> frame, size_t answerBytes)
{
    std::vector<uint8_t> answer(answerBytes);
    if (!PlainSend(fd, frame.data(), frame.size()) || !PlainReceive(fd, answer.data(), answer.size()))
        return {};
    return answer;
}

// Mode m known; not active yet; its switch time; the switch; that long (times percent / 100); then
// active.
bool SwitchTo(int fd, uint8_t m, int percent)
{
    const uint8_t mode = 0xF4;
    if (Ask(fd, {0xC2, mode, 0x00, m}, 2) != std::vector<uint8_t>{1, 1}) return false;
    const std::vector<uint8_t> active = Ask(fd, {0xC2, mode, 0x01, m}, 2);
    if (active.size() != 2) return false;
    if (active[1] == 1) return true;
    const std::vector<uint8_t> time = Ask(fd, {0xC2, mode, 0x03, m}, 4);
    if (time.size() != 4 || time[0] != 3) return false;
    const int ms = (time[1] | time[2] << 8 | time[3] << 16) * percent / 100;
    if (!PlainSend(fd, std::string("\xC2\xF4\x02") + static_cast<char>(m))) return false;
    poll(nullptr, 0, ms);
    return Ask(fd, {0xC2, mode, 0x01, m}, 2) == std::vector<uint8_t>{1, 1};
}

// The signature, then into mode 13 and the parameter block behind it.
bool EnterUpdateMode(int fd, bool crc32)
{
    const std::array<uint8_t, 128> block = ParamBlock();
    return Ask(fd, {0xC0, 0xF1}, 5).size() == 5 && SwitchTo(fd, 13, 100) &&
           PlainSendChecked(fd, {0xC1, 0xF8, 0x00}, block.data(), block.size(), crc32);
}

// Programming: its time (and, when secondTime, the second time), then the command and its status.
bool Program(int fd, bool secondTime)
{
    return Ask(fd, {0xC1, 0xF8, 0x04}, 4).size() == 4 &&
           (!secondTime || Ask(fd, {0xC1, 0xF8, 0x03}, 4).size() == 4) && PlainSend(fd, "\xC1\xF8\x02", 3) &&
           PlainStatusOk(fd);
}

// The binary family: the firmware in one piece with its CRC-16; programming; back into mode 12,
// waiting half as long again as the instrument says, as the family does when it leaves a mode.
bool PlainUpdate(int fd)
{
    return EnterUpdateMode(fd, false) && PlainFirmwareWhole(fd, Firmware().data(), kFirmwareBytes, false) &&
           Program(fd, false) && SwitchTo(fd, 12, 150);
}

// The OS family checks with CRC-32: the parameter block; the firmware's length and chunk size, then
// each chunk with its check and its status; programming with the second time asked for; back into mode
// 12, waiting what the instrument says.
bool PlainOsUpdate(int fd)
{
    return EnterUpdateMode(fd, true) &&
           PlainFirmwareChunked(fd, Firmware().data(), kFirmwareBytes, kChunkBytes) && Program(fd, true) &&
           SwitchTo(fd, 12, 100);
}

// One block: the firmware, entered in mode 13 with the parameter block, programmed and left in mode 12.
wztest::CPackageBuilder FirmwarePackage(uint32_t signature)
{
    wztest::CPackageBuilder builder;
    builder.AddEntry({})
        .TargetSignature(signature)
        .ParamBlock(ParamBlock())
        .AddPlainBlock(Firmware(), 0x0D, 0x4C);
    return builder;
}

std::vector<uint8_t> BinaryFamilyPackage(uint32_t signature)
{
    return FirmwarePackage(signature).Build();
}

// The Durovan 3 also checks the package's OS version (it runs 2.0.1.3) and hardware revisions (it is a
// B2).
std::vector<uint8_t> OsFamilyPackage(uint32_t signature)
{
    return FirmwarePackage(signature).PackageVersion(2, 0, 0).HwRevisions(0x0101, 0x0105).Build();
}

// ---- the plain client, from the bootloaders' wire format (the Live and the S-record family)

// The firmware's first kSRecordFirmwareBytes as Motorola S-records: a head, 32 bytes a record with 24-bit
// addresses from 0x010000 on, and the end record.
const std::string& SRecordFirmwareText()
{
    static const std::string text = []
    {
        const std::vector<uint8_t>& firmware = Firmware();
        std::string records = wztest::SRecord('0', 0, 2, wztest::AsBytes("HDR"));
        for (uint32_t at = 0; at < kSRecordFirmwareBytes; at += 32)
            records +=
                wztest::SRecord('2', 0x010000 + at, 3, {firmware.begin() + at, firmware.begin() + at + 32});
        return records + wztest::SRecord('8', 0x010000, 3, {});
    }();
    return text;
}

// A control frame (its CR LF included) and the one character that acknowledges it.
bool Control(int fd, const char* frame, char ack)
{
    char answer = 0;
    return PlainSend(fd, std::string(frame) + "\r\n") && PlainReceive(fd, &answer, 1) && answer == ack;
}

// Every record of the firmware, each acknowledged 'P'.
bool SendRecords(int fd)
{
    const std::string& text = SRecordFirmwareText();
    for (size_t at = 0; at < text.size();)
    {
        const size_t next = std::min(text.find('S', at + 1), text.size());
        char ack = 0;
        if (!PlainSend(fd, text.data() + at, next - at) || !PlainReceive(fd, &ack, 1) || ack != 'P')
            return false;
        at = next;
    }
    return true;
}

// The application told to start its bootloader (0xC9 [0x01], status below 240); then, up to five times,
// 50 ms for it to start and the probe, until it answers 'B'.
bool EnterLiveBootloader(int fd)
{
    uint8_t status = 0xFF;
    if (!PlainSend(fd, "\xC1\xC9\x01", 3) || !PlainReceive(fd, &status, 1) || status >= 240) return false;
    for (int probe = 0; probe < 5; ++probe)
    {
        poll(nullptr, 0, 50);
        if (Control(fd, "SC030000FC", 'B')) return true;
    }
    return false;
}

// Into the bootloader; target 1, erase; every record, each acknowledged 'P'; verify (the Tolvrik Live);
// target 1 again and leave; then the 500 ms the application takes to start again.
bool PlainLiveUpdate(int fd)
{
    if (!EnterLiveBootloader(fd) || !Control(fd, "SC030102F9", 'G') || !Control(fd, "SE030000FC", 'E'))
        return false;
    if (!SendRecords(fd) || !Control(fd, "SV030000FC", 'V') || !Control(fd, "SC030102F9", 'G') ||
        !Control(fd, "SX030000FC", 'X'))
        return false;
    poll(nullptr, 0, 500);
    return true;
}

// "@ID@" with the text dialect's pause (the library asks it for the signature it checks the package
// against, through the exchange that takes the pause); into the bootloader
// with 0xD2 [0x01], status 0; five probes, each after 50 ms for the bootloader to start, unanswered;
// target 1, erase; every record; target 1 again and leave.
bool PlainSRecordUpdate(int fd)
{
    if (PlainTextCommand(fd, "@ID@", "\r", kTextPauseMs).empty() || !PlainSend(fd, "\xC1\xD2\x01", 3) ||
        !PlainStatusOk(fd))
        return false;
    for (int probe = 0; probe < 5; ++probe)
    {
        poll(nullptr, 0, 50);
        if (!PlainSend(fd, "SC030000FC\r\n")) return false;
    }
    return Control(fd, "SC030102F9", 'G') && Control(fd, "SE030000FC", 'E') && SendRecords(fd) &&
           Control(fd, "SC030102F9", 'G') && Control(fd, "SX030000FC", 'X');
}

// The firmware's records in one block, as both bootloader families take them.
std::vector<uint8_t> SRecordPackage(uint32_t signature)
{
    wztest::CPackageBuilder builder;
    builder.TargetSignature(signature)
        .AddEntry({.nFlags = 1, .nExtra = 1, .nKind = 1})
        .AddTextBlock(Device::bfSRecords, SRecordFirmwareText());
    return builder.Build();
}

// ---- the comparisons

struct SUpdateCase
{
    const char* name;
    const char* what;
    unsigned nModel;
    unsigned nComPort; // the library's instrument's COM port; 0: both sides on TCP
    speed_t speed;     // the plain client's line rate on a pseudo-terminal: the model's own
    const char* libraryInstrument;
    const char* plainInstrument;
    std::vector<uint8_t> (*package)(uint32_t signature);
    bool (*plain)(int fd);
    const char* check; // the simulator's request for what the instrument holds
    std::string (*expected)();
};

std::string FirmwareDigest()
{
    return Digest(Firmware().data(), Firmware().size());
}

std::string SRecordFirmwareDigest()
{
    return Digest(Firmware().data(), kSRecordFirmwareBytes);
}

const SUpdateCase kUpdates[] = {
    {"UpdateBinaryFamily", "firmware update, binary family (Tessima), 256 KiB", 1, 3, B38400, "lib-upd1",
     "plain-upd1", BinaryFamilyPackage, PlainUpdate, "firmware", FirmwareDigest},
    {"UpdateOsFamily", "firmware update, OS family (Durovan 3, TCP), 256 KiB", 0, 0, B38400, "lib-upd0",
     "plain-upd0", OsFamilyPackage, PlainOsUpdate, "firmware", FirmwareDigest},
    {"UpdateLiveFamily", "firmware update, Live family (Tolvrik Live), 64 KiB", 20, 20, B115200, "lib-upd20",
     "plain-upd20", SRecordPackage, PlainLiveUpdate, "records", SRecordFirmwareDigest},
    {"UpdateSRecordFamily", "firmware update, S-record family (Tavenor), 64 KiB", 7, 7, B19200, "lib-upd7",
     "plain-upd7", SRecordPackage, PlainSRecordUpdate, "records", SRecordFirmwareDigest},
};

SComparison Update(benchmark::State& state, const SUpdateCase& update)
{
    auto library = std::make_shared<SLibraryUpdate>();
    // An instrument without mode switches (the bootloader families') keeps the setting unused.
    for (const char* name : {update.libraryInstrument, update.plainInstrument})
        AskSimulator(std::string("switch ") + name + " " + std::to_string(kSwitchMs));
    const bool tcp = update.nComPort == 0;
    library->device = tcp ? OpenDriver(update.nModel, Instrument(update.libraryInstrument))
                          : OpenDriver(update.nModel, update.nComPort, 0, true);
    const SPlace& place = Instrument(update.plainInstrument);
    auto plain = std::make_shared<SPlainFd>(tcp ? PlainConnect(place) : PlainOpenTty(place, update.speed));
    if (!library->device || plain->fd < 0)
    {
        state.SkipWithError("no instrument");
        return {};
    }
    const std::string signature = AskSimulator(std::string("signature ") + update.libraryInstrument);
    library->package = update.package(static_cast<uint32_t>(std::stoul(signature, nullptr, 16)));
    SComparison c;
    c.strWhat = update.what;
    c.library = [library] { return (*library)(); };
    c.plain = [plain, &update] { return update.plain(plain->fd); };
    c.check = [&update]
    {
        const std::string expected = update.expected();
        return AskSimulator(std::string(update.check) + " " + update.libraryInstrument) == expected &&
               AskSimulator(std::string(update.check) + " " + update.plainInstrument) == expected;
    };
    return c;
}

} // namespace

void SetUpUpdateBenchmarks()
{
    for (const SUpdateCase& update : kUpdates)
        RegisterComparison(update.name, [&update](benchmark::State& state) { return Update(state, update); });
}

} // namespace wzbench
