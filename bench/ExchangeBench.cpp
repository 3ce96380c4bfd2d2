// One text command ("@ID@" and its answer) through the library's exported functions, against a plain
// client that moves the same bytes itself, over TCP and over a pseudo-terminal; and the connect over
// Ethernet against the connect over serial, both through the exports.
#include "wzlink.h"

#include "bench/BenchSupport.h"

#include <memory>
#include <string>
#include <unistd.h>

namespace wzbench
{
namespace
{

// A connection of the library's, closed with the last copy of the comparison.
struct SHandle
{
    explicit SHandle(uint32_t h) : handle(h) {}
    ~SHandle() { WZ_DisconnectDevice(handle); }
    SHandle(const SHandle&) = delete;
    SHandle& operator=(const SHandle&) = delete;
    uint32_t handle;
};

// 0x10, the reply byte, the command and CR, the answer line: its text and the line end of the
// instrument's mode.
struct SPlainExchange
{
    std::string strEnding, strLast;

    bool operator()(int fd)
    {
        strLast = PlainTextCommand(fd, "@ID@", strEnding);
        return !strLast.empty();
    }
};

SComparison IdExchange(benchmark::State& state, uint32_t (*connect)(), int fd, const std::string& ending)
{
    auto handle = std::make_shared<SHandle>(connect());
    auto plainFd = std::make_shared<SPlainFd>(fd);
    if (handle->handle == 0 || fd < 0)
    {
        state.SkipWithError("no instrument");
        return {};
    }
    auto answer = std::make_shared<std::string>();
    auto plain = std::make_shared<SPlainExchange>(SPlainExchange{ending, {}});
    SComparison c;
    c.library = [handle, answer]
    {
        char text[256];
        const int n = WZ_SendCMD(handle->handle, "@ID@", text, sizeof text, 2000);
        if (n <= 0) return false;
        answer->assign(text);
        return true;
    };
    c.plain = [plainFd, plain] { return (*plain)(plainFd->fd); };
    // The instruments are alike: both sides must have read the same answer (the instrument repeats the
    // command in front of it, which the library takes off).
    c.check = [answer, plain]
    { return !answer->empty() && plain->strLast == "@ID@ " + *answer + plain->strEnding; };
    return c;
}

SComparison Connects(benchmark::State&)
{
    auto once = [](uint32_t (*connect)())
    {
        return [connect]
        {
            const uint32_t handle = connect();
            WZ_DisconnectDevice(handle);
            return handle != 0;
        };
    };
    SComparison c;
    c.strWhat = "connect through the exports, Ethernet : serial";
    c.library = once(ConnectEthernet);
    c.plain = once(ConnectSerial);
    return c;
}

} // namespace

void SetUpExchangeBenchmarks()
{
    RegisterComparison("IdTcp",
                       [](benchmark::State& state)
                       {
                           SComparison c =
                               IdExchange(state, ConnectEthernet, PlainConnect(Instrument("id-tcp")), "\r\n");
                           c.strWhat = "@ID@ over TCP";
                           return c;
                       });
    RegisterComparison("IdPty",
                       [](benchmark::State& state)
                       {
                           SComparison c =
                               IdExchange(state, ConnectSerial, PlainOpenTty(Instrument("id-pty")), "\r\n");
                           c.strWhat = "@ID@ over a pseudo-terminal";
                           return c;
                       });
    RegisterComparison("ConnectEthernetSerial", Connects);
}

} // namespace wzbench
