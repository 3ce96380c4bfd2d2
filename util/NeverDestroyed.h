// An object built on first use in static storage and never destroyed: for process-wide state that
// threads may still use during exit. It lives in the module's own storage, not on the heap, so
// unloading a shared library that holds one leaves nothing behind.
#pragma once

#include <new>

namespace wz
{

template <class T> T& NeverDestroyed()
{
    alignas(T) static unsigned char storage[sizeof(T)];
    static T* object = new (storage) T();
    return *object;
}

} // namespace wz
