// The identity an instrument reports, and the record of one remote login.
#pragma once

#include <cstdint>
#include <string>

namespace Device
{

// What identification returns; also the first part of every driver's own identity record.
struct SDeviceInfo
{
    std::wstring strDeviceName;
    std::wstring strAppVersion;
    std::wstring strSerialNumber;
};

// One remote login. After a successful login strUser holds the name the instrument answered and
// nFlags the access level it granted.
struct SRemoteLoginInfo
{
    // The bit of nFlags that the driver sets after a login, unless its model is exempt (SetLoginFlag).
    static constexpr uint16_t kLoginFlag = 0x10;

    std::wstring strUser;
    std::wstring strPassword;
    uint16_t nFlags = 0;
    uint32_t nCode = 0;
};

} // namespace Device
