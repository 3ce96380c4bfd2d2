// Binds the panel's interface to the exported functions of the shared library.
#include "panel/WzApi.h"

#include "library/wzlink.h"
#include "util/NeverDestroyed.h"

namespace Panel
{
namespace
{

// Forwards each of the five calls to the library export of the same name, with arguments and
// results passed through unchanged, so the panel sees the library's own return codes and works on
// the same buffers and pointers.
class CWzApiLibrary final : public CWzApi
{
public:
    int32_t CheckCompatibility(uint16_t major, uint16_t minor) override
    {
        return WZ_CheckCompatibility(major, minor);
    }
    uint32_t ConnectDevice(uint16_t deviceType, uint16_t interfaceType, uint8_t scanPorts, uint16_t comPort,
                           const char* ipAddress, uint32_t timeoutMs) override
    {
        return WZ_ConnectDevice(deviceType, interfaceType, scanPorts, comPort, ipAddress, timeoutMs);
    }
    uint8_t DisconnectDevice(uint32_t handle) override { return WZ_DisconnectDevice(handle); }
    int32_t SendCMD(uint32_t handle, const char* command, char* answer, uint32_t answerSize,
                    int32_t timeoutMs) override
    {
        return WZ_SendCMD(handle, command, answer, answerSize, timeoutMs);
    }
    int32_t Read(uint32_t handle, void* buffer, uint32_t size, int32_t timeoutMs) override
    {
        return WZ_Read(handle, buffer, size, timeoutMs);
    }
};

} // namespace

CWzApi& LibraryApi()
{
    // The single instance lives in static storage and is never destroyed, so a worker call still
    // running after main returns still reaches a live object.
    return wz::NeverDestroyed<CWzApiLibrary>();
}

} // namespace Panel
