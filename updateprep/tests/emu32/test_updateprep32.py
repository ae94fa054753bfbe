#!/usr/bin/python3
"""The shipped i686 updateprep.exe on an emulated 32-bit x86 CPU, run from its entry point through
the scenarios of its end-to-end test (tests/e2e_driver.cpp), as far as they apply.

The emulator is the one of brixel/tests/emu32 (pe32_loader.Machine.load_program and run_program);
the Win32 world the program meets is stubs_launcher.py. Each run is a fresh process on a fresh
machine: its own file system, registry and window system, scripted by the scenario.

Launcher* classes hold the scenarios; Harness* classes show, on the probe program (probe/), that
the window system's checks catch the faults they are there for.

Adding a scenario or a stub: see README.md in this folder.

Run by ctest in the mingw32 build (updateprep/tests/emu32/CMakeLists.txt); by hand:
  /usr/bin/python3 updateprep/tests/emu32/test_updateprep32.py --program build/mingw32/bin/updateprep.exe \\
    --probe build/mingw32/updateprep/tests/emu32/emu32_probe_program.exe [-k Fresh] [-v]
"""
import argparse
import copy
import os
import sys
import unittest

sys.dont_write_bytecode = True   # nothing of the test lands in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.normpath(os.path.join(HERE, "..", "..", "..", "brixel", "tests", "emu32")))
sys.path.insert(0, HERE)
from pe32_loader import AbiFault, EmulationFault, Machine  # noqa: E402
from stubs import RecordFault  # noqa: E402
import stubs_launcher as launcher  # noqa: E402
from stubs_launcher import REG_BINARY, REG_SZ  # noqa: E402

CONFIG = None     # set from the command line in main()

# Folders of a run: the shell's current directory when it starts the launcher, the update folder
# that holds the launcher, and the installation directory.
START = "C:\\Users\\anna"
UPDATE = "D:\\Update"
INSTALL = "C:\\Programme\\Ledgora"
LEDGORA_KEY = b"HKEY_LOCAL_MACHINE\\SOFTWARE\\Ledgora"

# What the launcher must show, written out here on their own (code page 1252).
CAPTION = b"Ledgora Updatevorbereitung"
CONTACT = "Bitte setzen Sie sich zur L\xf6sung dieses Problems mit Velmora GmbH in Verbindung."
FRESH_INSTALL_FAILED = ("Das Ledgora Setupprogramm zur Neuinstallation konnte nicht aufgerufen werden.\n\n"
                        f"{CONTACT}\n\nDas Setup wird abgebrochen.").encode("cp1252")
NOT_INSTALLED = ("Ledgora ist nicht auf diesem Rechner installiert!\n\n"
                 "Das Update kann nicht durchgef\xfchrt werden!\n\n"
                 f"{CONTACT}\n\nDas Update wird abgebrochen.").encode("cp1252")
FOLDER_TOO_LONG = ("Die L\xe4nge des aktuellen Pfades \xfcberschreitet 512 Zeichen\n\n"
                   f"{CONTACT}\n\nDas Update wird abgebrochen.").encode("cp1252")
LIST_NOT_OPENED = (b"Die Datei mit den Informationen zum Runtimeupdate konnte nicht geoeffnet werden. "
                   b"Das Update wird abgebrochen.")
COPY_FAILED = ("Eine Setupdatei konnte vor dem Aufruf des Setupprogramms nicht aktualisiert werden.\n\n"
               f"{CONTACT}\n\nDas Setup wird abgebrochen.").encode("cp1252")
SETUP_FAILED = ("Der Aufruf oder das Setupprogramm selbst scheiterte.\n\n"
                f"{CONTACT}\n\nDas Update wird abgebrochen.").encode("cp1252")
MB_ICONERROR = 0x10       # with MB_OK (0): the error icon and the OK button alone

# The setup programs of a run, told apart by their bytes.
START_SETUP = b"setup program of the start directory"
UPDATE_SETUP = b"setup program of the update folder"
INSTALLED_SETUP = b"setup program of the installation"


def system_text(code):
    return launcher.SYSTEM_TEXTS[code]


def as_bytes(path):
    return path.encode("cp1252") if isinstance(path, str) else path


class LauncherRun:
    """A finished run of the launcher."""

    def __init__(self, m, end):
        self.m, self.end = m, end
        w = m.launcher
        self.exit_code = end.signed
        self.boxes = w.boxes
        self.setup_runs = [(run.program, run.command_line, run.current_dir) for run in w.setup_runs]
        self.callbacks = [tuple(c) for c in w.callbacks]

    def installed(self, name, folder=INSTALL):
        """The bytes of the file in the installation directory, or None."""
        path = folder + "\\" + name
        return self.m.files.read(path) if self.m.files.exists(path) else None

    def faults(self):
        """What no run may leave behind or do, named: handles of its own left open, system texts
        not released, message boxes opened after the quit request."""
        m, w = self.m, self.m.launcher
        found = []
        kept = sorted(kind for kind, _ in m.handles.values() if kind in ("file", "process", "thread", "registry key"))
        if kept:
            found.append(f"handles left open: {', '.join(kept)}")
        if w.local_blocks:
            found.append(f"{len(w.local_blocks)} system text(s) not released with LocalFree")
        found += [f"message box {box.text[:30]!r} opened after the quit request: it would close at once"
                  for box in w.boxes if box.quit_pending]
        return found


# Set by sweep_launcher32.py: a function that takes each run of the table (run(plan) ->
# LauncherRun), sweeps it with the fault plan and returns the run without a fault.
SWEEP = None


