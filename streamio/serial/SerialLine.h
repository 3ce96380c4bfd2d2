// The termios side of the serial stream: opening a port's device for exclusive raw use, the mapping
// between the settings record and termios, and the bounded drain of the output queue.
// Internal to streamio/.
#pragma once

#include "streamio/serial/Rs232Settings.h"

#include <cstdint>
#include <string>
#include <termios.h>

namespace StreamIO::SerialLine
{

// Opens the device of a port (access from the open flags' read and write bits) without becoming its
// controlling terminal, non-blocking, for exclusive use (flock and TIOCEXCL), and switches it to raw
// byte transfer while keeping its line format. Returns the descriptor, or -1 with the stream error.
int OpenDevice(const std::string& path, uint32_t openFlags, int& error);
// Gives up the exclusive claim before the descriptor is closed (a pseudo-terminal's exclusive flag
// would otherwise outlive the descriptor and refuse the next open).
void ReleaseDevice(int fd);

// 0 when the port can be set to the record, else errInvalidParameter: a baud rate termios has no code
// for (0 included), data bits outside 5 to 8, an unknown parity or stop-bit value, 1.5 stop bits with
// other than 5 data bits, or 2 stop bits with 5 data bits.
int CheckSettings(const SRs232Settings& settings);
// The termios for a checked record, built on the port's current termios (kept: control characters
// other than the flow characters, HUPCL).
termios TermiosForSettings(const termios& current, const SRs232Settings& settings);
// Fills baud rate, data bits, parity, stop bits and the XON/XOFF and CTS/RTS flow bits from termios.
void SettingsFromTermios(const termios& t, SRs232Settings& settings);
// termios speed code of a baud rate, 0 when there is none; and back (0 for an unknown code).
speed_t SpeedCode(uint32_t baudRate);
uint32_t BaudRateOfSpeed(speed_t speed);

// Raw byte transfer: no line editing, echo, signals or character translation; VMIN 1 and VTIME 0
// so that a read with nothing to deliver reports EAGAIN and a read of 0 bytes means a hang-up.
void MakeRaw(termios& t);

// Sets (raise true) or clears the modem lines in mask (TIOCM_DTR, TIOCM_RTS). 0 or the stream error;
// a device without modem lines (a pseudo-terminal answers ENOTTY or EINVAL) counts as success.
int SetModemLines(int fd, int mask, bool raise);

// Waits until the output queue is empty, as long as it keeps shrinking; a queue that stalls (flow
// control held off) or a cancel signal ends the wait and the queued output is discarded. False when
// output was discarded.
bool DrainOutput(int fd);

} // namespace StreamIO::SerialLine
