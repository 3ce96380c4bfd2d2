// What a driver hands to the operations its protocol family shares: the base members those
// operations read, gathered so that one implementation serves every class of the family.
#pragma once

#include "device/UpdateStepReports.h"
#include "device/common/Callback.h"
#include "streamio/IoStream.h"

#include <cstdint>
#include <string>

namespace Device
{

class CWzCommands;
class CWzDevice;

struct SDriverParts
{
    CWzDevice& device;
    StreamIO::CIoStream* pStream;  // the communication stream; may be null
    CWzCommands* pCommands;        // the engine, also without an open stream
    CWzCommands* pReady;           // the engine while a stream is attached and open, else null
    StreamIO::CIoStream* pPackage; // the update package, during an update
    CCallback* pCallback;          // status and progress receiver, during an update
    const std::wstring& strSuffix; // the per-block progress suffix
    uint8_t nProductCode;

    // A status text to the callback, with the progress suffix when asked; nothing without a callback.
    void Status(unsigned stringId, bool withSuffix = false) const
    {
        UpdateReports::Status(pCallback, stringId, withSuffix ? strSuffix : std::wstring());
    }
    void Progress(int percent, int kind) const
    {
        if (pCallback != nullptr) pCallback->OnProgress(percent, kind, 0);
    }
};

} // namespace Device