def launch(prepare, command_line=None, program_folder=UPDATE, start=START, base=None, program=None, sweep=None,
           **world):
    """Runs the program (the launcher unless given) in a fresh process: started in the folder
    start, the program in program_folder, with the shell's command line unless another is given;
    prepare(m) puts the scenario's files and registry in place; world sets fields of
    LauncherWorld. sweep, or else SWEEP, gets the run to sweep (run(plan) -> LauncherRun) and
    returns the run without a fault."""
    program = program or CONFIG.program

    def run(plan=None):
        m = Machine(launcher.LAUNCHER_STUBS)
        program_path = f"{program_folder}\\{os.path.basename(program)}"
        m.files.write(program_path, b"MZ")
        make_folder(m, start)
        m.files.current_dir = start
        w = m.launcher
        w.program_path = as_bytes(program_path)
        w.command_line = as_bytes(command_line if command_line is not None else f'"{program_path}"')
        for field, value in world.items():
            if not hasattr(w, field):
                raise AttributeError(f"LauncherWorld has no field {field}")
            setattr(w, field, copy.deepcopy(value))
        prepare(m)
        launcher.begin_run(m)
        m.load_program(program, base)
        if plan is not None:
            plan.attach(m)
        try:
            return LauncherRun(m, m.run_program())
        finally:
            if plan is not None:
                plan.detach(m)

    sweep = sweep or SWEEP
    return sweep(run) if sweep is not None else run()


def make_folder(m, path):
    os.makedirs(m.files.host_path(path), exist_ok=True)


def put(m, path, data):
    m.files.write(path, as_bytes(data))


def installed(m, data=None, kind=REG_SZ, folder=INSTALL):
    """The key with Path naming the installation directory (with its NUL, as an installer writes
    a text), which exists."""
    make_folder(m, folder)
    value = data if data is not None else as_bytes(folder) + b"\0"
    launcher.registry_key(m, LEDGORA_KEY, {b"Path": (kind, value)})


class LauncherCase(unittest.TestCase):
    def assert_run(self, run, exit_code, boxes, setup_runs):
        """Exit code, every message box (exact text, caption, error icon with OK alone, no owner),
        the setup program's runs (which one, command line, current directory), nothing left."""
        self.assertEqual(run.exit_code, exit_code, run.end)
        self.assertEqual([box.text for box in run.boxes], boxes)
        for box in run.boxes:
            self.assertEqual((box.caption, box.flags, box.owner), (CAPTION, MB_ICONERROR, 0), box)
        self.assertEqual(run.setup_runs, [(program, as_bytes(line), as_bytes(folder))
                                          for program, line, folder in setup_runs])
        self.assertEqual(run.faults(), [])
        shown = [window.name for window in run.m.launcher.windows.values() if window.kind == "window" and window.shown]
        self.assertEqual(shown, [], "the main window is to stay hidden")


# =============================================================================================
# Without an installation

class LauncherFreshInstallationTest(LauncherCase):
    @staticmethod
    def prepare(m):
        put(m, START + "\\_setup.exe", START_SETUP)       # the start directory's must not be the one run
        put(m, UPDATE + "\\_setup.exe", UPDATE_SETUP)
        put(m, UPDATE + "\\_preinst.cfg", "a.txt\r\n")
        put(m, UPDATE + "\\a.txt", "A")

    # (setup program's exit code, launcher's exit code, message boxes)
    RESULTS = [(0, 0, []), (1, 0, []), (-1, -1, [FRESH_INSTALL_FAILED]), (0x7FFFFFFF, 0, []),
               (-0x80000000, -1, [FRESH_INSTALL_FAILED])]

    def test_the_update_folder_s_setup_program_decides(self):
        for setup_exit_code, exit_code, boxes in self.RESULTS:
            with self.subTest(setup_exit_code=setup_exit_code):
                run = launch(self.prepare, setup_exit_code=setup_exit_code)
                self.assert_run(run, exit_code, boxes, [(UPDATE_SETUP, "_setup.exe", UPDATE)])
                self.assertFalse(run.m.files.exists(INSTALL), "something was copied")
                # No window: nothing registered, created or called back.
                self.assertEqual(run.m.calls_to("RegisterClassExA") + run.m.calls_to("CreateWindowExA"), [])
                self.assertEqual(run.callbacks, [])

    def test_setup_program_missing(self):
        run = launch(lambda m: put(m, START + "\\_setup.exe", START_SETUP))
        self.assert_run(run, -1, [FRESH_INSTALL_FAILED], [])

    def test_setup_program_not_startable(self):
        run = launch(self.prepare, create_process_error=193)     # ERROR_BAD_EXE_FORMAT
        self.assert_run(run, -1, [FRESH_INSTALL_FAILED], [])

    def test_a_key_that_cannot_be_opened_counts_as_no_installation(self):
        def prepare(m):
            self.prepare(m)
            launcher.registry_key(m, LEDGORA_KEY, launcher.ERROR_ACCESS_DENIED)
        run = launch(prepare)
        self.assert_run(run, 0, [], [(UPDATE_SETUP, "_setup.exe", UPDATE)])
        self.assertEqual(run.m.calls_to("RegOpenKeyExA")[0].args[1:4], (b"SOFTWARE\\Ledgora", 0, 0x20019))


