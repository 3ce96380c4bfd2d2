// The identification of the Live family, whose three classes identify alike: "@ID@" (or the
// instrument's bootloader), the common fields, then the Bluetooth module's four fields.
#pragma once

#include "device/instruments/DriverTables.h"

#include <exception>
#include <string>

namespace Device::Identification
{

// The module's fields in the order they are asked; the first query that fails empties its field and
// ends the chain, leaving the later fields as they were. True when all four were read.
template <class TLive> bool QueryModuleFields(TLive& device, SModuleIdentity& identity)
{
    constexpr int kAttempts = 4;
    static constexpr struct
    {
        const char* szCommand;
        std::wstring SModuleIdentity::*pField;
    } kModuleFields[] = {
        {"RMInNa", &SModuleIdentity::strModuleName},
        {"RMSeNu", &SModuleIdentity::strModuleSerial},
        {"RMFWVe", &SModuleIdentity::strModuleAppVersion},
        {"RMHWVe", &SModuleIdentity::strModuleHwRev},
    };
    for (const auto& field : kModuleFields)
        if (!device.QueryModule(field.szCommand, identity.*field.pField, kAttempts))
        {
            (identity.*field.pField).clear();
            return false;
        }
    return true;
}

// engine is the driver's ReadyCommands(). The module queries never decide the result. No exception
// leaves it.
template <class TLive>
bool IdentifyLive(TLive& device, CWzCommands* engine, uint8_t& mode, SModuleIdentity& identity,
                  bool& moduleInfoValid, SDeviceInfo& info, uint8_t productCode)
{
    try
    {
        if (engine == nullptr) return false;
        moduleInfoValid = false;
        if (mode != kModeApplication) device.ExitModuleBootloader(false, 0);

        std::wstring answer;
        // Not available in this build yet: the second "@ID@" after leaving the module bootloader, when
        // neither the application nor the bootloader answered, when the answer is a single character,
        // or when the module reports a lost connection. Each of these ends the identification here.
        if (!QueryApplicationOrBootloader(*engine, answer, mode, nullptr,
                                          [&device](std::wstring& text)
                                          { return device.QueryBootloaderId(text); }))
            return false;
        if (answer.size() == 1 || answer.find(L"BLE_CON_NOK") != std::wstring::npos) return false;

        const SIdentifyOutcome outcome = TakeIdentity(kLiveIdentify, answer, identity, info, productCode);
        if (!outcome.bSignatureRead) return false;
        moduleInfoValid = QueryModuleFields(device, identity);
        return outcome.bIdentified;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

} // namespace Device::Identification
