// The S-record bootloader family's shared operations (ZediVez, Sanvero Lab, Tavenor, Lusoran, PM-2, and
// the cover meter's bootloader): the bootloader identification in its two forms, the target
// selections, the short identification, the signature and the update steps. Each class hands its
// members and its values (STraits) to a CSRecordLink.
#pragma once

#include "device/DriverParts.h"
#include "device/common/DeviceInfo.h"
#include "device/update/UpdatePackage.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace Device::SRecord
{

// The bootloader targets an instrument has and how the driver keeps track of them.
enum class ETargets : uint8_t
{
    Target1, // target 1, selected afresh where needed and not tracked (Tavenor, Lusoran, PM-2)
    Target2, // target 2, tracked in the class's m_nBootTarget (ZediVez, Sanvero Lab)
    Both,    // targets 1 and 2, tracked, erased and left one after the other (the cover meter)
};

struct STraits
{
    uint8_t nEnterCommand; // binary command that starts the bootloader
    bool bEnterWithData;   // the command carries the one data byte 0x01
    int nProbes;           // "SC030000FC" sent blind after it
    ETargets eTargets;
    int nEraseTimeoutMs;
    bool bFlushBeforeBootId; // the target-1 bootloader identification flushes and purges first
};

class CSRecordLink
{
public:
    // bootTarget: null for a class that does not track its target (ETargets::Target1).
    CSRecordLink(const SDriverParts& parts, const STraits& traits, uint8_t& mode, uint8_t* bootTarget,
                 const std::wstring& signature)
        : m_Parts(parts), m_Traits(traits), m_nMode(mode), m_pBootTarget(bootTarget),
          m_strSignature(signature)
    {
    }

    // Stream exceptions count as a failed identification.
    bool QueryBootloaderId(std::wstring& text);
    // Only in the bootloader: the other target is left first when it is the selected one. Stream
    // exceptions pass to the caller.
    bool SelectBootTarget(uint8_t target);
    bool GetShortId(SDeviceInfo& info);
    // Identifies first; all bits set when the instrument cannot be identified.
    uint32_t GetSignature();

    int UpdateInit(const CPackageHeader& header);
    int UpdateEnterMode(const SUpdateBlock& block);
    int UpdateTransfer(const SUpdateBlock& block);
    // The update steps let stream exceptions pass to the caller.
    // Leaves the bootloader; the classes then run what follows (the base finish, the PM-2's check).
    int LeaveBootloader();

private:
    bool ReadBootloaderText(std::wstring& text);
    std::span<const uint8_t> TrackedTargets() const;
    int EraseTrackedTargets();
    int EraseTarget1();

    SDriverParts m_Parts;
    const STraits& m_Traits;
    uint8_t& m_nMode;
    uint8_t* m_pBootTarget;
    const std::wstring& m_strSignature;
};

// Writes a text as its bytes, nothing before or after it and no answer read. False when not all of it
// went; stream exceptions pass to the caller.
bool WriteRawText(StreamIO::CIoStream* stream, std::string_view text);

// The live-output stop of the Tavenor and the Lusoran: unless forced, nothing when the instrument sends
// no live output; else "C0C0i" as it stands, the flag cleared and then the class's pause (0: none). False
// when the text did not all go or the stream failed; the flag then stays.
bool StopLiveOutput(StreamIO::CIoStream* stream, bool& liveOutput, bool force, uint32_t pauseMs);

// A caller's text as bytes of the same value (characters 0 to 255); nothing for a text holding a
// character above 255, which has no such byte, or a control character, which would change the command.
std::optional<std::string> ByteText(std::wstring_view text);

} // namespace Device::SRecord