class LauncherCommandLineTest(LauncherCase):
    # Command lines the shell does not build still give the program's own folder, never a folder
    # named in the arguments or one cut short at a blank (the start directory, whose own setup
    # program would then run). Unquoted, the folder is that of the program's own path
    # (GetModuleFileNameA); where the system does not give it, no folder is guessed and the start
    # directory stays current. (name, command line, the program's folder, LauncherWorld fields,
    # the folder whose setup program runs)
    BLANK = "D:\\Ledgora Update"
    CASES = [
        ("quoted with a path argument", f'"{UPDATE}\\updateprep.exe" C:\\windows\\system32', UPDATE, {}, UPDATE),
        ("unquoted", f"{UPDATE}\\updateprep.exe", UPDATE, {}, UPDATE),
        ("unquoted with path arguments", f"{UPDATE}\\updateprep.exe Z:\\tmp\\x /y/z", UPDATE, {}, UPDATE),
        ("unquoted with blanks in the folder", f"{BLANK}\\updateprep.exe", BLANK, {}, BLANK),
        ("unquoted with blanks, without .exe", f"{BLANK}\\updateprep", BLANK, {}, BLANK),
        ("unquoted without .exe, a program as argument", f"{UPDATE}\\updateprep {START}\\setup.exe", UPDATE, {},
         UPDATE),
        ("the program's name alone (found on the search path)", "updateprep", UPDATE, {}, UPDATE),
        ("unquoted, the program's own path not given", f"{UPDATE}\\updateprep.exe", UPDATE,
         {"program_path": None}, START),
    ]

    def test_program_folder_becomes_the_update_folder(self):
        for name, command_line, folder, world, runs_in in self.CASES:
            with self.subTest(name):
                def prepare(m):
                    put(m, START + "\\_setup.exe", START_SETUP)
                    put(m, folder + "\\_setup.exe", UPDATE_SETUP)
                run = launch(prepare, command_line=command_line, program_folder=folder, **world)
                setup = START_SETUP if runs_in == START else UPDATE_SETUP
                self.assert_run(run, 0, [], [(setup, "_setup.exe", runs_in)])
                self.assertEqual(run.m.calls_to("GetModuleFileNameA")[0].args[0], 0)

    def test_program_folder_of_254_characters_is_used_and_of_255_is_not(self):
        # The shell's directory part of a 254-character folder is 256 characters with its quote and
        # backslash; cut to 255 it loses only the backslash and still names the folder. One more
        # character and the cut would name another folder: the start directory stays current.
        # (characters of the folder, the folder whose setup program runs: the program's or the start's)
        for length, own in [(253, True), (254, True), (255, False)]:
            folder = "D:\\" + "f" * 200 + "\\" + "g" * (length - 204)
            self.assertEqual(len(folder), length)
            for form, command_line in [("quoted", None), ("unquoted", f"{folder}\\updateprep.exe")]:
                with self.subTest(length=length, form=form):
                    def prepare(m):
                        put(m, START + "\\_setup.exe", START_SETUP)
                        put(m, folder + "\\_setup.exe", UPDATE_SETUP)
                    run = launch(prepare, command_line=command_line, program_folder=folder)
                    runs = (UPDATE_SETUP, "_setup.exe", folder) if own else (START_SETUP, "_setup.exe", START)
                    self.assert_run(run, 0, [], [runs])

    def test_update_folder_of_511_characters_passes_and_of_512_is_refused(self):
        # A folder this long is no program folder (at most 254 characters): the launcher goes on in
        # the directory it was started in, here its own.
        for length, exit_code, boxes in [(511, 0, []), (512, -1, [FOLDER_TOO_LONG])]:
            with self.subTest(length=length):
                # Folders of at most 200 characters each, to the length asked.
                folder = "D:"
                while len(folder) < length:
                    folder += "\\" + "u" * min(200, length - len(folder) - 1)
                self.assertEqual(len(folder), length)

                def prepare(m):
                    put(m, folder + "\\_setup.exe", UPDATE_SETUP)
                run = launch(prepare, program_folder=folder, start=folder)
                self.assert_run(run, exit_code, boxes, [(UPDATE_SETUP, "_setup.exe", folder)] if exit_code == 0 else [])


class LauncherDllSearchTest(LauncherCase):
    # Before anything else, DLLs are restricted to the system directory where the system offers
    # that, else the current directory leaves the search; the run goes on either way. (Windows,
    # SetDefaultDllDirectories missing, its result, the restrictions set, the DLL directory the
    # launcher keeps)
    LOAD_LIBRARY_SEARCH_SYSTEM32 = 0x800
    CASES = [
        ("Windows 8 and later", set(), 1, [("SetDefaultDllDirectories", LOAD_LIBRARY_SEARCH_SYSTEM32)], None),
        ("Windows 7 without KB2533623", {"SetDefaultDllDirectories"}, 1, [("SetDllDirectoryA", b"")], b""),
        ("refused", set(), 0, [("SetDefaultDllDirectories", LOAD_LIBRARY_SEARCH_SYSTEM32), ("SetDllDirectoryA", b"")],
         b""),
    ]

    def test_dll_search_restricted_first(self):
        for name, missing, result, restrictions, _ in self.CASES:
            with self.subTest(name):
                run = launch(LauncherFreshInstallationTest.prepare, missing_functions=missing,
                             default_dll_directories_result=result)
                self.assert_run(run, 0, [], [(UPDATE_SETUP, "_setup.exe", UPDATE)])
                self.assertEqual(run.m.launcher.dll_search[:len(restrictions)], restrictions)
                # Looked up in kernel32; nothing but the entry point's own calls come first.
                modules = [(c.args[0] or b"").lower() for c in run.m.calls_to("GetModuleHandleA")]
                self.assertIn(b"kernel32.dll", modules)
                looked_up = run.m.calls_to("GetProcAddress")[0]
                self.assertEqual(looked_up.raw[0], run.m.modules["kernel32.dll"].handle)
                names = [c.name for c in run.m.calls]
                self.assertLessEqual(set(names[:names.index(restrictions[0][0])]),
                                     {"GetModuleHandleA", "GetCommandLineA", "GetProcAddress"})

    def test_setup_program_starts_with_the_default_search_order(self):
        # A started program inherits the DLL directory (not the search path of
        # SetDefaultDllDirectories): the default is back for the start alone, on both branches and
        # when the start fails, and the launcher keeps its own restriction. (name, prepare, fields
        # of LauncherWorld, exit code, boxes, setup runs)
        update = LauncherUpdateTest.FOLDER
        scenarios = [
            ("fresh installation", LauncherFreshInstallationTest.prepare, {}, 0, [],
             [(UPDATE_SETUP, "_setup.exe", UPDATE)]),
            ("update", LauncherUpdateTest.prepare, {"program_folder": update}, 0, [],
             [(UPDATE_SETUP, f"_setup.exe {update}", INSTALL)]),
            ("setup program not startable", LauncherFreshInstallationTest.prepare, {"create_process_error": 193},
             -1, [FRESH_INSTALL_FAILED], []),
        ]
        for name, missing, result, restrictions, kept in self.CASES:
            for scenario, prepare, world, exit_code, boxes, setup_runs in scenarios:
                with self.subTest(name, scenario=scenario):
                    run = launch(prepare, missing_functions=missing, default_dll_directories_result=result, **world)
                    self.assert_run(run, exit_code, boxes, setup_runs)
                    w = run.m.launcher
                    self.assertEqual([r.dll_directory for r in w.setup_runs], [None] * len(setup_runs))
                    self.assertEqual(w.dll_directory, kept, "the launcher's own restriction")
                    if kept is None:
                        self.assertEqual(w.dll_search, restrictions, "nothing to set aside")
                    else:
                        # Set aside for the start alone: the calls right before and after it.
                        self.assertEqual(w.dll_search, restrictions + [("SetDllDirectoryA", None),
                                                                       ("SetDllDirectoryA", b"")])
                        at = [c.name for c in run.m.calls].index("CreateProcessA")
                        self.assertEqual([(c.name, c.args[0]) for c in run.m.calls[at - 1:at + 2]],
                                         [("SetDllDirectoryA", None), ("CreateProcessA", b"_setup.exe"),
                                          ("SetDllDirectoryA", b"")])


