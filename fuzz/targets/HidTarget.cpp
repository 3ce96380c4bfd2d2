// The HID probe streams on a fake probe. Byte 0 picks the report lengths; then each step is an
// operation byte and its arguments: the probe posts messages, leaves raw reports in its mailbox, sends
// input reports (sound or raw), takes host messages late or never, goes away; the host reads and writes
// the control channel and reads the data channel.
#include "fuzz/FuzzSupport.h"
#include "fuzz/Targets.h"
#include "streamio/IoStream.h"
#include "streamio/hid/UsbHostProbeControl.h"
#include "streamio/hid/UsbHostProbeData.h"
#include "tests/support/FakeHidBackend.h"

#include <string>
#include <vector>

namespace wzfuzz
{
namespace
{

constexpr uint64_t kHidBoundMs = 24ull * 3600 * 1000;
const std::wstring kPath = L"/dev/hidraw0";

std::vector<uint8_t> Bytes(const std::string& text)
{
    return std::vector<uint8_t>(text.begin(), text.end());
}

void Read(StreamIO::CIoStream& stream, uint32_t count)
{
    std::vector<uint8_t> buffer(count);
    if (stream.Read(buffer.data(), count) > count) __builtin_trap();
}

void Step(CInput& in, wztest::CFakeProbe& probe, StreamIO::CIoStream& control, StreamIO::CIoStream& data)
{
    std::string chunk;
    switch (in.Byte() % 10)
    {
    case 0:
        in.Chunk(chunk);
        probe.PostMessage(Bytes(chunk), in.Byte());
        break;
    case 1:
        in.Chunk(chunk);
        probe.SetMailbox(Bytes(chunk));
        break;
    case 2:
    {
        const uint8_t sequence = in.Byte();
        in.Chunk(chunk);
        probe.PushInput(sequence, Bytes(chunk), in.Byte());
        break;
    }
    case 3:
        in.Chunk(chunk);
        probe.PushInputRaw(Bytes(chunk), in.Byte());
        break;
    case 4:
        probe.SetTakeDelay(in.Byte() == 0xFF ? wztest::CFakeProbe::kNever : in.Byte());
        probe.SetClearsAcknowledged(in.Byte() & 1);
        break;
    case 5:
        Read(control, in.Byte() % 129);
        break;
    case 6:
        in.Chunk(chunk);
        if (control.Write(chunk.data(), static_cast<uint32_t>(chunk.size())) > chunk.size()) __builtin_trap();
        break;
    case 7:
        Read(data, in.Byte() % 129);
        break;
    case 8:
    {
        // Bounded time-outs only: a read without limit on a probe that sends nothing waits for the cancel
        // signal, as it should.
        const int ms = in.Byte() * 5;
        control.SetTimeouts(ms, ms);
        data.SetTimeouts(ms, ms);
        control.PurgeInput();
        data.GetInputCount();
        break;
    }
    case 9:
        if (in.Byte() == 0x5A) probe.Unplug();
        break;
    }
}

} // namespace

void RunHid(const uint8_t* data, size_t size)
{
    CInput in(data, size);
    const uint32_t featureLength = 2 + in.Byte() % 70; // lengths the streams must refuse included
    const uint32_t inputLength = 2 + in.Byte() % 70;
    CClockBudget clock(kHidBoundMs);
    wztest::CScopedFakeHidBackend backend;
    wztest::CFakeProbe& probe = backend->AddProbe(kPath, featureLength, inputLength);
    StreamIO::CUsbHostProbeControl control;
    StreamIO::CUsbHostProbeData input;
    try
    {
        if (!control.Open(kPath, StreamIO::ofReadWrite)) return;
        input.Open(kPath, StreamIO::ofReadWrite);
        control.SetTimeouts(50, 50);
        input.SetTimeouts(50, 50);
        for (int steps = 0; steps < 64 && !in.Rest().empty(); ++steps)
        {
            try
            {
                Step(in, probe, control, input);
            }
            catch (const StreamIO::CStreamException&)
            {
            }
        }
    }
    catch (const StreamIO::CStreamException&)
    {
    }
    control.Close();
    input.Close();
}

void SeedHid(const std::filesystem::path& folder)
{
    auto chunk = [](const std::string& bytes) { return EncodeChunks({bytes}); };
    const std::vector<std::string> seeds = {
        // 16-byte feature reports, 10-byte input reports: a probe message read by the host, a host
        // message taken, two input reports in sequence read from the data channel
        std::string("\x0e\x08") + "\x00" + chunk("hello") + "\x00" + "\x05\x05" + "\x06" + chunk("MEAS") +
            "\x02\x01" + chunk("1234") + "\x00" + "\x02\x02" + chunk("5678") + "\x00" + "\x07\x08",
        // a raw mailbox report, a host message the probe never takes, a purge
        std::string("\x3e\x3e") + "\x01" + chunk(std::string("\x00\x02\x45xyz", 6)) + "\x05\x10" +
            "\x04\xff\x00" + "\x06" + chunk("stuck") + "\x08\x02",
        // raw input reports and a probe that goes away
        std::string("\x08\x04") + "\x03" + chunk(std::string("\x00\x03\x41\x42\x43", 5)) + "\x00" +
            "\x07\x03" + "\x09\x5a" + "\x07\x03",
    };
    for (size_t i = 0; i < seeds.size(); ++i)
        WriteSeed(folder, i, seeds[i]);
}

} // namespace wzfuzz
