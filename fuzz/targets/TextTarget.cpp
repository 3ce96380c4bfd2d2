// The small parsers of outside text: byte 0 picks the parser, the rest is its input.
#include "device/instruments/OstreluxDevice.h"
#include "fuzz/FuzzSupport.h"
#include "fuzz/Targets.h"
#include "streamio/hid/HidBackend.h"
#include "streamio/hid/UsbHostProbeManager.h"
#include "streamio/ip/TcpSocket.h"
#include "streamio/serial/SerialPorts.h"
#include "streamio/usb/UsbEnumerate.h"
#include "util/Hex.h"
#include "util/Scan.h"
#include "util/Text.h"
#include "util/Version.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace wzfuzz
{
namespace
{

using Parser = std::function<void(std::string_view input)>;

std::wstring Wide(std::string_view bytes)
{
    return wz::AnsiToWide(bytes);
}

// The settings the library reads from the environment; each is set to the input for one run and put
// back afterwards, so the normal suite's other tests see what they set. setenv keeps every value it was
// ever given, which millions of runs would pile up: each setting is put in place from a buffer of its
// own instead, written again for every run.
constexpr const char* kSettings[] = {"WZLINK_PROBE_VENDOR", "WZLINK_COVER_RESET_CODE", "WZLINK_USB_BULK_IDS",
                                     "WZLINK_WINUSB_IDS"};
constexpr size_t kMaxSettingBytes = 8192;

void ReadSettingsFrom(std::string_view value)
{
    static char entries[std::size(kSettings)][kMaxSettingBytes];
    std::optional<std::string> previous[std::size(kSettings)];
    for (size_t i = 0; i < std::size(kSettings); ++i)
    {
        if (const char* old = std::getenv(kSettings[i])) previous[i] = old;
        const std::string entry = std::string(kSettings[i]) + "=" + std::string(value);
        const size_t length = std::min(entry.size(), kMaxSettingBytes - 1);
        std::memcpy(entries[i], entry.data(), length);
        entries[i][length] = '\0';
        putenv(entries[i]);
    }
    const std::string vendor = StreamIO::GetProbeVendorId();
    if (!vendor.empty() && vendor.size() != 4) __builtin_trap();
    if (Device::CoverResetCode().size() != 4) __builtin_trap();
    StreamIO::UsbBulkInterfaceClass();
    StreamIO::WinUsbInterfaceClass();
    for (size_t i = 0; i < std::size(kSettings); ++i)
        previous[i] ? setenv(kSettings[i], previous[i]->c_str(), 1) : unsetenv(kSettings[i]);
}

// The kernel's description of a hidraw device as the enumeration reads it, from a class folder of the
// target's own: made once, removed at exit.
class CHidrawFolder
{
public:
    CHidrawFolder()
        : m_Root(std::filesystem::temp_directory_path() / ("wzfuzz-hidraw-" + std::to_string(getpid())))
    {
        std::filesystem::create_directories(m_Root / "hidraw0" / "device");
    }
    ~CHidrawFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(m_Root, ignored);
    }

    void Enumerate(std::string_view uevent) const
    {
        {
            std::ofstream out(m_Root / "hidraw0" / "device" / "uevent", std::ios::binary | std::ios::trunc);
            out.write(uevent.data(), static_cast<std::streamsize>(uevent.size()));
        }
        std::vector<StreamIO::SHidDeviceInfo> devices;
        StreamIO::CreateHidrawBackend(m_Root.string())->Enumerate(devices);
        for (const StreamIO::SHidDeviceInfo& device : devices)
            if (!device.strVendor.empty() && device.strVendor.size() != 4) __builtin_trap();
    }

private:
    std::filesystem::path m_Root;
};

const std::vector<Parser>& Parsers()
{
    static const std::vector<Parser> parsers = {
        [](std::string_view in)
        {
            uint8_t out[64];
            const std::string text(in); // NUL-terminated, as callers hand it over
            const int count = ::HexToBytes(text.c_str(), static_cast<uint32_t>(text.size()), out, sizeof out);
            if (count > static_cast<int>(sizeof out)) __builtin_trap();
        },
        [](std::string_view in)
        {
            uint32_t value = 0;
            wz::ScanHex32(in, value);
            wz::ScanHex32(Wide(in), value);
        },
        [](std::string_view in)
        {
            int i = 0;
            unsigned u = 0;
            double d = 0;
            char c = 0;
            long long ll = 0;
            wz::ScanA(in, "%d;%u;%lf;%c;%I64d", i, u, d, c, ll);
            wz::Scan(Wide(in), L"%3u.%02d %e", u, i, d);
        },
        [](std::string_view in)
        {
            wz::ScanVersionNumbers(Wide(in));
            const CVersion version(Wide(in));
            for (int parts = 2; parts <= 4; ++parts)
                version.ToString(parts);
        },
        [](std::string_view in)
        {
            const std::wstring wide = wz::AnsiToWide(in);
            const auto back = wz::WideToAnsi(wide);
            if (!back || *back != in) __builtin_trap(); // Windows-1252 must round-trip every byte
            if (const auto utf8 = wz::Utf8ToWide(in)) wz::WideToUtf8(*utf8);
            wz::AsciiUpper(in);
        },
        [](std::string_view in)
        {
            const std::wstring name = Wide(in);
            StreamIO::ParsePortStreamName(name);
            StreamIO::IsDeviceNamespaceName(name);
            StreamIO::ParseUsbStreamName(name);
            StreamIO::ParseUsbDeviceIds(in);
            StreamIO::CTcpSocket socket(name); // splitting the name; nothing is opened
        },
        [](std::string_view in)
        {
            const auto* bytes = reinterpret_cast<const uint8_t*>(in.data());
            StreamIO::ParseReportDescriptor(bytes, in.size());
        },
        // An environment value ends at its first NUL.
        [](std::string_view in) { ReadSettingsFrom(in.substr(0, in.find('\0'))); },
        [](std::string_view in)
        {
            static const CHidrawFolder folder;
            folder.Enumerate(in);
        },
    };
    return parsers;
}

std::vector<std::string> Samples()
{
    return {
        std::string("\0", 1) + "0A1b2C3d4E5f",
        std::string("\1", 1) + " +0x03A1B2C3",
        std::string("\2", 1) + "-12;4000000000;3.25e-2;x;-9223372036854775807",
        std::string("\3", 1) + "1.2.3.4",
        std::string("\3", 1) + "2.17",
        std::string("\4", 1) + "Gr\xfc\xdf"
                               "e \x80 \xc3\xa9",
        std::string("\5", 1) + "IP:127.0.0.1:3728",
        std::string("\5", 1) + "\\\\.\\COM12",
        std::string("\5", 1) + "usb:1-2.3",
        std::string("\5", 1) + "1a2b:0001,04d8:f00d",
        // A vendor report descriptor: usage page, collection, 8-bit fields, an input and a feature report.
        std::string("\6", 1) + std::string("\x06\x00\xff\x09\x01\xa1\x01\x15\x00\x26\xff\x00\x75\x08\x95\x40"
                                           "\x09\x01\x81\x02\x95\x20\x09\x02\xb1\x02\xc0",
                                           27),
        std::string("\7", 1) + "04D8",
        std::string("\7", 1) + "1a2b:0001, 04d8:f00d",
        std::string("\10", 1) + "DRIVER=hid-generic\nHID_ID=0003:000004D8:0000F00D\nHID_NAME=Probe\n",
    };
}

} // namespace

void RunText(const uint8_t* data, size_t size)
{
    if (size == 0) return;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    Parsers()[data[0] % Parsers().size()](input);
}

void SeedText(const std::filesystem::path& folder)
{
    const std::vector<std::string> samples = Samples();
    for (size_t i = 0; i < samples.size(); ++i)
        WriteSeed(folder, i, samples[i]);
}

} // namespace wzfuzz
