#include "tools/wzsim/transports/PtyServer.h"

#include <cerrno>
#include <termios.h>
#include <unistd.h>

namespace wzsim
{
namespace
{

// How long to rest when the master reports a hang-up because no slave is open (it cannot while we
// hold one, but a busy loop must never be the answer to a surprise).
constexpr int kIdleRetryMs = 20;

unsigned BaudOf(speed_t speed)
{
    struct SSpeed
    {
        speed_t code;
        unsigned baud;
    };
    static constexpr SSpeed kSpeeds[] = {
        {B1200, 1200},     {B2400, 2400},     {B4800, 4800},     {B9600, 9600},
        {B19200, 19200},   {B38400, 38400},   {B57600, 57600},   {B115200, 115200},
        {B230400, 230400}, {B460800, 460800}, {B921600, 921600},
    };
    for (const SSpeed& s : kSpeeds)
        if (s.code == speed) return s.baud;
    return 0;
}

} // namespace

CPtyServer::CPtyServer(CInstrument& instrument) : CLineServer(instrument)
{
    m_Pty.HoldSlave();
    m_Pty.SetSlaveRaw();
    Start();
}

CPtyServer::~CPtyServer()
{
    Stop();
}

void CPtyServer::LinkAs(const std::string& folder, unsigned port) const
{
    LinkPort(folder, port, SlavePath());
}

ssize_t CPtyServer::ReadInput(char* buffer, size_t size)
{
    ssize_t n = read(m_Pty.MasterFd(), buffer, size);
    if (n > 0)
    {
        // The master reports the settings the host gave the slave: the rate its bytes came at.
        termios line;
        if (tcgetattr(m_Pty.MasterFd(), &line) == 0) Instrument().SetLineRate(BaudOf(cfgetospeed(&line)));
        return n;
    }
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
    return -1;
}

void CPtyServer::OnLineDown()
{
    WaitForWake(kIdleRetryMs);
}

ssize_t CPtyServer::WriteOutput(std::string_view bytes)
{
    ssize_t n = write(m_Pty.MasterFd(), bytes.data(), bytes.size());
    if (n >= 0) return n;
    return errno == EAGAIN || errno == EINTR ? 0 : -1;
}

} // namespace wzsim
