#!/usr/bin/env python3
"""A minimal host program of the WzLink library in Python: the counterpart of wzlink_example.c.

It loads the shared library with ctypes (standard library only) and calls the five functions of
wzlink.h:
  1. WZ_CheckCompatibility  make sure the library speaks the interface this program was written for
  2. WZ_ConnectDevice       find the instrument and get a handle for it
  3. WZ_SendCMD             send a text command ("@ID@": identification) and receive the answer
  4. WZ_Read                read whatever raw bytes the instrument sends on its own
  5. WZ_DisconnectDevice    close the connection again

Usage: wzlink_example.py MODEL serial PORT       (PORT 0: scan the serial ports)
       wzlink_example.py MODEL usb
       wzlink_example.py MODEL ethernet ADDRESS

The library is the file that the environment variable WZLINK_LIBRARY names, else the installed one
found by the loader (libWzLinkX64.so.1; libWzLink.so.1 for a 32-bit Python): an install outside the
loader's path needs LD_LIBRARY_PATH, as a C program does.

Texts cross the boundary as 8-bit strings in Windows-1252, never as Python str: ctypes would pass a
str as a wide string, of which the library sees only the first character.
"""

import codecs
import ctypes
import os
import sys

WZ_INTERFACE_SERIAL = 1
WZ_INTERFACE_USB = 2
WZ_INTERFACE_ETHERNET = 4
WZ_INTERFACE_MAJOR = 1
WZ_INTERFACE_MINOR = 0

# How long each step may take, in milliseconds. A serial scan tries many ports: give it time.
CONNECT_TIMEOUT_MS = 15000
COMMAND_TIMEOUT_MS = 2000
READ_TIMEOUT_MS = 200

# Bytes to text never fail, as in the library: the five bytes that Windows-1252 leaves undefined (0x81,
# 0x8D, 0x8F, 0x90, 0x9D) become the C1 control characters of the same value, so an answer that holds one
# still prints. Text to bytes stays strict: a character without a byte is an error, never replaced.
ENCODING = "cp1252"
UNDEFINED_BYTES = "wzlink-undefined-bytes"


def keep_undefined_bytes(error):
    """The decoding error handler: each undefined byte as the character of the same value."""
    if not isinstance(error, UnicodeDecodeError):
        raise error
    return "".join(map(chr, error.object[error.start:error.end])), error.end


codecs.register_error(UNDEFINED_BYTES, keep_undefined_bytes)


def load_library():
    """The library with every function's argument and result types declared."""
    name = os.environ.get("WZLINK_LIBRARY")
    if not name:
        name = "libWzLinkX64.so.1" if ctypes.sizeof(ctypes.c_void_p) == 8 else "libWzLink.so.1"
    library = ctypes.CDLL(name)
    library.WZ_CheckCompatibility.argtypes = [ctypes.c_uint16, ctypes.c_uint16]
    library.WZ_CheckCompatibility.restype = ctypes.c_int32
    library.WZ_ConnectDevice.argtypes = [ctypes.c_uint16, ctypes.c_uint16, ctypes.c_uint8, ctypes.c_uint16,
                                         ctypes.c_char_p, ctypes.c_uint32]
    library.WZ_ConnectDevice.restype = ctypes.c_uint32
    library.WZ_DisconnectDevice.argtypes = [ctypes.c_uint32]
    library.WZ_DisconnectDevice.restype = ctypes.c_uint8
    library.WZ_Read.argtypes = [ctypes.c_uint32, ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int32]
    library.WZ_Read.restype = ctypes.c_int32
    library.WZ_SendCMD.argtypes = [ctypes.c_uint32, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint32,
                                   ctypes.c_int32]
    library.WZ_SendCMD.restype = ctypes.c_int32
    return library


def usage(program):
    sys.stderr.write(f"usage: {program} MODEL serial PORT      (PORT 0 scans the serial ports)\n"
                     f"       {program} MODEL usb\n"
                     f"       {program} MODEL ethernet ADDRESS\n")
    return 2


