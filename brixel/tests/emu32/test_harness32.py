"""The harness itself, on the probe DLL (probe/): each check of a call catching the fault it is
there for, the machine, the stubs and the real DLLs answering as Windows does, and the fault
sweep's judge finding the faults that only a failing call shows.

Run through run_brixel32.py (README.md in this folder).
"""
import copy
import ctypes
import gzip
import os
import random
import unittest
import zlib

# emu32_case first: it puts the export table's reader on the path
from emu32_case import CONFIG, PROBE_TABLE, RANDOM_SEED, ProbeCase, native
from brixel_exports import HOST_RUNTIME, HOST_STRING_ORDINALS, read_table
from host import AtPageEnd, HostFault
from pe32_loader import (AbiFault, EmulationFault, STACK_BASE, STACK_SIZE, TEB_BASE, TLS_ARRAY,
                         UnstubbedImport, s32, u32)
import stubs
from stubs import RecordFault
from fault_plan import FaultPlan, Sweep
import sweep_brixel32
from test_gzip32 import SOURCE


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
        ("StreamLeftOpen", ("C:\\work\\left-open.txt",), HostFault, "left files open"),
        ("StreamInTextMode", ("C:\\work\\text.txt",), EmulationFault, "text-mode open"),
        ("StreamClosedTwice", ("C:\\work\\twice.txt",), EmulationFault, "fclose(0x"),
        ("OverrunBuffer", ("text", None), HostFault, "wrote past its 33-byte"),
        ("WriteIntoText", ("text",), HostFault, "changed its text argument"),
        ("HostStringWithoutRoomForNul", (), HostFault, "host string 1 of 4 bytes was written past its end"),
        ("Ticks", (), UnstubbedImport, "kernel32.dll!GetTickCount"),
        ("Crc32Of", (AtPageEnd("abc", terminated=False),), EmulationFault, "read of unmapped 0xf001000"),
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
        self.assertEqual(self.call("Crc32Of", AtPageEnd("abc")).value, zlib.crc32(b"abc"))

    def test_callee_cleans_stubs_remove_their_arguments(self):
        # The host runtime's operations are callee-cleans: their stubs must pop 8 bytes each, and
        # the check must tell the two conventions apart.
        m = self.m
        variable, scratch = m.heap.alloc(4, zero=True), m.heap.alloc(4)
        for name, args in [("HostStringCreate", lambda: (variable, 5)),
                           ("HostStringLock", lambda: (m.read_u32(variable), scratch)),
                           ("HostStringSetLength", lambda: (variable, 4))]:
            with self.subTest(operation=name):
                operation = m.resolve(HOST_RUNTIME, ordinal=HOST_STRING_ORDINALS[name])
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


class HarnessMachineCodeStubTest(ProbeCase):
    """The stubs in machine code answer as msvcrt and kernel32 do."""

    def place(self, data):
        address = self.m.heap.alloc(len(data) + 1)
        self.m.write(address, data + b"\0")
        return address

    def test_memchr(self):
        memchr = self.m.resolve("msvcrt.dll", name="memchr")
        # (bytes, byte sought, count, offset found or None)
        for data, byte, count, found in [(b"abcabc", ord("c"), 6, 2), (b"abc", ord("c"), 2, None),
                                         (b"abc", ord("a"), 0, None), (b"a\0b", ord("b"), 3, 2),
                                         (b"xy\xe4", 0x1E4, 3, 2), (b"xy\xe4", u32(-28), 3, 2),
                                         (b"q" * 5000 + b"z", ord("z"), 5001, 5000)]:
            with self.subTest(data=data[:8], byte=byte, count=count):
                address = self.place(data)
                self.assertEqual(self.m.call(memchr, (address, byte, count)),
                                 0 if found is None else address + found)
                self.m.heap.free(address)

    def test_lstrlen_counts_to_the_nul_and_removes_its_argument(self):
        lstrlen = self.m.resolve("kernel32.dll", name="lstrlenA")
        for text in (None, b"", b"abc", b"\xe4\xff", b"x" * 5000):
            with self.subTest(text=None if text is None else text[:8]):
                address = 0 if text is None else self.place(text)
                self.assertEqual(self.m.call(lstrlen, (address,), conv="stdcall"), len(text or b""))
                with self.assertRaisesRegex(AbiFault, r"ESP \+4 bytes off"):
                    self.m.call(lstrlen, (address,), conv="cdecl")
                self.m.heap.free(address)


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


