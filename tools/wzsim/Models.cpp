/*
 * Holds the fixed catalogue of simulated models and answers lookups on it. Each row of kModels is
 * positional aggregate initialisation in SModel's member order: number, display name, port bits,
 * product code, CR LF flag, dialect bits, identification fields, own text commands and, where
 * given, own binary commands and checksum type. Rows that stop early keep the header defaults: no
 * own binary commands and CRC-32 checks (type 2). Models hands out the whole table, FindModel one
 * row by number, SModel::Field one identification value and PortNames readable port text.
 * Everything here is static, so returned pointers and views stay valid for the whole run.
 */
#include "tools/wzsim/Models.h"

#include "tools/wzsim/models/BinaryFamilySim.h"
#include "tools/wzsim/models/CoverMeter.h"
#include "tools/wzsim/models/Durovan3Sim.h"
#include "tools/wzsim/models/LiveInstrument.h"
#include "tools/wzsim/models/SRecordInstrument.h"
#include "tools/wzsim/models/SanveroMcSim.h"

#include <algorithm>
#include <utility>

namespace wzsim
{
namespace
{

// Identification fields, each model in its own field order. The signature's first two hexadecimal
// digits are the model's product code; the other values are what an instrument of the kind might say.
constexpr SField kDurovan3[] = {
    {"device_name", "Durovan 3"},       {"hw_rev", "B2"},
    {"serial_number", "DU30-003-0417"}, {"signature", "03010204"},
    {"app_version", "1.4.2.0"},         {"os_version", "2.0.1.3"},
    {"localization", "en-GB"},          {"timezone_id", "Europe/Vienna"},
};
constexpr SField kTessima[] = {
    {"device_name", "Durovan Tessima"}, {"hw_rev", "1.3"},        {"serial_number", "TE10-004-0031"},
    {"signature", "04000101"},          {"app_version", "2.1.7"}, {"bootloader_version", "1.0.4"},
};
constexpr SField kMorvessa[] = {
    {"device_name", "Morvessa"}, {"hw_rev", "1.1"},        {"serial_number", "MO10-005-0112"},
    {"signature", "05000103"},   {"app_version", "3.0.2"}, {"bootloader_version", "1.1.0"},
};
constexpr SField kOstrevanda[] = {
    {"device_name", "Ostrevanda"}, {"hw_rev", "3.0"},         {"serial_number", "OS20-006-1183"},
    {"signature", "06020001"},     {"app_version", "1.12.0"},
};
constexpr SField kFentaro[] = {
    {"device_name", "Fentaro"}, {"hw_rev", "1.0"},        {"serial_number", "FE10-007-0008"},
    {"signature", "07000102"},  {"app_version", "1.5.1"}, {"bootloader_version", "1.0.2"},
};
// The keys are ordered differently from the other models (app_version before serial_number, hw_rev
// last); the order matters because the "@ID@" answer sends the fields in array order.
constexpr SField kCalvenor3[] = {
    {"device_name", "Calvenor 3"}, {"app_version", "3.2.0"}, {"serial_number", "CA30-008-0099"},
    {"signature", "08000300"},     {"hw_rev", "1.0"},
};
constexpr SField kSanveroLab[] = {
    {"device_name", "Sanvero Lab"}, {"hw_rev", "2.0"},        {"serial_number", "SL20-009-0240"},
    {"signature", "09000110"},      {"app_version", "4.3.1"}, {"extra_info", "LAB-A"},
};
constexpr SField kTavenor[] = {
    {"device_name", "Tavenor"}, {"hw_rev", "1.2"},        {"serial_number", "TV12-010-0077"},
    {"signature", "0A000102"},  {"app_version", "2.0.5"},
};
constexpr SField kLusoran[] = {
    {"device_name", "Lusoran"}, {"hw_rev", "1.0"},        {"serial_number", "LU10-011-0015"},
    {"signature", "0B000100"},  {"app_version", "1.3.0"},
};
constexpr SField kPm2[] = {
    {"device_name", "PM-2"},   {"hw_rev", "2.2"},        {"serial_number", "PE22-012-0360"},
    {"signature", "0C000202"}, {"app_version", "5.1.4"},
};
// The longest identification list, adding OS, bootloader and multimedia versions plus localization
// and time zone; its row also sets the CR LF echo form at power-on.
constexpr SField kDedadaru[] = {
    {"device_name", "Dedadaru"},        {"hw_rev", "C4"},
    {"serial_number", "DD14-013-0521"}, {"signature", "0D010400"},
    {"app_version", "1.8.3.0"},         {"os_version", "3.1.0.7"},
    {"bootloader_version", "1.2.0.0"},  {"multimedia_version", "1.0.6.0"},
    {"localization", "de-AT"},          {"timezone_id", "Europe/Vienna"},
};
constexpr SField kZediVez[] = {
    {"device_name", "ZediVez"}, {"hw_rev", "1.1"},        {"serial_number", "ZV11-016-0042"},
    {"signature", "10000101"},  {"app_version", "2.2.0"},
};
constexpr SField kKettrin[] = {
    {"device_name", "Kettrin"}, {"hw_rev", "1.0"},        {"serial_number", "KE10-017-0133"},
    {"signature", "11000100"},  {"app_version", "1.9.4"}, {"bootloader_version", "1.0.1"},
};
constexpr SField kDurovanLive[] = {
    {"device_name", "Durovan Live Impact Device"},
    {"hw_rev", "1.0"},
    {"serial_number", "ID52-022-0870"},
    {"signature", "16000100"},
    {"app_version", "1.6.2"},
};
constexpr SField kSanveroMc[] = {
    {"device_name", "Sanvero MC"}, {"hw_rev", "3.1"},        {"serial_number", "MC31-023-0205"},
    {"signature", "17000301"},     {"app_version", "2.7.0"},
};
constexpr SField kTolvrikLive[] = {
    {"device_name", "Tolvrik Live"}, {"hw_rev", "1.0"},        {"serial_number", "TL10-026-0319"},
    {"signature", "1A000100"},       {"app_version", "1.2.8"},
};
constexpr SField kRurLive[] = {
    {"device_name", "RUR Live Impact Device"},
    {"hw_rev", "1.0"},
    {"serial_number", "RU10-027-0056"},
    {"signature", "1B000100"},
    {"app_version", "1.1.3"},
};

// The binary-command family checks its firmware data with CRC-16; every other model with CRC-32.
constexpr int kCrc16 = 1;

// The text and binary dialects only, without bootloader frames.
constexpr uint32_t kTextBinary = dlText | dlBinary;
// Adds bootloader frames; every row using it also carries the S-record text commands.
constexpr uint32_t kTextBinaryBoot = dlText | dlBinary | dlBootloader;
// Also the cover meter's 0xD2 sub-commands, monitor and stored data sets; only the Ostrevanda row
// uses it.
constexpr uint32_t kCoverMeter = dlText | dlBinary | dlBootloader | dlCoverMeter;
// The Live family: the text dialect with its raw value frame, 0xC9 and both bootloaders.
constexpr uint32_t kLive = dlLiveFrames | dlText | dlBinary | dlBootloader | dlProbeAnswer;

// 0x01 | 0x02 | 0x08 = 0x0B, which PortNames renders as "serial, USB, Ethernet".
constexpr uint32_t kSerialUsbEthernet = portSerial | portUsb | portEthernet;
constexpr uint32_t kUsbEthernet = portUsb | portEthernet;

// The numbers are ascending but not contiguous (11, 12, 15, 16 and 19 have no row), so FindModel
// searches instead of indexing. The product code equals the signature's first two hex digits, e.g.
// number 13 with code 16 = 0x10 and signature "10000101". Rows ending in kCrc16 switch their
// firmware checks to CRC-16. The last row, Nolvest, has no identification fields, so Field finds
// no key for it, and it speaks only unsolicited number lines.
const SModel kModels[] = {
    {0, "Durovan 3", kSerialUsbEthernet, 3, true, kTextBinary, kDurovan3, kDurovan3Commands,
     Durovan3BinaryCommands()},
    {1,
     "Durovan Tessima / Durovan Vintaro",
     portSerial,
     4,
     false,
     kTextBinary,
     kTessima,
     {},
     TessimaBinaryCommands(),
     kCrc16},
    {2, "Morvessa", portSerial, 5, false, kTextBinary, kMorvessa, {}, BinaryFamilyCommands(), kCrc16},
    {3, "Ostrevanda", portSerial, 6, false, kCoverMeter, kOstrevanda, CoverMeterTextCommands()},
    {4, "Fentaro", portSerial, 7, false, kTextBinary, kFentaro, {}, BinaryFamilyCommands(), kCrc16},
    {5, "Calvenor 3", portHidProbe, 8, false, kTextBinary, kCalvenor3, {}},
    {6, "Sanvero Lab", portSerial, 9, false, kTextBinaryBoot, kSanveroLab, SRecordTextCommands(),
     SanveroLabBinaryCommands()},
    {7, "Tavenor", portSerial, 10, false, kTextBinaryBoot, kTavenor, SRecordTextCommands(),
     TargetOneBinaryCommands()},
    {8, "Lusoran", portSerial, 11, false, kTextBinaryBoot, kLusoran, SRecordTextCommands(),
     TargetOneBinaryCommands()},
    {9, "PM-2", portSerial, 12, false, kTextBinaryBoot | dlCalibration, kPm2, SRecordTextCommands(),
     Pm2BinaryCommands()},
    {10, "Dedadaru", kUsbEthernet, 13, true, kTextBinary, kDedadaru, {}},
    {13, "ZediVez", portSerial, 16, false, kTextBinaryBoot, kZediVez, SRecordTextCommands(),
     ZediVezBinaryCommands()},
    {14, "Kettrin", portSerial, 17, false, kTextBinary, kKettrin, {}, BinaryFamilyCommands(), kCrc16},
    {17, "Durovan Live Impact Device", portSerial, 22, false, kLive, kDurovanLive, LiveTextCommands(true),
     LiveBinaryCommands()},
    {18, "Sanvero MC", portSerial, 23, false, kTextBinary, kSanveroMc, {}, SanveroMcBinaryCommands()},
    {20, "Tolvrik Live", portSerial, 26, false, kLive, kTolvrikLive, LiveTextCommands(false),
     LiveBinaryCommands()},
    {21, "RUR Live Impact Device", portSerial, 27, false, kLive, kRurLive, LiveTextCommands(false),
     LiveBinaryCommands()},
    {22, "Nolvest", portSerial, 0, false, dlNumberLines, {}, {}},
};

} // namespace

std::string_view SModel::Field(std::string_view key) const
{
    // Linear scan comparing the key with each szKey as text; on duplicate keys the first field in
    // array order wins, and every szKey must point to a terminated string.
    auto it = std::find_if(identity.begin(), identity.end(), [&](const SField& f) { return key == f.szKey; });
    // A default-constructed view when no field has the key; otherwise a view of the static value
    // text, so it never dangles.
    return it == identity.end() ? std::string_view() : std::string_view(it->szValue);
}

std::string PortNames(uint32_t ports)
{
    // Table order fixes the output order whatever the bit order in ports.
    static constexpr std::pair<NPort, const char*> kNames[] = {
        {portSerial, "serial"}, {portUsb, "USB"}, {portHidProbe, "HID probe"}, {portEthernet, "Ethernet"}};
    std::string names;
    for (const auto& [port, name] : kNames)
        if (ports & port) names += (names.empty() ? "" : ", ") + std::string(name);
    // No matching bit, including ports == 0, gives "none" instead of an empty string.
    return names.empty() ? "none" : names;
}

std::span<const SModel> Models()
{
    // The array converts to a span covering all its rows.
    return kModels;
}

const SModel* FindModel(unsigned number)
{
    // First row whose nNumber matches; e.g. FindModel(11) finds none and yields null.
    auto it = std::find_if(std::begin(kModels), std::end(kModels),
                           [&](const SModel& m) { return m.nNumber == number; });
    // Points into the static table, so the caller never owns or frees it.
    return it == std::end(kModels) ? nullptr : &*it;
}

} // namespace wzsim
