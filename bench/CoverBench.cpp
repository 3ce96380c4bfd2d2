// The cover meter's download of its stored data sets, in the record form and in the text form, through
// its driver on a pseudo-terminal, against a plain client that asks for the same block and reads it
// itself, written from the binary dialect's wire format; both at the instrument's normal 19200 baud, so
// no rate switch goes before.
#include "bench/BenchSupport.h"

#include "device/instruments/OstreluxDevice.h"

#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

namespace wzbench
{
namespace
{

constexpr unsigned kCoverModel = 3;
constexpr unsigned kComPort = 4; // where the simulator links the library's instrument
constexpr unsigned kSets = 200;
constexpr int kNormalRate = 19200;

// C1 D2 and the form; the status 239, the head (check kind 2, the 24-bit length), the data and their
// CRC-16. The data, empty when they did not come whole.
std::vector<uint8_t> PlainDownload(int fd, uint8_t form)
{
    const uint8_t frame[3] = {0xC1, 0xD2, form};
    uint8_t status = 0, head[4] = {};
    if (!PlainSend(fd, frame, sizeof frame) || !PlainReceive(fd, &status, 1) || status != 239 ||
        !PlainReceive(fd, head, sizeof head) || head[0] != 2)
        return {};
    std::vector<uint8_t> data(size_t{head[1]} | size_t{head[2]} << 8 | size_t{head[3]} << 16);
    uint8_t check[2] = {};
    if (!PlainReceive(fd, data.data(), data.size()) || !PlainReceive(fd, check, sizeof check) ||
        Crc16(data.data(), data.size()) != (check[0] | check[1] << 8))
        return {};
    return data;
}

// The count of sets the data announce: the record form's 16-bit count behind its 1, the text form's
// number between "1;" and ";".
unsigned AnnouncedSets(const std::vector<uint8_t>& data, bool recordForm)
{
    if (recordForm) return data.size() >= 3 && data[0] == 1 ? data[1] | data[2] << 8 : 0;
    const std::string text(data.begin(), data.begin() + static_cast<long>(std::min<size_t>(data.size(), 16)));
    return text.starts_with("1;") ? static_cast<unsigned>(std::strtoul(text.c_str() + 2, nullptr, 10)) : 0;
}

struct SSides
{
    std::unique_ptr<Device::COstreluxDevice> device;
    int fd = -1;
    size_t nLibrarySets = 0;
    unsigned nPlainSets = 0;

    ~SSides()
    {
        if (fd >= 0) close(fd);
    }
};

SComparison Download(benchmark::State& state, bool recordForm)
{
    auto sides = std::make_shared<SSides>();
    for (const char* name : {"lib-cover", "plain-cover"})
        if (AskSimulator(std::string("coversets ") + name + " " + std::to_string(kSets)) != "ok")
        {
            state.SkipWithError("the simulator has no data sets");
            return {};
        }
    std::unique_ptr<Device::CWzDevice> driver = OpenDriver(kCoverModel, kComPort, kNormalRate, false);
    sides->device.reset(dynamic_cast<Device::COstreluxDevice*>(driver.get()));
    if (sides->device) driver.release();
    if (!sides->device)
    {
        state.SkipWithError("no line to the instrument");
        return {};
    }
    sides->fd = PlainOpenTty(Instrument("plain-cover"), B19200);
    if (sides->fd < 0)
    {
        state.SkipWithError("no line to the instrument");
        return {};
    }
    SComparison c;
    c.strWhat = std::string("cover meter, ") + std::to_string(kSets) + " data sets, " +
                (recordForm ? "record form" : "text form");
    c.library = [sides, recordForm]
    {
        Device::Cover::TDataSetList list;
        const bool done = sides->device->DownloadDataSets(list, kNormalRate, recordForm);
        sides->nLibrarySets = list.dataSets.size();
        return done;
    };
    c.plain = [sides, recordForm]
    {
        const std::vector<uint8_t> data = PlainDownload(sides->fd, recordForm ? 0x12 : 0x10);
        sides->nPlainSets = AnnouncedSets(data, recordForm);
        return !data.empty();
    };
    c.check = [sides] { return sides->nLibrarySets == kSets && sides->nPlainSets == kSets; };
    return c;
}

} // namespace

void SetUpCoverBenchmarks()
{
    RegisterComparison("CoverRecordForm", [](benchmark::State& state) { return Download(state, true); });
    RegisterComparison("CoverTextForm", [](benchmark::State& state) { return Download(state, false); });
}

} // namespace wzbench
