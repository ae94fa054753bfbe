"""What the test modules of brixel.dll on the emulated CPU share: the command-line options, the
machine, EmulatedCase and ProbeCase, the native build, and main() for run_brixel32.py.

Every call is checked for the caller-cleans convention, the callee-saved registers, the host's
buffers and strings, and leaks of heap blocks, handles and files (pe32_loader.Machine.call,
host.HostCaller).
The family modules (test_<family>32.py, named as the C++ tests): their Brixel* classes hold the
cases of brixel.dll's exports, one class per family; test_harness32.py's Harness* classes show that
the checks catch the faults they are there for, on the probe DLL (probe/).
"""
import argparse
import ctypes
import importlib
import locale
import os
import re
import sys
import types
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
# The export table's reader, shared with the ABI check.
sys.path.insert(0, os.path.join(HERE, "..", "..", "..", "tools", "abi"))
from brixel_exports import ExportEntry, read_table  # noqa: E402
from pe32_loader import Machine  # noqa: E402
from host import HostCaller  # noqa: E402
from stubs import STUBS, Win32World  # noqa: E402

CONFIG = argparse.Namespace()     # filled from the command line in main()
RANDOM_SEED = 1457
# The family modules of this folder, found by their name: the runner loads each, and
# test_every_export_has_cases reads the exports of each one's classes.
FAMILY_MODULES = sorted(name[:-3] for name in os.listdir(HERE) if re.fullmatch(r"test_\w+32\.py", name))

# HRESULTs that the system actions and the encryption bridge both meet
E_FAIL = 0x80004005
RPC_E_CHANGED_MODE = 0x80010106


def new_machine(preferred_bases=True):
    return Machine(STUBS, dll_path=[CONFIG.bin] + CONFIG.dll_path, preferred_bases=preferred_bases)


def native(name, restype, *argtypes):
    """A function of the native build of the portable sources (libemu32_native.so)."""
    function = getattr(ctypes.CDLL(CONFIG.native), name)
    function.restype, function.argtypes = restype, argtypes
    return function


class EmulatedCase(unittest.TestCase):
    """One machine per class with the DLL loaded; each test starts with an empty record of stub
    calls and host strings, the default Win32 answers and no scripts."""

    dll = "brixel.dll"
    exports = ()      # the exports whose cases the class holds (see test_every_export_has_cases)

    @classmethod
    def setUpClass(cls):
        cls.m = new_machine()
        path = CONFIG.probe if cls.dll == "emu32_probe.dll" else os.path.join(CONFIG.bin, cls.dll)
        cls.module = cls.m.load(path)
        cls.call = HostCaller(cls.m, cls.module, cls.table())

    @classmethod
    def table(cls):
        return read_table(CONFIG.table)

    def setUp(self):
        m = self.m
        m.host.reset()
        m.calls.clear()
        m.scripts.clear()
        m.win32 = Win32World()
        m.files.limits.clear()
        m.files.bad_from.clear()

    def assert_same_as_native(self, cases, emulated, native_function):
        """Each case's arguments through the emulated export and the native function alike; a
        failure lists the first cases that differ."""
        differ = []
        for index, args in enumerate(cases):
            got, expected = emulated(*args), native_function(*args)
            if got != expected:
                differ.append(f"case {index} {args!r}: emulated {got!r}, native {expected!r}")
        if differ:
            self.fail(f"{len(differ)} of {len(cases)} cases (seed {RANDOM_SEED}) differ:\n" + "\n".join(differ[:5]))


# The probe DLL's exports (probe/probe.def) as export_table.h would list them.
PROBE_TABLE = {entry.name: entry for entry in [
    ExportEntry("Subtract", "ii", "i"),
    ExportEntry("DoubleBits", "uui", "u"),
    ExportEntry("StartDocument", "wttio", "u"),
    ExportEntry("VersionNumber", "", "u"),
    ExportEntry("ConnectDrive", "tt", "u"),
    ExportEntry("Crc32Of", "t", "u"),
    ExportEntry("CompressRoundTrip", "t", "i"),
    ExportEntry("GzipText", "tt", "i"),
    ExportEntry("GunzipText", "tb256", "i"),
    ExportEntry("CallByName", "tt", "u"),
    ExportEntry("Ticks", "", "u"),
    ExportEntry("SubtractStdcall", "ii", "i"),
    ExportEntry("ClobberEbx", "", "u"),
    ExportEntry("ClobberEsi", "", "u"),
    ExportEntry("ClobberEdi", "", "u"),
    ExportEntry("ClobberEbp", "", "u"),
    ExportEntry("LeaveDirectionFlag", "", "u"),
    ExportEntry("ChangeFpuControl", "", "u"),
    ExportEntry("StartDocumentPadded", "t", "u"),
    ExportEntry("VersionNumberWideSize", "", "u"),
    ExportEntry("StartDocumentKeepHandle", "t", "u"),
    ExportEntry("CreateFileLeftOpen", "t", "i"),
    ExportEntry("StreamLeftOpen", "t", "i"),
    ExportEntry("StreamInTextMode", "t", "i"),
    ExportEntry("StreamClosedTwice", "t", "i"),
    ExportEntry("LeakHeapBlock", "", "i"),
    ExportEntry("OverrunBuffer", "tb33", "b"),
    ExportEntry("WriteIntoText", "t", "i"),
    ExportEntry("HostStringWithoutRoomForNul", "", "h"),
    ExportEntry("WriteIgnoringErrors", "tt", "i"),
    ExportEntry("WriteChecked", "tt", "i"),
    ExportEntry("ReadLeakingOnError", "t", "i"),
    ExportEntry("CopyLengthUnchecked", "t", "i"),
    ExportEntry("ReadNotingErrorsUnchecked", "t", "i"),
]}


class ProbeCase(EmulatedCase):
    dll = "emu32_probe.dll"

    @classmethod
    def table(cls):
        return PROBE_TABLE


def all_case_classes():
    """The test classes of every family module (imported here if the run did not load them)."""
    modules = [importlib.import_module(name) for name in FAMILY_MODULES]
    return [c for module in modules for c in vars(module).values()
            if isinstance(c, type) and issubclass(c, EmulatedCase) and c.__module__ == module.__name__]


def main(description):
    parser = argparse.ArgumentParser(description=description, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="folder of the built brixel.dll and the DLLs it imports")
    parser.add_argument("--probe", required=True, help="the built emu32_probe.dll")
    parser.add_argument("--native", required=True, help="the native build of the portable sources")
    parser.add_argument("--table", required=True, help="brixel/export_table.h")
    parser.add_argument("--dll-path", action="append", default=[], help="another folder of real DLLs")
    _, rest = parser.parse_known_args(namespace=CONFIG)
    # Python takes the environment's locale at start; the native results are those of the C
    # locale, in which the emulated C runtime runs too.
    locale.setlocale(locale.LC_ALL, "C")
    # Test names on the command line (test_text32, test_text32.BrixelTextTest.test_line_break_cases)
    # are found among the family modules; without any, every family runs.
    families = types.SimpleNamespace(**{name: importlib.import_module(name) for name in FAMILY_MODULES})
    unittest.main(module=families, defaultTest=FAMILY_MODULES, argv=[sys.argv[0]] + rest)
