#include "tools/wzsim/PtyServer.h"

#include <cerrno>
#include <unistd.h>

namespace wzsim
{
namespace
{

// How long to rest when the master reports a hang-up because no slave is open (it cannot while we
// hold one, but a busy loop must never be the answer to a surprise).
constexpr int kIdleRetryMs = 20;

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
    if (n > 0) return n;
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
