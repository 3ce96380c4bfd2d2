/*
 * Keeps the device thread's abort flag, and reads and writes it only while holding the recursive
 * device-thread lock.
 */
#include "device/common/Callback.h"

namespace Device
{

constinit std::recursive_mutex g_ThreadLock;
bool g_bAbortRequested = false;

bool IsAbortRequested()
{
    std::lock_guard guard(g_ThreadLock);
    return g_bAbortRequested;
}

bool IsAbortRequested(void*)
{
    return IsAbortRequested();
}

void SetAbortRequested(bool requested)
{
    std::lock_guard guard(g_ThreadLock);
    g_bAbortRequested = requested;
}

} // namespace Device
