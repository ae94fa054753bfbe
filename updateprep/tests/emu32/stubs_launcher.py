"""Stubs for a small Win32 GUI program on the emulated CPU: its C runtime start-up, the command
line, the registry, files and folders, the start of another program, and the window system
(window classes, windows, a modal dialog from the program's own resources, the message loop,
message boxes, string and icon resources).

LAUNCHER_STUBS has every stub of stubs.STUBS as well (the C runtime's pieces, kernel32's basics);
its own stubs of the same names win. Everything a scenario chooses is a field of
`m.launcher` (LauncherWorld, fresh for each machine); everything the program did is in the stub
call record (`m.calls`) and in the world's lists (`boxes`, `setup_runs`, `callbacks`).

Window and dialog procedures are called the way the system calls them: callee-cleans with four
arguments. After each call the machine checks that the procedure removed its arguments and kept
EBX, ESI, EDI and EBP (pe32_loader.Machine._callback_returned); a fault names the procedure, its
window class or dialog, and the message.
"""
import os
import shutil
import struct

from pe32_loader import TEB_BASE, Call, EmulationFault, ProgramExit, X, s32, u32
import stubs
from stubs import STUBS, MSG, Fail, Record, RecordFault, StubSet, open_handle

LAUNCHER_STUBS = StubSet(STUBS)
stub = LAUNCHER_STUBS.stub

ERROR_FILE_NOT_FOUND = 2
ERROR_PATH_NOT_FOUND = 3
ERROR_ACCESS_DENIED = 5
ERROR_INVALID_HANDLE = 6
ERROR_NOT_ENOUGH_MEMORY = 8
ERROR_READ_FAULT = 30
ERROR_CRC = 23
ERROR_SHARING_VIOLATION = 32
ERROR_FILE_EXISTS = 80
ERROR_INVALID_PARAMETER = 87
ERROR_DISK_FULL = 112
ERROR_BAD_PATHNAME = 161
ERROR_FILENAME_EXCED_RANGE = 206
ERROR_MORE_DATA = 234
ERROR_PROC_NOT_FOUND = 127
ERROR_TOO_MANY_POSTS = 298
ERROR_MR_MID_NOT_FOUND = 317
ERROR_INVALID_WINDOW_HANDLE = 1400
ERROR_CLASS_DOES_NOT_EXIST = 1411
ERROR_RESOURCE_TYPE_NOT_FOUND = 1813
ERROR_RESOURCE_NAME_NOT_FOUND = 1814

INVALID_HANDLE_VALUE = 0xFFFFFFFF
INVALID_FILE_ATTRIBUTES = 0xFFFFFFFF
FILE_ATTRIBUTE_READONLY = 0x01
FILE_ATTRIBUTE_DIRECTORY = 0x10
FILE_ATTRIBUTE_ARCHIVE = 0x20
GENERIC_READ = 0x80000000
OPEN_EXISTING = 3
WAIT_OBJECT_0 = 0
WAIT_FAILED = 0xFFFFFFFF
STILL_ACTIVE = 259
STARTF_USESHOWWINDOW = 0x1

HKEY_NAMES = {0x80000000: "HKEY_CLASSES_ROOT", 0x80000001: "HKEY_CURRENT_USER",
              0x80000002: "HKEY_LOCAL_MACHINE", 0x80000003: "HKEY_USERS"}
REG_SZ, REG_BINARY = 1, 3

RT_ICON, RT_DIALOG, RT_STRING, RT_ACCELERATOR, RT_GROUP_ICON = 3, 5, 6, 9, 14

WM_CREATE, WM_DESTROY, WM_PAINT, WM_CLOSE, WM_QUIT = 0x01, 0x02, 0x0F, 0x10, 0x12
WM_SETFONT, WM_NCCREATE, WM_NCDESTROY = 0x30, 0x81, 0x82
WM_INITDIALOG, WM_COMMAND = 0x110, 0x111
MESSAGE_NAMES = {WM_CREATE: "WM_CREATE", WM_DESTROY: "WM_DESTROY", WM_PAINT: "WM_PAINT", WM_CLOSE: "WM_CLOSE",
                 WM_QUIT: "WM_QUIT", WM_SETFONT: "WM_SETFONT", WM_NCCREATE: "WM_NCCREATE",
                 WM_NCDESTROY: "WM_NCDESTROY", WM_INITDIALOG: "WM_INITDIALOG", WM_COMMAND: "WM_COMMAND"}
WS_VISIBLE = 0x10000000
DS_SETFONT = 0x40
SW_HIDE = 0
IDOK = 1

# The 32-bit records the program hands over, each of the size Windows takes.
STARTUPINFOA = Record("STARTUPINFOA", 68, [
    ("cb", "I"), ("lpReserved", "I"), ("lpDesktop", "I"), ("lpTitle", "I"), ("dwX", "I"), ("dwY", "I"),
    ("dwXSize", "I"), ("dwYSize", "I"), ("dwXCountChars", "I"), ("dwYCountChars", "I"),
    ("dwFillAttribute", "I"), ("dwFlags", "I"), ("wShowWindow", "H"), ("cbReserved2", "H"),
    ("lpReserved2", "I"), ("hStdInput", "I"), ("hStdOutput", "I"), ("hStdError", "I")])
PROCESS_INFORMATION = Record("PROCESS_INFORMATION", 16, [
    ("hProcess", "I"), ("hThread", "I"), ("dwProcessId", "I"), ("dwThreadId", "I")])
WNDCLASSEXA = Record("WNDCLASSEXA", 48, [
    ("cbSize", "I"), ("style", "I"), ("lpfnWndProc", "I"), ("cbClsExtra", "i"), ("cbWndExtra", "i"),
    ("hInstance", "I"), ("hIcon", "I"), ("hCursor", "I"), ("hbrBackground", "I"), ("lpszMenuName", "I"),
    ("lpszClassName", "I"), ("hIconSm", "I")])
CREATESTRUCTA = Record("CREATESTRUCTA", 48, [
    ("lpCreateParams", "I"), ("hInstance", "I"), ("hMenu", "I"), ("hwndParent", "I"), ("cy", "i"),
    ("cx", "i"), ("y", "i"), ("x", "i"), ("style", "I"), ("lpszName", "I"), ("lpszClass", "I"),
    ("dwExStyle", "I")])
PAINTSTRUCT_SIZE = 64


class SetupRun:
    """One start of another program: what CreateProcessA was given and what it started."""

    def __init__(self, application, program, command_line, current_dir, exit_code):
        self.application = application    # the program file, as a full Windows path (bytes)
        self.program = program            # that file's bytes: tells apart which copy ran
        self.command_line = command_line
        self.current_dir = current_dir
        self.exit_code = exit_code
        self.dll_directory = None          # the DLL directory it inherited (None: the default order)

    def __repr__(self):
        return f"SetupRun({self.application!r}, {self.command_line!r}, in {self.current_dir!r})"


class MessageBox:
    def __init__(self, owner, text, caption, flags, quit_pending):
        self.owner, self.text, self.caption, self.flags = owner, text, caption, flags
        self.quit_pending = quit_pending   # a quit request was posted: the box would close at once

    def __repr__(self):
        return f"MessageBox({self.caption!r}, {self.text!r}, {self.flags:#x}, owner {self.owner:#x})"