def parse_number(text, largest):
    """The whole decimal number in text, or None when it is not one from 0 to largest."""
    if not text.isdigit() or not text.isascii():
        return None
    value = int(text)
    return value if value <= largest else None


def send_command(library, handle, command):
    """The result of WZ_SendCMD and the answer as text."""
    answer = ctypes.create_string_buffer(256)
    result = library.WZ_SendCMD(handle, command.encode(ENCODING), answer, len(answer), COMMAND_TIMEOUT_MS)
    # The copy is cut to fit and always NUL-terminated; the result is the answer's full length.
    return result, answer.value.decode(ENCODING, UNDEFINED_BYTES)


def main(argv):
    program = os.path.basename(argv[0])
    if len(argv) < 3:
        return usage(program)
    # Any model number goes to the library, which knows its models: 0 from WZ_ConnectDevice for a number
    # that names none.
    model = parse_number(argv[1], 65535)
    port = 0
    scan = 0
    address = None
    if model is None:
        return usage(program)
    if argv[2] == "serial" and len(argv) == 4 and parse_number(argv[3], 65535) is not None:
        interface = WZ_INTERFACE_SERIAL
        port = parse_number(argv[3], 65535)
        scan = 1 if port == 0 else 0  # no port given: try the ports upward from 1
    elif argv[2] == "usb" and len(argv) == 3:
        interface = WZ_INTERFACE_USB
    elif argv[2] == "ethernet" and len(argv) == 4:
        interface = WZ_INTERFACE_ETHERNET
        try:
            address = argv[3].encode(ENCODING)  # host name or address; the library adds port 3728
        except UnicodeEncodeError:
            return usage(program)
    else:
        return usage(program)

    try:
        library = load_library()
    except OSError as error:
        sys.stderr.write(f"cannot load the WzLink library: {error}\n"
                         "(set WZLINK_LIBRARY to its file, or LD_LIBRARY_PATH to its folder)\n")
        return 1

    # 1. The interface version: 0 means the library is the one this program was written for; 2 means
    #    a newer or older minor version (usually fine), 3 another major version (do not go on).
    result = library.WZ_CheckCompatibility(WZ_INTERFACE_MAJOR, WZ_INTERFACE_MINOR)
    print(f"WZ_CheckCompatibility({WZ_INTERFACE_MAJOR}, {WZ_INTERFACE_MINOR}) = {result}")
    if result == 3:
        sys.stderr.write("the library speaks another major version of the interface\n")
        return 1

    # 2. Connect. The call waits until the instrument answered or the time-out ran out; 0 means no
    #    instrument of this model was found (or the model lacks this interface, or the number names no
    #    model).
    handle = library.WZ_ConnectDevice(model, interface, scan, port, address, CONNECT_TIMEOUT_MS)
    print(f"WZ_ConnectDevice(model {model}, interface {interface}) = {handle}")
    if handle == 0:
        sys.stderr.write("no instrument found\n")
        return 1

    # 3. One text command. The result is the answer's length, 0 for a failed exchange and -1 when the
    #    instrument did not answer.
    result, answer = send_command(library, handle, "@ID@")
    print(f'WZ_SendCMD("@ID@") = {result}' + (f": {answer}" if result > 0 else ""))
    if result <= 0:
        sys.stderr.write("the instrument did not answer the identification\n")

    # 4. Raw bytes, if the instrument sends any of its own: the count read (0 after the time-out is no
    #    error), -1 when the connection failed.
    data = ctypes.create_string_buffer(64)
    result = library.WZ_Read(handle, data, len(data), READ_TIMEOUT_MS)
    print(f"WZ_Read({len(data)} bytes, {READ_TIMEOUT_MS} ms) = {result}" +
          (f": {data.raw[:result]!r}" if result > 0 else ""))

    # 5. Disconnect: 1 when the handle was connected. Unloading the library (the end of the program)
    #    also closes every connection still open, but a program should say when it is done.
    print(f"WZ_DisconnectDevice({handle}) = {library.WZ_DisconnectDevice(handle)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
