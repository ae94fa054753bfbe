#!/usr/bin/python3
"""The fault sweep over the shipped i686 brixel.dll: each export through a representative set of
scenarios (its main paths and the failure paths its family documents), and in each scenario the
calls that brixel.dll, zlib1.dll and gnuregex.dll make into what they import, failed in turn as
that function fails (fault_plan.py; each stub's failure is declared beside it in stubs.py and
host.py): each call site at its first, a middle and its last occurrence, and in a second round
the call sites that only a failed run reaches. Functions without a failure are never failed.

What every failed call must show: no crash and every check of a call still holding (convention,
registers, nothing written past a buffer or host string, texts passed in unchanged, no heap
block, handle, file, stream, COM apartment, IMalloc reference or library left behind); and the
export's result as documented for that failure (RESULTS): for the code, text and version
exports, the result that the failed function gives (its own error passed on, or the export's
code or text for it), and the result without the fault where the export does not report that
function's failure; for pattern search and the gzip pair, the result without the fault or one of
the family's failure results, never its success result with another output. A failed gzip or
gunzip leaves its source as it was. The result is judged first, then what was left behind.

Run by ctest (emu32_sweep_brixel) in the mingw32 build; by hand, with run_brixel32.py's options:
  /usr/bin/python3 brixel/tests/emu32/sweep_brixel32.py --bin build/mingw32/bin \\
    --probe build/mingw32/brixel/tests/emu32/emu32_probe.dll --native build/mingw32/brixel/tests/emu32/libemu32_native.so \\
    --table brixel/export_table.h --dll-path /usr/i686-w64-mingw32/lib [-v] [-k Gzip]
"""
import argparse
import copy
import gzip
import os
import random
import sys
import time

sys.dont_write_bytecode = True   # nothing of the test lands in the source tree
from emu32_case import CONFIG, RANDOM_SEED, E_FAIL, new_machine   # noqa: E402  first: the export table's reader
from brixel_exports import read_table   # noqa: E402
from fault_plan import Sweep   # noqa: E402
from host import HostCaller, HostFault   # noqa: E402
from pe32_loader import EmulationFault   # noqa: E402
from stubs import Win32World   # noqa: E402
# Each family's files, test data and answers, as its tests name them.
from test_crypt_bridge32 import CLASS_NOT_REGISTERED   # noqa: E402
from test_environment32 import NOT_LOADED   # noqa: E402
from test_gzip32 import CHUNK, PACKED, RESTORED, SOURCE, mixed_bytes   # noqa: E402
from test_text32 import REG_ESPACE, REG_NOMATCH   # noqa: E402

# The modules whose calls are failed: the deliverable and the DLLs it binds, which run with it.
CODE_UNDER_TEST = ("brixel.dll", "zlib1.dll", "gnuregex.dll")

CATEGORIES = [("crash", "crashes"), ("reported as success", "failures reported as success"),
              ("undocumented", "undocumented results"), ("leak", "leaks"), ("source changed", "sources changed")]



# ---------------------------------------------------------------------------------------------
# The documented results of each export. For the families whose failure results do not name the
# call that failed (pattern search, the gzip pair), a function of the outcome: "failure" for a
# failure result its family documents, "success" for any result that reports the work as done
# (to be compared with the run without the fault), None for a result that the family does not
# know at all. For the others, FAILED_CALLS below: the result each failed call gives.

def pattern_result(outcome):
    # Out of memory in regcomp (-REG_ESPACE) or in regexec (REG_ESPACE), with the match's variables
    # untouched: the search did not run to its end. 0 (a match) and REG_NOMATCH are answers of a
    # search that did; any other code (another regcomp error of a valid pattern) is none of these.
    status = outcome.value
    if status in (-REG_ESPACE, REG_ESPACE):
        return "failure" if outcome.outs[2:] == outcome.inputs[2:] else None
    return "success" if status in (0, REG_NOMATCH) else None


def gzip_result(outcome):
    return "failure" if outcome.value in (-1, -2, -3) else "success" if outcome.value >= 0 else None


def gunzip_result(outcome):
    # zlib's negative results plus 1000 (Z_ERRNO to Z_VERSION_ERROR: 999 to 994)
    if outcome.value in (-1, -2, -3) or 994 <= outcome.value <= 999:
        return "failure"
    return "success" if outcome.value >= 0 else None


