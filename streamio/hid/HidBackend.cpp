/*
 * Keeps the HID backend in force and turns HID report descriptors into report lengths.
 * GetHidBackend reads the atomic pointer that SetHidBackend swaps, and falls back to a hidraw
 * backend that is built on first use and never freed. ParseReportDescriptor walks the short items
 * while tracking report size, count and id, saving and restoring them with Push and Pop. It sums
 * the bits that each Input or Feature item adds under the current report id, then turns the
 * largest sum per type into bytes plus one id byte.
 */
#include "streamio/hid/HidBackend.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <vector>

namespace StreamIO
{
namespace
{

// Null means no test backend is installed, so GetHidBackend falls back to the system backend.
std::atomic<IHidBackend*> g_pBackend{nullptr};

IHidBackend& SystemBackend()
{
    // Never destroyed: probe streams may be closed from static destructors at process exit.
    static IHidBackend* backend = CreateHidrawBackend().release();
    return *backend;
}

// Item prefixes of the report descriptor (the size bits masked off).
constexpr uint8_t kItemInput = 0x80;
constexpr uint8_t kItemFeature = 0xB0;
constexpr uint8_t kItemReportSize = 0x74;
constexpr uint8_t kItemReportId = 0x84;
constexpr uint8_t kItemReportCount = 0x94;
constexpr uint8_t kItemPush = 0xA4;
constexpr uint8_t kItemPop = 0xB4;
constexpr uint8_t kLongItem = 0xFE;

struct SGlobals
{
    uint32_t nReportSize = 0;
    uint32_t nReportCount = 0;
    uint32_t nReportId = 0;
};

// The bytes are little-endian: 0x10 0x02 gives 0x0210. A size of 0 gives 0.
uint32_t ItemValue(const uint8_t* data, size_t size)
{
    uint32_t value = 0;
    for (size_t i = 0; i < size; ++i)
        value |= static_cast<uint32_t>(data[i]) << (8 * i);
    return value;
}

// Rounds the longest report up to whole bytes and adds the id byte, capped at 0xFFFF: 12 bits
// become 2 bytes, giving 3. An empty map gives 0.
uint32_t LongestReport(const std::map<uint32_t, uint64_t>& bitsById)
{
    uint64_t longest = 0;
    for (const auto& [id, bits] : bitsById)
        longest = std::max(longest, (bits + 7) / 8);
    if (bitsById.empty()) return 0;
    return static_cast<uint32_t>(std::min<uint64_t>(longest + 1, 0xFFFFu));
}

} // namespace

IHidBackend& GetHidBackend()
{
    IHidBackend* backend = g_pBackend.load(std::memory_order_acquire);
    return backend ? *backend : SystemBackend();
}

IHidBackend* SetHidBackend(IHidBackend* backend)
{
    IHidBackend* previous = g_pBackend.exchange(backend, std::memory_order_acq_rel);
    // The result is never null, so a caller can always put the returned backend back.
    return previous ? previous : &SystemBackend();
}

SHidReportLengths ParseReportDescriptor(const uint8_t* descriptor, size_t size)
{
    SHidReportLengths lengths;
    SGlobals globals;
    std::vector<SGlobals> stack;
    std::map<uint32_t, uint64_t> inputBits;
    std::map<uint32_t, uint64_t> featureBits;
    constexpr uint64_t kBitCap = uint64_t{1} << 40; // far beyond any report; keeps the sums finite

    size_t pos = 0;
    while (pos < size)
    {
        const uint8_t prefix = descriptor[pos];
        if (prefix == kLongItem)
        {
            // A long item's byte 1 is its data length. The prefix, length and tag bytes come
            // before the data, and a jump past the end stops the loop.
            if (pos + 1 >= size) break;
            pos += 3 + descriptor[pos + 1];
            continue;
        }
        // A size code of 3 means four data bytes, not three.
        const size_t dataSize = (prefix & 3) == 3 ? 4 : (prefix & 3);
        if (pos + 1 + dataSize > size) break; // a truncated last item carries nothing usable
        const uint32_t value = ItemValue(descriptor + pos + 1, dataSize);
        pos += 1 + dataSize;

        switch (prefix & 0xFC)
        {
        case kItemReportSize:
            globals.nReportSize = value;
            break;
        case kItemReportCount:
            globals.nReportCount = value;
            break;
        case kItemReportId:
            globals.nReportId = value;
            lengths.bNumbered = true;
            break;
        case kItemPush:
            stack.push_back(globals);
            break;
        case kItemPop:
            if (!stack.empty())
            {
                globals = stack.back();
                stack.pop_back();
            }
            break;
        case kItemInput:
        case kItemFeature:
        {
            auto& bits = (prefix & 0xFC) == kItemInput ? inputBits : featureBits;
            // Items that come before any Report ID item count under id 0.
            uint64_t& total = bits[globals.nReportId];
            // A report size of 8 with a count of 3 adds 24 bits.
            total = std::min(kBitCap, total + uint64_t{globals.nReportSize} * globals.nReportCount);
            break;
        }
        default:
            break;
        }
    }
    lengths.nInput = LongestReport(inputBits);
    lengths.nFeature = LongestReport(featureBits);
    return lengths;
}

} // namespace StreamIO
