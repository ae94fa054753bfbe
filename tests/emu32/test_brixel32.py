#!/usr/bin/python3
"""The shipped i686 brixel.dll on an emulated 32-bit x86 CPU, called as the host calls it.

Every call is checked for the caller-cleans convention, the callee-saved registers, the host's
buffers and strings, and leaks of heap blocks, handles and files (pe32_loader.Machine.call,
host.HostCaller).
Brixel* classes hold the cases of brixel.dll's exports, one class per family; Harness* classes
show that the checks catch the faults they are there for, on the probe DLL (probe/).

Adding an export's cases or a Win32 stub: see README.md in this folder.

Run by ctest in the mingw32 build (tests/emu32/CMakeLists.txt); by hand:
  /usr/bin/python3 tests/emu32/test_brixel32.py --bin build/mingw32/bin \
    --probe build/mingw32/tests/emu32/emu32_probe.dll --native build/mingw32/tests/emu32/libemu32_native.so \
    --table brixel/export_table.h --dll-path /usr/i686-w64-mingw32/lib [-k Version] [-v]
"""
import argparse
import ctypes
import gzip
import locale
import os
import random
import sys
import unittest
import zlib

sys.dont_write_bytecode = True   # nothing of the test lands in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from pe32_loader import (AbiFault, Machine, UnstubbedImport, STACK_BASE, STACK_SIZE, TEB_BASE,  # noqa: E402
                         TLS_ARRAY)
from host import ExportEntry, HostCaller, HostFault, read_export_table  # noqa: E402
from stubs import STUBS, RecordFault, Win32World  # noqa: E402

CONFIG = None     # set from the command line in main()
RANDOM_SEED = 1457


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
        return read_export_table(CONFIG.table)

    def setUp(self):
        m = self.m
        m.host.reset()
        m.calls.clear()
        m.scripts.clear()
        m.win32 = Win32World()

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


# =============================================================================================
# brixel.dll

class BrixelLoadingTest(EmulatedCase):
    def test_every_export_has_cases(self):
        # A new export needs its emulated cases: the 32-bit build is checked nowhere else.
        table = self.table()
        claimed = {name for cls in all_case_classes() if cls.dll == "brixel.dll" for name in cls.exports}
        for name, address in self.module.exports.items():
            with self.subTest(export=name):
                self.assertIn(name, table, "exported but not in export_table.h")
                self.assertEqual(self.module.ordinals.get(table[name].ordinal), address, "exported at another ordinal")
                self.assertIn(name, claimed, "no Brixel* test class lists it in `exports` (README.md)")

    def test_runs_where_it_was_not_linked_to_load(self):
        # The host may load it anywhere: the base relocations must cover every absolute address.
        m = new_machine(preferred_bases=False)
        module = m.load(os.path.join(CONFIG.bin, "brixel.dll"))
        self.assertNotEqual(module.base, module.image.image_base)
        result = HostCaller(m, module, self.table())("WinApiVersion")
        self.assertEqual(result.text, b"4.57")


class BrixelVersionTest(EmulatedCase):
    exports = ("WinApiVersion",)

    # (creates that fail, text of the result or None for a 0 result, sizes asked, locks)
    CASES = [
        (0, b"4.57", [5], 1),
        (1, None, [5], 0),      # nothing is locked or written after a failed create
    ]

    def test_cases(self):
        for index, (failing, text, sizes, locks) in enumerate(self.CASES):
            with self.subTest(case=index):
                self.setUp()
                self.m.host.fail_next_creates(failing)
                result = self.call("WinApiVersion")
                self.assertEqual(result.value != 0, text is not None)
                self.assertEqual(result.text, text)
                self.assertEqual(self.m.host.creates, sizes)
                self.assertEqual(self.m.host.locks, locks)
                self.assertEqual(self.m.host.set_lengths, [], "a text export sets no length")

    def test_reachable_by_its_ordinal(self):
        self.assertEqual(self.module.ordinals[19], self.module.exports["WinApiVersion"])