class Window:
    """A window or dialog of the program: its procedure is the class's window procedure, or for
    a dialog the dialog procedure (behind the system's own dialog window procedure)."""

    def __init__(self, hwnd, kind, name, procedure, style, owner):
        self.hwnd, self.kind, self.name, self.procedure = hwnd, kind, name, procedure
        self.style, self.owner = style, owner
        self.visible = bool(style & WS_VISIBLE)
        self.needs_paint = self.visible
        self.destroyed = False
        self.ended = None                 # a dialog's EndDialog result
        self.shown = []                   # every ShowWindow command


class LauncherWorld:
    """What a scenario scripts, and what the run leaves behind. Paths are Windows paths (bytes)
    in the machine's file system (m.files)."""

    def __init__(self):
        # The process: command line, its own path (GetModuleFileNameA) and the start-up record's
        # show command (None: STARTF_USESHOWWINDOW not set).
        self.command_line = b'"C:\\update\\updateprep.exe"'
        self.program_path = b"C:\\update\\updateprep.exe"
        self.show_command = None
        self.current_dir_error = None      # GetCurrentDirectoryA fails with this error

        # Registry: full key path (upper case) -> {value name (upper case): (type, data bytes)}, or an
        # error code for a key or value that cannot be opened or read.
        self.registry = {}

        # Files: errors CopyFileA reports for a source name (bytes, as the program passes it);
        # SetFileAttributesA's error for every call; ReadFile's error past a damaged offset
        # (m.files.damage(path, offset)); the most ReadFile hands back at once (None: what is asked).
        self.copy_errors = {}
        self.set_attributes_error = None
        self.read_error = ERROR_CRC
        self.read_chunk = None
        self.attributes = {}               # host path -> attributes set (files without an entry: archive)

        # Other programs: the exit code of a started one (an int, or a function of the SetupRun),
        # CreateProcessA's error (None: it starts), WaitForSingleObject's answer and error.
        self.setup_exit_code = 0
        self.create_process_error = None
        self.wait_result = (WAIT_OBJECT_0, None)
        self.setup_runs = []
        self.process_ids = {}              # id value -> "process id" / "thread id"

        # Functions GetProcAddress does not find (a Windows without them); the DLL search
        # restrictions set, each ("SetDefaultDllDirectories", flags) or ("SetDllDirectoryA", text),
        # and the first one's result; the DLL directory (None: none set, the default order), which
        # a started program inherits, unlike the search path of SetDefaultDllDirectories.
        self.missing_functions = set()
        self.dll_search = []
        self.default_dll_directories_result = 1
        self.dll_directory = None

        # Window system.
        self.classes = {}                  # class name (upper case) -> decoded WNDCLASSEXA
        self.windows = {}                  # hwnd -> Window
        self.queue = []                    # posted (hwnd, message, wParam, lParam)
        self.quit = None                   # the code of a posted quit request
        self.boxes = []                    # every MessageBox shown
        self.box_answer = IDOK
        self.callbacks = []                # [window kind, window, message, result] per callback, in call order
        self.icons = {}                    # icon or cursor handle -> what it is
        self.local_blocks = set()          # LocalAlloc'd addresses not yet freed (FormatMessageA's texts)
        self.gets = 0


# The system's texts (FormatMessageA) for the error codes a launcher's run meets, as Wine words them.
SYSTEM_TEXTS = {
    ERROR_FILE_NOT_FOUND: b"File not found.\r\n",
    ERROR_PATH_NOT_FOUND: b"Path not found.\r\n",
    ERROR_ACCESS_DENIED: b"Access denied.\r\n",
    ERROR_INVALID_HANDLE: b"Invalid handle.\r\n",
    ERROR_CRC: b"CRC error.\r\n",
    ERROR_SHARING_VIOLATION: b"Sharing violation.\r\n",
    ERROR_DISK_FULL: b"Disk full.\r\n",
    ERROR_BAD_PATHNAME: b"Invalid pathname.\r\n",
    ERROR_FILENAME_EXCED_RANGE: b"Filename exceeds range.\r\n",
}


@LAUNCHER_STUBS.setup
def _set_up_launcher(m):
    m.launcher = LauncherWorld()
    m.win32.system_messages.update(SYSTEM_TEXTS)


def begin_run(m):
    """Puts the scenario's command line and program path in place; call before run_program."""
    w = m.launcher
    m.win32.host_program = w.program_path
    m.state["command line"] = m.place_data(len(w.command_line) + 1, w.command_line + b"\0")


# ---------------------------------------------------------------------------------------------
# Paths

def full_path(m, path):
    """The full Windows path (bytes) of path, taken from the current directory as Windows does:
    separators as backslashes, "." and ".." resolved, no trailing backslash except at a root."""
    text = (path.decode("cp1252") if isinstance(path, bytes) else path).replace("/", "\\")
    current = m.files.current_dir
    if text.startswith("\\\\"):
        parts = text[2:].split("\\")
        root, rest = "\\\\" + "\\".join(parts[:2]), parts[2:]
    elif len(text) >= 2 and text[1] == ":":
        # A drive-relative path is taken from the current directory on that drive, or its root.
        root = text[:2].upper()
        relative = text[2:3] != "\\" and current[:2].upper() == root
        rest = (current.split("\\")[1:] if relative else []) + text[2:].split("\\")
    elif text.startswith("\\"):
        root, rest = current[:2], text.split("\\")
    else:
        root, rest = current[:2], current[2:].split("\\") + text.split("\\")
    resolved = []
    for part in rest:
        if part == "..":
            if resolved:
                resolved.pop()
        elif part not in ("", "."):
            resolved.append(part)
    return (root + "\\" + "\\".join(resolved)).encode("cp1252")


def _host(m, path):
    return m.files.host_path(full_path(m, path))


def _missing_error(m, path):
    """The error Windows gives for a path that does not exist: its folder is there or not."""
    host = _host(m, path)
    return ERROR_FILE_NOT_FOUND if os.path.isdir(os.path.dirname(host)) else ERROR_PATH_NOT_FOUND


def attributes_of(m, path):
    """The attributes of an existing file or folder, or None."""
    host = _host(m, path)
    if os.path.isdir(host):
        return m.launcher.attributes.get(host, FILE_ATTRIBUTE_DIRECTORY)
    if os.path.isfile(host):
        return m.launcher.attributes.get(host, FILE_ATTRIBUTE_ARCHIVE)
    return None


def set_attributes(m, path, value):
    """A test's way to mark a file read-only (value 0x21) and so on."""
    m.launcher.attributes[_host(m, path)] = value


# ---------------------------------------------------------------------------------------------
# C runtime start-up of a program (msvcrt.dll, caller-cleans)

for _name in ("__initenv", "_fmode", "_commode"):
    LAUNCHER_STUBS.data_import("msvcrt.dll", _name, 4)


def _variable(m, name, initial=0):
    """A variable of the emulated C runtime, the same address for the whole run."""
    key = ("msvcrt variable", name)
    if key not in m.state:
        m.state[key] = m.place_data(4, struct.pack("<I", initial))
    return m.state[key]