# The exports whose failures each come from one failed call: per export, the function whose
# failure the export reports -> what it gives then. A failed call of a function not named must
# change nothing. PASSED_ON: that call's own error, as its stub declares it (its last error, or
# the code it returns), handed back unchanged; UNCHANGED: the result of the run without the
# fault, its outputs free (the export does not test that call's result); NO_STRING: 0, no handle.

PASSED_ON, UNCHANGED, NO_STRING = "its declared error passed on", "the result unchanged", "no string"
NO_APARTMENT = 1          # RegisterCOMServer: the thread could not enter the apartment
NO_OUTPUT = 10001         # the encryption bridge: no output string


def declared_error(plan):
    fail = plan.failed_stub.fails
    return fail.last_error if fail.last_error is not None else fail.result


def after_registration(outcome, plan):
    # A failed release is reported only after a successful registration; on a failure path
    # the first error stands.
    registered = any(c.name == "DllRegisterServer" and not c.failed and c.result is not None and
                     not c.result & 0x80000000 for c in outcome.calls)
    return PASSED_ON if registered else UNCHANGED


NO_HOST_STRING = {"HostStringCreate": NO_STRING, "HostStringLock": NO_STRING}
REGISTRATION = {"CoInitialize": NO_APARTMENT, "LoadLibraryA": PASSED_ON, "GetProcAddress": PASSED_ON,
                "DllRegisterServer": PASSED_ON, "FreeLibrary": after_registration}
BRIDGE = {"HostStringCreate": NO_OUTPUT, "HostStringLock": NO_OUTPUT, "Encode": PASSED_ON, "Decode": PASSED_ON,
          "FormatMessageA": UNCHANGED, **REGISTRATION}

# 0: the version query failed; the four numbers 0 and nothing written into the service-pack buffer.
VERSION_UNKNOWN = "0, the numbers 0, the buffer as it was"

FAILED_CALLS = {
    "WinApiVersion": NO_HOST_STRING,
    "WinApiSearchAndReplace": NO_HOST_STRING,
    "WinApiLineBreak": NO_HOST_STRING,
    "WinApiAnsiToOem": NO_HOST_STRING,
    "WinApiOemToAnsi": NO_HOST_STRING,
    "WinApiDllPath": {"GetModuleHandleA": NOT_LOADED, "GetModuleFileNameA": NOT_LOADED, **NO_HOST_STRING},
    "WinApiWindowsDir": {"GetWindowsDirectoryA": NO_STRING, **NO_HOST_STRING},
    "WinApiSystemDir": {"GetSystemDirectoryA": NO_STRING, **NO_HOST_STRING},
    # The folder lookup's failures give the empty text; the item list is then freed through COM.
    "WinApiGetSpezialFolder": {"SHGetSpecialFolderLocation": b"", "SHGetPathFromIDListA": b"", **NO_HOST_STRING},
    "WinApiSystemInfo": {"GetVersionExA": VERSION_UNKNOWN},
    "WinApiShellExecuteAndWait": {"ShellExecuteExA": PASSED_ON, "MsgWaitForMultipleObjects": PASSED_ON},
    "WinApiMapDrive": {"WNetAddConnection2A": PASSED_ON},
    "WinApiRegisterCOMServer": REGISTRATION,
    "WinApiEncrypt": BRIDGE,
    "WinApiDecrypt": BRIDGE,
}


def expected_result(rules, scenario, baseline, outcome, plan):
    """(whether outcome is the result the failed call gives, what that result is), or None where
    the failed function is not named and the failure must change nothing."""
    rule = rules.get(plan.failed_stub.name)
    if callable(rule):
        rule = rule(outcome, plan)
    if rule is None:
        return None
    if rule == PASSED_ON:
        code = declared_error(plan)
        return outcome.value == code, f"{code} ({plan.failed_stub.name}'s error, passed on)"
    if rule == UNCHANGED:
        return outcome.value == baseline.value, f"{baseline.value}, as without the fault"
    if rule == NO_STRING:
        return outcome.value == 0, "0 (no string)"
    if rule == VERSION_UNKNOWN:
        nothing = [0, 0, 0, 0, bytes([HostCaller.BUFFER_FILL]) * 128 if scenario.args[4] is None else
                   scenario.args[4].ljust(128, b"\0")]
        return (outcome.value, outcome.outs) == (0, nothing), f"0, {nothing[:4]} and the buffer as it was"
    if isinstance(rule, bytes):
        return outcome.value != 0 and outcome.text == rule, f"the text {rule!r}"
    return outcome.value == rule, f"{rule}"