class HarnessStreamTest(ProbeCase):
    """The stdio streams behind the gzip pair's plain side: msvcrt holds written bytes in its
    buffer, so where a full disk shows (fwrite, fflush or fclose) follows from that buffer."""

    def test_a_full_disk_shows_where_msvcrt_shows_it(self):
        m = self.m
        # (sizes written, room on the disk, flushed before the close, counts fwrite returns,
        #  fflush's result, fclose's result, file size)
        cases = [([1000], None, True, [1000], 0, 0, 1000),
                 ([1000], 500, True, [1000], -1, 0, 500),           # held in the buffer: the flush fails
                 ([1000], 500, False, [1000], None, -1, 500),       # ... or the close
                 ([10], 0, True, [10], -1, 0, 0),
                 ([65535, 65535], 100_000, True, [65535, 34465], 0, 0, 100_000)]   # what fit of the second
        data = m.heap.alloc(65535)
        for writes, room, flush, taken, flushed, closed, size in cases:
            with self.subTest(writes=writes, room=room, flush=flush):
                self.setUp()
                path = "C:\\work\\stream.bin"
                if room is not None:
                    m.files.fill_disk(path, room)
                stream = stubs.fopen(m, path.encode(), b"wb")
                self.assertEqual([stubs.fwrite(m, data, 1, n, stream) for n in writes], taken)
                self.assertEqual(s32(stubs.fflush(m, stream)) if flush else None, flushed)
                self.assertEqual(s32(stubs.fclose(m, stream)), closed)
                self.assertEqual(len(m.files.read(path)), size)
        m.heap.free(data)

    def test_reads_end_at_the_end_or_at_damage(self):
        m = self.m
        # (file size, reads fail from this offset, counts fread returns, ferror, feof)
        cases = [(10, None, [10, 0], False, True),
                 (70_000, None, [65535, 4465, 0], False, True),
                 (70_000, 100, [100, 0], True, False),
                 (70_000, 65535, [65535, 0], True, False)]
        buffer = m.heap.alloc(65535)
        for size, bad_from, counts, error, end in cases:
            with self.subTest(size=size, bad_from=bad_from):
                self.setUp()
                path = "C:\\work\\stream.bin"
                m.files.write(path, bytes(size))
                if bad_from is not None:
                    m.files.damage(path, bad_from)
                stream = stubs.fopen(m, path.encode(), b"rb")
                self.assertEqual([stubs.fread(m, buffer, 1, 65535, stream) for _ in counts], counts)
                self.assertEqual((bool(stubs.ferror(m, stream)), bool(stubs.feof(m, stream))), (error, end))
                self.assertEqual(stubs.fclose(m, stream), 0)
        m.heap.free(buffer)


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


