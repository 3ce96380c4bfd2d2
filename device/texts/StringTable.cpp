/*
 * Keeps the library's English texts in one constant table sorted by number and finds them by
 * binary search. FindString returns a pointer into the table, which lives as long as the program,
 * or null for a number that is not there. LoadString reports a miss with false; GetString returns
 * an empty string instead. The sort order is checked at compile time, so a row inserted out of
 * order stops the build rather than hiding rows from the search.
 */
#include "device/texts/StringTable.h"

#include <algorithm>
#include <iterator>

namespace Device
{
namespace
{

// One row of the table: the number callers pass and its text, a wide string literal with static
// storage.
struct SStringEntry
{
    unsigned nId;
    // Some texts carry printf-style placeholders such as %s and %d, which the caller fills. The
    // count and order of these placeholders are part of what each number promises.
    const wchar_t* pszText;
};

// English texts, sorted by number.
constexpr SStringEntry kStrings[] = {
    {20000, L"Serial"},
    {20001, L"USB"},
    {20002, L"Ethernet"},
    {20003, L"Search %s device on %s..."},
    {20004, L"could not open port."},
    {20005, L"Transfer datablock to the device."},
    {20006, L"No device of the required type found."},
    {20007, L" %s   Serial: %s"},
    {20008, L"Write datablock."},
    {20009, L"Set the device into the appropriate operation mode."},
    {20010, L"Perform some device checks."},
    {20011, L"Do device specific initializations."},
    {20012, L"Set the device into the appropriate operation mode."},
    {20013, L"Finished the device update successfully."},
    {20014, L" [%d/%d]"},
    {20015, L"An error (%d) occurred during the device Update."},
    {20016, L"A communication error occurred during the device Update."},
    {20017, L"Device type:\t%s\r\n"
            L"Serial number:\t%s\r\n"
            L"Application Version:\t%s\r\n"
            L"Hardware revision:\t%s\r\n"
            L"Bootloader Version:\t%s\r\n"
            L"Signature:\t%s"},
    {20018, L"Device type:\t%s\r\n"
            L"Serial number:\t%s\r\n"
            L"Application Version:\t%s\r\n"
            L"Hardware revision:\t%s\r\n"
            L"OS Version:\t%s\r\n"
            L"Localization:\t%s\r\n"
            L"Timezone ID:\t%s\r\n"
            L"Signature:\t%s"},
    {20019, L"The update packet does not match the device type."},
    {20020, L"could not open USB device."},
    {20021, L"The update packet does not support this Hardware (Hardware Revision)."},
    {20022, L"\r\n"
            L"Please restart the device and this Application and retry the Update.\r\n"
            L"In case the error persists, contact a Wenzora service centre."},
    {20023, L"An error occurred during data upload process."},
    {20024,
     L"An error occurred during device program.\r\n"
     L"If the device says everything went well, ignore this error and restart the device manually. Else:"},
    {20025,
     L"An error occurred during device operation mode change.\r\n"
     L"If the device says everything went well, ignore this error and restart the device manually. Else:"},
    {20026, L"An error occurred during file read."},
    {20027, L"The process was aborted by the user."},
    {20028, L"The update packet needs another OS Version than the one in your device."},
    {20029, L"No remote login implemented."},
    {20030, L"Device type:\t%s\r\n"
            L"Serial number:\t%s\r\n"
            L"Firmware Version:\t%s\r\n"
            L"Hardware revision:\t%s\r\n"
            L"Signature:\t%s"},
    {20031, L"Erase Memory"},
    {20032, L"Device type:\t%s\r\n"
            L"Serial number:\t%s\r\n"
            L"Application Version:\t%s\r\n"
            L"Hardware revision:\t%s\r\n"
            L"OS Version:\t%s\r\n"
            L"Bootloader Version:\t%s\r\n"
            L"Multimedia Version:\t%s\r\n"
            L"Localization:\t%s\r\n"
            L"Timezone ID:\t%s\r\n"
            L"Signature:\t%s"},
    {20033, L"Await device answer for reconnection..."},
    {20034, L"The device is not connected with a power adaptor and the battery voltage is too low.\r\n"
            L"Please connect the device with the power adaptor and retry."},
    {20035, L"Device type:\t%s\r\n"
            L"Serial number:\t%s\r\n"
            L"Firmware Version:\t%s\r\n"
            L"Hardware revision:\t%s\r\n"
            L"Signature:\t%s\r\n"
            L"\r\n"
            L"Bluetooth Module:\t%s\r\n"
            L"Serial number:\t%s\r\n"
            L"Firmware Version:\t%s\r\n"
            L"Hardware revision:\t%s"},
    {28500, L"Fatal Error"},
    {28501, L"Error"},
    {28502, L"Warning"},
    {28503, L"Information"},
    {28551, L"\r\n"
            L"\r\n"
            L"Please send the log file to Wenzora SA and describe the error.\r\n"
            L"Thank you for helping us improve our Software."},
};

// lower_bound needs the numbers in ascending order. This check also accepts two rows with the same
// number, and a lookup then finds the first of them.
static_assert(std::is_sorted(std::begin(kStrings), std::end(kStrings),
                             [](const SStringEntry& a, const SStringEntry& b) { return a.nId < b.nId; }));

} // namespace

const wchar_t* FindString(unsigned id)
{
    // lower_bound yields the first row whose number is not below id. For 20014 that is row 20014
    // itself; for 20100 it is row 28500, which the equality test below rejects. For any id above
    // 28551 it yields the end.
    const auto* entry = std::lower_bound(std::begin(kStrings), std::end(kStrings), id,
                                         [](const SStringEntry& e, unsigned value) { return e.nId < value; });
    return entry != std::end(kStrings) && entry->nId == id ? entry->pszText : nullptr;
}

bool LoadString(std::wstring& target, unsigned id)
{
    const wchar_t* text = FindString(id);
    // On a miss target keeps its old content, so a caller can preset a fallback text before the
    // call.
    if (text == nullptr) return false;
    target = text;
    return true;
}

std::wstring GetString(unsigned id)
{
    const wchar_t* text = FindString(id);
    // No text in the table is empty, so an empty result always means the number was not found.
    return text != nullptr ? std::wstring(text) : std::wstring();
}

} // namespace Device
