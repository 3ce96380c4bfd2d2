// A CCallback that keeps what it is told, for the update steps' tests.
#pragma once

#include "device/Callback.h"

#include <string>
#include <vector>

namespace wztest
{

class CRecordingCallback final : public Device::CCallback
{
public:
    // Found devices are neither stored nor deleted, so this receiver owns nothing that is reported
    // to it.
    void OnDeviceFound(Device::CWzDevice*) override {}
    void OnStatusText(std::wstring& text) override { texts.push_back(text); }
    // Each call appends to finished and codes together, so index i in both vectors belongs to the
    // same call.
    void OnUpdateFinished(std::wstring& message, int code) override
    {
        finished.push_back(message);
        codes.push_back(code);
    }
    // The third argument is dropped. Percent and kind become one entry per call, kept in call
    // order.
    void OnProgress(int percent, int kind, int) override { progress.push_back({percent, kind}); }

    std::vector<std::wstring> texts;
    std::vector<std::wstring> finished;
    std::vector<int> codes;
    struct SProgress
    {
        int nPercent;
        int nKind;
    };
    std::vector<SProgress> progress;
};

} // namespace wztest
