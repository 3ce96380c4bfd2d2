#!/usr/bin/env python3
"""The Python example against a simulated instrument through the library of the build tree: an answer
that holds the five bytes Windows-1252 leaves undefined is printed like any other.

The instrument is a Live model, whose serial number the host can write: this test writes one made of
those bytes, then runs the example, whose "@ID@" answer then holds them.

Arguments: python wzsim library example work-dir.
"""

import ctypes
import os
import shutil
import subprocess
import sys

UNDEFINED = b"\x81\x8d\x8f\x90\x9d"
MODEL = 17
PORT = 1
# Bounds for a child that fails to end on its own; the test does not measure time.
CHILD_LIMIT_S = 60


def write_serial_number(library_path, serial):
    """Writes the instrument's serial number through the library; the instrument's answer."""
    library = ctypes.CDLL(library_path)
    library.WZ_ConnectDevice.argtypes = [ctypes.c_uint16, ctypes.c_uint16, ctypes.c_uint8, ctypes.c_uint16,
                                         ctypes.c_char_p, ctypes.c_uint32]
    library.WZ_ConnectDevice.restype = ctypes.c_uint32
    library.WZ_SendCMD.argtypes = [ctypes.c_uint32, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint32,
                                   ctypes.c_int32]
    library.WZ_SendCMD.restype = ctypes.c_int32
    library.WZ_DisconnectDevice.argtypes = [ctypes.c_uint32]
    library.WZ_DisconnectDevice.restype = ctypes.c_uint8
    handle = library.WZ_ConnectDevice(MODEL, 1, 0, PORT, None, 15000)
    if handle == 0:
        return None
    answer = ctypes.create_string_buffer(64)
    library.WZ_SendCMD(handle, b"WDSeNu" + serial, answer, len(answer), 2000)
    library.WZ_DisconnectDevice(handle)
    return answer.value


def main(argv):
    python, wzsim, library, example, work = argv[1:6]
    shutil.rmtree(work, ignore_errors=True)
    ports = os.path.join(work, "ports")
    os.makedirs(ports)
    os.environ["WZLINK_PORTS"] = ports
    simulator = subprocess.Popen([wzsim, "--ports", ports, "--com", str(PORT), "--model", str(MODEL)],
                                 stdout=subprocess.PIPE, text=True)
    try:
        # Its line says the instrument is served.
        if not simulator.stdout.readline():
            print("python-example-test: wzsim did not start", file=sys.stderr)
            return 1
        answer = write_serial_number(library, UNDEFINED)
        if answer != b"ok":
            print(f"python-example-test: the serial number was not written: {answer!r}", file=sys.stderr)
            return 1
        environment = dict(os.environ, WZLINK_LIBRARY=library, PYTHONIOENCODING="utf-8")
        run = subprocess.run([python, example, str(MODEL), "serial", str(PORT)], env=environment,
                             capture_output=True, text=True, encoding="utf-8", timeout=CHILD_LIMIT_S)
        print(run.stdout, end="")
        print(run.stderr, end="", file=sys.stderr)
        expected = UNDEFINED.decode("latin-1")
        lines = [line for line in run.stdout.splitlines() if line.startswith('WZ_SendCMD("@ID@") = ')]
        if run.returncode != 0 or len(lines) != 1 or expected not in lines[0]:
            print(f"python-example-test: the answer holding {expected!r} was not printed", file=sys.stderr)
            return 1
        return 0
    finally:
        simulator.terminate()
        simulator.wait(timeout=CHILD_LIMIT_S)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