# =============================================================================================
# The harness itself, on the probe DLL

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
    ExportEntry("LeakHeapBlock", "", "i"),
    ExportEntry("OverrunBuffer", "tb33", "b"),
    ExportEntry("WriteIntoText", "t", "i"),
    ExportEntry("HostStringWithoutRoomForNul", "", "h"),
]}


class ProbeCase(EmulatedCase):
    dll = "emu32_probe.dll"

    @classmethod
    def table(cls):
        return PROBE_TABLE


class HarnessFaultTest(ProbeCase):
    # (export, arguments, fault class, words the fault names)
    FAULTS = [
        ("SubtractStdcall", (7, 3), AbiFault, "ESP +8 bytes off"),
        ("ClobberEbx", (), AbiFault, "EBX not preserved"),
        ("ClobberEsi", (), AbiFault, "ESI not preserved"),
        ("ClobberEdi", (), AbiFault, "EDI not preserved"),
        ("ClobberEbp", (), AbiFault, "EBP not preserved"),
        ("LeaveDirectionFlag", (), AbiFault, "direction flag"),
        ("ChangeFpuControl", (), AbiFault, "FPU control word"),
        ("StartDocumentPadded", ("a.txt",), RecordFault, "cbSize is 64"),
        ("VersionNumberWideSize", (), RecordFault, "dwOSVersionInfoSize is 276"),
        ("StartDocumentKeepHandle", ("a.txt",), HostFault, "left handles open"),
        ("LeakHeapBlock", (), HostFault, "heap block"),
        ("CreateFileLeftOpen", ("C:\\work\\left-open.txt",), HostFault, "left files open"),
        ("OverrunBuffer", ("text", None), HostFault, "wrote past its 33-byte"),
        ("WriteIntoText", ("text",), HostFault, "changed its text argument"),
        ("HostStringWithoutRoomForNul", (), HostFault, "host string 1 of 4 bytes was written past its end"),
        ("Ticks", (), UnstubbedImport, "kernel32.dll!GetTickCount"),
    ]

    def test_each_fault_is_caught_and_named(self):
        for name, args, fault, words in self.FAULTS:
            with self.subTest(export=name):
                self.setUp()
                with self.assertRaises(fault) as caught:
                    self.call(name, *args)
                self.assertIn(words, str(caught.exception))

    def test_the_same_calls_done_right_pass(self):
        self.assertEqual(self.call("Subtract", 7, 3).value, 4)
        self.assertEqual(self.call("VersionNumber").value, 601)
        self.assertEqual(self.call("StartDocument", 0, "open", "a.txt", 1, 0).value, 0)

    def test_callee_cleans_stubs_remove_their_arguments(self):
        # The host runtime's operations are callee-cleans: their stubs must pop 8 bytes each, and
        # the check must tell the two conventions apart.
        m = self.m
        variable, scratch = m.heap.alloc(4, zero=True), m.heap.alloc(4)
        for ordinal, args in [(262, lambda: (variable, 5)), (38, lambda: (m.read_u32(variable), scratch)),
                              (96, lambda: (variable, 4))]:
            with self.subTest(ordinal=ordinal):
                operation = m.resolve("cdlli15.dll", ordinal=ordinal)
                self.assertNotEqual(m.call(operation, args(), conv="stdcall"), 0)
                with self.assertRaisesRegex(AbiFault, r"ESP \+8 bytes off"):
                    m.call(operation, args(), conv="cdecl")
        m.heap.free(variable)
        m.heap.free(scratch)