def split_command_line(line):
    """The C runtime's argv for a command line (msvcrt's rules: blanks separate, quotes group,
    backslashes before a quote escape it)."""
    args, i, n = [], 0, len(line)
    while True:
        while i < n and line[i] in b" \t":
            i += 1
        if i >= n:
            return args
        arg, quoted = bytearray(), False
        while i < n and (quoted or line[i] not in b" \t"):
            if line[i] == 0x5C:          # backslash
                count = 0
                while i < n and line[i] == 0x5C:
                    count += 1
                    i += 1
                if i < n and line[i] == 0x22:
                    arg += b"\\" * (count // 2)
                    if count % 2:
                        arg += b'"'
                        i += 1
                else:
                    arg += b"\\" * count
                continue
            if line[i] == 0x22:
                if quoted and i + 1 < n and line[i + 1] == 0x22:
                    arg += b'"'
                    i += 1
                else:
                    quoted = not quoted
                i += 1
                continue
            arg.append(line[i])
            i += 1
        args.append(bytes(arg))


@stub("msvcrt.dll", "__set_app_type", "i", conv="cdecl", never="returns nothing (void)")
def __set_app_type(m, kind):
    m.state["app type"] = kind


@stub("msvcrt.dll", "__p__fmode", conv="cdecl", never="returns the address of the runtime's variable")
def __p__fmode(m):
    return _variable(m, "_fmode")


@stub("msvcrt.dll", "__p__commode", conv="cdecl", never="returns the address of the runtime's variable")
def __p__commode(m):
    return _variable(m, "_commode")


@stub("msvcrt.dll", "__p__acmdln", conv="cdecl", never="returns the address of the runtime's variable")
def __p__acmdln(m):
    return _variable(m, "_acmdln", m.state["command line"])


@stub("msvcrt.dll", "__getmainargs", "pppip", conv="cdecl", fails=Fail(0xFFFFFFFF, errno=stubs.ENOMEM))
def __getmainargs(m, argc, argv, envp, wildcard, startinfo):
    # The runtime's own copies: they live as long as the process.
    args = split_command_line(m.read_cstr(m.state["command line"]))
    pointers = [m.place_data(len(a) + 1, a + b"\0") for a in args] + [0]
    array = m.place_data(4 * len(pointers), struct.pack(f"<{len(pointers)}I", *pointers))
    environment = m.place_data(4)
    m.write_u32(argc, len(args))
    m.write_u32(argv, array)
    m.write_u32(envp, environment)
    m.calls[-1].detail["argv"] = args
    return 0


@stub("msvcrt.dll", "__setusermatherr", "p", conv="cdecl", never="returns nothing (void)")
def __setusermatherr(m, handler):
    return 0


@stub("msvcrt.dll", "signal", "ip", conv="cdecl", fails=Fail(0xFFFFFFFF, errno=stubs.EINVAL))
def signal(m, number, handler):
    return 0        # SIG_DFL was set before


def _exit_functions(m):
    return m.state.setdefault("onexit", [])


@stub("msvcrt.dll", "_onexit", "p", conv="cdecl", fails=Fail(0))
def _onexit(m, function):
    _exit_functions(m).append(function)
    return function


@stub("msvcrt.dll", "atexit", "p", conv="cdecl", fails=Fail(0xFFFFFFFF))
def atexit(m, function):
    _exit_functions(m).append(function)
    return 0


def _run_exit_functions(m):
    functions = _exit_functions(m)
    while functions:
        yield Call(functions.pop(), what="exit function")


@stub("msvcrt.dll", "_cexit", conv="cdecl", never="returns nothing (void)")
def _cexit(m):
    yield from _run_exit_functions(m)


@stub("msvcrt.dll", "exit", "i", conv="cdecl", never="ends the process")
def msvcrt_exit(m, code):
    yield from _run_exit_functions(m)
    raise ProgramExit(code, "exit")


@stub("msvcrt.dll", "_exit", "i", conv="cdecl", never="ends the process")
def _exit(m, code):
    raise ProgramExit(code, "_exit")


@stub("kernel32.dll", "ExitProcess", "u", never="ends the process")
def ExitProcess(m, code):
    raise ProgramExit(code, "ExitProcess")


@stub("kernel32.dll", "GetStartupInfoA", "p", never="returns nothing (void)")
def GetStartupInfoA(m, info):
    show = m.launcher.show_command
    fields = [STARTUPINFOA.size] + [0] * 10 + [STARTF_USESHOWWINDOW if show is not None else 0, show or 0, 0,
                                               0, 0, 0, 0]
    m.write(info, struct.pack(STARTUPINFOA.format, *fields))


@stub("kernel32.dll", "SetUnhandledExceptionFilter", "p", never="returns the filter it replaces")
def SetUnhandledExceptionFilter(m, filter_function):
    previous = m.state.get("exception filter", 0)
    m.state["exception filter"] = filter_function
    return previous


@stub("kernel32.dll", "GetCurrentThreadId", never="returns the thread's id")
def GetCurrentThreadId(m):
    return m.read_u32(TEB_BASE + 0x24)


# The static C++ runtime's start-up takes a semaphore for its one-time initialisations.
@stub("kernel32.dll", "CreateSemaphoreW", "piip", fails=Fail(0, last_error=ERROR_NOT_ENOUGH_MEMORY))
def CreateSemaphoreW(m, security, initial, maximum, name):
    return open_handle(m, "semaphore", count=initial, maximum=maximum)


@stub("kernel32.dll", "ReleaseSemaphore", "pip", fails=Fail(0, last_error=ERROR_TOO_MANY_POSTS))
def ReleaseSemaphore(m, handle, count, previous):
    kind, detail = m.handles.get(handle, (None, None))
    if kind != "semaphore":
        m.last_error = ERROR_INVALID_HANDLE
        return 0
    if previous:
        m.write_u32(previous, detail["count"])
    detail["count"] += count
    return 1


@stub("kernel32.dll", "IsDBCSLeadByte", "u",
      never="its failure is its answer 0, not a lead byte, which code page 1252 gives every byte: a failure "
            "changes nothing")
def IsDBCSLeadByte(m, byte):
    return 0        # code page 1252 has no double-byte characters


# ---------------------------------------------------------------------------------------------
# kernel32: command line, module path, DLL search, current directory

@stub("kernel32.dll", "GetCommandLineA", never="returns the process's command line")
def GetCommandLineA(m):
    return m.state["command line"]


@stub("kernel32.dll", "GetProcAddress", "pp", fails=Fail(0, last_error=ERROR_PROC_NOT_FOUND))
def GetProcAddress(m, handle, name):
    if name >= 0x10000 and m.read_cstr(name).decode("latin-1") in m.launcher.missing_functions:
        m.last_error = ERROR_PROC_NOT_FOUND
        return 0
    return stubs.GetProcAddress(m, handle, name)


@stub("kernel32.dll", "SetDefaultDllDirectories", "u", fails=Fail(0, last_error=ERROR_INVALID_PARAMETER))
def SetDefaultDllDirectories(m, flags):
    m.launcher.dll_search.append(("SetDefaultDllDirectories", flags))
    if not m.launcher.default_dll_directories_result:
        m.last_error = ERROR_INVALID_PARAMETER
    return m.launcher.default_dll_directories_result


# Failing, it leaves the DLL directory as it was.
@stub("kernel32.dll", "SetDllDirectoryA", "t", fails=Fail(0, last_error=ERROR_INVALID_PARAMETER))
def SetDllDirectoryA(m, path):
    m.launcher.dll_search.append(("SetDllDirectoryA", path))
    m.launcher.dll_directory = path
    return 1


@stub("kernel32.dll", "GetCurrentDirectoryA", "up", fails=Fail(0, last_error=ERROR_ACCESS_DENIED))
def GetCurrentDirectoryA(m, size, buffer):
    error = m.launcher.current_dir_error
    if error is not None:
        m.last_error = error
        return 0
    path = m.files.current_dir.encode("cp1252")
    if len(path) >= size:
        return len(path) + 1            # the size it needs, NUL included; nothing written
    m.write(buffer, path + b"\0")
    return len(path)


@stub("kernel32.dll", "SetCurrentDirectoryA", "t", fails=Fail(0, last_error=ERROR_ACCESS_DENIED))
def SetCurrentDirectoryA(m, path):
    target = full_path(m, path)
    m.calls[-1].detail["full path"] = target
    if not os.path.isdir(m.files.host_path(target)):
        m.last_error = _missing_error(m, path)
        return 0
    m.files.current_dir = target.decode("cp1252")
    return 1


# ---------------------------------------------------------------------------------------------
# kernel32: files

@stub("kernel32.dll", "GetFileAttributesA", "t", fails=Fail(INVALID_FILE_ATTRIBUTES, last_error=ERROR_ACCESS_DENIED))
def GetFileAttributesA(m, path):
    attributes = attributes_of(m, path)
    if attributes is None:
        m.last_error = _missing_error(m, path)
        return INVALID_FILE_ATTRIBUTES
    return attributes


@stub("kernel32.dll", "SetFileAttributesA", "tu", fails=Fail(0, last_error=ERROR_ACCESS_DENIED))
def SetFileAttributesA(m, path, attributes):
    if attributes_of(m, path) is None:
        m.last_error = _missing_error(m, path)
        return 0
    if m.launcher.set_attributes_error is not None:
        m.last_error = m.launcher.set_attributes_error
        return 0
    set_attributes(m, path, attributes)
    return 1


# Failing, it is a target held open by another program (a virus scanner); the target is untouched.
@stub("kernel32.dll", "CopyFileA", "ttu", fails=Fail(0, last_error=ERROR_SHARING_VIOLATION))
def CopyFileA(m, source, target, fail_if_exists):
    w = m.launcher
    source_host, target_host = _host(m, source), _host(m, target)
    m.calls[-1].detail.update(source=full_path(m, source), target=full_path(m, target))
    error = None
    if source in w.copy_errors:
        error = w.copy_errors[source]
    elif source == b"" or not os.path.exists(source_host):
        error = ERROR_PATH_NOT_FOUND if source == b"" else _missing_error(m, source)
    elif os.path.isdir(source_host):
        error = ERROR_ACCESS_DENIED
    elif not os.path.isdir(os.path.dirname(target_host)):
        error = ERROR_PATH_NOT_FOUND
    elif os.path.exists(target_host) and fail_if_exists:
        error = ERROR_FILE_EXISTS
    elif os.path.isdir(target_host) or (attributes_of(m, target) or 0) & FILE_ATTRIBUTE_READONLY:
        error = ERROR_ACCESS_DENIED
    if error is not None:
        m.last_error = error
        return 0
    shutil.copyfile(source_host, target_host)
    # The copy takes the source's attributes, and is marked for archiving.
    w.attributes[target_host] = (attributes_of(m, source) or 0) | FILE_ATTRIBUTE_ARCHIVE
    return 1


@stub("kernel32.dll", "CreateFileA", "tuupuup", fails=Fail(INVALID_HANDLE_VALUE, last_error=ERROR_ACCESS_DENIED))
def CreateFileA(m, path, access, share, security, disposition, flags, template):
    m.calls[-1].detail.update(full_path=full_path(m, path))
    if access != GENERIC_READ or disposition != OPEN_EXISTING:
        raise EmulationFault(f"CreateFileA({path!r}, access {access:#x}, disposition {disposition}): only "
                             f"opening an existing file for reading is emulated")
    host = _host(m, path)
    if not os.path.isfile(host):
        m.last_error = ERROR_ACCESS_DENIED if os.path.isdir(host) else _missing_error(m, path)
        return INVALID_HANDLE_VALUE
    with open(host, "rb") as f:
        data = f.read()
    return open_handle(m, "file", path=full_path(m, path), host=host, data=data, position=0, reads=[])


def _read_fails(m, handle, buffer, count, read_address, overlapped):
    if read_address:
        m.write_u32(read_address, 0)
    return 0


@stub("kernel32.dll", "ReadFile", "pupup", fails=Fail(last_error=ERROR_READ_FAULT, effect=_read_fails))
def ReadFile(m, handle, buffer, count, read_address, overlapped):
    kind, detail = m.handles.get(handle, (None, None))
    if kind != "file":
        m.last_error = ERROR_INVALID_HANDLE
        return 0
    if read_address == 0 or overlapped != 0:
        raise EmulationFault("ReadFile: a synchronous read needs the address of the count read, and no OVERLAPPED")
    w = m.launcher
    position = detail["position"]
    end = len(detail["data"])
    bad = m.files.bad_from.get(detail["host"])
    if bad is not None and position >= bad:
        m.write_u32(read_address, 0)
        detail["reads"].append((count, None))
        m.last_error = w.read_error
        return 0
    if bad is not None:
        end = min(end, bad)
    take = min(count, end - position, w.read_chunk or count)
    m.write(buffer, detail["data"][position:position + take])
    m.write_u32(read_address, take)
    detail["position"] = position + take
    detail["reads"].append((count, take))
    m.calls[-1].detail.update(asked=count, read=take)
    return 1


def _process_id_fault(m, function, handle):
    what = m.launcher.process_ids.get(handle)
    if what is not None:
        offset = PROCESS_INFORMATION.offset("dwProcessId" if what == "process id" else "dwThreadId")
        raise RecordFault(f"{function}({handle:#x}): that is the {what} CreateProcessA wrote at offset {offset} "
                          f"of the {PROCESS_INFORMATION.size}-byte PROCESS_INFORMATION, not a handle: the program "
                          f"reads the record with another layout")


def _close_fails(m, handle):
    CloseHandle(m, handle)      # the handle is gone all the same
    return 0


@stub("kernel32.dll", "CloseHandle", "p", fails=Fail(last_error=ERROR_INVALID_HANDLE, effect=_close_fails))
def CloseHandle(m, handle):
    _process_id_fault(m, "CloseHandle", handle)
    return stubs.CloseHandle(m, handle)


# ---------------------------------------------------------------------------------------------
# kernel32: another program (the setup program)

def _startup_record(m, command_line, startup):
    """Decodes the command line and STARTUPINFOA into the call's detail; RecordFault for a wrong size."""
    size = m.read_u32(startup)
    detail = m.calls[-1].detail
    detail.update(command_line=None if command_line == 0 else m.read_cstr(command_line), startup_cb=size)
    if size != STARTUPINFOA.size:
        raise RecordFault(f"CreateProcessA: STARTUPINFOA.cb is {size}; the 32-bit STARTUPINFOA is "
                          f"{STARTUPINFOA.size} bytes")
    detail["startup"] = STARTUPINFOA.read(m, startup)
    return detail


def _not_started(m, application, command_line, process_security, thread_security, inherit, flags, environment,
                 current_dir, startup, information):
    _startup_record(m, command_line, startup)      # checked all the same; nothing is started
    return 0


@stub("kernel32.dll", "CreateProcessA", "tpppuuptpp", fails=Fail(last_error=ERROR_ACCESS_DENIED, effect=_not_started))
def CreateProcessA(m, application, command_line, process_security, thread_security, inherit, flags,
                   environment, current_dir, startup, information):
    w = m.launcher
    detail = _startup_record(m, command_line, startup)
    if application is None:
        raise EmulationFault("CreateProcessA without an application name: the search is not emulated")
    path = full_path(m, application)
    run_dir = full_path(m, current_dir) if current_dir is not None else m.files.current_dir.encode("cp1252")
    detail.update(application_path=path, current_dir=run_dir)
    host = m.files.host_path(path)
    if w.create_process_error is not None or not os.path.isfile(host):
        m.last_error = w.create_process_error or _missing_error(m, application)
        return 0
    with open(host, "rb") as f:
        program = f.read()
    run = SetupRun(path, program, detail["command_line"], run_dir, None)
    run.dll_directory = w.dll_directory
    code = w.setup_exit_code
    run.exit_code = u32(code(run) if callable(code) else code)
    w.setup_runs.append(run)
    detail["started"] = run
    process = open_handle(m, "process", exit_code=run.exit_code, file=path)
    thread = open_handle(m, "thread", file=path)
    detail["process"] = process        # a judge asks whether the program waited for this one
    # Ids that are no handles: a program reading them as one is named (CloseHandle, WaitForSingleObject).
    process_id, thread_id = 0x1F40 + 8 * len(w.setup_runs), 0x1F44 + 8 * len(w.setup_runs)
    w.process_ids.update({process_id: "process id", thread_id: "thread id"})
    m.write(information, struct.pack(PROCESS_INFORMATION.format, process, thread, process_id, thread_id))
    return 1


def _wait_fails(m, handle, milliseconds):
    _process_id_fault(m, "WaitForSingleObject", handle)
    if m.handles.get(handle, ("",))[0] == "process":
        m.handles[handle][1]["exit_code"] = STILL_ACTIVE      # not seen ending
    return WAIT_FAILED


@stub("kernel32.dll", "WaitForSingleObject", "pu", fails=Fail(last_error=ERROR_INVALID_HANDLE, effect=_wait_fails))
def WaitForSingleObject(m, handle, milliseconds):
    _process_id_fault(m, "WaitForSingleObject", handle)
    if handle not in m.handles:
        m.last_error = ERROR_INVALID_HANDLE
        return WAIT_FAILED
    result, error = m.launcher.wait_result
    if m.handles[handle][0] == "process" and result != WAIT_OBJECT_0:
        m.handles[handle][1]["exit_code"] = STILL_ACTIVE      # not seen ending
        if error is not None:
            m.last_error = error
        return result
    return WAIT_OBJECT_0


# ---------------------------------------------------------------------------------------------
# kernel32: system texts, allocated for the caller

FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x100


# Failing, it allocates nothing and leaves the caller's pointer as it was.
@stub("kernel32.dll", "FormatMessageA", "upuupup", fails=Fail(0, last_error=ERROR_NOT_ENOUGH_MEMORY))
def FormatMessageA(m, flags, source, message_id, language, buffer, size, arguments):
    if not flags & FORMAT_MESSAGE_ALLOCATE_BUFFER:
        return stubs.FormatMessageA(m, flags, source, message_id, language, buffer, size, arguments)
    text = m.win32.system_messages.get(message_id)
    if text is None:
        m.write_u32(buffer, 0)
        m.last_error = ERROR_MR_MID_NOT_FOUND
        return 0
    block = m.heap.alloc(max(len(text) + 1, size))
    m.write(block, text + b"\0")
    m.launcher.local_blocks.add(block)
    m.write_u32(buffer, block)
    m.calls[-1].detail["text"] = text
    return len(text)


def _local_free_fails(m, block):
    # A release that fails cannot be retried: the block counts as given back.
    LocalFree(m, block)
    return block


@stub("kernel32.dll", "LocalFree", "p",
      fails=Fail(last_error=ERROR_INVALID_HANDLE, effect=_local_free_fails,
                 unless=lambda m, block: "a null block is ignored" if block == 0 else None))
def LocalFree(m, block):
    if block == 0:
        return 0
    if block not in m.launcher.local_blocks:
        raise EmulationFault(f"LocalFree({block:#x}): no block handed out by LocalAlloc or FormatMessageA")
    m.launcher.local_blocks.discard(block)
    m.heap.free(block)
    return 0


# ---------------------------------------------------------------------------------------------
# advapi32: the registry

def registry_key(m, path, values):
    """A test's key: path like b"HKEY_LOCAL_MACHINE\\SOFTWARE\\Ledgora", values {name: (type, data)}
    or an error code for a key that cannot be opened."""
    m.launcher.registry[path.decode("latin-1").upper()] = values


@stub("advapi32.dll", "RegOpenKeyExA", "ptuup", fails=Fail(ERROR_ACCESS_DENIED))
def RegOpenKeyExA(m, parent, subkey, options, access, result):
    if parent in HKEY_NAMES:
        base = HKEY_NAMES[parent]
    elif m.handles.get(parent, ("",))[0] == "registry key":
        base = m.handles[parent][1]["path"]
    else:
        return ERROR_INVALID_HANDLE
    path = base + ("\\" + subkey.decode("cp1252") if subkey else "")
    m.calls[-1].detail["key"] = path
    key = m.launcher.registry.get(path.upper())
    if key is None or isinstance(key, int):
        return key or ERROR_FILE_NOT_FOUND
    m.write_u32(result, open_handle(m, "registry key", path=path, access=access))
    return 0


@stub("advapi32.dll", "RegQueryValueExA", "ptpppp", fails=Fail(ERROR_ACCESS_DENIED))
def RegQueryValueExA(m, key, name, reserved, type_address, data, size_address):
    if m.handles.get(key, ("",))[0] != "registry key":
        return ERROR_INVALID_HANDLE
    detail = m.calls[-1].detail
    size = m.read_u32(size_address) if size_address else None
    detail["size"] = size
    values = m.launcher.registry[m.handles[key][1]["path"].upper()]
    value = {n.upper(): v for n, v in values.items()}.get((name or b"").upper())
    if value is None or isinstance(value, int):
        return value or ERROR_FILE_NOT_FOUND
    kind, content = value
    if type_address:
        m.write_u32(type_address, kind)
    if data and (size is None or size < len(content)):
        if size_address:
            m.write_u32(size_address, len(content))
        return ERROR_MORE_DATA
    if data:
        m.write(data, content)
    if size_address:
        m.write_u32(size_address, len(content))
    return 0


def _close_key_fails(m, key):
    RegCloseKey(m, key)        # the key is gone all the same
    return ERROR_INVALID_HANDLE


@stub("advapi32.dll", "RegCloseKey", "p", fails=Fail(effect=_close_key_fails))
def RegCloseKey(m, key):
    if m.handles.get(key, ("",))[0] != "registry key":
        raise EmulationFault(f"RegCloseKey({key:#x}): no such key is open")
    del m.handles[key]
    return 0


# ---------------------------------------------------------------------------------------------
# user32: resources of the program's own file

def _module_by_handle(m, handle):
    if handle == 0 and m.program is not None:
        return m.program
    for module in m.modules.values():
        if getattr(module, "base", None) == handle:
            return module
    raise EmulationFault(f"{handle:#x} is not the handle of a module mapped into the process")


def _resource_name(m, name):
    """An id (MAKEINTRESOURCE) or a name string, as the resource directory keeps it."""
    return name if name < 0x10000 else m.read_cstr(name).decode("cp1252").upper()


def find_resource(m, handle, kind, name):
    """(language, data) of the resource, or None. Of several languages the first is taken."""
    module = _module_by_handle(m, handle)
    key = ("resources", module.name)
    if key not in m.state:
        m.state[key] = module.image.resources()
    for (k, n, language), data in m.state[key].items():     # languages in ascending order, as filed
        if k == kind and n == name:
            return language, data
    return None


def resource_string(m, handle, number):
    """String `number` of the string table, or None."""
    found = find_resource(m, handle, RT_STRING, number // 16 + 1)
    if found is None:
        return None
    data, at = found[1], 0
    for index in range(16):
        length = struct.unpack_from("<H", data, at)[0]
        if index == number % 16:
            return data[at + 2:at + 2 + 2 * length].decode("utf-16-le") if length else None
        at += 2 + 2 * length
    return None


@stub("user32.dll", "LoadStringA", "pupi", fails=Fail(0, last_error=ERROR_RESOURCE_NAME_NOT_FOUND))
def LoadStringA(m, handle, number, buffer, size):
    text = resource_string(m, handle, number)
    m.calls[-1].detail["text"] = text
    if size <= 0:
        return 0
    ansi = (text or "").encode("cp1252", "replace")[:size - 1]
    m.write(buffer, ansi + b"\0")
    return len(ansi)


def parse_icon_group(data):
    """The images of an icon group: (width, height, colours, bit count, icon id) each."""
    _, kind, count = struct.unpack_from("<HHH", data, 0)
    images = []
    for i in range(count):
        width, height, colours, _, planes, bits, size, number = struct.unpack_from("<BBBBHHIH", data, 6 + 14 * i)
        images.append((width or 256, height or 256, colours, bits, number))
    return images


@stub("user32.dll", "LoadIconA", "pp", fails=Fail(0, last_error=ERROR_RESOURCE_NAME_NOT_FOUND))
def LoadIconA(m, handle, name):
    w = m.launcher
    detail = m.calls[-1].detail
    if handle == 0:
        icon = m.state.setdefault(("system icon", name), m.fake_handle())
        w.icons[icon] = ("system icon", name)
        return icon
    key = _resource_name(m, name)
    found = find_resource(m, handle, RT_GROUP_ICON, key)
    if found is None:
        m.last_error = ERROR_RESOURCE_NAME_NOT_FOUND
        return 0
    images = parse_icon_group(found[1])
    detail.update(language=found[0], images=images)
    for image in images:
        if find_resource(m, handle, RT_ICON, image[4]) is None:
            raise EmulationFault(f"icon group {key} names icon {image[4]}, which the file does not hold")
    icon = m.fake_handle()
    w.icons[icon] = ("icon", key, images)
    return icon


@stub("user32.dll", "LoadCursorA", "pp", fails=Fail(0, last_error=ERROR_RESOURCE_NAME_NOT_FOUND))
def LoadCursorA(m, handle, name):
    if handle != 0:
        raise EmulationFault("LoadCursorA from the program's resources is not emulated")
    cursor = m.state.setdefault(("system cursor", name), m.fake_handle())
    m.launcher.icons[cursor] = ("system cursor", name)
    return cursor


@stub("user32.dll", "LoadAcceleratorsA", "pp", fails=Fail(0, last_error=ERROR_RESOURCE_NAME_NOT_FOUND))
def LoadAcceleratorsA(m, handle, name):
    if find_resource(m, handle, RT_ACCELERATOR, _resource_name(m, name)) is None:
        m.last_error = ERROR_RESOURCE_NAME_NOT_FOUND
        return 0
    raise EmulationFault("accelerator tables are not emulated")


@stub("user32.dll", "TranslateAcceleratorA", "ppp", fails=Fail(0, last_error=ERROR_INVALID_HANDLE))
def TranslateAcceleratorA(m, window, table, message):
    return 0


def _sz_or_ord(data, at):
    """A dialog template's name or ordinal field: (value, offset after it)."""
    first = struct.unpack_from("<H", data, at)[0]
    if first == 0:
        return None, at + 2
    if first == 0xFFFF:
        return struct.unpack_from("<H", data, at + 2)[0], at + 4
    end = at
    while struct.unpack_from("<H", data, end)[0] != 0:
        end += 2
    return data[at:end].decode("utf-16-le"), end + 2


CONTROL_CLASSES = {0x80: "Button", 0x81: "Edit", 0x82: "Static", 0x83: "ListBox", 0x84: "ScrollBar",
                   0x85: "ComboBox"}


def parse_dialog(data):
    """A DLGTEMPLATE or DLGTEMPLATEEX: style, extended style, position, size, menu, class, caption,
    font (points, face), and the controls (class, id, style, position, size, text)."""
    extended = struct.unpack_from("<HH", data, 0) == (1, 0xFFFF)
    if extended:
        _, _, _, ex_style, style, count, x, y, cx, cy = struct.unpack_from("<HHIIIHhhhh", data, 0)
        at = 26
    else:
        style, ex_style, count, x, y, cx, cy = struct.unpack_from("<IIHhhhh", data, 0)
        at = 18
    menu, at = _sz_or_ord(data, at)
    window_class, at = _sz_or_ord(data, at)
    caption, at = _sz_or_ord(data, at)
    font = None
    if style & DS_SETFONT:
        points = struct.unpack_from("<H", data, at)[0]
        at += 6 if extended else 2
        face, at = _sz_or_ord(data, at)
        font = (points, face)
    controls = []
    for _ in range(count):
        at = (at + 3) & ~3
        if extended:
            _, c_ex_style, c_style, cx_, cy_, cw, ch, number = struct.unpack_from("<IIIhhhhI", data, at)
            at += 24
        else:
            c_style, c_ex_style, cx_, cy_, cw, ch, number = struct.unpack_from("<IIhhhhH", data, at)
            at += 18
            number = s32(number | (0xFFFF0000 if number & 0x8000 else 0))
        kind, at = _sz_or_ord(data, at)
        text, at = _sz_or_ord(data, at)
        extra = struct.unpack_from("<H", data, at)[0]
        at += 2 + extra
        controls.append({"class": CONTROL_CLASSES.get(kind, kind), "id": number, "style": c_style,
                         "ex_style": c_ex_style, "position": (cx_, cy_), "size": (cw, ch), "text": text})
    return {"style": style, "ex_style": ex_style, "position": (x, y), "size": (cx, cy), "menu": menu,
            "class": window_class, "caption": caption, "font": font, "controls": controls}


# ---------------------------------------------------------------------------------------------
# user32: window classes, windows, messages

def message_name(message):
    return MESSAGE_NAMES.get(message, f"message {message:#x}")


def send(m, window, message, wparam=0, lparam=0):
    """Calls the window's procedure with a message as the system does (callee-cleans, four
    arguments, checked on return). A dialog's messages go to its dialog procedure."""
    what = (f"{'dialog' if window.kind == 'dialog' else 'window'} procedure of {window.name}, "
            f"{message_name(message)}")
    record = [window.kind, window.name, message_name(message), None]
    m.launcher.callbacks.append(record)
    result = yield Call(window.procedure, (window.hwnd, message, u32(wparam), u32(lparam)), "stdcall", what=what)
    record[3] = result
    if window.kind == "dialog" and message == WM_PAINT:
        window.needs_paint = False        # the system's dialog procedure paints what the dialog's left
    return result


def _window(m, hwnd):
    window = m.launcher.windows.get(hwnd)
    if window is None or window.destroyed:
        return None
    return window


def destroy(m, window):
    """DestroyWindow: WM_DESTROY, then WM_NCDESTROY."""
    window.visible = False
    yield from send(m, window, WM_DESTROY)
    yield from send(m, window, WM_NCDESTROY)
    window.destroyed = True


def _class_record_size(m, record):
    size = m.read_u32(record)
    m.calls[-1].detail["cbSize"] = size
    if size != WNDCLASSEXA.size:
        raise RecordFault(f"RegisterClassExA: cbSize is {size}; the 32-bit WNDCLASSEXA is {WNDCLASSEXA.size} bytes")


def _not_registered(m, record):
    _class_record_size(m, record)      # checked all the same; nothing is registered
    return 0


@stub("user32.dll", "RegisterClassExA", "p", fails=Fail(last_error=ERROR_NOT_ENOUGH_MEMORY, effect=_not_registered))
def RegisterClassExA(m, record):
    _class_record_size(m, record)
    fields = WNDCLASSEXA.read(m, record)
    name_address = fields["lpszClassName"]
    fields["lpszClassName"] = name_address if name_address < 0x10000 else m.read_cstr(name_address)
    if fields["lpszMenuName"] >= 0x10000:
        fields["lpszMenuName"] = m.read_cstr(fields["lpszMenuName"])
    m.calls[-1].detail.update(fields)
    key = fields["lpszClassName"].decode("cp1252").upper()
    if key in m.launcher.classes:
        m.last_error = 1410      # ERROR_CLASS_ALREADY_EXISTS
        return 0
    m.launcher.classes[key] = fields
    return 0xC000 + len(m.launcher.classes)


# Failing, it creates nothing and calls no procedure.
@stub("user32.dll", "CreateWindowExA", "uttuiiiipppp", fails=Fail(0, last_error=ERROR_NOT_ENOUGH_MEMORY))
def CreateWindowExA(m, ex_style, class_name, title, style, x, y, width, height, parent, menu, instance, param):
    w = m.launcher
    if class_name is None:
        raise EmulationFault("CreateWindowExA by class atom is not emulated")
    window_class = w.classes.get(class_name.decode("cp1252").upper())
    if window_class is None:
        m.last_error = ERROR_CLASS_DOES_NOT_EXIST
        return 0
    hwnd = m.fake_handle()
    window = Window(hwnd, "window", f"class {class_name.decode('cp1252')}", window_class["lpfnWndProc"], style, parent)
    w.windows[hwnd] = window
    m.calls[-1].detail["hwnd"] = hwnd
    create = m.heap.alloc(CREATESTRUCTA.size)
    class_address, title_address = m.calls[-1].raw[1:3]
    m.write(create, struct.pack(CREATESTRUCTA.format, param, instance, menu, parent, height, width, y, x, style,
                                title_address, class_address, ex_style))
    created = (yield from send(m, window, WM_NCCREATE, 0, create)) != 0
    if created:
        created = s32((yield from send(m, window, WM_CREATE, 0, create))) != -1
    m.heap.free(create)
    if not created:
        yield from destroy(m, window)
        return 0
    if window.visible:
        window.shown.append(None)
    return hwnd


@stub("user32.dll", "DefWindowProcA", "puuu", never="returns the message's result")
def DefWindowProcA(m, hwnd, message, wparam, lparam):
    if message == WM_NCCREATE:
        return 1
    if message == WM_CLOSE:
        window = _window(m, hwnd)
        if window is not None:
            yield from destroy(m, window)
    return 0


@stub("user32.dll", "DestroyWindow", "p", fails=Fail(0, last_error=ERROR_INVALID_WINDOW_HANDLE))
def DestroyWindow(m, hwnd):
    window = _window(m, hwnd)
    if window is None:
        m.last_error = 1400      # ERROR_INVALID_WINDOW_HANDLE
        return 0
    yield from destroy(m, window)
    return 1


@stub("user32.dll", "ShowWindow", "pi", never="returns whether the window was visible before, not whether it succeeded")
def ShowWindow(m, hwnd, command):
    window = _window(m, hwnd)
    if window is None:
        return 0
    was = window.visible
    window.shown.append(command)
    window.visible = command != SW_HIDE
    window.needs_paint = window.needs_paint or (window.visible and not was)
    return int(was)


@stub("user32.dll", "UpdateWindow", "p", fails=Fail(0, last_error=ERROR_INVALID_WINDOW_HANDLE))
def UpdateWindow(m, hwnd):
    window = _window(m, hwnd)
    if window is None:
        return 0
    m.calls[-1].detail["painted"] = window.visible and window.needs_paint
    if window.visible and window.needs_paint:
        yield from send(m, window, WM_PAINT)
        window.needs_paint = False
    return 1


@stub("user32.dll", "BeginPaint", "pp", fails=Fail(0))
def BeginPaint(m, hwnd, paint):
    dc = m.state.setdefault("paint dc", m.fake_handle())
    m.write(paint, struct.pack("<IIiiiiII", dc, 0, 0, 0, 640, 480, 0, 0) + bytes(PAINTSTRUCT_SIZE - 32))
    return dc


@stub("user32.dll", "EndPaint", "pp", never="documented to return nonzero always")
def EndPaint(m, hwnd, paint):
    window = _window(m, hwnd)
    if window is not None:
        window.needs_paint = False
    return 1


@stub("user32.dll", "GetClientRect", "pp", fails=Fail(0, last_error=ERROR_INVALID_WINDOW_HANDLE))
def GetClientRect(m, hwnd, rect):
    m.write(rect, struct.pack("<iiii", 0, 0, 640, 480))
    return 1


@stub("user32.dll", "DrawTextA", "ppipu", fails=Fail(0))
def DrawTextA(m, dc, text, count, rect, flags):
    m.calls[-1].detail["text"] = m.read_cstr(text) if count < 0 else m.read(text, count)
    return 16


@stub("user32.dll", "PostQuitMessage", "i", never="returns nothing (void)")
def PostQuitMessage(m, code):
    m.launcher.quit = code


MAX_MESSAGES = 10000


def _next_message(m):
    """The next posted message, or a quit request as (None, WM_QUIT, code, 0), or None."""
    w = m.launcher
    w.gets += 1
    if w.gets > MAX_MESSAGES:
        raise EmulationFault(f"{MAX_MESSAGES} messages fetched: the program's loop never ends")
    if w.queue:
        return w.queue.pop(0)
    if w.quit is not None:
        return (0, WM_QUIT, w.quit, 0)
    return None


def dispatch(m, message):
    hwnd, number, wparam, lparam = message
    window = _window(m, hwnd)
    if window is None:
        return 0
    return (yield from send(m, window, number, wparam, lparam))


# Failing, it takes no message from the queue.
@stub("user32.dll", "GetMessageA", "ppuu", fails=Fail(0xFFFFFFFF, last_error=ERROR_INVALID_WINDOW_HANDLE))
def GetMessageA(m, address, hwnd, first, last):
    message = _next_message(m)
    if message is None:
        raise EmulationFault("GetMessageA: no message is posted and no quit requested: the program would wait "
                             "for ever")
    if message[1] == WM_QUIT:
        m.launcher.quit = None
    m.write(address, struct.pack(MSG.format, *message, 0, 0, 0))
    m.calls[-1].detail["message"] = message
    return 0 if message[1] == WM_QUIT else 1


@stub("user32.dll", "TranslateMessage", "p", never="answers whether the message was translated; it has no failure")
def TranslateMessage(m, address):
    m.calls[-1].detail["message"] = stubs._message_at(m, address)
    return 0


@stub("user32.dll", "DispatchMessageA", "p", never="returns the window procedure's result")
def DispatchMessageA(m, address):
    message = stubs._message_at(m, address)
    m.calls[-1].detail["message"] = message
    return (yield from dispatch(m, message))


# ---------------------------------------------------------------------------------------------
# user32: the modal dialog and message boxes

# Failing, it creates no dialog and calls no procedure: 0 is its answer for an owner it does not
# take, -1 for any other failure.
@stub("user32.dll", "DialogBoxParamA", "ppppu", fails=Fail(0, last_error=ERROR_INVALID_WINDOW_HANDLE))
def DialogBoxParamA(m, instance, template, owner, procedure, param):
    w = m.launcher
    detail = m.calls[-1].detail
    name = _resource_name(m, template)
    found = find_resource(m, instance, RT_DIALOG, name)
    if found is None:
        m.last_error = ERROR_RESOURCE_NAME_NOT_FOUND
        return 0xFFFFFFFF
    dialog = parse_dialog(found[1])
    detail.update(language=found[0], template=dialog)
    if owner != 0 and _window(m, owner) is None:
        m.last_error = 1400
        return 0
    hwnd = m.fake_handle()
    window = Window(hwnd, "dialog", f"dialog {name}", procedure, dialog["style"], owner)
    w.windows[hwnd] = window
    detail["hwnd"] = hwnd
    if dialog["style"] & DS_SETFONT:
        yield from send(m, window, WM_SETFONT, m.state.setdefault("dialog font", m.fake_handle()), 0)
    first_control = m.fake_handle() if dialog["controls"] else 0
    yield from send(m, window, WM_INITDIALOG, first_control, param)
    # The dialog's modal loop: until EndDialog, or a quit request, which it leaves posted for the
    # program's own loop.
    while window.ended is None and not window.destroyed:
        message = _next_message(m)
        if message is None:
            raise EmulationFault(f"the modal loop of dialog {name} waits for input that never comes (no EndDialog, "
                                 f"no quit request)")
        if message[1] == WM_QUIT:
            break
        yield from dispatch(m, message)
    if not window.destroyed:
        yield from destroy(m, window)
    return window.ended or 0


@stub("user32.dll", "EndDialog", "pi", fails=Fail(0, last_error=ERROR_INVALID_WINDOW_HANDLE))
def EndDialog(m, hwnd, result):
    window = _window(m, hwnd)
    if window is None or window.kind != "dialog":
        m.last_error = 1400
        return 0
    window.ended = result
    return 1


# Failing, it shows nothing: the box's text is only in the call record.
@stub("user32.dll", "MessageBoxA", "pttu", fails=Fail(0, last_error=ERROR_NOT_ENOUGH_MEMORY))
def MessageBoxA(m, owner, text, caption, flags):
    w = m.launcher
    w.boxes.append(MessageBox(owner, text, caption, flags, w.quit is not None))
    return w.box_answer


# ---------------------------------------------------------------------------------------------
# user32: wsprintfA (caller-cleans, variable arguments)

def _format(m, fmt, next_argument):
    out, i = bytearray(), 0
    while i < len(fmt):
        c = fmt[i:i + 1]
        i += 1
        if c != b"%":
            out += c
            continue
        modifiers = bytearray()
        while i < len(fmt) and fmt[i:i + 1] in b"-#0123456789.lh":
            modifiers += fmt[i:i + 1]
            i += 1
        kind = fmt[i:i + 1]
        i += 1
        if kind == b"%":
            out += b"%"
            continue
        flags = modifiers.replace(b"l", b"").replace(b"h", b"")
        left = flags.startswith(b"-")
        flags = flags.lstrip(b"-#")
        zero = flags.startswith(b"0")
        width, _, precision = flags.decode().partition(".")
        width = int(width or 0)
        value = next_argument()
        if kind == b"s":
            text = b"(null)" if value == 0 else m.read_cstr(value)
            if precision:
                text = text[:int(precision)]
        elif kind == b"c":
            text = bytes([value & 0xFF])
        elif kind in (b"d", b"i"):
            text = str(s32(value)).encode()
        elif kind == b"u":
            text = str(value).encode()
        elif kind in (b"x", b"X"):
            text = (f"{value:x}" if kind == b"x" else f"{value:X}").encode()
        else:
            raise EmulationFault(f"wsprintfA: conversion %{modifiers.decode()}{kind.decode()} is not emulated")
        pad = width - len(text)
        if pad > 0:
            text = text + b" " * pad if left else (b"0" if zero and kind != b"s" else b" ") * pad + text
        out += text
    return bytes(out)


WSPRINTF_LIMIT = 1024


def _nothing_formatted(m, buffer, fmt):
    m.write(buffer, b"\0")
    return 0


@stub("user32.dll", "wsprintfA", "pt", conv="cdecl", fails=Fail(effect=_nothing_formatted))
def wsprintfA(m, buffer, fmt):
    arguments_at = m.reg(X.UC_X86_REG_ESP) + 12       # return address, buffer, format, then the rest
    taken = []

    def next_argument():
        value = m.read_u32(arguments_at + 4 * len(taken))
        taken.append(value)
        return value

    text = _format(m, fmt, next_argument)[:WSPRINTF_LIMIT - 1]
    m.write(buffer, text + b"\0")
    m.calls[-1].detail.update(arguments=taken, text=text)
    return len(text)
