// The five library functions the panel drives, behind an interface so that the panel's behaviour can be
// tested against a fake; LibraryApi binds them to the real shared library.
#pragma once

#include <cstdint>

namespace Panel
{

class CWzApi
{
public:
    virtual ~CWzApi() = default;

    virtual int32_t CheckCompatibility(uint16_t major, uint16_t minor) = 0;
    virtual uint32_t ConnectDevice(uint16_t deviceType, uint16_t interfaceType, uint8_t scanPorts,
                                   uint16_t comPort, const char* ipAddress, uint32_t timeoutMs) = 0;
    virtual uint8_t DisconnectDevice(uint32_t handle) = 0;
    virtual int32_t SendCMD(uint32_t handle, const char* command, char* answer, uint32_t answerSize,
                            int32_t timeoutMs) = 0;
    virtual int32_t Read(uint32_t handle, void* buffer, uint32_t size, int32_t timeoutMs) = 0;
};

// The exported functions of libWzLinkX64.so (defined in WzApiLibrary.cpp, which links the library). The
// binding is never destroyed: a call the window left running when it closed goes on on the panel's
// worker thread until the library's stop at exit ends it, after main has returned.
CWzApi& LibraryApi();

} // namespace Panel
