/* WzLink: connects host programs to Wenzora measuring instruments.
 *
 * Five functions: check the interface version, connect to an instrument by model and interface, send
 * a text command and receive the answer, read raw bytes with a time-out, disconnect. Texts are 8-bit
 * strings in Windows-1252. None of the functions throws or blocks without the time-out given. */
#ifndef WZLINK_H
#define WZLINK_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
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

/* 0: compatible; 2: same major version, another minor; 3: another major version. */
WZLINK_API int32_t WZ_CheckCompatibility(uint16_t major, uint16_t minor);

/* Connects to an instrument of the given model (0 to 22) over one interface. With scan set, serial
 * ports are tried upward from port 1 until an instrument of the model answers. ip_address is used
 * for WZ_INTERFACE_ETHERNET only. Waits at most timeout_ms (0xFFFFFFFF: no limit). Returns a handle
 * (1, 2, 3, ...) or 0 when no instrument was found. */
WZLINK_API uint32_t WZ_ConnectDevice(uint16_t device_type, uint16_t interface_type, uint8_t scan_ports,
                                     uint16_t com_port, const char* ip_address, uint32_t timeout_ms);

/* 1: the handle was connected and is now closed; 0: unknown handle. */
WZLINK_API uint8_t WZ_DisconnectDevice(uint32_t handle);

/* Reads up to size bytes of the instrument's stream. timeout_ms above 0 sets the read time-out, 0
 * polls (1 ms), a negative value keeps the time-out in force. Returns the bytes read (0 after a
 * time-out), 0 for an unknown handle or bad arguments, -1 on a stream failure. */
WZLINK_API int32_t WZ_Read(uint32_t handle, void* buffer, uint32_t size, int32_t timeout_ms);

/* Sends a text command and copies the answer line (NUL-terminated, cut to answer_size - 1) into
 * answer. Returns the answer's full length, 1 with the answer "?" for an empty command, 0 for bad
 * arguments or a failed exchange, -1 for an unknown handle or when the instrument did not answer. */
WZLINK_API int32_t WZ_SendCMD(uint32_t handle, const char* command, char* answer, uint32_t answer_size,
                              int32_t timeout_ms);

#ifdef __cplusplus
}
#endif

#endif /* WZLINK_H */
