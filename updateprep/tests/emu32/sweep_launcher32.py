#!/usr/bin/python3
"""The fault sweep over the shipped i686 updateprep.exe: every scenario of its emulated table (the
Launcher* classes of test_updateprep32.py, run as they stand and passing as they stand), and in
each the calls that the program makes into what it imports, failed in turn as that function
fails (brixel/tests/emu32/fault_plan.py; each stub's failure is declared beside it): each call
site at its first, a middle and its last occurrence, and in a second round the call sites that
only a failed run reaches. Functions without a failure are never failed.

What every failed call must show (judge): the run ends (no endless loop or wait), nothing
crashes, nothing is left open or unreleased, every box is one of the launcher's messages (or the
system's text for an error code) with its caption, icon and button, and the exit code is the one
its rules give for the messages shown. After a failed step of the refresh (opening or reading the
list, clearing an attribute, a copy) the step's messages follow and _setup.exe is never started.
A failed start of the setup program, a failed wait or exit code, a Path that cannot be read,
each gives its message and exit code; a key that cannot be opened is a fresh installation:
_setup.exe of the current directory started alone, or the fresh-installation message where it
cannot run or ends with a negative code. Where the rules name no path (creating the window class,
the window or the dialog, loading the class name) the run ends without starting the setup
program: silently where the window is not made, as the rules say for the window, and with the
copy message where the dialog is not. Any other failed call (the title string among them)
changes nothing the user or the setup program sees.

Run by ctest (emu32_sweep_launcher) in the mingw32 build; by hand, with the table's options:
  /usr/bin/python3 updateprep/tests/emu32/sweep_launcher32.py --program build/mingw32/bin/updateprep.exe \\
    --probe build/mingw32/updateprep/tests/emu32/emu32_probe_program.exe \\
    --probe-entry build/mingw32/updateprep/tests/emu32/emu32_probe_entry.exe [-k Copy] [-v]
"""
import argparse
import inspect
import os
import sys
import time
import unittest

sys.dont_write_bytecode = True   # nothing of the test lands in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.normpath(os.path.join(HERE, "..", "..", "..", "brixel", "tests", "emu32")))
sys.path.insert(0, HERE)
from fault_plan import Sweep  # noqa: E402
from pe32_loader import EmulationFault, s32  # noqa: E402
import stubs_launcher as launcher  # noqa: E402
import test_updateprep32 as table  # noqa: E402
from test_updateprep32 import (CAPTION, COPY_FAILED, FOLDER_TOO_LONG, FRESH_INSTALL_FAILED,  # noqa: E402
                               LIST_NOT_OPENED, MB_ICONERROR, NOT_INSTALLED, SETUP_FAILED)

CODE_UNDER_TEST = ("updateprep.exe",)
CATEGORIES = [("crash", "crashes"), ("hang", "hangs"), ("reported as success", "failures reported as success"),
              ("wrong message", "wrong messages or exit codes"), ("leak", "leaks"),
              ("setup after failed step", "setup starts after a failed step")]

# The launcher's messages, and those it ends with -1 after.
MESSAGES = {FOLDER_TOO_LONG, FRESH_INSTALL_FAILED, NOT_INSTALLED, LIST_NOT_OPENED, COPY_FAILED, SETUP_FAILED}
ENDS_WITH_MINUS_ONE = {FOLDER_TOO_LONG, FRESH_INSTALL_FAILED, NOT_INSTALLED}
TITLE_STRING = 103      # the main window's title; 109 is its class name
# What the emulator raises where a real run would never end.
HANG_WORDS = ("would wait for ever", "never ends", "waits for input that never comes")


def fallback_text(code):
    """The launcher's own text for an error code the system has no text for."""
    return f"Systemfehler {code} (0x{code:08X})".encode()


def system_text(m, code):
    text = m.win32.system_messages.get(code)
    return text if text is not None else fallback_text(code)


class Seen:
    """What a run showed from the call at index `first` on: the texts of the message boxes it
    opened (or tried to), and the setup programs started, as (program, command line, folder)."""

    def __init__(self, run, first=0):
        calls = run.m.calls[first:]
        self.boxes = [c.args[1] for c in calls if c.name == "MessageBoxA"]
        self.starts = [(s.program, s.command_line, s.current_dir) for s in
                       (c.detail["started"] for c in calls if c.name == "CreateProcessA" and "started" in c.detail)]

    def __eq__(self, other):
        return (self.boxes, self.starts) == (other.boxes, other.starts)

    def __repr__(self):
        return f"boxes {[box[:40] for box in self.boxes]}, setup started {[s[1] for s in self.starts]}"


# ---------------------------------------------------------------------------------------------
# The step a failed call belongs to, and what the rules give for it

