#include "streamio/ip/Winsock.h"

#include "streamio/StreamErrors.h"
#include "util/NeverDestroyed.h"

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
    // Never destroyed: streams may close at process exit. Kept in static storage, not on the heap, so
    // unloading the library leaves nothing behind.
    return wz::NeverDestroyed<SWinsockState>();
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