def reads_as_success(export, outcome, rules):
    """A result the host takes for work done: 0 of a code export, a text other than the export's
    failure texts, a version."""
    if export in ("WinApiShellExecuteAndWait", "WinApiMapDrive", "WinApiRegisterCOMServer", "WinApiEncrypt",
                  "WinApiDecrypt"):
        return outcome.value == 0
    return outcome.value != 0 and outcome.text not in {rule for rule in rules.values() if isinstance(rule, bytes)}


RESULTS = {
    "CheckSignature": lambda outcome: "success",
    "CreateSignature": lambda outcome: "success",
    "WinApiPatternSearch": pattern_result,
    "WinApiGzipFile": gzip_result,
    "WinApiGunzipFile": gunzip_result,
    **FAILED_CALLS,
}


# ---------------------------------------------------------------------------------------------
# Scenarios: an export called once with its arguments, on files and Win32 answers put in place

class ExportScenario:
    """name, export, arguments (as HostCaller takes them), prepare(m) to put files and Win32
    answers in place, files whose content is part of the result (a destination), sources that a
    call must leave as they were."""

    def __init__(self, name, export, args, prepare=None, files=(), sources=()):
        self.name, self.export, self.args, self.prepare = name, export, args, prepare
        self.files, self.sources = files, sources


class ExportOutcome:
    """What a call left: the result, the text of a result handle, the argument outputs (host
    string variables as their texts), the content of the scenario's files and sources, the stub
    calls made, and what the call left behind (heap blocks, handles, files: HostCaller's words)."""

    def __init__(self, value, text, inputs, outs, files, sources, calls=(), leaks=(), changed=()):
        self.value, self.text, self.inputs, self.outs = value, text, inputs, outs
        self.files, self.sources = files, sources
        self.calls, self.leaks = list(calls), list(leaks)
        self.changed = list(changed)    # the sources the call changed or removed

    def same(self, other):
        return (self.value, self.text, self.outs, self.files) == (other.value, other.text, other.outs, other.files)

    def __repr__(self):
        files = {path: None if data is None else len(data) for path, data in self.files.items()}
        return f"result {self.value}, text {self.text!r}, outputs {self.outs!r}, files {files}"


class ExportSweep:
    """Runs export scenarios on one machine with the DLL loaded, each run from a fresh state."""

    def __init__(self, dll, table, results, sweep):
        self.dll, self.table, self.results, self.sweep = dll, table, results, sweep
        self.m = None

    def machine(self):
        if self.m is None:
            self.m = new_machine()
            self.module = self.m.load(self.dll)
            self.caller = HostCaller(self.m, self.module, self.table)
        return self.m

    def fresh(self):
        """The machine as a new test finds it: no host strings, calls, scripts or files."""
        m = self.machine()
        m.host.reset()
        m.calls.clear()
        m.scripts.clear()
        m.win32 = Win32World()
        m.files.reset()
        return m

    def run(self, scenario, plan):
        m = self.fresh()
        if scenario.prepare is not None:
            scenario.prepare(m)
        sources = {path: m.files.read(path) if m.files.exists(path) else None for path in scenario.sources}
        plan.attach(m)
        leaks = []
        try:
            result = self.caller(scenario.export, *scenario.args, leaks=leaks)
            if leaks and plan.target is None:
                raise HostFault(leaks[0])       # the run without a fault must leave nothing behind
        except EmulationFault:
            self.m = None       # whatever the crash left, the next run starts on a new machine
            raise
        finally:
            plan.detach(m)
        entry = self.table[scenario.export]
        outs = [m.host.text(out) if kind == "h" and out else out for kind, out in zip(entry.args, result.outs)]
        inputs = [arg if kind in "oh" else None for kind, arg in zip(entry.args, scenario.args)]
        files = {path: m.files.read(path) if m.files.exists(path) else None for path in scenario.files}
        after = {path: m.files.read(path) if m.files.exists(path) else None for path in scenario.sources}
        changed = [path for path in scenario.sources if after[path] != sources[path]]
        if changed and plan.target is None:
            raise HostFault(f"{', '.join(changed)} changed by the call without a fault")
        return ExportOutcome(result.value, result.text, inputs, outs, files, after, result.calls, leaks, changed)

    def judge(self, scenario):
        rules = self.results[scenario.export]

        def judge(baseline, outcome, plan):
            if isinstance(outcome, EmulationFault):
                return [("crash", str(outcome))]
            # The result first, then what the call left behind and the sources it changed: a wrong
            # result that also leaks or damages its source shows each.
            return result_findings(scenario, rules, baseline, outcome, plan) + \
                [("leak", leak) for leak in outcome.leaks] + \
                [("source changed", f"{path} changed by the call") for path in outcome.changed]
        return judge

    def scenario(self, scenario):
        self.sweep.run(f"{scenario.export} {scenario.name}", lambda plan: self.run(scenario, plan),
                       self.judge(scenario))


