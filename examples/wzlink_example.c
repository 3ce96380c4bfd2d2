/* A minimal host program of the WzLink library: a template for your own.
 *
 * It uses nothing but the public header wzlink.h and the five functions it declares:
 *   1. WZ_CheckCompatibility  make sure the library speaks the interface this program was built for
 *   2. WZ_ConnectDevice       find the instrument and get a handle for it
 *   3. WZ_SendCMD             send a text command ("@ID@": identification) and receive the answer
 *   4. WZ_Read                read whatever raw bytes the instrument sends on its own
 *   5. WZ_DisconnectDevice    close the connection again
 *
 * Usage: wzlink_example MODEL serial PORT       (PORT 0: scan the serial ports)
 *        wzlink_example MODEL usb
 *        wzlink_example MODEL ethernet ADDRESS
 *
 * Build against an installed library with:  cc wzlink_example.c $(pkg-config --cflags --libs wzlink)
 */
#include "wzlink.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* How long each step may take, in milliseconds. A serial scan tries many ports: give it time. */
#define CONNECT_TIMEOUT_MS 15000u
#define COMMAND_TIMEOUT_MS 2000
#define READ_TIMEOUT_MS 200

static int usage(const char* program)
{
    fprintf(stderr,
            "usage: %s MODEL serial PORT      (PORT 0 scans the serial ports)\n"
            "       %s MODEL usb\n"
            "       %s MODEL ethernet ADDRESS\n",
            program, program, program);
    return 2;
}

/* Reads a whole decimal number from text; 0 on success, -1 when text is not a number in range. */
static int parse_number(const char* text, unsigned long max, unsigned long* value)
{
    char* end = NULL;
    unsigned long v;
    if (text == NULL || *text == '\0') return -1;
    v = strtoul(text, &end, 10);
    if (*end != '\0' || v > max) return -1;
    *value = v;
    return 0;
}

int main(int argc, char** argv)
{
    unsigned long model = 0;
    unsigned long port = 0;
    uint16_t interface_type = 0;
    uint8_t scan = 0;
    const char* address = NULL;
    uint32_t handle;
    int32_t result;
    char answer[256];
    unsigned char bytes[64];

    /* Any model number goes to the library, which knows its models: 0 from WZ_ConnectDevice for a
     * number that names none. */
    if (argc < 3 || parse_number(argv[1], 65535, &model) != 0) return usage(argv[0]);
    if (strcmp(argv[2], "serial") == 0 && argc == 4 && parse_number(argv[3], 65535, &port) == 0)
    {
        interface_type = WZ_INTERFACE_SERIAL;
        scan = port == 0; /* no port given: try the ports upward from 1 */
    }
    else if (strcmp(argv[2], "usb") == 0 && argc == 3)
        interface_type = WZ_INTERFACE_USB;
    else if (strcmp(argv[2], "ethernet") == 0 && argc == 4)
    {
        interface_type = WZ_INTERFACE_ETHERNET;
        address = argv[3]; /* host name or address of the instrument; the library adds port 3728 */
    }
    else
        return usage(argv[0]);

    /* 1. The interface version: 0 means the library is the one this header describes; 2 means a
     *    newer or older minor version (usually fine), 3 another major version (do not go on). */
    result = WZ_CheckCompatibility(WZ_INTERFACE_MAJOR, WZ_INTERFACE_MINOR);
    printf("WZ_CheckCompatibility(%d, %d) = %d\n", WZ_INTERFACE_MAJOR, WZ_INTERFACE_MINOR, (int)result);
    if (result == 3)
    {
        fprintf(stderr, "the library speaks another major version of the interface\n");
        return 1;
    }

    /* 2. Connect. The call waits until the instrument answered or the time-out ran out; 0 means no
     *    instrument of this model was found (or the model lacks this interface, or the number names
     *    no model). */
    handle =
        WZ_ConnectDevice((uint16_t)model, interface_type, scan, (uint16_t)port, address, CONNECT_TIMEOUT_MS);
    printf("WZ_ConnectDevice(model %lu, interface %u) = %lu\n", model, (unsigned)interface_type,
           (unsigned long)handle);
    if (handle == 0)
    {
        fprintf(stderr, "no instrument found\n");
        return 1;
    }

    /* 3. One text command. The result is the answer's length (the copy in answer is cut to fit and
     *    always NUL-terminated), 0 for a failed exchange and -1 when the instrument did not answer. */
    result = WZ_SendCMD(handle, "@ID@", answer, sizeof answer, COMMAND_TIMEOUT_MS);
    printf("WZ_SendCMD(\"@ID@\") = %d%s%s\n", (int)result, result > 0 ? ": " : "", result > 0 ? answer : "");
    if (result <= 0) fprintf(stderr, "the instrument did not answer the identification\n");

    /* 4. Raw bytes, if the instrument sends any of its own: the count read (0 after the time-out is
     *    no error), -1 when the connection failed. */
    result = WZ_Read(handle, bytes, sizeof bytes, READ_TIMEOUT_MS);
    printf("WZ_Read(%u bytes, %d ms) = %d\n", (unsigned)sizeof bytes, READ_TIMEOUT_MS, (int)result);

    /* 5. Disconnect: 1 when the handle was connected. Unloading the library (the end of the program)
     *    also closes every connection still open, but a program should say when it is done. */
    printf("WZ_DisconnectDevice(%lu) = %u\n", (unsigned long)handle, (unsigned)WZ_DisconnectDevice(handle));
    return 0;
}
