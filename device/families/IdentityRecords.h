// The shapes of the drivers' identity records. Each driver class declares its own SIdentity derived from
// the shape that holds its fields, so the shared identification, information-text and version-list code
// serves every class of one shape.
#pragma once

#include "device/common/DeviceInfo.h"

#include <cstdint>
#include <string>

namespace Device
{

// What every instrument that identifies with "@ID@" reports beyond name, version and serial number.
struct SSignedIdentity : SDeviceInfo
{
    std::wstring strHwRev;
    std::wstring strSignature; // hexadecimal text, as the instrument sent it
};

// Binary-command family, Sanvero MC.
struct SBootloaderIdentity : SSignedIdentity
{
    std::wstring strBootloaderVersion;
};

// Durovan 3.
struct SOsIdentity : SSignedIdentity
{
    std::wstring strOsVersion;
    std::wstring strLocalization;
    std::wstring strTimezoneId;
};

// Dedadaru.
struct SFullIdentity : SSignedIdentity
{
    uint32_t nSignatureValue = 0;
    std::wstring strOsVersion;
    std::wstring strBootloaderVersion;
    std::wstring strMultimediaVersion;
    std::wstring strLocalization;
    std::wstring strTimezoneId;
};

// ZediVez.
struct SValueIdentity : SSignedIdentity
{
    uint32_t nSignatureValue = 0;
};

// Sanvero Lab.
struct SExtraIdentity : SSignedIdentity
{
    std::wstring strExtraInfo;
};

// Live family: the instrument and its Bluetooth module.
struct SModuleIdentity : SSignedIdentity
{
    std::wstring strModuleName;
    std::wstring strModuleAppVersion;
    std::wstring strModuleHwRev;
    std::wstring strModuleSerial;
};

} // namespace Device