class HarnessSweepTest(ProbeCase):
    """The fault sweep's judge can fail: each probe export below does its work right as long as
    nothing fails, and only a failing call shows its fault; the sweep finds it and names it. The
    same work done right passes."""

    OUT, IN = "C:\\work\\out.txt", "C:\\work\\in.txt"
    TEXT = "probe " * 1000           # more than msvcrt's buffer: written at the call and at the close
    # The probe's failure result: -1 for the file exports; CopyLengthUnchecked has none.
    RESULTS = {"WriteIgnoringErrors": lambda outcome: "failure" if outcome.value == -1 else "success",
               "WriteChecked": lambda outcome: "failure" if outcome.value == -1 else "success",
               "ReadLeakingOnError": lambda outcome: "failure" if outcome.value == -1 else "success",
               "CopyLengthUnchecked": lambda outcome: "success",
               "ReadNotingErrorsUnchecked": lambda outcome: "failure" if outcome.value == -1 else "success"}
    # (export, arguments, the file it writes, findings as (category, functions failed), or [] for none);
    # "fopen, then malloc": a call that only a run with the first failure reaches, failed in the
    # second round.
    CASES = [
        ("WriteIgnoringErrors", (OUT, TEXT), OUT,
         [("reported as success", "fwrite"), ("reported as success", "fclose")]),
        ("WriteChecked", (OUT, TEXT), OUT, []),
        ("ReadLeakingOnError", (IN,), None, [("leak", "fopen")]),
        ("CopyLengthUnchecked", ("probe",), None, [("crash", "malloc")]),
        ("ReadNotingErrorsUnchecked", (IN,), None, [("crash", "fopen, then malloc")]),
    ]

    def test_each_fault_only_a_failing_call_shows_is_found_and_named(self):
        for export, args, written, expected in self.CASES:
            with self.subTest(export=export):
                sweep = Sweep("emu32_probe.dll", ("emu32_probe.dll",), sweep_brixel32.CATEGORIES)
                runner = sweep_brixel32.ExportSweep(CONFIG.probe, PROBE_TABLE, self.RESULTS, sweep)
                scenario = sweep_brixel32.ExportScenario(
                    "", export, args, sweep_brixel32.files(put=[(self.IN, b"input " * 20)]),
                    files=(written,) if written else ())
                runner.scenario(scenario)
                self.assertEqual(sweep.errors, [])
                self.assertGreater(sweep.calls_failed, 0)
                found = {(f.category, ", then ".join(part.split(" at ")[0] for part in f.failed.split(", then ")))
                         for f in sweep.findings}
                self.assertEqual(found, set(expected), "\n".join(str(f) for f in sweep.findings))
                for finding in sweep.findings:
                    self.assertIn(f"{export} ", finding.scenario)
                    self.assertIn(" at emu32_probe.dll+", finding.failed)



