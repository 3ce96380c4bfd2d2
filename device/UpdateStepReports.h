// What the drivers' own update steps report to the update's callback: a status text with the block
// suffix, and the end of a device operation when the callback asked for per-operation progress. The
// base's reports (CWzDevice, SDriverParts) and the families' steps all send them through these.
#pragma once

#include "device/common/Callback.h"
#include "device/texts/StringTable.h"

#include <string>

namespace Device::UpdateReports
{

// Sends nothing without a callback: the step then does its work silently.
inline void Status(CCallback* callback, unsigned stringId, const std::wstring& suffix = {})
{
    if (callback == nullptr) return;
    std::wstring text = GetString(stringId) + suffix;
    callback->OnStatusText(text);
}

inline void OperationDone(CCallback* callback)
{
    if (callback != nullptr && callback->m_bOperationProgress) callback->OnProgress(100, 1, 0);
}

} // namespace Device::UpdateReports