# =============================================================================================
# Key present, Path unusable

class LauncherPathUnusableTest(LauncherCase):
    # (name, Path's type and data, or None for no value)
    CASES = [
        ("key without Path", None),
        ("Path of 512 bytes without NUL", (REG_BINARY, b"A" * 512)),
        ("Path text over 512 bytes", (REG_SZ, b"A" * 512 + b"\0")),
        ("Path empty", (REG_SZ, b"\0")),
    ]

    def test_not_installed_message_and_nothing_started(self):
        for name, value in self.CASES:
            with self.subTest(name):
                def prepare(m):
                    put(m, UPDATE + "\\_setup.exe", UPDATE_SETUP)
                    put(m, INSTALL + "\\_setup.exe", INSTALLED_SETUP)
                    put(m, UPDATE + "\\_preinst.cfg", "a.txt\r\n")
                    put(m, UPDATE + "\\a.txt", "A")
                    launcher.registry_key(m, LEDGORA_KEY, {b"Path": value} if value else {})
                run = launch(prepare)
                self.assert_run(run, -1, [NOT_INSTALLED], [])
                self.assertIsNone(run.installed("a.txt"), "a file was copied")
                query = run.m.calls_to("RegQueryValueExA")[0]
                self.assertEqual((query.args[1], query.detail["size"]), (b"Path", 512))


# =============================================================================================
# The update

def update_files(m, list_text="a.txt\r\n", setup=True):
    put(m, UPDATE + "\\_preinst.cfg", list_text)
    put(m, UPDATE + "\\a.txt", "A")
    put(m, UPDATE + "\\_setup.exe", UPDATE_SETUP)
    if setup:
        put(m, INSTALL + "\\_setup.exe", INSTALLED_SETUP)


class LauncherListTest(LauncherCase):
    def test_list_missing(self):
        def prepare(m):
            installed(m)
            update_files(m)
            os.remove(m.files.host_path(UPDATE + "\\_preinst.cfg"))
        run = launch(prepare)
        self.assert_run(run, 0, [LIST_NOT_OPENED], [])
        self.assertIsNone(run.installed("a.txt"))

    def test_empty_list_starts_the_installation_s_setup_program_at_once(self):
        def prepare(m):
            installed(m)
            update_files(m, "")
        run = launch(prepare)
        self.assert_run(run, 0, [], [(INSTALLED_SETUP, f"_setup.exe {UPDATE}", INSTALL)])
        self.assertIsNone(run.installed("a.txt"))

    # A list that cannot be read to its end is a failed step like a failed copy: the system's text
    # for the read's error, the copy message, no setup program; an entry begun before the failure
    # is dropped. (offset from which reads fail, the files copied before)
    READ_FAILURES = [(0, []), (9, ["a.txt"])]

    def test_list_read_error_fails_the_step(self):
        for offset, copied in self.READ_FAILURES:
            with self.subTest(offset=offset):
                def prepare(m):
                    installed(m)
                    update_files(m, "a.txt\r\nb.txt\r\nc.txt\r\n")
                    put(m, UPDATE + "\\b.txt", "B")
                    put(m, UPDATE + "\\c.txt", "C")
                    m.files.damage(UPDATE + "\\_preinst.cfg", offset)
                run = launch(prepare, read_chunk=4, read_error=launcher.ERROR_CRC)
                self.assert_run(run, 0, [system_text(launcher.ERROR_CRC), COPY_FAILED], [])
                self.assertEqual([n for n in ("a.txt", "b.txt", "c.txt", "b.") if run.installed(n)], copied)

    def test_list_read_in_any_pieces_gives_the_same_entries(self):
        # CR LF split between two reads, a last line without line end.
        for chunk in (None, 1, 2, 3, 7):
            with self.subTest(read_chunk=chunk):
                def prepare(m):
                    installed(m)
                    update_files(m, "a.txt\r\nb.txt\nc.txt")
                    put(m, UPDATE + "\\b.txt", "B")
                    put(m, UPDATE + "\\c.txt", "C")
                run = launch(prepare, read_chunk=chunk)
                self.assert_run(run, 0, [], [(INSTALLED_SETUP, f"_setup.exe {UPDATE}", INSTALL)])
                self.assertEqual([run.installed(n) for n in ("a.txt", "b.txt", "c.txt")], [b"A", b"B", b"C"])
                opened = run.m.calls_to("CreateFileA")[0]
                self.assertEqual(opened.args[:5],
                                 (b"_preinst.cfg", launcher.GENERIC_READ, 3, 0, launcher.OPEN_EXISTING))
                self.assertEqual(opened.detail["full_path"], as_bytes(UPDATE + "\\_preinst.cfg"))


