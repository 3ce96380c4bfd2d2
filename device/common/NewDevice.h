// How every driver object is made: the factory's catalogue and each driver's clone take it, so it stands
// below both.
#pragma once

#include <new>

namespace Device
{

class CWzDevice;

// A default-constructed driver object; null when memory runs out, also inside its constructor. Any
// other exception of a constructor passes to the caller.
template <class TDevice> CWzDevice* NewDevice()
{
    try
    {
        return new TDevice();
    }
    catch (const std::bad_alloc&)
    {
        return nullptr;
    }
}

} // namespace Device
