// The USB streams' transfer loop on the fake bus. Byte 0 picks the transport and the packet size; then
// each step is an operation byte and its arguments: the device queues packets and stalls, goes away or
// cancels slowly, the host reads, writes and purges with time-outs of its choice.
#include "fuzz/FuzzSupport.h"
#include "fuzz/Targets.h"
#include "streamio/IoStream.h"
#include "streamio/usb/UsbHostStream.h"
#include "streamio/usb/WinUsbHostStream.h"
#include "tests/support/FakeUsbBackend.h"

#include <memory>
#include <string>
#include <vector>

namespace wzfuzz
{
namespace
{

constexpr uint64_t kUsbBoundMs = 24ull * 3600 * 1000;
constexpr uint8_t kOut = 0x01;
constexpr uint8_t kIn = 0x81;
// The bytes of one step's arguments are cut to these, so an input stays cheap to run.
constexpr uint32_t kMaxRead = 4096;
constexpr uint32_t kMaxDelayMs = 2000;

void Step(CInput& in, wztest::CFakeUsbDevice& device, StreamIO::CUsbHostStream& stream, uint16_t packetSize)
{
    switch (in.Byte() % 9)
    {
    case 0:
    {
        std::string packet;
        in.Chunk(packet);
        packet.resize(std::min<size_t>(packet.size(), packetSize));
        device.QueuePacket(kIn, packet, in.Byte() * 10u % kMaxDelayMs);
        break;
    }
    case 1:
        device.QueueStall(kIn, in.Byte());
        break;
    case 2:
    {
        const uint32_t count = (in.Byte() | (uint32_t(in.Byte()) << 8)) % (kMaxRead + 1);
        std::vector<uint8_t> buffer(count);
        const uint32_t got = stream.Read(buffer.data(), count);
        if (got > count) __builtin_trap();
        break;
    }
    case 3:
    {
        std::string data;
        in.Chunk(data);
        const uint32_t sent = stream.Write(data.data(), static_cast<uint32_t>(data.size()));
        if (sent > data.size()) __builtin_trap();
        break;
    }
    case 4:
        stream.PurgeInput();
        stream.GetInputCount();
        break;
    case 5:
        stream.SetTimeouts(static_cast<int8_t>(in.Byte()) * 7, static_cast<int8_t>(in.Byte()) * 7);
        break;
    case 6:
        device.SetCancelDelay(in.Byte());
        device.LimitOut(kOut, in.Byte() * 8u);
        break;
    case 7:
        device.StallNextOut(kOut);
        break;
    case 8:
        if (in.Byte() == 0xA5)
            device.UnplugAfter(in.Byte());
        else
            stream.AbortTransfers();
        break;
    }
}

} // namespace

void RunUsb(const uint8_t* data, size_t size)
{
    CInput in(data, size);
    const uint8_t setup = in.Byte();
    const uint16_t packetSize = (setup & 0x0E) ? uint16_t(8u << ((setup >> 1) & 3)) : uint16_t(512);
    CClockBudget clock(kUsbBoundMs);
    wztest::CFakeUsbBackend bus;
    wztest::CFakeUsbDevice& device = bus.AddDevice(0x1A2B, 0x0001, L"usb:1-2.4");
    device.SetEndpoints(0, 0, {{kOut, StreamIO::ueBulk, packetSize}, {kIn, StreamIO::ueBulk, packetSize}});
    std::unique_ptr<StreamIO::CUsbHostStream> stream;
    if (setup & 1)
        stream = std::make_unique<StreamIO::CWinUsbHostStream>();
    else
        stream = std::make_unique<StreamIO::CUsbHostStream>();
    try
    {
        if (!stream->Open(device.StreamName(), StreamIO::ofReadWrite)) return;
        stream->SetTimeouts(100, 100);
        for (int steps = 0; steps < 64 && !in.Rest().empty(); ++steps)
        {
            try
            {
                Step(in, device, *stream, packetSize);
            }
            catch (const StreamIO::CStreamException&)
            {
                if (!stream->IsOpen()) break;
            }
        }
        stream->Close();
        device.CompleteStuckTransfers();
    }
    catch (const StreamIO::CStreamException&)
    {
    }
}

void SeedUsb(const std::filesystem::path& folder)
{
    auto chunk = [](const std::string& bytes) { return EncodeChunks({bytes}); };
    const std::string answer = std::string(1, '\x06') + "Durovan 3;2.1;DU30-003-0417\r";
    const std::vector<std::string> seeds = {
        // bulk driver, 64-byte packets: a command out, its answer in two packets, a read of both
        std::string("\x04") + "\x03" + chunk("\x10@ID@\r") + "\x00" + chunk(answer.substr(0, 16)) + "\x02" +
            "\x00" + chunk(answer.substr(16)) + "\x05" + "\x02\x40\x00",
        // WinUSB, 8-byte packets: a stall, a read, a purge of surplus bytes, a slow cancellation
        std::string("\x03") + "\x01\x05" + "\x02\x04\x00" + "\x00" + chunk("12345678") + "\x02\x03\x00" +
            "\x04" + "\x06\x30\x02" + "\x02\x10\x00",
        // a write of whole packets (zero-length packet), the device going away mid-read
        std::string("\x02") + "\x03" + chunk(std::string(32, 'W')) + "\x08\xA5\x05" + "\x02\x20\x00",
    };
    for (size_t i = 0; i < seeds.size(); ++i)
        WriteSeed(folder, i, seeds[i]);
}

} // namespace wzfuzz