class LauncherCopyFailureTest(LauncherCase):
    LONG_INSTALL = "C:\\deep\\install-with-a-long-name-" + "x" * 87

    # A failed step stops the work: the system's text, the copy message, nothing more copied, no
    # setup program. (name, the entry that fails, error code, installation directory, scripted
    # CopyFileA errors, scripted SetFileAttributesA error)
    CASES = [
        ("source missing", "missing.txt", launcher.ERROR_FILE_NOT_FOUND, INSTALL, {}, None),
        ("target folder missing", "nosub\\b.txt", launcher.ERROR_PATH_NOT_FOUND, INSTALL, {}, None),
        ("entry leaving the installation directory", "..\\escaped.txt", launcher.ERROR_BAD_PATHNAME, INSTALL, {},
         None),
        ("absolute entry", f"{UPDATE}\\escaped.txt", launcher.ERROR_BAD_PATHNAME, INSTALL, {}, None),
        ("target path too long", "n" * 500, launcher.ERROR_FILENAME_EXCED_RANGE, LONG_INSTALL, {}, None),
        ("empty line", "", launcher.ERROR_PATH_NOT_FOUND, INSTALL, {}, None),
        ("copy refused midway", "two.txt", launcher.ERROR_SHARING_VIOLATION, INSTALL,
         {b"two.txt": launcher.ERROR_SHARING_VIOLATION}, None),
        ("disk full midway", "two.txt", launcher.ERROR_DISK_FULL, INSTALL, {b"two.txt": launcher.ERROR_DISK_FULL},
         None),
        ("read-only attribute not clearable", "readonly.txt", launcher.ERROR_ACCESS_DENIED, INSTALL, {},
         launcher.ERROR_ACCESS_DENIED),
        ("error without a system text", "two.txt", 1234, INSTALL, {b"two.txt": 1234}, None),
    ]

    def test_first_failure_stops_the_work(self):
        for name, failing, code, install, copy_errors, attribute_error in self.CASES:
            with self.subTest(name):
                def prepare(m):
                    installed(m, folder=install)
                    put(m, install + "\\_setup.exe", INSTALLED_SETUP)
                    put(m, install + "\\readonly.txt", "old")
                    launcher.set_attributes(m, install + "\\readonly.txt", 0x21)
                    for entry in ("one.txt", "two.txt", "three.txt", "readonly.txt", "escaped.txt", "nosub\\b.txt"):
                        put(m, UPDATE + "\\" + entry, entry)
                    put(m, "D:\\escaped.txt", "outside the update folder")
                    put(m, UPDATE + "\\_preinst.cfg", f"one.txt\r\n{failing}\r\nthree.txt\r\n")
                run = launch(prepare, copy_errors=copy_errors, set_attributes_error=attribute_error)
                first = launcher.SYSTEM_TEXTS.get(code, f"Systemfehler {code} (0x{code:08X})".encode())
                self.assert_run(run, 0, [first, COPY_FAILED], [])
                self.assertEqual(run.installed("one.txt", install), b"one.txt", "the file before the failure")
                self.assertIsNone(run.installed("three.txt", install), "a file after the failure was copied")
                self.assertFalse(run.m.files.exists(install + "\\..\\escaped.txt"), "written outside the installation")
                formatted = run.m.calls_to("FormatMessageA")
                self.assertEqual([c.args[:4] for c in formatted], [(0x1300, 0, code, 0x400)])


class LauncherSetupResultTest(LauncherCase):
    # The installation's setup program: its result decides the last message; the launcher ends
    # with 0 whatever it is. (name, setup program in the installation, its exit code, boxes)
    CASES = [
        ("setup exits 0", True, 0, []),
        ("setup exits 1", True, 1, []),
        ("setup exits -1", True, -1, [SETUP_FAILED]),
        ("setup missing", False, 0, [SETUP_FAILED]),
    ]

    def test_result_of_the_installation_s_setup_program(self):
        for name, present, setup_exit_code, boxes in self.CASES:
            with self.subTest(name):
                run = launch(lambda m: (installed(m), update_files(m, setup=present)), setup_exit_code=setup_exit_code)
                self.assert_run(run, 0, boxes, [(INSTALLED_SETUP, f"_setup.exe {UPDATE}", INSTALL)] if present else [])
                self.assertEqual(run.installed("a.txt"), b"A")

    def test_failed_wait_fails_the_run(self):
        # The setup program was started, but not seen ending: its exit code means nothing.
        failed = (launcher.WAIT_FAILED, launcher.ERROR_INVALID_HANDLE)
        run = launch(lambda m: (installed(m), update_files(m)), wait_result=failed)
        self.assert_run(run, 0, [SETUP_FAILED], [(INSTALLED_SETUP, f"_setup.exe {UPDATE}", INSTALL)])
        run = launch(LauncherFreshInstallationTest.prepare, wait_result=failed)
        self.assert_run(run, -1, [FRESH_INSTALL_FAILED], [(UPDATE_SETUP, "_setup.exe", UPDATE)])

    def test_installation_directory_not_current_starts_the_update_folder_s(self):
        def prepare(m):
            launcher.registry_key(m, LEDGORA_KEY, {b"Path": (REG_SZ, b"Z:\\no\\such\\folder\0")})
            put(m, UPDATE + "\\_setup.exe", UPDATE_SETUP)
            put(m, UPDATE + "\\_preinst.cfg", "")
        run = launch(prepare)
        self.assert_run(run, 0, [], [(UPDATE_SETUP, f"_setup.exe {UPDATE}", UPDATE)])

    def test_update_folder_unreadable_gives_the_setup_program_no_argument(self):
        run = launch(lambda m: (installed(m), update_files(m)), current_dir_error=launcher.ERROR_ACCESS_DENIED)
        self.assert_run(run, 0, [], [(INSTALLED_SETUP, "_setup.exe", INSTALL)])


class LauncherUpdateTest(LauncherCase):
    FOLDER = "D:\\Ledgora Update"       # a blank: it reaches the setup program unquoted

    @classmethod
    def prepare(cls, m):
        folder = cls.FOLDER
        installed(m, as_bytes(INSTALL) + b"\0", REG_BINARY)   # data of another type are taken as they come
        for name in ("readonly.dll", "plain.dll", "runtime\\nested.txt", "last.txt"):
            put(m, folder + "\\" + name, "new " + name)
        put(m, folder + "\\_setup.exe", UPDATE_SETUP)
        make_folder(m, INSTALL + "\\runtime")
        put(m, INSTALL + "\\readonly.dll", "old")
        put(m, INSTALL + "\\plain.dll", "old")
        launcher.set_attributes(m, INSTALL + "\\readonly.dll", 0x21)   # read-only, archive
        # The installation's setup program comes from the list; the last line has no line end.
        put(m, folder + "\\_preinst.cfg", "_setup.exe\r\nreadonly.dll\r\nplain.dll\nruntime\\nested.txt\r\nlast.txt")

    def run_update(self, setup_exit_code=0, base=None):
        return launch(self.prepare, program_folder=self.FOLDER, setup_exit_code=setup_exit_code, base=base)

    def assert_updated(self, run):
        for name in ("readonly.dll", "plain.dll", "runtime\\nested.txt", "last.txt"):
            self.assertEqual(run.installed(name), as_bytes("new " + name), name)
        self.assertEqual(launcher.attributes_of(run.m, INSTALL + "\\readonly.dll"), 0x20, "read-only kept")

    def test_full_update(self):
        for setup_exit_code, boxes in [(0, []), (-1, [SETUP_FAILED])]:
            with self.subTest(setup_exit_code=setup_exit_code):
                run = self.run_update(setup_exit_code)
                # The program started is the copy the list just put into the installation.
                self.assert_run(run, 0, boxes, [(UPDATE_SETUP, f"_setup.exe {self.FOLDER}", INSTALL)])
                self.assert_updated(run)

    def test_relocated_the_program_runs_alike(self):
        run = self.run_update(base=0x00C00000)
        self.assertEqual(run.m.program.base, 0x00C00000)
        self.assert_run(run, 0, [], [(UPDATE_SETUP, f"_setup.exe {self.FOLDER}", INSTALL)])
        self.assert_updated(run)


