// textdemo: opens COM<n> (through WZLINK_PORTS when it is set), agrees on the line ending with the
// instrument and sends "@ID@", "ID" and "GPOW", printing each command and its answer.
#include "device/commands/WzCommands.h"
#include "streamio/serial/Rs232Stream.h"
#include "util/Text.h"

#include <charconv>
#include <cstdio>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace
{

// Timeout for the @ID@ query, in milliseconds; the other queries are called without one.
constexpr int kIdentificationTimeoutMs = 2000;

// The text's UTF-8 form for the console, or a marker when it holds a code point UTF-8 cannot
// carry.
std::string Printable(const std::wstring& text)
{
    return wz::WideToUtf8(text).value_or("(not printable)");
}

// Prints the command, then its answer, or a marker when the query failed, whatever answer text was
// left behind.
void PrintExchange(const char* command, bool ok, const std::string& answer)
{
    std::printf("> %s\n", command);
    if (ok)
        std::printf("< %s\n", answer.c_str());
    else
        std::printf("< (no valid answer)\n");
}

// Every query runs even after an earlier one fails, so each exchange is printed; true only when
// the line ending and all three queries succeeded.
bool Talk(Device::CWzCommands& engine)
{
    bool crlf = engine.SetLineMode(false, true);
    std::printf("line ending: %s\n", crlf ? "agreed on CR" : "not agreed");

    std::wstring identification;
    bool idOk = engine.QueryIdentification(identification, kIdentificationTimeoutMs);
    PrintExchange("@ID@", idOk, Printable(identification));

    Device::SDeviceInfo info;
    bool shortOk = engine.QueryShortId(info);
    PrintExchange("ID", shortOk,
                  "name \"" + Printable(info.strDeviceName) + "\", version \"" +
                      Printable(info.strAppVersion) + "\", serial number \"" +
                      Printable(info.strSerialNumber) + "\"");

    std::wstring power;
    bool powerOk = engine.QueryPower(power);
    PrintExchange("GPOW", powerOk, Printable(power));
    return crlf && idOk && shortOk && powerOk;
}

// The port number of the command line; 1 without one.
std::optional<unsigned> ParsePort(int argc, char** argv)
{
    // No argument means port 1; more than one argument leaves the text empty, which fails the
    // check below.
    if (argc == 1) return 1u;
    std::string_view text = argc == 2 ? argv[1] : "";
    unsigned port = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    // The whole argument must be a decimal number above zero: "3x" stops early, "0" is refused,
    // and a number beyond unsigned range sets ec.
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port == 0)
        return std::nullopt;
    return port;
}

} // namespace

int main(int argc, char** argv)
{
    std::optional<unsigned> parsed = ParsePort(argc, argv);
    if (!parsed)
    {
        std::fprintf(stderr, "usage: textdemo [PORT]   (talks to COM<PORT>, default 1)\n");
        // Exit code 2 for a bad command line, 1 for a port or exchange failure, 0 only when every
        // exchange succeeded.
        return 2;
    }
    const unsigned port = *parsed;
    try
    {
        StreamIO::CRs232Stream stream;
        StreamIO::SRs232Settings settings;
        // Default settings; GetError gives the reason code when the port does not open.
        if (!stream.OpenPort(port, StreamIO::ofReadWrite, &settings))
        {
            std::fprintf(stderr, "textdemo: COM%u does not open (error %d)\n", port, stream.GetError());
            return 1;
        }
        std::printf("COM%u open\n", port);
        // The engine holds the stream's address, so the stream must outlive it; both live in this
        // block, and the stream is declared first.
        Device::CWzCommands engine(&stream);
        bool ok = Talk(engine);
        stream.Close();
        return ok ? 0 : 1;
    }
    catch (const StreamIO::CStreamException& e)
    {
        std::fprintf(stderr, "textdemo: the port failed (error %d)\n", e.GetCode());
        return 1;
    }
    catch (const std::exception& e)
    {
        std::fprintf(stderr, "textdemo: %s\n", e.what());
        return 1;
    }
}