class HarnessMachineTest(ProbeCase):
    def test_fs_addresses_the_thread_environment_block(self):
        m = self.m
        # (offset in the TEB, what the 32-bit code finds there)
        for offset, expected in [(0x18, TEB_BASE), (0x04, STACK_BASE + STACK_SIZE), (0x08, STACK_BASE),
                                 (0x2C, TLS_ARRAY)]:
            with self.subTest(offset=offset):
                code = m._place_code(bytes([0x64, 0xA1]) + offset.to_bytes(4, "little") + b"\xC3")  # mov eax,fs:[offset]; ret
                self.assertEqual(m.call(code), expected)


class HarnessCallTest(ProbeCase):
    def test_arguments_arrive_in_order_with_their_sign(self):
        # (a, b, a - b as the 32-bit code computes it)
        for a, b, difference in [(7, 3, 4), (3, 7, -4), (-1, 0x7FFFFFFF, -0x80000000),
                                 (-0x80000000, 1, 0x7FFFFFFF), (0, 0, 0)]:
            with self.subTest(a=a, b=b):
                self.assertEqual(self.call("Subtract", a, b).value, difference)

    def test_random_arguments_match_native(self):
        rng = random.Random(RANDOM_SEED)
        cases = [(rng.getrandbits(32), rng.getrandbits(32)) for _ in range(300)]
        self.assert_same_as_native(cases, lambda a, b: self.call("Subtract", a, b).value,
                                   native("Subtract", ctypes.c_int32, ctypes.c_int32, ctypes.c_int32))
        cases = [(rng.getrandbits(32), rng.getrandbits(rng.choice((8, 32))), rng.randrange(2)) for _ in range(300)]
        # Wrong as soon as the emulated x87 unit computes at another precision than double's.
        self.assert_same_as_native(cases, lambda a, b, high: self.call("DoubleBits", a, b, high).value,
                                   native("DoubleBits", ctypes.c_uint32, ctypes.c_uint32, ctypes.c_uint32,
                                          ctypes.c_int32))


class HarnessWin32StubTest(ProbeCase):
    def test_shell_execute_receives_the_record_and_its_answer_maps_to_the_result(self):
        # (shell succeeds, exit code of the process, result, exit code stored)
        for ok, exit_code, result, stored in [(True, 0, 0, 0), (True, 3, 0, 3), (False, None, 2, 0xAAAA)]:
            with self.subTest(ok=ok, exit_code=exit_code):
                self.setUp()
                self.m.win32.shell_execute_ok = ok
                self.m.win32.process_exit_code = exit_code
                r = self.call("StartDocument", 0x1234, "print", "C:\\doc.txt", 5, 0xAAAA)
                self.assertEqual((r.value, r.outs[4]), (result, stored))
                record = self.m.calls_to("ShellExecuteExA")[0].detail
                self.assertEqual((record["cbSize"], record["fMask"], record["hwnd"]), (60, 0x440, 0x1234))
                self.assertEqual((record["lpVerb"], record["lpFile"], record["nShow"]), (b"print", b"C:\\doc.txt", 5))
                self.assertEqual(record["lpParameters"], None)
                self.assertEqual(len(self.m.calls_to("CloseHandle")), 1 if ok else 0)

    def test_version_record_is_filled_by_the_scripted_answer(self):
        self.m.win32.version = (5, 1, 2600, 2, b"Service Pack 3")
        self.assertEqual(self.call("VersionNumber").value, 501)
        self.assertEqual(self.m.calls_to("GetVersionExA")[0].detail["size"], 148)

    def test_network_connection_gets_its_names_and_returns_the_scripted_code(self):
        for code in (0, 1222, 85):    # NO_ERROR, ERROR_NO_NETWORK, ERROR_ALREADY_ASSIGNED
            with self.subTest(code=code):
                self.setUp()
                self.m.win32.net_add_connection = code
                self.assertEqual(self.call("ConnectDrive", "Z:", "\\\\server\\share").value, code)
                call = self.m.calls_to("WNetAddConnection2A")[0]
                self.assertEqual((call.detail["lpLocalName"], call.detail["lpRemoteName"]), (b"Z:", b"\\\\server\\share"))
                self.assertEqual((call.detail["dwType"], call.args[1:]), (1, (None, None, 1)))

    def test_script_replaces_any_stub(self):
        self.m.script("GetVersionExA", 0)
        self.assertEqual(self.call("VersionNumber").value, 0)