class LauncherFrameFailureTest(LauncherCase):
    # Where the main window cannot be made (nor its class name loaded) the run ends with
    # 0 and no message, as for a window that is not created; where the please-wait dialog cannot,
    # its work was not done, so the copy message follows. Either way nothing is copied and no
    # setup program starts, and the run does not wait for a quit request that never comes.
    # (name, the stub, its answer: a value or a function of the call, boxes)
    @staticmethod
    def without_string(number):
        return lambda m, handle, n, buffer, size: 0 if n == number else launcher.LoadStringA(m, handle, n, buffer, size)

    CASES = [
        ("class name not loaded", "LoadStringA", without_string(109), []),
        ("window class not registered", "RegisterClassExA", 0, []),
        ("main window not created", "CreateWindowExA", 0, []),
        ("dialog refusing its owner", "DialogBoxParamA", 0, [COPY_FAILED]),
        ("dialog not created", "DialogBoxParamA", 0xFFFFFFFF, [COPY_FAILED]),
    ]

    def test_update_ends_without_the_setup_program(self):
        for name, function, answer, boxes in self.CASES:
            with self.subTest(name):
                def prepare(m):
                    installed(m)
                    update_files(m)
                    m.script(function, answer)
                run = launch(prepare)
                self.assert_run(run, 0, boxes, [])
                self.assertIsNone(run.installed("a.txt"), "a file was copied")

    def test_title_not_loaded_gives_an_empty_title_and_the_update_goes_on(self):
        # The window is made by its class name; its title is never seen.
        def prepare(m):
            installed(m)
            update_files(m)
            m.script("LoadStringA", self.without_string(103))
        run = launch(prepare)
        self.assert_run(run, 0, [], [(INSTALLED_SETUP, f"_setup.exe {UPDATE}", INSTALL)])
        self.assertEqual(run.installed("a.txt"), b"A")
        self.assertEqual(run.m.calls_to("CreateWindowExA")[0].args[1:3], (b"SETUP", b""))


# =============================================================================================
# The window and dialog frame of the update, and the calls into the system

