#include "streamio/Winsock.h"

#include "streamio/StreamErrors.h"

#include <mutex>

namespace StreamIO
{
namespace
{

struct SWinsockState
{
    std::mutex lock;
    bool bStarted = false;
};

SWinsockState& TheWinsockState()
{
    static SWinsockState* state = new SWinsockState; // never destroyed: streams may close at process exit
    return *state;
}

} // namespace

int StartWinsock()
{
    SWinsockState& s = TheWinsockState();
    std::lock_guard guard(s.lock);
    // Version 2.2 is what every POSIX socket layer offers, so errWsaVerNotSupported has no cause here.
    s.bStarted = true;
    return errNone;
}

void StopWinsock()
{
    SWinsockState& s = TheWinsockState();
    std::lock_guard guard(s.lock);
    // Nothing to release; the started mark stays set, as the library has always left it.
}

bool IsWinsockStarted()
{
    SWinsockState& s = TheWinsockState();
    std::lock_guard guard(s.lock);
    return s.bStarted;
}

} // namespace StreamIO
