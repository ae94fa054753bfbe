#!/usr/bin/python3
"""The shipped i686 brixel.dll on an emulated 32-bit x86 CPU, called as the host calls it: the
tests of every family module (test_<family>32.py in this folder) in one process.

Adding an export's cases or a Win32 stub: see README.md in this folder.

Run by ctest in the mingw32 build (brixel/tests/emu32/CMakeLists.txt); by hand:
  /usr/bin/python3 brixel/tests/emu32/run_brixel32.py --bin build/mingw32/bin \\
    --probe build/mingw32/brixel/tests/emu32/emu32_probe.dll --native build/mingw32/brixel/tests/emu32/libemu32_native.so \\
    --table brixel/export_table.h --dll-path /usr/i686-w64-mingw32/lib [-k Version] [-v] [test_text32 ...]
"""
import sys

sys.dont_write_bytecode = True   # nothing of the test lands in the source tree
import emu32_case  # noqa: E402

if __name__ == "__main__":
    emu32_case.main(__doc__)
