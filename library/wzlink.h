/* WzLink: connects host programs to Wenzora measuring instruments.
 *
 * Five functions: check the interface version, connect to an instrument by model and interface, send
 * a text command and receive the answer, read raw bytes with a time-out, disconnect. Texts are 8-bit
 * strings in Windows-1252. None of the functions throws.
 *
 * Waiting: WZ_ConnectDevice, WZ_DisconnectDevice, WZ_SendCMD and WZ_Read run one at a time, across all
 * instruments and threads; a call first waits, without limit, until the call before it has ended. A
 * connect keeps the others waiting until its answer has come (at most its time-out), and its own
 * time-out starts only once its turn has come. A connect that runs out of time gives up its search as
 * well: the search stops at its next wait (or the one it is in), closes what it opened, and the next
 * connect's search starts after it: once WZ_ConnectDevice has returned, the search sends nothing more.
 * What the search's instrument still owes of an exchange it had begun stays known with the port (see
 * "A late answer"), so the next connect's search takes it in first and finds what a first one finds.
 *
 * A late answer: an instrument that answers a command after the caller's time-out still sends its
 * answer, and it answers in order: one reply byte for each announcement of a command, one line for each
 * command. The library counts what each instrument still owes and never takes it for another exchange's
 * answer. The WZ_SendCMD after an unanswered one first waits for what is owed, for at most its own
 * time-out (1000 ms for 0), ending as soon as it has come: an owed reply byte serves as its own (no
 * other announcement goes out while one is owed), an owed answer line is read to its end and dropped.
 * So a call whose time-out is longer than the instrument's delay gets its own answer, however the calls
 * before it ended. What the instrument sends nothing of for a whole wait is given up on: an answer line
 * at once, a reply byte once the wait was at least twice the longest the instrument has taken for a
 * reply byte (and 10 ms); a call that gives up an owed reply byte fails (-1) without sending anything,
 * and the next announces anew, so a silent instrument costs each call its own time-out. What was given
 * up on may still come: while it may, a byte that follows the reply byte before the command has gone
 * out is taken for it, not for the reply byte, and the call waits for such a byte once for each part
 * given up on: up to its own time-out after an answer line, up to twice that reply byte's lateness (and
 * 10 ms) after a reply byte; a call whose time runs out before it can tell fails (-1). So after a
 * dropped command, or an instrument that restarted, a call or two fail before the next gets its answer.
 * Bytes of a late answer that WZ_Read returned meanwhile are not waited for again. WZ_DisconnectDevice
 * and the library's stop do not wait for what is owed: it stays with the port, and the next connect to
 * it in this process tells it from its own answers (what is older than twice a call's time-out is
 * forgotten then). A port opened for the first time in a process has an unknown past (another program
 * may have left an answer on its way): its first exchange takes bytes that are already there after its
 * reply byte for such an answer. After a complete exchange nothing is waited for.
 *
 * What a time-out of 0 means depends on the interface: no waiting on USB and Ethernet, but no limit for
 * a serial port's answer, so WZ_SendCMD with 0 on a serial port waits without end for an instrument
 * that never answers (and every other call waits behind it).
 *
 * When the library is unloaded or the process exits, calls still running end early with their failure
 * value, and calls made after that return it at once. The stop closes the connected instruments as
 * WZ_DisconnectDevice does (first, when no call is running), then waits at most 2 s for the library's
 * thread and, when a call was running, at most 2 s more for it; so it ends within 1 s per connected
 * instrument plus 2 s, or within 4 s when a call was running.
 *
 * A lost instrument: on Ethernet, one that has gone (switched off, its connection closed) reads as 0
 * bytes in WZ_Read, and WZ_SendCMD returns -1; the command that then finds the connection broken tries
 * to connect again and, refused, returns 0, and from then on the handle fails every call (WZ_SendCMD 0,
 * WZ_Read -1), also once the instrument is back. On a serial port whose line has gone (an adapter
 * unplugged, a hang-up), WZ_SendCMD returns 0 and WZ_Read -1. Either way, disconnect and connect again.
 *
 * An instrument that restarts under an open handle is back in its power-on state, its line mode
 * included. Over Ethernet the stream connects again by itself (a command or two that still meet the old
 * connection return -1); a Durovan 3 or Dedadaru then echoes each command: the answer begins with the
 * command and a blank, and the LF that ends its line is left for WZ_Read. Connect again after a restart:
 * the connect sets the instrument up.
 *
 * After fork(), the child starts with a library of its own and no instruments: the parent's handles
 * are unknown there, the child's handles count from 1, and nothing the child does (its exit included)
 * touches the parent's connections. A port or device the parent holds stays the parent's. */