def result_findings(scenario, rules, baseline, outcome, plan):
    """The result of a failed run, judged by the export's documented results (RESULTS)."""
    without = f"without the fault {baseline!r}"
    if not callable(rules):
        expected = expected_result(rules, scenario, baseline, outcome, plan)
        if expected is None:
            if outcome.same(baseline):
                return []
            what = f"{plan.failed_stub.name}'s failure is not one the export reports, yet {outcome!r}; {without}"
        elif expected[0]:
            return []
        else:
            what = f"{outcome!r}; {expected[1]} expected, {without}"
        hidden = outcome.same(baseline) or reads_as_success(scenario.export, outcome, rules)
        return [("reported as success" if hidden else "undocumented", what)]
    if outcome.same(baseline):
        return []
    kind = rules(outcome)
    if kind == "failure":
        return []
    if kind == "success":
        return [("reported as success", f"{outcome!r}; {without}")]
    return [("undocumented", f"{outcome!r}")]



# ---------------------------------------------------------------------------------------------
# brixel.dll's scenarios

def files(**content):
    """prepare: puts each (path, bytes) in place; a path in `folders` is made a folder."""
    def prepare(m):
        for path, data in content.get("put", ()):
            m.files.write(path, data)
        for path in content.get("folders", ()):
            os.makedirs(m.files.host_path(path), exist_ok=True)
        for path, room in content.get("full", ()):
            m.files.fill_disk(path, room)
        for path, offset in content.get("damaged", ()):
            m.files.damage(path, offset)
    return prepare


def world(**fields):
    """prepare: sets fields of the Win32 answers (stubs.Win32World), a copy for each run (the
    stubs use up lists of answers)."""
    def prepare(m):
        for field, value in fields.items():
            setattr(m.win32, field, copy.deepcopy(value))
    return prepare


def both(*prepares):
    def prepare(m):
        for p in prepares:
            p(m)
    return prepare


