// The library's string table: every status, error, caption and information text, by number.
#pragma once

#include "util/Format.h"

#include <string>

namespace Device
{

enum NStringId : unsigned
{
    idsSerial = 20000,
    idsUsb = 20001,
    idsEthernet = 20002,
    idsSearchDevice = 20003, // display name, interface text
    idsCouldNotOpenPort = 20004,
    idsTransferDatablock = 20005,
    idsNoDeviceFound = 20006,
    idsDeviceAndSerial = 20007, // instrument name, serial number
    idsWriteDatablock = 20008,
    idsEnterMode = 20009,
    idsDeviceChecks = 20010,
    idsDeviceInit = 20011,
    idsLeaveMode = 20012,
    idsUpdateFinished = 20013,
    idsBlockSuffix = 20014, // block number, block count
    idsUpdateError = 20015, // result code
    idsCommunicationError = 20016,
    idsInfoBootloader = 20017,
    idsInfoOsLocalization = 20018,
    idsWrongDevice = 20019,
    idsCouldNotOpenUsb = 20020,
    idsHardwareRevision = 20021,
    idsRetryAppendix = 20022,
    idsUploadError = 20023,
    idsProgramError = 20024,
    idsModeChangeError = 20025,
    idsFileReadError = 20026,
    idsAborted = 20027,
    idsOsVersion = 20028,
    idsNoRemoteLogin = 20029,
    idsInfoFirmware = 20030,
    idsEraseMemory = 20031,
    idsInfoFull = 20032,
    idsAwaitReconnect = 20033,
    idsBatteryLow = 20034,
    idsInfoBluetoothModule = 20035,
    idsCaptionFatalError = 28500,
    idsCaptionError = 28501,
    idsCaptionWarning = 28502,
    idsCaptionInformation = 28503,
    idsReportAppendix = 28551,
};

// The text with the given number, or null when the table has none.
const wchar_t* FindString(unsigned id);

// Loads the text with the given number into target. A number the table lacks leaves target as it
// was and returns false.
bool LoadString(std::wstring& target, unsigned id);

// The text with the given number, or an empty text.
std::wstring GetString(unsigned id);

// Formats the arguments with the text of the given number as the format. A number the table lacks
// leaves target as it was and returns false.
template <typename... Args> bool FormatString(std::wstring& target, unsigned id, const Args&... args)
{
    const wchar_t* format = FindString(id);
    if (format == nullptr) return false;
    target = wz::Format(format, args...);
    return true;
}

} // namespace Device
