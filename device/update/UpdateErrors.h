// Result codes of the firmware-update steps and of the binary read.
#pragma once

namespace Device
{

enum NError_code : int
{
    ecOk = 0,
    ecNotReady = 1,          // no engine, no package stream, a step the model lacks, bad arguments
    ecBlockWrite = 2,        // the parameter block (or another block write) was not accepted
    ecTransfer = 3,          // the data transfer did not complete
    ecProgram = 4,           // programming the block failed
    ecModeChange = 5,        // the change of operation mode failed
    ecCommunication = 6,     // communication error, also every stream exception during an update
    ecFileRead = 7,          // reading the package failed
    ecWrongDevice = 8,       // the package is for another instrument
    ecAborted = 9,           // aborted by the user
    ecHardwareRevision = 10, // the package does not support the hardware revision
    ecOsVersion = 11,        // the package needs another OS version
    ecBufferTooSmall = 12,   // answer longer than the caller's buffer
    ecChecksum = 13,         // answer checksum mismatch
    ecBatteryLow = 16,       // not on the power adaptor and the battery too low
};

} // namespace Device
