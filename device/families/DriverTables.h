// The rows that several drivers share: field orders, identification policies, information texts and
// version lists. A row used by one driver only lives in that driver's source.
#pragma once

#include "device/families/CommonIdentify.h"

namespace Device::Identification
{

// Name, hardware revision, serial number, signature and application version, all required: the order
// of most instruments.
template <class T>
inline constexpr SFieldSlot<T> kFiveFields[] = {
    {&T::strDeviceName, true}, {&T::strHwRev, true},      {&T::strSerialNumber, true},
    {&T::strSignature, true},  {&T::strAppVersion, true},
};

// The five, then an optional bootloader version.
inline constexpr SFieldSlot<SBootloaderIdentity> kBinaryFamilyFields[] = {
    {&SBootloaderIdentity::strDeviceName, true},   {&SBootloaderIdentity::strHwRev, true},
    {&SBootloaderIdentity::strSerialNumber, true}, {&SBootloaderIdentity::strSignature, true},
    {&SBootloaderIdentity::strAppVersion, true},   {&SBootloaderIdentity::strBootloaderVersion, false},
};

inline constexpr SIdentifyPolicy<SBootloaderIdentity> kBinaryFamilyIdentify{
    .fields = kBinaryFamilyFields,
    .ePasses = EEmptyFieldPasses::One,
};

// The Live family's three classes identify alike.
inline constexpr SIdentifyPolicy<SModuleIdentity> kLiveIdentify{
    .fields = kFiveFields<SModuleIdentity>,
    .ePasses = EEmptyFieldPasses::Repeated,
    .bLastMayBeMissing = false,
    .szDashSerial = L"ID52-000-0000",
};

// Information texts.
inline constexpr std::wstring SBootloaderIdentity::*kBootloaderInfoValues[] = {
    &SBootloaderIdentity::strDeviceName,        &SBootloaderIdentity::strSerialNumber,
    &SBootloaderIdentity::strAppVersion,        &SBootloaderIdentity::strHwRev,
    &SBootloaderIdentity::strBootloaderVersion, &SBootloaderIdentity::strSignature,
};
inline constexpr SInfoLayout<SBootloaderIdentity> kBootloaderInfo{idsInfoBootloader, kBootloaderInfoValues};

inline constexpr std::wstring SSignedIdentity::*kFirmwareInfoValues[] = {
    &SSignedIdentity::strDeviceName, &SSignedIdentity::strSerialNumber, &SSignedIdentity::strAppVersion,
    &SSignedIdentity::strHwRev,      &SSignedIdentity::strSignature,
};
inline constexpr SInfoLayout<SSignedIdentity> kFirmwareInfo{idsInfoFirmware, kFirmwareInfoValues};

inline constexpr std::wstring SModuleIdentity::*kModuleInfoValues[] = {
    &SModuleIdentity::strDeviceName,   &SModuleIdentity::strSerialNumber,
    &SModuleIdentity::strAppVersion,   &SModuleIdentity::strHwRev,
    &SModuleIdentity::strSignature,    &SModuleIdentity::strModuleName,
    &SModuleIdentity::strModuleSerial, &SModuleIdentity::strModuleAppVersion,
    &SModuleIdentity::strModuleHwRev,
};
inline constexpr SInfoLayout<SModuleIdentity> kModuleInfo{idsInfoBluetoothModule, kModuleInfoValues};

// Version lists.
inline constexpr uint8_t kFlagInstalled = 0x01;

inline constexpr SVersionEntry<SSignedIdentity> kApplicationEntry[] = {
    {kFlagInstalled, 0x01, ckApplication, &SSignedIdentity::strAppVersion},
};
// One application entry, identified first while no application version is known.
inline constexpr SVersionLayout<SSignedIdentity> kApplicationVersions{&SSignedIdentity::strAppVersion,
                                                                      kApplicationEntry};
// The same, identified first while no signature is known.
inline constexpr SVersionLayout<SSignedIdentity> kSignedApplicationVersions{&SSignedIdentity::strSignature,
                                                                            kApplicationEntry};

inline constexpr SVersionEntry<SBootloaderIdentity> kBinaryFamilyEntries[] = {
    {kFlagInstalled, 0x01, ckApplication, &SBootloaderIdentity::strAppVersion},
    {0x00, 0x00, ckBootloader, &SBootloaderIdentity::strBootloaderVersion},
};
inline constexpr SVersionLayout<SBootloaderIdentity> kBinaryFamilyVersions{
    &SBootloaderIdentity::strAppVersion, kBinaryFamilyEntries};

// "No_BTMod": the instrument has no Bluetooth module.
inline bool HasBluetoothModule(const SModuleIdentity& identity)
{
    return identity.strModuleName != L"No_BTMod";
}

inline constexpr SVersionEntry<SModuleIdentity> kLiveEntries[] = {
    {kFlagInstalled, 0x01, ckApplication, &SModuleIdentity::strAppVersion},
    {kFlagInstalled, 0x02, ckBluetoothModule, &SModuleIdentity::strModuleAppVersion, false,
     &HasBluetoothModule},
};
inline constexpr SVersionLayout<SModuleIdentity> kLiveVersions{&SModuleIdentity::strSignature, kLiveEntries};

} // namespace Device::Identification