#ifndef WZLINK_H
#define WZLINK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C"
{
#endif

#if defined(WZLINK_BUILDING)
#define WZLINK_API __attribute__((visibility("default")))
#else
#define WZLINK_API
#endif

/* Interface numbers, also the bits of a model's interface mask. */
#define WZ_INTERFACE_SERIAL 1
#define WZ_INTERFACE_USB 2
#define WZ_INTERFACE_ETHERNET 4

/* The interface version this header describes. */
#define WZ_INTERFACE_MAJOR 1
#define WZ_INTERFACE_MINOR 0

/* 0: the library speaks this version; 2: the same major version with another minor one (the functions
 * of that major version are there); 3: another major version (do not use the library). 1 is never
 * returned. */
WZLINK_API int32_t WZ_CheckCompatibility(uint16_t major, uint16_t minor);

/* Connects to an instrument of the given model (0 to 22; 11, 12, 15, 16 and 19 name no model) over one
 * interface; a number that names no model, or an interface the model lacks, returns 0 at once. With scan
 * set, serial ports are tried upward from port 1 until an instrument of the model answers. ip_address,
 * for WZ_INTERFACE_ETHERNET only, is the instrument's host name or dotted IPv4 address and nothing more:
 * the library always adds TCP port 3728 ("IP:<ip_address>:3728"), so a port in the text makes it a name
 * that resolves to nothing; a name is looked up (IPv4 only) each time the stream connects. NULL or a
 * blank address returns 0 at once. Once its turn has come, waits at most timeout_ms for the search
 * (0xFFFFFFFF: no limit); a search that has not found an instrument by then is ended (see "Waiting").
 * Returns a handle (1, 2, 3, ...) or 0 when no instrument was found in time.
 * The search takes some time even where the instrument answers at once (it opens the port or the
 * connection and runs the identification's exchanges: some milliseconds on a serial port or a near
 * network), so a timeout_ms of 0 returns 0 at once, with or without an instrument there: allow a
 * second or more. A serial port that is open already (a handle of this program, or another program)
 * returns 0 at once, and an instrument of another model than asked for returns 0 once the
 * identification has failed (within milliseconds on either interface for most models). On Ethernet, an
 * instrument that already has a connection (a handle of this program, or another program) serves that
 * one alone: the network takes the new connection but nothing answers on it, which the library cannot
 * tell from an instrument that has yet to answer, so a connect to it, for any model, waits its whole
 * time-out, and every other call waits behind it. Disconnect the first handle (or end the other
 * program) first. */
WZLINK_API uint32_t WZ_ConnectDevice(uint16_t device_type, uint16_t interface_type, uint8_t scan_ports,
                                     uint16_t com_port, const char* ip_address, uint32_t timeout_ms);

/* 1: the handle was connected and is now closed; 0: unknown handle. What the model says as it goes (a
 * Lusoran is told to stop its live output) is sent first; on a line that takes no output (an
 * instrument holding it off) that is given up within 1 s, whatever time-out the last WZ_SendCMD set.
 * What the instrument still owes is not waited for: it stays with the port (see "A late answer"). */
WZLINK_API uint8_t WZ_DisconnectDevice(uint32_t handle);

/* Reads up to size bytes of the instrument's stream. timeout_ms above 0 sets the read time-out, 0
 * polls (1 ms), a negative value keeps the time-out in force (on a serial port that is no limit after
 * WZ_SendCMD with time-out 0). On a serial port, on Ethernet and for a USB probe the time-out bounds the
 * whole read, however the bytes trickle in: the call returns once size bytes have come or the time-out
 * has run out, with what came by then (on Ethernet a connection that broke is connected again within
 * the read, and that connect may take up to 10 s more). On a USB instrument each transfer waits up to
 * the time-out, and the read ends with the first that ends after the time-out has run out: a read
 * whose bytes come in pieces takes less than twice the time-out (and up to 1 s more to cancel the last
 * transfer). Returns the bytes read (0 after a time-out), 0 for an unknown handle or bad arguments, -1
 * on a stream failure. What it returns of a late answer is not waited for again by the next
 * WZ_SendCMD. */
WZLINK_API int32_t WZ_Read(uint32_t handle, void* buffer, uint32_t size, int32_t timeout_ms);

/* Sends a text command and copies the answer line (NUL-terminated, cut to answer_size - 1) into
 * answer. timeout_ms becomes the stream's read and write time-out and stays set (negative: 1000 ms;
 * 0: see "Waiting" above). Returns the answer's full length, 1 with the answer "?" for an empty
 * command, 0 for bad arguments or a failed exchange, -1 for an unknown handle, when the instrument did
 * not answer, or when it still owes an earlier answer (see "A late answer"). With a time-out t (W: t,
 * or 1000 ms for 0), a call waits at most W for what earlier calls left owed, then at most W for the
 * reply byte (and what was given up on before it), then at most t for each byte of the answer line, and
 * once the line has run 18 characters past answer_size, at most W more in all: at most 3 W while the
 * answer's bytes keep coming no slower than t apart. The whole answer line is read, also when answer cannot
 * hold it: the rest is dropped, so nothing of the answer is left for WZ_Read. An answer line that goes on
 * without end, or stops without its line end, is dropped for at most timeout_ms (1000 ms with 0, also on a
 * serial port) once it has run 18 characters past answer_size; the length returned then counts what came.
 * answer_size takes 2 (one character and the NUL) to 2147483647; another size returns 0. After 0 or
 * -1, answer holds an empty string, but an unknown handle, and an answer_size of 0 or above
 * 2147483647, leave it as it was. */
WZLINK_API int32_t WZ_SendCMD(uint32_t handle, const char* command, char* answer, uint32_t answer_size,
                              int32_t timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* WZLINK_H */
