// One text command ("@ID@" and its answer) through the library's exported functions, against the same
// simulated instrument as a plain loop that moves the same bytes itself: over TCP on this process's own
// loopback address (port 3728, where the connect job looks for an instrument on Ethernet) and over a
// pseudo-terminal, with the connects of both links.
#include "wzlink.h"

#include "bench/BenchSupport.h"

#include <benchmark/benchmark.h>

#include <string>
#include <unistd.h>

namespace wzbench
{
namespace
{

// The plain loop: 0x10, the reply byte, the command and CR, the answer line up to its CR.
bool PlainExchange(int fd)
{
    char reply = 0;
    return PlainSend(fd, "\x10", 1) && PlainReceive(fd, &reply, 1) && PlainSend(fd, "@ID@\r", 5) &&
           PlainSkipLine(fd);
}

int PlainTcp()
{
    return PlainConnect(ExportLines().tcp.Address(), ExportLines().tcp.Port());
}
int PlainPty()
{
    return PlainOpenTty(ExportLines().pty.SlavePath());
}

void LibraryExchange(benchmark::State& state, uint32_t (*connect)())
{
    const uint32_t handle = connect();
    if (handle == 0)
    {
        state.SkipWithError("no instrument");
        return;
    }
    char answer[256];
    for (auto _ : state)
        if (WZ_SendCMD(handle, "@ID@", answer, sizeof answer, 2000) <= 0) state.SkipWithError("no answer");
    WZ_DisconnectDevice(handle);
}

void PlainLoopExchange(benchmark::State& state, int (*open)())
{
    const int fd = open();
    if (fd < 0)
    {
        state.SkipWithError("no instrument");
        return;
    }
    for (auto _ : state)
        if (!PlainExchange(fd)) state.SkipWithError("no answer");
    close(fd);
}

void BM_IdTcpLibrary(benchmark::State& state)
{
    LibraryExchange(state, ConnectEthernet);
}
void BM_IdTcpPlain(benchmark::State& state)
{
    PlainLoopExchange(state, PlainTcp);
}
void BM_IdPtyLibrary(benchmark::State& state)
{
    LibraryExchange(state, ConnectSerial);
}
void BM_IdPtyPlain(benchmark::State& state)
{
    PlainLoopExchange(state, PlainPty);
}

void Connects(benchmark::State& state, uint32_t (*connect)())
{
    for (auto _ : state)
    {
        const uint32_t handle = connect();
        if (handle == 0) state.SkipWithError("no instrument");
        WZ_DisconnectDevice(handle);
    }
}
void BM_ConnectTcp(benchmark::State& state)
{
    Connects(state, ConnectEthernet);
}
void BM_ConnectSerial(benchmark::State& state)
{
    Connects(state, ConnectSerial);
}

BENCHMARK(BM_IdTcpLibrary)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdTcpPlain)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdPtyLibrary)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_IdPtyPlain)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ConnectTcp)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConnectSerial)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace

void SetUpExchangeBenchmarks()
{
    AddRatio("@ID@ over TCP", "BM_IdTcpLibrary", "BM_IdTcpPlain", "target 1.5", ERatio::Time);
    AddRatio("@ID@ over a pseudo-terminal", "BM_IdPtyLibrary", "BM_IdPtyPlain", "target 1.3", ERatio::Time);
    AddRatio("connect, Ethernet : serial", "BM_ConnectTcp", "BM_ConnectSerial", "target 1.5", ERatio::Time);
}

} // namespace wzbench
