// What the drivers share: the identification frame around "@ID@", the information text, the version
// list and the serial-port values of the catalogue.
//
// A driver describes how its instrument differs as data (an SIdentifyPolicy, an SInfoLayout, an
// SVersionLayout over its identity record) and keeps only what is its own in code: the preparation
// before the query and what it does when the application does not answer.
#pragma once

#include "device/WzDevice.h"
#include "device/commands/WzCommands.h"
#include "device/families/IdentityRecords.h"
#include "device/texts/StringTable.h"
#include "device/update/UpdatePackage.h"
#include "streamio/serial/Rs232Settings.h"
#include "util/Clock.h"
#include "util/Format.h"
#include "util/Version.h"

#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace Device::Identification
{

inline constexpr int kIdTimeoutMs = 2000;

// How the instrument last identified: its application answered "@ID@", or a bootloader answered.
inline constexpr uint8_t kModeApplication = 8;
inline constexpr uint8_t kModeBootloader = 3;
// The bootloader targets a driver selects (0: none selected).
inline constexpr uint8_t kBootTarget1 = 1;
inline constexpr uint8_t kBootTarget2 = 2;

// ";;" becomes ";-;" so that an empty field keeps its place. One pass leaves the second of two empty
// fields in a row to vanish (the fields after it move up); repeated passes keep every empty field.
enum class EEmptyFieldPasses
{
    One,
    Repeated,
};

std::wstring MarkEmptyFields(std::wstring_view text, EEmptyFieldPasses passes);

// The signature text read as one 32-bit hexadecimal number ("%I32x").
bool ReadSignature(std::wstring_view text, uint32_t& value);
// Bits 24 to 31 of the signature name the model.
constexpr bool HasProductCode(uint32_t signature, uint8_t productCode)
{
    return static_cast<uint8_t>(signature >> 24) == productCode;
}

template <class T> struct SFieldSlot
{
    std::wstring T::*pField;
    bool bRequired; // must be non-empty for the identification to succeed
};

template <class T> struct SIdentifyPolicy
{
    // The fields in the order the instrument sends them.
    std::span<const SFieldSlot<T>> fields;
    EEmptyFieldPasses ePasses = EEmptyFieldPasses::One;
    // A missing last field is stored empty and the identification goes on to write the caller's record;
    // otherwise any missing field ends it at once, with the caller's record untouched.
    bool bLastMayBeMissing = true;
    // Applied to the whole text after the empty-field marking.
    void (*pfnAdjustText)(std::wstring& text) = nullptr;
    // A serial number of exactly "-" is replaced by this text as soon as it is taken.
    const wchar_t* szDashSerial = nullptr;
    // Applied to the record after the last field was taken.
    void (*pfnAdjustFields)(T& identity) = nullptr;
    // Where the signature read as a number is kept, when the record has such a field.
    uint32_t T::*pSignatureValue = nullptr;
};

struct SIdentifyOutcome
{
    bool bComplete = false;      // every field was taken and the caller's record written
    bool bSignatureRead = false; // the signature text is a hexadecimal number
    uint32_t nSignature = 0;
    bool bIdentified = false; // an instrument of this model
};

// Takes the fields of an identification answer into identity (each the moment it is taken) and, when
// they are complete, name, version and serial number into info.
template <class T>
SIdentifyOutcome TakeIdentity(const SIdentifyPolicy<T>& policy, std::wstring_view answer,
                              std::type_identity_t<T>& identity, SDeviceInfo& info, uint8_t productCode)
{
    static_assert(std::is_base_of_v<SSignedIdentity, T>);
    SIdentifyOutcome outcome;
    std::wstring text = MarkEmptyFields(answer, policy.ePasses);
    if (policy.pfnAdjustText != nullptr) policy.pfnAdjustText(text);

    CFieldSplitter fields(text);
    for (size_t i = 0; i < policy.fields.size(); ++i)
    {
        const SFieldSlot<T>& slot = policy.fields[i];
        std::wstring& target = identity.*slot.pField;
        const std::optional<std::wstring_view> field = fields.Next();
        if (!field)
        {
            target.clear();
            const bool last = i + 1 == policy.fields.size();
            if (last && policy.bLastMayBeMissing) continue;
            return outcome;
        }
        target.assign(*field);
        if (policy.szDashSerial != nullptr && slot.pField == &SDeviceInfo::strSerialNumber && target == L"-")
            target = policy.szDashSerial;
    }
    if (policy.pfnAdjustFields != nullptr) policy.pfnAdjustFields(identity);

    info = static_cast<const SDeviceInfo&>(identity);
    outcome.bComplete = true;
    outcome.bSignatureRead = ReadSignature(identity.strSignature, outcome.nSignature);
    if (!outcome.bSignatureRead) return outcome;
    if (policy.pSignatureValue != nullptr) identity.*policy.pSignatureValue = outcome.nSignature;

    bool filled = true;
    for (const SFieldSlot<T>& slot : policy.fields)
        filled = filled && (!slot.bRequired || !(identity.*slot.pField).empty());
    outcome.bIdentified = filled && HasProductCode(outcome.nSignature, productCode);
    return outcome;
}

// The common frame. engine is the driver's ReadyCommands(): without an open stream and an engine
// nothing is sent. obtainAnswer(engine, answer) gets the identification text; its fields decide. No
// exception leaves it: the connect job relies on a plain false.
template <class T, class TObtain>
bool IdentifyWith(const SIdentifyPolicy<T>& policy, CWzCommands* engine, std::type_identity_t<T>& identity,
                  SDeviceInfo& info, uint8_t productCode, TObtain&& obtainAnswer)
{
    try
    {
        if (engine == nullptr) return false;
        std::wstring answer;
        if (!obtainAnswer(*engine, answer)) return false;
        return TakeIdentity(policy, answer, identity, info, productCode).bIdentified;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

// "@ID@" and nothing else.
inline bool QueryIdentification(CWzCommands& engine, std::wstring& answer)
{
    return engine.QueryIdentification(answer, kIdTimeoutMs);
}

template <class T>
bool IdentifyByQuery(const SIdentifyPolicy<T>& policy, CWzCommands* engine, std::type_identity_t<T>& identity,
                     SDeviceInfo& info, uint8_t productCode)
{
    return IdentifyWith(policy, engine, identity, info, productCode, &QueryIdentification);
}

// "@ID@", and the bootloader's own identification when the application does not answer; mode tells
// which answered. A boot target of 0 becomes target 2 after an answer of the application, for the
// drivers that track one (bootTarget not null).
template <class TQueryBootloader>
bool QueryApplicationOrBootloader(CWzCommands& engine, std::wstring& answer, uint8_t& mode,
                                  uint8_t* bootTarget, TQueryBootloader&& queryBootloaderId)
{
    if (engine.QueryIdentification(answer, kIdTimeoutMs))
    {
        mode = kModeApplication;
        if (bootTarget != nullptr && *bootTarget == 0) *bootTarget = kBootTarget2;
        return true;
    }
    // A search that was cut while the application was asked asks the bootloader nothing.
    if (wz::IsCancelRaised() || !queryBootloaderId(answer)) return false;
    mode = kModeBootloader;
    return true;
}

// A string-table format and the record fields that fill its "%s" in order.
template <class T> struct SInfoLayout
{
    unsigned nStringId;
    std::span<std::wstring T::*const> values;
};

// Formats the information text from the cached fields into target and returns it. Cannot fail: an
// allocation failure leaves the text empty.
template <class T>
const std::wstring& FillInfoText(const SInfoLayout<T>& layout, const std::type_identity_t<T>& identity,
                                 std::wstring& target)
{
    try
    {
        std::vector<wz::CFormatArg> args;
        args.reserve(layout.values.size());
        for (std::wstring T::*field : layout.values)
            args.emplace_back(identity.*field);
        const wchar_t* format = FindString(layout.nStringId);
        target = format != nullptr ? wz::FormatArgs(format, args) : std::wstring();
    }
    catch (const std::exception&)
    {
        target.clear();
    }
    return target;
}

template <class T> struct SVersionEntry
{
    uint8_t nFlags;
    uint8_t nExtra;
    int nKind;
    std::wstring T::*pField; // the version text
    bool bDashMeansZero = false;
    // The entry is listed only when this says so; null: always.
    bool (*pfnApplies)(const T& identity) = nullptr;
};

template <class T> struct SVersionLayout
{
    // When this field is empty the instrument is identified first.
    std::wstring T::*pTrigger;
    std::span<const SVersionEntry<T>> entries;
};

// The installed firmware parts from the cached fields. The list's entries are replaced only on success;
// its format version stays.
template <class T>
bool BuildVersionList(CWzDevice& device, const SVersionLayout<T>& layout,
                      const std::type_identity_t<T>& identity, CContents& list)
{
    try
    {
        if ((identity.*layout.pTrigger).empty())
        {
            SDeviceInfo scratch;
            if (!device.Identify(scratch)) return false;
        }
        std::vector<SContentEntry> entries;
        for (const SVersionEntry<T>& row : layout.entries)
        {
            if (row.pfnApplies != nullptr && !row.pfnApplies(identity)) continue;
            const std::wstring& text = identity.*row.pField;
            SContentEntry entry;
            entry.nFlags = row.nFlags;
            entry.nExtra = row.nExtra;
            entry.nKind = row.nKind;
            entry.version = CVersion(row.bDashMeansZero && text == L"-" ? std::wstring_view(L"0.0.0.0")
                                                                        : std::wstring_view(text));
            entries.push_back(std::move(entry));
        }
        list.m_Entries = std::move(entries);
        return true;
    }
    catch (const std::exception&)
    {
        return false;
    }
}

// The serial-port values a driver's constructor gives; every other setting keeps the base default.
struct SPortValues
{
    uint32_t nBaudRate;
    uint8_t nFlow;
    int32_t nReadTimeout;
    int32_t nWriteTimeout;
};

inline void ApplyPortValues(StreamIO::SRs232Settings& settings, const SPortValues& values)
{
    settings.nBaudRate = values.nBaudRate;
    settings.nFlow = values.nFlow;
    settings.nReadTimeout = values.nReadTimeout;
    settings.nWriteTimeout = values.nWriteTimeout;
}

} // namespace Device::Identification
