// The five exported functions, and the load and unload hooks of the shared library. Nothing here
// lets an exception out: a failure of any kind, an allocation failure included, becomes a result.
#define WZLINK_BUILDING 1
#include "library/wzlink.h"

#include "library/WzLinkApp.h"

using Device::LinkApp;

extern "C"
{

WZLINK_API int32_t WZ_CheckCompatibility(uint16_t major, uint16_t minor)
{
    return Device::CWzLinkApp::CheckCompatibility(major, minor);
}

WZLINK_API uint32_t WZ_ConnectDevice(uint16_t device_type, uint16_t interface_type, uint8_t scan_ports,
                                     uint16_t com_port, const char* ip_address, uint32_t timeout_ms)
{
    try
    {
        return LinkApp().ConnectDevice(device_type, interface_type, scan_ports, com_port, ip_address,
                                       timeout_ms);
    }
    catch (...)
    {
        return 0;
    }
}

WZLINK_API uint8_t WZ_DisconnectDevice(uint32_t handle)
{
    try
    {
        return LinkApp().DisconnectDevice(handle);
    }
    catch (...)
    {
        return 0;
    }
}

WZLINK_API int32_t WZ_Read(uint32_t handle, void* buffer, uint32_t size, int32_t timeout_ms)
{
    try
    {
        return LinkApp().Read(handle, buffer, size, timeout_ms);
    }
    catch (...)
    {
        return -1;
    }
}

WZLINK_API int32_t WZ_SendCMD(uint32_t handle, const char* command, char* answer, uint32_t answer_size,
                              int32_t timeout_ms)
{
    try
    {
        return LinkApp().SendCommand(handle, command, answer, answer_size, timeout_ms);
    }
    catch (...)
    {
        return 0;
    }
}

} // extern "C"

namespace
{

// Every object the start touches is constant-initialised or built on first use, so the order of
// this hook among the library's static constructors does not matter.
__attribute__((constructor)) void LoadLibrary()
{
    try
    {
        LinkApp().InitInstance();
    }
    catch (...)
    {
    }
}

__attribute__((destructor)) void UnloadLibrary()
{
    try
    {
        LinkApp().ExitInstance();
    }
    catch (...)
    {
    }
}

} // namespace