def step_of(call):
    name, args = call.name, call.args
    if name == "CreateFileA" and args[0] == b"_preinst.cfg":
        return "list"
    if name in ("ReadFile", "SetFileAttributesA", "CopyFileA"):
        return "refresh"
    if name in ("CreateProcessA", "WaitForSingleObject", "GetExitCodeProcess") or \
            (name == "GetFileAttributesA" and args[0] == b"_setup.exe"):
        return "setup"
    if name == "GetFileAttributesA":
        return "target attributes"
    if name == "RegOpenKeyExA":
        return "key"
    if name == "RegQueryValueExA":
        return "path"
    if name == "LoadStringA" and args[1] == TITLE_STRING:
        return "nothing seen"      # an empty title: the window is made all the same, and stays hidden
    if name in ("RegisterClassExA", "CreateWindowExA", "LoadStringA"):
        return "window"
    if name == "DialogBoxParamA":
        return "dialog"
    if name == "GetCurrentDirectoryA":
        return "update folder"
    if name in ("SetCurrentDirectoryA", "GetModuleFileNameA"):
        return "not examined"
    if name == "FormatMessageA":
        return "system text"
    return "nothing seen"


def failed_step(expected, after):
    """A failed step that the rules stop at with these messages: no setup program after it."""
    if after.starts:
        return [("setup after failed step", f"then started {[s[1] for s in after.starts]}; {after!r}")]
    if after.boxes != expected:
        if not after.boxes:
            return [("reported as success", f"no message; {[e[:40] for e in expected]} expected")]
        return [("wrong message", f"{after!r}; {[e[:40] for e in expected]} expected")]
    return []


def fresh_installation(run, failed, failed_at):
    """Not installed, as far as the launcher can tell: _setup.exe of the current directory started
    alone and waited for, and the fresh-installation message only where it ended with a negative
    code; where it cannot run, that message at once."""
    m = run.m
    started = [c for c in m.calls[failed_at + 1:] if c.name == "CreateProcessA" and "started" in c.detail]
    starts = [c.detail["started"] for c in started]
    boxes = Seen(run, failed_at + 1).boxes
    setup = launcher.full_path(m, b"_setup.exe")
    if starts:
        if [(run.application, run.command_line) for run in starts] != [(setup, b"_setup.exe")]:
            return [("wrong message", f"started {starts}; {setup!r} with the command line _setup.exe expected")]
        # A wait that failed, or an exit code not read, is no end seen: RunSetup's -1.
        later = m.calls[failed_at + 1:]
        if not any(c.name == "WaitForSingleObject" and c.args and c.args[0] == started[0].detail["process"]
                   for c in later):
            return [("reported as success", f"{setup!r} was started but never waited for")]
        seen_ending = all(c.result == launcher.WAIT_OBJECT_0 for c in later if c.name == "WaitForSingleObject") and \
            all(c.result for c in later if c.name == "GetExitCodeProcess")
        expected = [FRESH_INSTALL_FAILED] if s32(starts[0].exit_code) < 0 or not seen_ending else []
        if boxes != expected:
            return [("wrong message", f"boxes {[b[:40] for b in boxes]} after the fresh setup ended with "
                                      f"{s32(starts[0].exit_code)}; {[e[:40] for e in expected]} expected")]
        return []
    if os.path.isfile(m.files.host_path(setup)) and m.launcher.create_process_error is None:
        return [("reported as success" if not boxes else "wrong message",
                 f"{failed.name} failed, and {setup!r} could run, yet nothing was started; boxes "
                 f"{[b[:40] for b in boxes]}")]
    if boxes != [FRESH_INSTALL_FAILED]:
        return [("reported as success" if not boxes else "wrong message",
                 f"{setup!r} cannot run: the fresh-installation message expected, boxes {[b[:40] for b in boxes]}")]
    return []