class LauncherFrameTest(LauncherCase):
    @classmethod
    def setUpClass(cls):
        cls.run_ = launch(LauncherUpdateTest.prepare, program_folder=LauncherUpdateTest.FOLDER)
        cls.m = cls.run_.m

    def first(self, name):
        calls = self.m.calls_to(name)
        self.assertTrue(calls, f"{name} not called")
        return calls[0]

    def test_callbacks_as_the_system_makes_them(self):
        # Each was checked on return: four arguments removed, EBX, ESI, EDI, EBP kept.
        self.assertEqual(self.run_.callbacks, [
            ("window", "class SETUP", "WM_NCCREATE", 1), ("window", "class SETUP", "WM_CREATE", 0),
            ("dialog", "dialog 103", "WM_SETFONT", 0), ("dialog", "dialog 103", "WM_INITDIALOG", 0),
            ("dialog", "dialog 103", "WM_PAINT", 0),
            ("dialog", "dialog 103", "WM_DESTROY", 0), ("dialog", "dialog 103", "WM_NCDESTROY", 0)])

    def test_string_and_icon_resources_of_the_program_s_own_file(self):
        strings = {c.args[1]: (c.args[3], c.detail["text"]) for c in self.m.calls_to("LoadStringA")}
        self.assertEqual(strings[103], (100, "Ledgora Setup-Vorbereitung"))
        self.assertEqual(strings[109], (100, "SETUP"))
        for number, (size, text) in strings.items():
            self.assertEqual(text is not None, number in (103, 109), f"string {number}")
        icon = self.first("LoadIconA")
        self.assertEqual(icon.args, (self.m.program.base, 107))
        self.assertEqual(icon.detail["language"], 1031)
        self.assertEqual([image[:4] for image in icon.detail["images"]], [(32, 32, 16, 4)])

    def test_window_class(self):
        record = self.first("RegisterClassExA").detail
        icon = [h for h, what in self.m.launcher.icons.items() if what[:2] == ("icon", 107)]
        arrow = [h for h, what in self.m.launcher.icons.items() if what == ("system cursor", 32512)]
        self.assertEqual(record["cbSize"], 48)
        # CS_VREDRAW | CS_HREDRAW, no extra class or window bytes
        self.assertEqual((record["style"], record["cbClsExtra"], record["cbWndExtra"]), (3, 0, 0))
        self.assertTrue(self.m.program.contains(record["lpfnWndProc"]))
        self.assertEqual((record["hInstance"], record["hIcon"], record["hCursor"], record["hIconSm"]),
                         (self.m.program.base, icon[0], arrow[0], 0))
        self.assertEqual((record["hbrBackground"], record["lpszMenuName"], record["lpszClassName"]), (6, 0, b"SETUP"))

    def test_hidden_main_window(self):
        created = self.first("CreateWindowExA")
        self.assertEqual(created.args, (0, b"SETUP", b"Ledgora Setup-Vorbereitung", 0x00CF0000, -0x80000000, 0,
                                        -0x80000000, 0, 0, 0, self.m.program.base, 0))
        main = self.m.launcher.windows[created.detail["hwnd"]]
        self.assertEqual((main.shown, main.visible, main.destroyed), ([], False, False))

    def test_please_wait_dialog_from_the_program_s_resources(self):
        call = self.first("DialogBoxParamA")
        main = self.first("CreateWindowExA").detail["hwnd"]
        self.assertEqual(call.args[:3], (self.m.program.base, 103, main))
        self.assertTrue(self.m.program.contains(call.args[3]))
        self.assertEqual(call.args[4], 0)
        dialog = call.detail["template"]
        self.assertEqual(call.detail["language"], 1031)
        self.assertEqual((dialog["style"], dialog["ex_style"]), (0x00C00040, 0))   # caption, set font; hidden
        self.assertEqual((dialog["position"], dialog["size"]), ((22, 17), (186, 51)))
        self.assertEqual((dialog["caption"], dialog["font"], dialog["menu"], dialog["class"]),
                         ("Ledgora Setup-Vorbereitung", (8, "System"), None, None))
        controls = [(c["class"], c["id"], c["position"], c["size"], c["text"]) for c in dialog["controls"]]
        self.assertEqual(controls, [
            ("Button", 1, (156, 0), (30, 11), "OK"),
            ("Static", -1, (6, 9), (174, 18),
             "Es muessen vor dem Start des Setupprogramms einige Dateien erneuert werden."),
            ("Static", -1, (3, 33), (180, 9), "Bitte warten Sie einen Moment.")])
        WS_VISIBLE, WS_TABSTOP, WS_GROUP = 0x10000000, 0x10000, 0x20000
        button, line1, line2 = (c["style"] for c in dialog["controls"])
        self.assertEqual((button & 0xF, button & (WS_VISIBLE | WS_TABSTOP | WS_GROUP)), (1, WS_TABSTOP | WS_GROUP))
        for line in (line1, line2):
            self.assertEqual((line & 0xF, line & WS_VISIBLE), (1, WS_VISIBLE))          # SS_CENTER, visible

    def test_dialog_shown_and_painted_before_the_work(self):
        names = [c.name for c in self.m.calls]
        dialog = self.first("DialogBoxParamA").detail["hwnd"]
        self.assertEqual(self.first("ShowWindow").args, (dialog, 5))
        self.assertEqual(self.first("UpdateWindow").args, (dialog,))
        self.assertTrue(self.first("UpdateWindow").detail["painted"])
        self.assertLess(names.index("UpdateWindow"), names.index("CreateFileA"))
        self.assertLess(names.index("ShowWindow"), names.index("UpdateWindow"))

    def test_setup_program_started_and_waited_for(self):
        call = self.first("CreateProcessA")
        self.assertEqual(call.args[0], b"_setup.exe")
        self.assertEqual(call.args[2:8], (0, 0, 1, 0, 0, None))   # no security, inherit, no flags, own environment
        startup = dict(call.detail["startup"])
        self.assertEqual(startup.pop("cb"), 68)
        self.assertEqual(set(startup.values()), {0}, "a start-up record of default values")
        wait = self.first("WaitForSingleObject")
        self.assertEqual(self.m.handles.get(wait.args[0], ("closed",))[0], "closed")
        self.assertEqual(wait.args[1], 0xFFFFFFFF)                   # INFINITE
        self.assertEqual(self.first("GetExitCodeProcess").args[0], wait.args[0])

    def test_ends_through_the_quit_request_after_the_last_box(self):
        # The program's own entry point ends the process with WinMain's result.
        self.assertEqual((self.run_.end.code, self.run_.end.how), (0, "ExitProcess"))
        self.assertEqual([c.args for c in self.m.calls_to("PostQuitMessage")], [(0,)])
        self.assertEqual(self.m.calls_to("GetMessageA")[-1].detail["message"], (0, 0x12, 0, 0))   # WM_QUIT


# =============================================================================================
# The window system's checks, on the probe program