class HarnessRealDllTest(ProbeCase):
    def test_imported_dll_is_loaded_from_the_search_path(self):
        zlib1 = self.m.modules.get("zlib1.dll")
        self.assertIsNotNone(getattr(zlib1, "base", None), "zlib1.dll was not loaded as a real DLL")

    def test_results_through_it_match_native(self):
        rng = random.Random(RANDOM_SEED)
        texts = [bytes(rng.randrange(1, 256) for _ in range(rng.randrange(200))) for _ in range(200)]
        self.assert_same_as_native([(t,) for t in texts], lambda t: self.call("Crc32Of", t).value, zlib.crc32)
        for text in texts[:20] + [b"a" * 5000]:
            self.assertGreater(self.call("CompressRoundTrip", text).value, 0)

    def test_files_through_zlib_are_the_test_s_files(self):
        m = self.m
        rng = random.Random(RANDOM_SEED)
        # (path as the DLL gets it, the same file as the test names it, text)
        for path, same_file, text in [("C:\\work\\a.gz", "a.gz", b"hello"),
                                      ("rel.gz", "C:\\work\\rel.gz", b""),
                                      ("C:/data/../b.gz", "C:\\b.gz", bytes(rng.randrange(1, 256) for _ in range(200)))]:
            with self.subTest(path=path):
                self.assertEqual(self.call("GzipText", path, text).value, len(text))
                self.assertEqual(gzip.decompress(m.files.read(same_file)), text)
                m.files.write(same_file, gzip.compress(text[::-1]))
                result = self.call("GunzipText", path, None)
                self.assertEqual((result.value, result.outs[1][:len(text) + 1]), (len(text), text[::-1] + b"\0"))
        self.assertEqual(self.call("GunzipText", "C:\\missing.gz", None).value, -1)
        self.assertEqual(self.call("GzipText", "Q:\\no\\folder.gz", "x").value, -1)

    def test_dll_loaded_at_run_time_is_attached_and_callable(self):
        # LoadLibraryA maps brixel.dll and runs its start-up inside the call, as Windows would;
        # the runtime keeps what its start-up allocates.
        result = self.call("CallByName", "brixel.dll", "WinApiVersion", leaks_allowed=True)
        self.assertEqual(self.m.host.text(result.value), b"4.57")
        self.assertIn("InitializeCriticalSection", [c.name for c in result.calls])
        # (library as the caller names it, export, text of the host string it returns; None for 0)
        for dll, name, text in [("C:\\Programme\\Ledgora\\BRIXEL.DLL", "WinApiVersion", b"4.57"),
                                ("missing.dll", "WinApiVersion", None), ("brixel.dll", "WinApiMissing", None)]:
            with self.subTest(dll=dll, name=name):
                self.setUp()
                value = self.call("CallByName", dll, name).value
                self.assertEqual(self.m.host.text(value) if value else None, text)


def all_case_classes():
    return [c for c in globals().values()
            if isinstance(c, type) and issubclass(c, EmulatedCase) and c not in (EmulatedCase, ProbeCase)]


def main():
    global CONFIG
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="folder of the built brixel.dll and the DLLs it imports")
    parser.add_argument("--probe", required=True, help="the built emu32_probe.dll")
    parser.add_argument("--native", required=True, help="the native build of the portable sources")
    parser.add_argument("--table", required=True, help="brixel/export_table.h")
    parser.add_argument("--dll-path", action="append", default=[], help="another folder of real DLLs")
    CONFIG, rest = parser.parse_known_args()
    # Python takes the environment's locale at start; the native results are those of the C
    # locale, in which the emulated C runtime runs too.
    locale.setlocale(locale.LC_ALL, "C")
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