def scenarios(signature):
    rng = random.Random(RANDOM_SEED)
    # Two full reads and a short one: the loops of the pair run three times, and a fourth read ends them.
    plain = mixed_bytes(rng, 2 * CHUNK + 8930)
    packed = gzip.compress(plain, mtime=0)
    small = mixed_bytes(rng, 700)
    damaged = packed[:len(packed) // 2] + bytes(64) + packed[len(packed) // 2 + 64:]
    quit_request = (0, 0x0012, 3, 0)
    message = (0x10, 0x0400, 1, 2)
    no_cryptotools = lambda m: m.win32.com_servers.pop(b"cryptotools.dll")
    no_entry = lambda m: m.win32.com_servers.update({b"noentry.dll": False})
    return [
        ExportScenario("that match", "CheckSignature", ("Ledgora", signature)),
        ExportScenario("that differ", "CheckSignature", ("ledgora", signature)),
        ExportScenario("of a text", "CreateSignature", ("Ledgora", None)),
        ExportScenario("", "WinApiVersion", ()),
        ExportScenario("with occurrences", "WinApiSearchAndReplace", ("one two one", "one", "uno")),
        ExportScenario("of an empty search", "WinApiSearchAndReplace", ("abc", "", "x")),
        ExportScenario("of a paragraph", "WinApiLineBreak", ("the quick brown fox jumps over the lazy dog", 10)),
        ExportScenario("of a width out of range", "WinApiLineBreak", ("ab cd", 0)),
        ExportScenario("", "WinApiAnsiToOem", ("Gr\xfc\xdfe \xe4!",)),
        ExportScenario("", "WinApiOemToAnsi", (b"Gr\x81\xe1e \x84!",)),
        ExportScenario("that matches", "WinApiPatternSearch", ("abc123def", "[0-9]+", 0x5A5A5A5A, 0x5A5A5A5A)),
        ExportScenario("that does not match", "WinApiPatternSearch", ("abcdef", "x+y", 0x5A5A5A5A, 0x5A5A5A5A)),
        ExportScenario("of a pattern that does not compile", "WinApiPatternSearch",
                       ("abc", "(ab", 0x5A5A5A5A, 0x5A5A5A5A)),
        # Back-references and patterns over a chunk of GNU regex's tree nodes (31 on i686): the
        # paths where a failed allocation once crashed the search or compiled another pattern.
        *(ExportScenario(name, "WinApiPatternSearch", (text, pattern, 0x5A5A5A5A, 0x5A5A5A5A))
          for name, text, pattern in (
              ("with a back-reference", "xaay", "(a)\\1"),
              ("with a repeated back-reference", "abbbx", "(a|b)\\1+"),
              ("with two back-references", "zxyyxz", "(x)(y)\\2\\1"),
              ("with a back-reference to a group that may be empty", "aaaab", "(a*)\\1b"),
              ("that goes on after a back-reference", "xababcc", "(ab)\\1(c)\\2"),
              ("whose repetition ends a chunk, that does not match", "a" * 30 + "b1x1", "a" * 30 + "([0-9]+)"),
              ("of groups over a chunk", "aaaaaaaaaaaaa5", "(a)" * 13 + "[0-9]\\1|x"))),
        ExportScenario("of three chunks", "WinApiGzipFile", (SOURCE, PACKED), files(put=[(SOURCE, plain)]),
                       files=(PACKED,), sources=(SOURCE,)),
        ExportScenario("of an empty file", "WinApiGzipFile", (SOURCE, PACKED), files(put=[(SOURCE, b"")]),
                       files=(PACKED,), sources=(SOURCE,)),
        ExportScenario("of a missing source", "WinApiGzipFile", (SOURCE, PACKED), files(folders=["C:\\data"]),
                       files=(PACKED,)),
        ExportScenario("into a missing folder", "WinApiGzipFile", (SOURCE, "C:\\nowhere\\packed.gz"),
                       files(put=[(SOURCE, small)]), sources=(SOURCE,)),
        ExportScenario("onto a full disk", "WinApiGzipFile", (SOURCE, PACKED),
                       files(put=[(SOURCE, small)], full=[(PACKED, 100)]), sources=(SOURCE,)),
        ExportScenario("of a source that cannot be read", "WinApiGzipFile", (SOURCE, PACKED),
                       files(put=[(SOURCE, small)], damaged=[(SOURCE, 300)]), sources=(SOURCE,)),
        ExportScenario("of three chunks", "WinApiGunzipFile", (PACKED, RESTORED), files(put=[(PACKED, packed)]),
                       files=(RESTORED,), sources=(PACKED,)),
        ExportScenario("of a missing source", "WinApiGunzipFile", (PACKED, RESTORED), files(folders=["C:\\data"]),
                       files=(RESTORED,)),
        ExportScenario("into a missing folder", "WinApiGunzipFile", (PACKED, "C:\\nowhere\\restored.bin"),
                       files(put=[(PACKED, gzip.compress(small, mtime=0))]), sources=(PACKED,)),
        ExportScenario("of damaged data", "WinApiGunzipFile", (PACKED, RESTORED), files(put=[(PACKED, damaged)]),
                       files=(RESTORED,), sources=(PACKED,)),
        ExportScenario("of a file that is not gzip", "WinApiGunzipFile", (PACKED, RESTORED),
                       files(put=[(PACKED, small)]), files=(RESTORED,), sources=(PACKED,)),
        ExportScenario("onto a full disk", "WinApiGunzipFile", (PACKED, RESTORED),
                       files(put=[(PACKED, gzip.compress(small, mtime=0))], full=[(RESTORED, 100)]),
                       sources=(PACKED,)),
        ExportScenario("of a loaded module", "WinApiDllPath", ("brixel.dll",)),
        ExportScenario("of a module not loaded", "WinApiDllPath", ("updateprep.dll",)),
        ExportScenario("", "WinApiWindowsDir", ()),
        ExportScenario("whose query fails", "WinApiWindowsDir", (), world(windows_dir=None)),
        ExportScenario("of a path that does not fit", "WinApiWindowsDir", (), world(windows_dir=b"C:\\" + b"w" * 300)),
        ExportScenario("", "WinApiSystemDir", ()),
        ExportScenario("", "WinApiSystemInfo", (0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, None)),
        ExportScenario("of the Windows folder", "WinApiGetSpezialFolder", (0, 0x24)),
        ExportScenario("of a folder the shell does not know", "WinApiGetSpezialFolder", (0, 0x7FFF)),
        ExportScenario("of a folder without a path", "WinApiGetSpezialFolder", (0, 0x11)),
        ExportScenario("of a program that ends", "WinApiShellExecuteAndWait",
                       (0x1234, "open", "C:\\doc.txt", "/q", "C:\\work", 5)),
        ExportScenario("with messages and a quit request meanwhile", "WinApiShellExecuteAndWait",
                       (0x1234, "open", "C:\\doc.txt", "", "C:\\work", 5),
                       world(wait_outcomes=[(1, [message, quit_request]), (1, [message]), (0, None)])),
        ExportScenario("of a file the shell cannot start", "WinApiShellExecuteAndWait",
                       (0, "open", "C:\\missing.txt", "", "", 1), world(shell_execute_ok=False)),
        ExportScenario("handed to a program already running", "WinApiShellExecuteAndWait",
                       (0, "open", "C:\\doc.txt", "", "", 1), world(shell_execute_process=False)),
        ExportScenario("connected", "WinApiMapDrive", ("Z:", "\\\\server\\share")),
        ExportScenario("refused", "WinApiMapDrive", ("Z:", "\\\\server\\share"), world(net_add_connection=85)),
        ExportScenario("of a server", "WinApiRegisterCOMServer", ("comserver.dll",)),
        ExportScenario("of a missing file", "WinApiRegisterCOMServer", ("C:\\missing\\server.dll",)),
        ExportScenario("of a library without the entry", "WinApiRegisterCOMServer", ("noentry.dll",), no_entry),
        ExportScenario("of a server that fails", "WinApiRegisterCOMServer", ("comserver.dll",),
                       world(register_outcome=(E_FAIL, 1234))),
        ExportScenario("answered", "WinApiEncrypt", (11, 22, 33, 44, 0, 150),
                       world(component_answers=[(0, b"XYZ\0")])),
        ExportScenario("after registering the component", "WinApiEncrypt", (11, 22, 33, 44, 0, 150),
                       world(component_answers=[(CLASS_NOT_REGISTERED, None), (0, b"done\0")])),
        ExportScenario("whose component stays unregistered", "WinApiEncrypt", (11, 22, 33, 44, 0, 150),
                       world(component_answers=[(CLASS_NOT_REGISTERED, None), (CLASS_NOT_REGISTERED, None)])),
        ExportScenario("whose registration fails", "WinApiEncrypt", (11, 22, 33, 44, 0, 150),
                       both(world(component_answers=[(CLASS_NOT_REGISTERED, b"partial\0")]), no_cryptotools)),
        ExportScenario("answered", "WinApiDecrypt", (11, 22, 33, 44, 0, 0), world(component_answers=[(0, b"X\0")])),
    ]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--bin", required=True, help="folder of the built brixel.dll and the DLLs it imports")
    parser.add_argument("--probe", help="not used here; taken for the runner's options")
    parser.add_argument("--native", help="not used here; taken for the runner's options")
    parser.add_argument("--table", required=True, help="brixel/export_table.h")
    parser.add_argument("--dll-path", action="append", default=[], help="another folder of real DLLs")
    parser.add_argument("-k", dest="pick", help="only scenarios whose export or name holds this word")
    parser.add_argument("-v", dest="verbose", action="store_true", help="a line for each scenario")
    parser.parse_args(namespace=CONFIG)
    started = time.monotonic()
    table = read_table(CONFIG.table)
    sweep = Sweep("brixel.dll", CODE_UNDER_TEST, CATEGORIES, log=print if CONFIG.verbose else None)
    runner = ExportSweep(os.path.join(CONFIG.bin, "brixel.dll"), table, RESULTS, sweep)
    # The signature that matches, made by the DLL itself outside the sweep.
    runner.fresh()
    signature = runner.caller("CreateSignature", "Ledgora", None).outs[1][:32]
    for scenario in scenarios(signature):
        if CONFIG.pick is None or CONFIG.pick.lower() in f"{scenario.export} {scenario.name}".lower():
            runner.scenario(scenario)
    # Every export has its scenarios: a new one in export_table.h needs its own here.
    missing = sorted(set(table) - {s.export for s in scenarios(signature)})
    for line in sweep.report()[:-1]:
        print(line)
    if missing:
        print(f"exports without a scenario: {', '.join(missing)}")
    print(f"brixel.dll: swept in {time.monotonic() - started:.0f} s")
    print(sweep.closing_line())
    return 0 if sweep.clean and not missing and sweep.scenarios > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