class HarnessSweepJudgeTest(unittest.TestCase):
    """The judge of brixel.dll's sweep refuses what an export must not give after a failed call.
    Each row fails one call in a scenario of the sweep, on the shipped DLL: the judge takes the
    outcome as it is, and refuses a stand-in for it (the result, outputs or leaks replaced) with
    the categories named."""

    # (export, scenario, the function failed (its first call), the stand-in's changes, categories)
    CASES = [
        ("WinApiRegisterCOMServer", "of a server", "DllRegisterServer", dict(value=1), {"undocumented"}),
        ("WinApiRegisterCOMServer", "of a server", "CoInitialize", dict(value=0x8007000E), {"undocumented"}),
        ("WinApiRegisterCOMServer", "of a server", "FreeLibrary", dict(value=0), {"reported as success"}),
        ("WinApiShellExecuteAndWait", "of a program that ends", "ShellExecuteExA", dict(value=0xDEADBEEF),
         {"undocumented"}),
        ("WinApiShellExecuteAndWait", "of a program that ends", "MsgWaitForMultipleObjects", dict(value=0),
         {"reported as success"}),
        ("WinApiMapDrive", "connected", "WNetAddConnection2A", dict(value=5), {"undocumented"}),
        ("WinApiEncrypt", "answered", "Encode", dict(value=7), {"undocumented"}),
        ("WinApiEncrypt", "answered", "HostStringCreate", dict(value=0x80004005), {"undocumented"}),
        # A wrong success that also leaks shows both.
        ("WinApiEncrypt", "answered", "Encode", dict(value=0, leaks=["WinApiEncrypt: left 1 heap block(s) allocated"]),
         {"reported as success", "leak"}),
        ("WinApiDecrypt", "answered", "Decode", dict(value=0), {"reported as success"}),
        ("WinApiSystemInfo", "", "GetVersionExA", dict(outs=[10, 0, 19045, 2, b"\xee" * 128]), {"undocumented"}),
        ("WinApiSystemInfo", "", "GetVersionExA", dict(outs=[0, 0, 0, 0, b"\0" + b"\xee" * 127]), {"undocumented"}),
        ("WinApiGetSpezialFolder", "of the Windows folder", "SHGetMalloc", dict(text=b""), {"undocumented"}),
        ("WinApiGetSpezialFolder", "of the Windows folder", "HostStringLock", dict(value=0x1234, text=b""),
         {"undocumented"}),
        ("WinApiGetSpezialFolder", "of the Windows folder", "SHGetSpecialFolderLocation", dict(value=0),
         {"undocumented"}),
        ("WinApiDllPath", "of a loaded module", "GetModuleFileNameA", dict(value=0), {"undocumented"}),
        ("WinApiDllPath", "of a loaded module", "GetModuleHandleA", dict(text=b"C:\\Programme\\Ledgora\\brixel.dll"),
         {"reported as success"}),
        # An empty text where there is no string: the host takes it for the answer.
        ("WinApiWindowsDir", "", "GetWindowsDirectoryA", dict(value=0x1234, text=b""), {"reported as success"}),
        ("WinApiVersion", "", "HostStringLock", dict(value=0x1234, text=b""), {"reported as success"}),
        # A source that the call changed is reported beside a wrong success.
        ("WinApiGzipFile", "of three chunks", "fread", dict(value=0, changed=[SOURCE]),
         {"reported as success", "source changed"}),
        # Out of memory is REG_ESPACE (-12 from regcomp, 12 from regexec), not another error of a
        # valid pattern, nor a match or no match that the search without the fault did not give.
        ("WinApiPatternSearch", "that matches", "malloc", dict(value=-8), {"undocumented"}),
        ("WinApiPatternSearch", "that matches", "malloc", dict(value=1), {"reported as success"}),
        ("WinApiPatternSearch", "that does not match", "malloc", dict(value=0), {"reported as success"}),
    ]

    @classmethod
    def setUpClass(cls):
        cls.sweep = Sweep("brixel.dll", sweep_brixel32.CODE_UNDER_TEST, sweep_brixel32.CATEGORIES)
        cls.runner = sweep_brixel32.ExportSweep(os.path.join(CONFIG.bin, "brixel.dll"), read_table(CONFIG.table),
                                                sweep_brixel32.RESULTS, cls.sweep)
        cls.scenarios = {(s.export, s.name): s for s in sweep_brixel32.scenarios("0" * 32)}

    def fail_first(self, scenario, function):
        """(the run without a fault, the run with the first failable call of function failed, its plan)."""
        modules = sweep_brixel32.CODE_UNDER_TEST
        recording = FaultPlan(modules)
        baseline = self.runner.run(scenario, recording)
        target = next(t for t in recording.targets() if t[0].endswith("!" + function))
        plan = FaultPlan(modules, target=target)
        return baseline, self.runner.run(scenario, plan), plan

    def test_the_judge_refuses_a_stand_in_for_the_result_of_a_failed_call(self):
        for export, name, function, changes, categories in self.CASES:
            with self.subTest(export=export, scenario=name, failed=function, stand_in=changes):
                scenario = self.scenarios[(export, name)]
                judge = self.runner.judge(scenario)
                baseline, outcome, plan = self.fail_first(scenario, function)
                self.assertEqual(judge(baseline, outcome, plan), [], "the outcome as it is")
                stand_in = copy.copy(outcome)
                for field, value in changes.items():
                    setattr(stand_in, field, value)
                found = judge(baseline, stand_in, plan)
                self.assertEqual({category for category, _ in found}, categories, found)