class HarnessProgramTest(LauncherCase):
    def probe(self, mode, setup_exit_code=5):
        def prepare(m):
            put(m, START + "\\child.exe", b"child")
        return launch(prepare, command_line=f'"{UPDATE}\\emu32_probe_program.exe" {mode}'.rstrip(),
                      program=CONFIG.probe, setup_exit_code=setup_exit_code)

    def test_the_probe_done_right_passes(self):
        run = self.probe("")
        self.assertEqual((run.exit_code, run.end.how), (5, "exit"), "the child's exit code, through the quit request")
        self.assertEqual(run.faults(), [])
        self.assertEqual(run.setup_runs, [(b"child", b"child.exe --probe -42", as_bytes(START))])
        self.assertEqual(run.m.calls_to("DrawTextA")[0].detail["text"], b"Probe window")
        self.assertEqual([box.text for box in run.boxes], [system_text(launcher.ERROR_FILE_NOT_FOUND)])
        self.assertEqual([c[2] for c in run.callbacks if c[0] == "window"],
                         ["WM_NCCREATE", "WM_CREATE", "WM_PAINT", "WM_DESTROY", "WM_NCDESTROY"])
        self.assertEqual([c[2] for c in run.callbacks if c[0] == "dialog"],
                         ["WM_INITDIALOG", "WM_PAINT", "WM_DESTROY", "WM_NCDESTROY"])

    # (probe mode, the fault raised, or None for one the run reports, words that name it)
    FAULTS = [
        ("cdecl-window-procedure", AbiFault,
         "window procedure of class PROBE, WM_NCCREATE at emu32_probe_program.exe+"),
        ("cdecl-window-procedure", AbiFault, "ESP -16 bytes off after return (stdcall with 4 arguments"),
        ("dialog-clobbers-ebx", AbiFault, "dialog procedure of dialog 101, WM_INITDIALOG"),
        ("dialog-clobbers-ebx", AbiFault, "EBX not preserved (0xb0b0b0b0 became 0xbad0b0b)"),
        ("class-record-size", RecordFault, "cbSize is 40; the 32-bit WNDCLASSEXA is 48 bytes"),
        ("startup-record-size", RecordFault, "STARTUPINFOA.cb is 72; the 32-bit STARTUPINFOA is 68 bytes"),
        ("process-record-layout", RecordFault,
         "the process id CreateProcessA wrote at offset 8 of the 16-byte PROCESS_INFORMATION"),
        ("dialog-never-ends", EmulationFault, "the modal loop of dialog 101 waits for input that never comes"),
        ("keep-process-handle", None, "handles left open: process"),
        ("keep-system-text", None, "1 system text(s) not released with LocalFree"),
        ("box-after-quit", None, "message box b'late' opened after the quit request"),
    ]

    def test_each_fault_is_caught_and_named(self):
        for mode, fault, words in self.FAULTS:
            with self.subTest(mode=mode, words=words):
                if fault is None:
                    self.assertIn(words, "\n".join(self.probe(mode).faults()))
                else:
                    with self.assertRaises(fault) as caught:
                        self.probe(mode)
                    self.assertIn(words, str(caught.exception))

    def test_a_setup_program_started_after_a_failed_copy_is_found_by_the_sweep(self):
        # The fault plan fails the probe's copy; the sweep's judge names the start that followed
        # it. Looked at, the failed copy starts nothing. (probe mode, finding or None)
        from fault_plan import Sweep
        import sweep_launcher32
        for mode, finding in [("copy-unchecked", "setup after failed step"), ("copy-checked", None)]:
            with self.subTest(mode=mode):
                sweep = Sweep("emu32_probe_program.exe", ("emu32_probe_program.exe",), sweep_launcher32.CATEGORIES,
                              functions={"CopyFileA"})

                def prepare(m):
                    put(m, START + "\\child.exe", b"child")
                    put(m, START + "\\one.txt", b"one")
                run = launch(prepare, command_line=f'"{UPDATE}\\emu32_probe_program.exe" {mode}', program=CONFIG.probe,
                             sweep=lambda run: sweep.run(mode, run, sweep_launcher32.judge))
                self.assertEqual(run.setup_runs, [(b"child", b"child.exe --probe -42", as_bytes(START))])
                self.assertEqual((sweep.scenarios, sweep.calls_failed, sweep.errors), (1, 1, []))
                found = [f for f in sweep.findings if f.category == "setup after failed step"]
                if finding is None:
                    self.assertEqual(found, [])
                else:
                    self.assertEqual(len(found), 1, sweep.findings)
                    self.assertIn("CopyFileA at emu32_probe_program.exe+", found[0].failed)
                    self.assertIn(b"child.exe --probe -42".decode(), found[0].text)

    def test_exit_process_deep_in_callbacks_ends_the_run(self):
        run = self.probe("exit-process-in-dialog")
        self.assertEqual((run.exit_code, run.end.how), (9, "ExitProcess"))

    def test_a_return_from_the_entry_point_ends_the_run(self):
        m = Machine(launcher.LAUNCHER_STUBS)
        m.load_program(CONFIG.probe_entry)
        end = m.run_program()
        self.assertEqual((end.code, end.how), (7, "returned from its entry point"))


class HarnessSweepJudgeTest(LauncherCase):
    """The sweep's judge refuses a launcher that skips the fresh installation: the launcher's key
    failed by the fault plan, its own run passes the judge, and a stand-in for it (the calls
    after the failed key replaced by those of a launcher that does less) is refused."""

    @staticmethod
    def box(text):
        from stubs import StubCall
        return StubCall("user32.dll", "MessageBoxA", (0, text, CAPTION, MB_ICONERROR), ())

    # (what the update folder holds, the setup's exit code, the stand-in: its calls after the failed key as
    # "none", "box" (the fresh-installation message alone), "start" (the start and what follows it, without
    # a message), "box after the start", or "start unwaited" (the start alone, never waited for), its exit
    # code; categories)
    CASES = [
        ("setup", 0, "none", 0, {"reported as success"}),
        ("setup", 0, "box", -1, {"wrong message"}),
        ("setup", 0, "box after the start", -1, {"wrong message"}),
        ("setup", -1, "start", -1, {"wrong message"}),
        ("setup", 0, "start unwaited", 0, {"reported as success"}),
        ("no setup", 0, "none", 0, {"reported as success"}),
    ]

    def test_a_key_failure_that_starts_nothing_and_shows_nothing_is_refused(self):
        from fault_plan import FaultPlan
        import sweep_launcher32
        for folder, setup_exit_code, stand_in, exit_code, categories in self.CASES:
            with self.subTest(folder=folder, setup_exit_code=setup_exit_code, stand_in=stand_in):
                def prepare(m):
                    installed(m)
                    put(m, UPDATE + "\\_preinst.cfg", "")
                    if folder == "setup":
                        put(m, UPDATE + "\\_setup.exe", UPDATE_SETUP)
                runs = []
                launch(prepare, setup_exit_code=setup_exit_code, sweep=lambda run: runs.append(run))
                recording = FaultPlan(("updateprep.exe",))
                baseline = runs[0](recording)
                target = next(t for t in recording.targets() if t[0].endswith("!RegOpenKeyExA"))
                plan = FaultPlan(("updateprep.exe",), target=target)
                run = runs[0](plan)
                self.assertEqual(sweep_launcher32.judge(baseline, run, plan), [], "the launcher's own run")
                calls = run.m.calls
                after = calls[plan.failed_at + 1:]
                start = [c for c in after if c.name == "CreateProcessA" and "started" in c.detail]
                silent = [c for c in after if c.name != "MessageBoxA"]
                kept = {"none": [], "box": [self.box(FRESH_INSTALL_FAILED)], "start": silent,
                        "box after the start": silent + [self.box(FRESH_INSTALL_FAILED)],
                        "start unwaited": start}[stand_in]
                run.m.calls = calls[:plan.failed_at + 1] + kept
                run.exit_code = exit_code
                found = sweep_launcher32.judge(baseline, run, plan)
                self.assertEqual({category for category, _ in found}, categories, found)


def main():
    global CONFIG
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--program", required=True, help="the built i686 updateprep.exe")
    parser.add_argument("--probe", required=True, help="the built emu32_probe_program.exe")
    parser.add_argument("--probe-entry", required=True, help="the built emu32_probe_entry.exe")
    CONFIG, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest)


if __name__ == "__main__":
    main()