def judge(baseline, outcome, plan):
    if isinstance(outcome, EmulationFault):
        text = str(outcome)
        return [("hang" if any(words in text for words in HANG_WORDS) else "crash", text)]
    run, m, failed = outcome, outcome.m, plan.failed
    found = []
    for fault in run.faults():
        found.append(("wrong message" if "message box" in fault else "leak", fault))
    boxes = [c for c in m.calls if c.name == "MessageBoxA"]
    for box in boxes:
        owner, text, caption, flags = box.args
        if (owner, caption, flags) != (0, CAPTION, MB_ICONERROR):
            found.append(("wrong message",
                          f"box {text[:40]!r}: owner {owner:#x}, caption {caption!r}, flags {flags:#x}"))
        if text not in MESSAGES and text not in m.win32.system_messages.values() and \
                not text.startswith(b"Systemfehler "):
            found.append(("wrong message", f"box {text[:60]!r} is none of the launcher's messages"))
    expected_exit = -1 if any(box.args[1] in ENDS_WITH_MINUS_ONE for box in boxes) else 0
    if run.exit_code != expected_exit:
        found.append(("wrong message", f"exit code {run.exit_code} after {Seen(run)!r}; {expected_exit} expected"))

    before, after, everything = Seen(run, 0), Seen(run, plan.failed_at + 1), Seen(run)
    before.boxes, before.starts = before.boxes[:len(before.boxes) - len(after.boxes)], \
        before.starts[:len(before.starts) - len(after.starts)]
    update_branch = any(c.name == "DialogBoxParamA" for c in m.calls[:plan.failed_at])
    step = step_of(failed)
    code = plan.failed_stub.fails.last_error
    if step == "list":
        found += failed_step([LIST_NOT_OPENED], after)
    elif step == "refresh":
        found += failed_step([system_text(m, code), COPY_FAILED], after)
    elif step == "target attributes":
        # Read as "no such target": the copy goes ahead, and a read-only target refuses it.
        if everything != Seen(baseline):
            copy = next((i for i, c in enumerate(m.calls) if c.name == "CopyFileA" and i > plan.failed_at),
                        plan.failed_at)
            found += failed_step([system_text(m, launcher.ERROR_ACCESS_DENIED), COPY_FAILED], Seen(run, copy + 1))
    elif step == "setup":
        found += failed_step([SETUP_FAILED] if update_branch else [FRESH_INSTALL_FAILED], after)
    elif step == "path":
        found += failed_step([NOT_INSTALLED], after)
    elif step == "key":
        found += fresh_installation(run, failed, plan.failed_at)
    elif step == "window":
        if after.starts:
            found.append(("reported as success", f"the window was not made, yet {after!r}"))
        elif after.boxes:
            found.append(("wrong message", f"{after!r}; the run ends without a message where no window is made"))
    elif step == "dialog":
        found += failed_step([COPY_FAILED], after)
    elif step == "update folder" and FOLDER_TOO_LONG not in Seen(baseline).boxes:
        # An update folder that could not be read is empty: the setup program gets no argument.
        # (Where it was too long, the run goes on as if it had been read empty.)
        expected = Seen(baseline)
        expected.starts = [(program, b"_setup.exe", folder) for program, line, folder in expected.starts]
        if everything != expected:
            found.append(("wrong message", f"{everything!r}; without the fault {Seen(baseline)!r}"))
    elif step == "system text":
        # The launcher's own text for the code stands in for the system's.
        shown = [b"system text" if box not in MESSAGES else box for box in everything.boxes]
        expected = [b"system text" if box not in MESSAGES else box for box in Seen(baseline).boxes]
        if (shown, everything.starts) != (expected, Seen(baseline).starts):
            found.append(("wrong message", f"{everything!r}; without the fault {Seen(baseline)!r}"))
    elif step == "nothing seen" and (everything != Seen(baseline) or run.exit_code != baseline.exit_code):
        lost = not everything.boxes and len(everything.starts) < len(Seen(baseline).starts)
        found.append(("reported as success" if lost else "wrong message",
                      f"{everything!r}, exit code {run.exit_code}; without the fault {Seen(baseline)!r}, "
                      f"exit code {baseline.exit_code}"))
    return found


# ---------------------------------------------------------------------------------------------
# The table's runs, each swept as the table makes it

def current_test():
    """The name of the table's test (and subtest) that is launching a run."""
    for frame in inspect.stack():
        case = frame.frame.f_locals.get("self")
        if isinstance(case, unittest.TestCase):
            subtest = getattr(case, "_subtest", None)
            return subtest.id() if subtest is not None else case.id()
        if frame.function == "setUpClass":
            cls = frame.frame.f_locals.get("cls")
            return f"{cls.__module__}.{cls.__name__} (setUpClass)"
    return "a run"


class TableSweep:
    """The hook test_updateprep32.launch calls with each run: sweeps a run not swept before (the
    same calls with the same arguments and the same outcome are the same scenario) and hands the
    run without a fault back to the test."""

    def __init__(self, sweep):
        self.sweep, self.seen = sweep, set()

    @staticmethod
    def key(run):
        calls = tuple((c.name, c.site, repr(c.args)) for c in run.m.calls)
        return calls, run.exit_code, repr(Seen(run))

    def new(self, baseline):
        key = self.key(baseline)
        if key in self.seen:
            return False
        self.seen.add(key)
        return True

    def __call__(self, run):
        return self.sweep.run(current_test().replace("test_updateprep32.", ""), run, judge, self.new)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True, help="the built i686 updateprep.exe")
    parser.add_argument("--probe", required=True, help="the built emu32_probe_program.exe")
    parser.add_argument("--probe-entry", required=True, help="the built emu32_probe_entry.exe")
    parser.add_argument("-k", dest="pick", default="Launcher", help="only the table's tests whose name holds this word")
    parser.add_argument("-v", dest="verbose", action="store_true", help="a line for each scenario")
    config = parser.parse_args()
    table.CONFIG = config
    started = time.monotonic()
    sweep = Sweep("updateprep.exe", CODE_UNDER_TEST, CATEGORIES, log=print if config.verbose else None)
    table.SWEEP = TableSweep(sweep)
    loader = unittest.TestLoader()
    loader.testNamePatterns = [f"*{config.pick}*"]
    suite = loader.loadTestsFromModule(table)
    # The table passes as it stands: the runs without a fault are the table's own.
    result = unittest.TextTestRunner(stream=sys.stdout, verbosity=2 if config.verbose else 1).run(suite)
    for line in sweep.report()[:-1]:
        print(line)
    print(f"updateprep.exe: swept in {time.monotonic() - started:.0f} s")
    print(sweep.closing_line())
    return 0 if sweep.clean and result.wasSuccessful() and result.testsRun > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
