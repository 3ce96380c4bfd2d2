// What the binary-command family's four drivers share beyond identification: the raw long-payload
// frame and the Tessima's 0xD0 exchange behind ExchangeBinary, the return to normal operation, and the
// leave step of an update. Each class calls these with its own values.
#pragma once

#include "device/commands/WzCommands.h"
#include "device/update/UpdatePackage.h"
#include "streamio/IoStream.h"

#include <cstdint>
#include <string>

namespace Device
{
class CCallback;
}

namespace Device::BinaryFamily
{

struct SExchangeProfile
{
    int nRawFrom;   // payloads of at least this length go in the raw long-payload frame
    bool bOffersD0; // the 0xD0 exchange with the payload '0' answers 129 bytes
};

// The bytes the 0xD0 exchange answers; a buffer must hold them all.
inline constexpr int kD0AnswerBytes = 129;

// ExchangeBinary of the family. 252 for no engine, an unusable buffer (and a 0xD0 buffer below 129
// bytes), a refused time-out, a short write, a missing status or a stream failure; 0 done; 240 to 255
// the instrument's error status; otherwise what the engine's binary command returns.
int Exchange(const SExchangeProfile& profile, CWzCommands* engine, int command, int n, uint8_t* data,
             int capacity, int timeoutMs);

// Resynchronises and asks for operation mode 8, re-enumerating; true once the resynchronisation was
// answered, whatever the switch did.
bool RestoreNormalMode(StreamIO::CIoStream* stream, CWzCommands* engine);

// The update step context the leave step needs from its device.
struct SLeaveContext
{
    CWzCommands* pEngine;
    CCallback* pCallback;
    const std::wstring& strSuffix;
    bool& bParamBlockSent;
    int nChecksumType;
};

// The family's leave step: the switch takes half as long again as the base allows, and the parameter
// block goes out after every switch (or when it never went).
int LeaveMode(const SLeaveContext& context, const CPackageHeader& package, const SUpdateBlock& block);

} // namespace Device::BinaryFamily
