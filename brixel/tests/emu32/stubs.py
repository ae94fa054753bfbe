"""Stubs for what the emulated DLLs import: the C runtime pieces, kernel32's basics, and the Win32
functions the exports call, each recording what it received and answering as the test scripts.

A stub is declared once, for every machine:

    @stub("kernel32.dll", "GetLastError")                      # stdcall, no arguments
    @stub("msvcrt.dll", "calloc", "uu", conv="cdecl")           # caller-cleans, two arguments
    @stub("example.dll", "ByNumber", "pu", ordinal=7)           # imported by ordinal

Argument kinds: u unsigned, i signed, p address (an int), t text (bytes, or None for a null
address); a 64-bit argument takes two kinds, low word first. The handler gets the machine and
the converted arguments and returns EAX (EDX:EAX with wide=True). A handler that needs to run
emulated code is a generator and yields pe32_loader.Call(...) for each call; the value it
returns is the stub's result. Every stub call is appended to machine.calls; a test changes an
answer with machine.script(name, value_or_function) or through machine.win32.

Each stub also says how its function fails, as the function's documentation says it fails, for
the fault plan (fault_plan.py), which fails the calls of the code under test one by one:

    @stub("kernel32.dll", "ReadFile", "pupup", fails=Fail(0, last_error=ERROR_READ_FAULT))
    @stub("kernel32.dll", "GetLastError", never="returns the thread's last error")

Fail(result, last_error=, errno=) answers with the failure result and sets the error as the
function does; effect=function(m, *args) does what else the failure does (a short read, a handle
released all the same) and returns the result; unless=function(m, *args) gives the reason why a
call with these arguments cannot fail (GetModuleHandleA of the program itself), else None.
"""
import atexit
import collections
import ntpath
import os
import shutil
import struct
import tempfile

from pe32_loader import Call, EmulationFault, HEAP_BASE, HEAP_SIZE, StubModule, align, s32, u32

# Modules answered by stubs even when nothing of them is stubbed (never searched for on disk).
SYSTEM_MODULES = {"kernel32.dll", "msvcrt.dll", "user32.dll", "shell32.dll", "ole32.dll", "mpr.dll",
                  "advapi32.dll", "ntdll.dll", "oleaut32.dll", "gdi32.dll"}

ERROR_FILE_NOT_FOUND = 2
ERROR_ACCESS_DENIED = 5
ERROR_INVALID_HANDLE = 6
ERROR_NOT_ENOUGH_MEMORY = 8
ERROR_WRITE_FAULT = 29
ERROR_READ_FAULT = 30
ERROR_INVALID_PARAMETER = 87
ERROR_INSUFFICIENT_BUFFER = 122
ERROR_NO_MORE_ITEMS = 259
ERROR_INVALID_ADDRESS = 487
ERROR_NO_UNICODE_TRANSLATION = 1113
ERROR_NO_NETWORK = 1222
ERROR_MOD_NOT_FOUND = 126
ERROR_PROC_NOT_FOUND = 127
ERROR_MR_MID_NOT_FOUND = 317
WAIT_FAILED = 0xFFFFFFFF
E_INVALIDARG = 0x80070057
E_NOINTERFACE = 0x80004002
E_FAIL = 0x80004005
E_OUTOFMEMORY = 0x8007000E
# errno values of msvcrt
ENOENT, EIO, EBADF, ENOMEM, EACCES, EEXIST, EINVAL, ENOSPC = 2, 5, 9, 12, 13, 17, 22, 28
ERRNO_TEXTS = {0: b"No error", ENOENT: b"No such file or directory", EIO: b"Input/output error",
               EBADF: b"Bad file descriptor", ENOMEM: b"Not enough space", EACCES: b"Permission denied",
               EEXIST: b"File exists", EINVAL: b"Invalid argument", ENOSPC: b"No space left on device"}


class RecordFault(EmulationFault):
    """A Win32 record reached a stub with a size or layout that Windows would not take."""


class StubCall:
    """One recorded call: module, name, converted arguments, raw 32-bit arguments, and details the
    stub added (a decoded record, for example)."""

    def __init__(self, module, name, args, raw):
        self.module, self.name, self.args, self.raw = module, name, args, raw
        self.detail = {}
        self.site = None         # the return address
        self.failed = False      # failed by the fault plan
        self.result = None       # what the stub answered (None for one that calls emulated code)

    def __repr__(self):
        return f"{self.name}{self.args!r}" + (f" {self.detail}" if self.detail else "")


class Fail:
    """How a function fails, as its documentation says: the failure result, with the last error
    or errno set as the function sets them. effect(m, *args), when given, does what else the
    failure does and returns the result instead; unless(m, *args) gives the reason why a call
    with these arguments cannot fail (None: it can)."""

    def __init__(self, result=0, last_error=None, errno=None, effect=None, unless=None):
        self.result, self.last_error, self.errno = result, last_error, errno
        self.effect, self.unless = effect, unless

    def __call__(self, m, *args):
        if self.last_error is not None:
            m.last_error = self.last_error
        if self.errno is not None:
            set_errno(m, self.errno)
        return self.effect(m, *args) if self.effect is not None else self.result

    def cannot_fail(self, m, args):
        return self.unless(m, *args) if self.unless is not None else None


class Stub:
    def __init__(self, module, name, kinds="", conv="stdcall", ordinal=None, handler=None, code=None,
                 wide=False, fails=None, never=None):
        self.module, self.name, self.kinds, self.conv = module, name, kinds, conv
        self.ordinal, self.handler, self.code, self.wide = ordinal, handler, code, wide
        self.nargs = len(kinds)
        # For the fault plan: how the function fails (a Fail), or why it cannot fail.
        self.fails, self.never = fails, never
        if (fails is None) == (never is None):
            raise ValueError(f"{module}!{name}: say how it fails (fails=Fail(...)) or why it cannot (never=...)")

    @property
    def label(self):
        return f"{self.module}!{self.name}"

    def invoke(self, m, raw, site=None):
        args = tuple(_convert(m, kind, value) for kind, value in zip(self.kinds, raw))
        call = StubCall(self.module, self.name, args, raw)
        call.site = site
        m.calls.append(call)
        plan = m.fault_plan
        if plan is not None and plan.fails(m, self, site, args):
            call.failed = True
            result = self.fails(m, *args)
        else:
            script = m.scripts.get(self.name)
            if script is not None:
                result = script(m, *args) if callable(script) else script
            else:
                result = self.handler(m, *args)
        if not hasattr(result, "send"):
            call.result = result
        return result


def _convert(m, kind, value):
    if kind == "t":
        return None if value == 0 else m.read_cstr(value)
    if kind == "i":
        return s32(value)
    return value


class StubSet:
    """Every stub, data import and per-machine set-up, by module. A set made with a parent has
    the parent's stubs, data and set-ups as well; its own stubs of the same names win."""

    def __init__(self, parent=None):
        self.parent = parent
        self.stubs = {}        # (module, name or ordinal) -> Stub
        self.data = {}         # (module, name) -> (size, initial bytes)
        self.setups = []       # functions run once for each new machine

    def stub(self, module, name, kinds="", conv="stdcall", ordinal=None, wide=False, fails=None, never=None):
        """Registers the decorated handler; wide: it returns a 64-bit result (EDX:EAX); fails: how
        the function fails (a Fail), or never: why it cannot."""
        def register(handler):
            s = Stub(module, name, kinds, conv, ordinal, handler, wide=wide, fails=fails, never=never)
            self.stubs[(module, name)] = s
            if ordinal is not None:
                self.stubs[(module, ordinal)] = s
            return handler
        return register

    def code(self, module, name, hex_code, conv="cdecl", never=None):
        """A stub in machine code: runs without leaving the emulator (for hot calls); a
        callee-cleans one ends in its own `ret 4n`. Its calls are not recorded, and the fault
        plan fails none of them: never says why the function cannot fail."""
        self.stubs[(module, name)] = Stub(module, name, conv=conv, code=bytes.fromhex(hex_code), never=never)

    def data_import(self, module, name, size, initial=b""):
        self.data[(module, name)] = (size, initial)

    def setup(self, function):
        self.setups.append(function)
        return function

    def has_module(self, module):
        return (module in SYSTEM_MODULES or any(key[0] == module for key in self.stubs)
                or (self.parent is not None and self.parent.has_module(module)))

    def attach(self, m):
        if self.parent is not None:
            self.parent.attach(m)
        for function in self.setups:
            function(m)

    def find(self, module, key):
        """The Stub for (module, name or ordinal), or None."""
        stub = self.stubs.get((module, key))
        if stub is None and self.parent is not None:
            return self.parent.find(module, key)
        return stub

    def find_data(self, module, name):
        if (module, name) in self.data:
            return self.data[(module, name)]
        return self.parent.find_data(module, name) if self.parent is not None else None

    def bind(self, m, module, name, ordinal):
        """Address of the import: its stub, its data, or a trap that fails loudly when called."""
        data = self.find_data(module, name) if name is not None else None
        if data is not None:
            size, initial = data
            return m.place_data(size, initial)
        stub = self.find(module, name if name is not None else ordinal)
        if stub is None:
            return m.place_trap(f"{module}!{name if name is not None else '#%d' % ordinal}")
        return m.place_stub(stub)


STUBS = StubSet()
stub = STUBS.stub


# ---------------------------------------------------------------------------------------------
# Per-machine state: heap, handles, scripted Win32 answers

class Heap:
    """malloc and friends over one region. Each block is followed by guard bytes, and a freed
    block is poisoned and reused only after every older free of its size, so overruns and use
    after free show up."""

    GUARD = b"\xFD" * 8

    def __init__(self, m, base=HEAP_BASE, size=HEAP_SIZE):
        self.m, self.base, self.end = m, base, base + size
        self.next = base
        self.live = {}         # address -> size
        self.freed = {}        # rounded size -> deque of freed addresses, oldest first

    def alloc(self, size, zero=False):
        rounded = align(size + len(self.GUARD), 16)
        reusable = self.freed.get(rounded)
        if reusable:
            address = reusable.popleft()
        else:
            address = self.next
            if address + rounded > self.end:
                raise EmulationFault(f"the emulated heap ({(self.end - self.base) >> 20} MB) is exhausted")
            self.next = address + rounded
        self.m.write(address, (b"\0" if zero else b"\xCD") * size + self.GUARD)
        self.live[address] = size
        return address

    def free(self, address):
        if address == 0:
            return
        size = self.live.pop(address, None)
        if size is None:
            raise EmulationFault(f"free of {address:#x}, which is not a live heap block")
        self.check_block(address, size)
        self.m.write(address, b"\xDD" * size)
        self.freed.setdefault(align(size + len(self.GUARD), 16), collections.deque()).append(address)

    def realloc(self, address, size):
        if address == 0:
            return self.alloc(size)
        old = self.live.get(address)
        if old is None:
            raise EmulationFault(f"realloc of {address:#x}, which is not a live heap block")
        new = self.alloc(size)
        if new:
            self.m.write(new, self.m.read(address, min(old, size)))
            self.free(address)
        return new

    def check_block(self, address, size):
        if self.m.read(address + size, len(self.GUARD)) != self.GUARD:
            raise EmulationFault(f"heap block {address:#x} of {size} bytes was written past its end")

    def check(self):
        for address, size in self.live.items():
            self.check_block(address, size)


class Win32World:
    """The answers the Win32 stubs give unless a test scripts others. Defaults follow what Wine
    reports on these machines (Windows 7 SP1)."""

    def __init__(self):
        self.version = (6, 1, 7601, 2, b"Service Pack 1")   # major, minor, build, platform, CSD text
        self.shell_execute_ok = True          # ShellExecuteExA's BOOL
        self.shell_execute_error = ERROR_FILE_NOT_FOUND  # last error when it fails
        self.shell_execute_inst_app = 42      # hInstApp on success (above 32)
        self.process_exit_code = 0            # GetExitCodeProcess of started processes
        self.shell_execute_process = True     # a new process's handle in hProcess on success (False: none)
        self.net_add_connection = 0           # WNetAddConnection2A's result

        # The thread's wait: MsgWaitForMultipleObjects answers, oldest first, each (0, None): the
        # process has ended; (1, [messages]): these arrived in the queue; (WAIT_FAILED, last error).
        # Once used up, the process has ended. Messages are (hwnd, message, wParam, lParam).
        self.wait_outcomes = []
        self.message_queue = []
        self.waits = self.peeks = 0           # to stop a wait loop that would never end

        # Environment queries
        self.windows_dir = b"C:\\windows"          # GetWindowsDirectoryA; None: the query fails
        self.system_dir = b"C:\\windows\\system32"  # GetSystemDirectoryA; None: the query fails
        self.host_program = b"C:\\Programme\\Ledgora\\ledgora.exe"
        self.module_files = {}                # module name (lower case) -> path GetModuleFileNameA gives
        self.module_file_cut_with_nul = False  # a path cut at the buffer: Windows XP and Wine write no NUL, Vista on do
        # CSIDL -> path of the folder; None: known, but without a file-system path (My Computer)
        self.special_folders = {0x24: b"C:\\windows", 0x25: b"C:\\windows\\system32",
                                0x1A: b"C:\\users\\root\\AppData\\Roaming", 0x11: None}
        self.special_folder_result = 0        # SHGetSpecialFolderLocation's HRESULT for a folder it knows
        self.shell_malloc_result = 0          # SHGetMalloc's HRESULT

        # COM server registration
        self.co_initialize = 0                # CoInitialize's HRESULT (1: the thread was in the apartment)
        # Library file names (lower case) that LoadLibraryA answers as COM servers -> whether they
        # export DllRegisterServer
        self.com_servers = {b"comserver.dll": True, b"cryptotools.dll": True}
        self.register_outcome = (0, None)     # DllRegisterServer's HRESULT and the last error it sets (None: none)
        self.free_library_error = None        # FreeLibrary of a COM server fails with this last error

        # The encryption component (cryptapi.dll): (result, output) per call of Encode or Decode,
        # oldest first; output is bytes written as they are (a NUL only if they hold one), a function
        # of the size the component was told, or None to write nothing. Used up: (0, None).
        self.component_answers = []
        self.system_messages = {1: b"Invalid function.\r\n", ERROR_ACCESS_DENIED: b"Access denied.\r\n",
                                ERROR_MOD_NOT_FOUND: b"Module not found.\r\n",
                                ERROR_PROC_NOT_FOUND: b"Procedure not found.\r\n"}


class FileSystem:
    """The emulated process's files: Windows paths mapped into a host folder private to the
    machine (C:\\dir\\name is <root>/C/dir/name, \\\\server\\share\\name <root>/UNC/server/share/name);
    relative paths start from current_dir. Tests put files in and read them with the same paths."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="emu32-")
        atexit.register(shutil.rmtree, self.root, True)
        self.current_dir = "C:\\work"
        os.makedirs(self.host_path(self.current_dir))
        self.open_files = {}     # descriptor -> host file object
        self.streams = {}        # FILE record address -> Stream (fopen to fclose)
        self.limits = {}         # host path -> size the file cannot grow past (a full disk)
        self.bad_from = {}       # host path -> offset from which every read fails (a damaged disk)

    def reset(self):
        """Back to a fresh machine's files: every file and folder removed, nothing open, no full
        disk or damage, C:\\work current (the fault sweep runs a scenario many times on one machine)."""
        for f in self.open_files.values():
            f.close()
        self.open_files.clear()
        self.streams.clear()
        self.limits.clear()
        self.bad_from.clear()
        shutil.rmtree(self.root)
        self.current_dir = "C:\\work"
        os.makedirs(self.host_path(self.current_dir))

    def host_path(self, path):
        if isinstance(path, bytes):
            path = path.decode("cp1252")
        path = path.replace("/", "\\")
        if path.startswith("\\\\"):
            parts = ["UNC"] + path[2:].split("\\")
        elif len(path) >= 2 and path[1] == ":":
            parts = [path[0].upper()] + path[2:].split("\\")
        else:
            return self.host_path(self.current_dir + "\\" + path)
        resolved = parts[:1]
        for part in parts[1:]:
            if part == "..":
                if len(resolved) > 1:     # ".." stops at the drive or share, as on Windows
                    resolved.pop()
            elif part not in ("", "."):
                resolved.append(part)
        return os.path.join(self.root, *resolved)

    def write(self, path, data):
        target = self.host_path(path)
        os.makedirs(os.path.dirname(target), exist_ok=True)
        with open(target, "wb") as f:
            f.write(data)

    def read(self, path):
        with open(self.host_path(path), "rb") as f:
            return f.read()

    def exists(self, path):
        return os.path.exists(self.host_path(path))

    def fill_disk(self, path, size):
        """The file at path cannot grow past size bytes: writes are cut there, and a write of
        which nothing fits fails with ENOSPC, as on a full disk."""
        self.limits[self.host_path(path)] = size

    def damage(self, path, offset):
        """Reads of the file at path stop before offset; from there on each read fails (EIO)."""
        self.bad_from[self.host_path(path)] = offset

    def room(self, f):
        """Bytes that can still be written at f's position; None: no limit."""
        limit = self.limits.get(f.name)
        return None if limit is None else max(0, limit - f.tell())


@STUBS.setup
def _set_up_machine(m):
    m.heap = Heap(m)
    m.files = FileSystem()
    m.handles = {}         # handle -> (kind, detail)
    m.win32 = Win32World()
    m.crit_sections = set()
    m.tls_values = {}


def open_handle(m, kind, **detail):
    handle = m.fake_handle()
    m.handles[handle] = (kind, detail)
    return handle


# ---------------------------------------------------------------------------------------------
# C runtime (msvcrt.dll, caller-cleans)

# Hot helpers in machine code; the disassembly is beside each byte group.
MEMORY_ONLY = "works on the caller's memory alone; it has no failure"
STUBS.code("msvcrt.dll", "memcpy",
           "57 56"            # push edi; push esi
           " 8B7C240C"        # mov edi,[esp+12]   destination
           " 8B742410"        # mov esi,[esp+16]   source
           " 8B4C2414"        # mov ecx,[esp+20]   count
           " 89F8 FC F3A4"    # mov eax,edi; cld; rep movsb
           " 5E 5F C3",       # pop esi; pop edi; ret
           never=MEMORY_ONLY)
STUBS.code("msvcrt.dll", "memmove",
           "57 56 8B7C240C 8B742410 8B4C2414 89F8"
           " 39F7 760E"       # cmp edi,esi; jbe forward
           " 8D740EFF 8D7C0FFF FD F3A4 FC EB03"   # copy backward from the last byte; cld
           " FC F3A4"         # forward: cld; rep movsb
           " 5E 5F C3", never=MEMORY_ONLY)
STUBS.code("msvcrt.dll", "memset",
           "57 8B7C2408 8B44240C 8B4C2410"   # push edi; edi = dst, eax = byte, ecx = count
           " 89FA FC F3AA 89D0 5F C3",       # mov edx,edi; cld; rep stosb; mov eax,edx; pop edi; ret
           never=MEMORY_ONLY)
STUBS.code("msvcrt.dll", "strlen",
           "57 8B7C2408 31C0 B9FFFFFFFF"     # push edi; edi = s; eax = 0; ecx = -1
           " FC F2AE F7D1 49 89C8 5F C3",    # cld; repne scasb; not ecx; dec ecx; mov eax,ecx; pop edi; ret
           never=MEMORY_ONLY)
# Line breaking calls memchr once per CR over the rest of the text: in Python that would read
# the rest each time.
STUBS.code("msvcrt.dll", "memchr",
           "57 8B7C2408 8B44240C 8B4C2410"   # push edi; edi = s, eax = c, ecx = n
           " E30A"                           # jecxz none
           " FC F2AE 7505"                   # cld; repne scasb; jne none
           " 8D47FF 5F C3"                   # lea eax,[edi-1]; pop edi; ret
           " 31C0 5F C3",                    # none: xor eax,eax; pop edi; ret
           never=MEMORY_ONLY)

STUBS.data_import("msvcrt.dll", "_iob", 3 * 32)                       # stdin, stdout, stderr
STUBS.data_import("msvcrt.dll", "__mb_cur_max", 4, struct.pack("<I", 1))  # single-byte code page


@stub("msvcrt.dll", "_initterm", "pp", conv="cdecl", never="runs the initialisers; returns nothing")
def _initterm(m, begin, end):
    for at in range(begin, end, 4):
        function = m.read_u32(at)
        if function:
            yield Call(function)


@stub("msvcrt.dll", "_lock", "i", conv="cdecl", never="takes one of the runtime's locks; returns nothing")
def _lock(m, number):
    return 0


@stub("msvcrt.dll", "_unlock", "i", conv="cdecl", never="leaves one of the runtime's locks; returns nothing")
def _unlock(m, number):
    return 0


@stub("msvcrt.dll", "malloc", "u", conv="cdecl", fails=Fail(0, errno=ENOMEM))
def malloc(m, size):
    return m.heap.alloc(size)


@stub("msvcrt.dll", "calloc", "uu", conv="cdecl", fails=Fail(0, errno=ENOMEM))
def calloc(m, count, size):
    return m.heap.alloc(count * size, zero=True) if count * size < 1 << 31 else 0


# Failing, it leaves the block as it was; a size of 0 frees the block instead.
@stub("msvcrt.dll", "realloc", "pu", conv="cdecl",
      fails=Fail(0, errno=ENOMEM,
                 unless=lambda m, address, size: "a size of 0 frees" if size == 0 and address else None))
def realloc(m, address, size):
    return m.heap.realloc(address, size)


@stub("msvcrt.dll", "free", "p", conv="cdecl", never="returns nothing (void)")
def free(m, address):
    m.heap.free(address)


@stub("msvcrt.dll", "_errno", conv="cdecl", never="returns the address of the thread's errno")
def _errno(m):
    if "errno" not in m.state:
        m.state["errno"] = m.place_data(4)
    return m.state["errno"]


def _compare(a, b):
    return (a > b) - (a < b)


@stub("msvcrt.dll", "strcmp", "tt", conv="cdecl", never=MEMORY_ONLY)
def strcmp(m, a, b):
    return u32(_compare(a, b))


@stub("msvcrt.dll", "strncmp", "ppu", conv="cdecl", never=MEMORY_ONLY)
def strncmp(m, a, b, n):
    return u32(_compare(m.read_cstr(a, n) if n else b"", m.read_cstr(b, n) if n else b""))


@stub("msvcrt.dll", "strcpy", "pt", conv="cdecl", never=MEMORY_ONLY)
def strcpy(m, target, source):
    m.write(target, source + b"\0")
    return target


@stub("msvcrt.dll", "memcmp", "ppu", conv="cdecl", never=MEMORY_ONLY)
def memcmp(m, a, b, n):
    return u32(_compare(m.read(a, n), m.read(b, n)))


@stub("msvcrt.dll", "strchr", "pi", conv="cdecl", never=MEMORY_ONLY)
def strchr(m, s, c):
    text = m.read_cstr(s) + b"\0"
    at = text.find(bytes([c & 0xFF]))
    return s + at if at >= 0 else 0


# Low-level file I/O, as zlib's gzopen, gzread and gzwrite use it. Text mode (CR LF translation)
# is not emulated: a text-mode open stops the call.
O_WRONLY, O_RDWR, O_APPEND, O_CREAT, O_TRUNC, O_EXCL, O_TEXT, O_BINARY = (
    0x1, 0x2, 0x8, 0x100, 0x200, 0x400, 0x4000, 0x8000)


def set_errno(m, code):
    m.write_u32(_errno(m), code)
    return 0xFFFFFFFF


def _open_file(m, path, flags):
    if not flags & O_BINARY or flags & O_TEXT:
        raise EmulationFault(f"text-mode open of {path!r} (flags {flags:#x}): only binary files are emulated")
    target = m.files.host_path(path)
    exists = os.path.exists(target)
    if flags & O_CREAT and flags & O_EXCL and exists:
        return set_errno(m, EEXIST)
    if not exists and not flags & O_CREAT:
        return set_errno(m, ENOENT)
    if os.path.isdir(target) or not os.path.isdir(os.path.dirname(target)):
        return set_errno(m, EACCES if exists else ENOENT)
    mode = {0: "rb", O_WRONLY: "wb", O_RDWR: "r+b"}[flags & 3]
    if mode != "rb" and exists and not flags & O_TRUNC:
        mode = "r+b"
    if mode == "r+b" and not exists:
        mode = "w+b"
    f = open(target, mode)
    if flags & O_APPEND:
        f.seek(0, os.SEEK_END)
    descriptor = 3 + max(m.files.open_files, default=0)
    m.files.open_files[descriptor] = f
    return descriptor


@stub("msvcrt.dll", "_open", "tii", conv="cdecl", fails=Fail(0xFFFFFFFF, errno=EACCES))
def _open(m, path, flags, permissions):
    return _open_file(m, path, flags)


@stub("msvcrt.dll", "_wopen", "pii", conv="cdecl", fails=Fail(0xFFFFFFFF, errno=EACCES))
def _wopen(m, path, flags, permissions):
    raw = bytearray()
    while not raw.endswith(b"\0\0") or len(raw) % 2:
        raw += m.read(path + len(raw), 2)
    return _open_file(m, bytes(raw[:-2]).decode("utf-16-le"), flags)


def _file(m, descriptor):
    return m.files.open_files.get(descriptor)


def read_descriptor(m, descriptor, count):
    """What _read does: up to count bytes, b"" at the end; None after setting errno on failure."""
    f = _file(m, descriptor)
    if f is None or not f.readable():
        set_errno(m, EBADF)
        return None
    bad = m.files.bad_from.get(f.name)
    if bad is not None:
        if f.tell() >= bad:
            set_errno(m, EIO)
            return None
        count = min(count, bad - f.tell())
    return f.read(count)


def write_descriptor(m, descriptor, data):
    """What _write does: the bytes written, fewer when the disk fills; -1 after setting errno."""
    f = _file(m, descriptor)
    if f is None or not f.writable():
        return s32(set_errno(m, EBADF))
    room = m.files.room(f)
    if room is not None and len(data) > room:
        if room == 0:
            return s32(set_errno(m, ENOSPC))
        data = data[:room]
    f.write(data)
    return len(data)


@stub("msvcrt.dll", "_read", "ipu", conv="cdecl", fails=Fail(0xFFFFFFFF, errno=EIO))
def _read(m, descriptor, buffer, count):
    data = read_descriptor(m, descriptor, count)
    if data is None:
        return 0xFFFFFFFF
    m.write(buffer, data)
    return len(data)


# Where the disk cannot take the whole buffer, msvcrt's _write writes none of it.
@stub("msvcrt.dll", "_write", "ipu", conv="cdecl", fails=Fail(0xFFFFFFFF, errno=ENOSPC))
def _write(m, descriptor, buffer, count):
    return u32(write_descriptor(m, descriptor, m.read(buffer, count)))


def _close_fails(m, descriptor):
    # msvcrt frees the descriptor whatever closing its file gave.
    _close(m, descriptor)
    return 0xFFFFFFFF


@stub("msvcrt.dll", "_close", "i", conv="cdecl", fails=Fail(errno=EBADF, effect=_close_fails))
def _close(m, descriptor):
    f = m.files.open_files.pop(descriptor, None)
    if f is None:
        return set_errno(m, EBADF)
    f.close()
    return 0


@stub("msvcrt.dll", "_lseeki64", "iuui", conv="cdecl", wide=True, fails=Fail(0xFFFFFFFF_FFFFFFFF, errno=EINVAL))
def _lseeki64(m, descriptor, low, high, origin):
    f = _file(m, descriptor)
    offset = low | high << 32
    offset -= (1 << 64) if offset >> 63 else 0
    if f is None or origin not in (0, 1, 2):
        return set_errno(m, EBADF if f is None else EINVAL) | 0xFFFFFFFF << 32
    return f.seek(offset, origin)


@stub("msvcrt.dll", "_lseek", "iii", conv="cdecl", fails=Fail(0xFFFFFFFF, errno=EINVAL))
def _lseek(m, descriptor, offset, origin):
    return u32(_lseeki64(m, descriptor, u32(offset), 0xFFFFFFFF if offset < 0 else 0, origin))


@stub("msvcrt.dll", "strerror", "i", conv="cdecl", never="returns a text for every number, an unknown one included")
def strerror(m, code):
    key = ("strerror", code)
    if key not in m.state:
        text = ERRNO_TEXTS.get(code, b"Unknown error")
        m.state[key] = m.place_data(len(text) + 1, text + b"\0")
    return m.state[key]


# Buffered streams (fopen to fclose) as msvcrt keeps them: a 32-bit FILE record in the process
# with its _flag and _file fields, written bytes held in a 4096-byte buffer (so a full disk may
# show only at fflush or fclose), error and end-of-file flags. Any other FILE address (a closed
# stream, stderr) stops the call.
FILE_RECORD = 32          # _ptr, _cnt, _base, _flag, _file, _charbuf, _bufsiz, _tmpfname
STREAM_BUFFER = 4096
_IOREAD, _IOWRT, _IOEOF, _IOERR, _IORW = 0x01, 0x02, 0x10, 0x20, 0x80
EOF = 0xFFFFFFFF


class Stream:
    def __init__(self, descriptor, readable, writable):
        self.descriptor, self.readable, self.writable = descriptor, readable, writable
        self.pending = bytearray()       # written, not yet handed to _write
        self.error = self.eof = False


def _stream(m, address, what):
    s = m.files.streams.get(address)
    if s is None:
        raise EmulationFault(f"{what}({address:#x}): not a stream open from fopen (closed, or a standard stream)")
    return s


def _sync_record(m, address, s):
    flags = (_IORW if s.readable and s.writable else _IOWRT if s.writable else _IOREAD)
    flags |= (_IOERR if s.error else 0) | (_IOEOF if s.eof else 0)
    m.write(address + 12, struct.pack("<2I", flags, s.descriptor))


def _drain(m, s, size):
    """Hands the first size buffered bytes to _write; False when the disk took fewer. msvcrt
    drops the buffer on a failed flush and marks the stream."""
    done = 0
    while done < size:
        written = write_descriptor(m, s.descriptor, bytes(s.pending[done:size]))
        if written <= 0:
            s.pending.clear()
            s.error = True
            return False
        done += written
    del s.pending[:size]
    return True


FOPEN_FLAGS = {"r": 0, "w": O_WRONLY | O_CREAT | O_TRUNC, "a": O_WRONLY | O_CREAT | O_APPEND}


@stub("msvcrt.dll", "fopen", "tt", conv="cdecl", fails=Fail(0, errno=EACCES))
def fopen(m, path, mode):
    text = mode.decode("latin-1")
    if not text or text[0] not in FOPEN_FLAGS or set(text[1:]) - set("+bt"):
        raise EmulationFault(f"fopen({path!r}, {mode!r}): mode not emulated")
    flags = FOPEN_FLAGS[text[0]]
    if "+" in text:
        flags = flags & ~O_WRONLY | O_RDWR
    flags |= O_BINARY if "b" in text and "t" not in text else O_TEXT    # msvcrt's default is text
    descriptor = _open_file(m, path, flags)
    if descriptor == 0xFFFFFFFF:
        return 0
    free = m.state.setdefault("free FILE records", [])
    address = free.pop() if free else m.place_data(FILE_RECORD)
    m.write(address, bytes(FILE_RECORD))
    s = Stream(descriptor, text[0] == "r" or "+" in text, text[0] != "r" or "+" in text)
    m.files.streams[address] = s
    _sync_record(m, address, s)
    return address


def _fread_fails(m, buffer, size, count, stream):
    # A read error partway: half the items asked for, then the stream's error indicator.
    s = _stream(m, stream, "fread")
    got = fread(m, buffer, size, count // 2, stream) if count > 1 else 0
    s.error = True
    _sync_record(m, stream, s)
    return got


@stub("msvcrt.dll", "fread", "puup", conv="cdecl", fails=Fail(errno=EIO, effect=_fread_fails))
def fread(m, buffer, size, count, stream):
    s = _stream(m, stream, "fread")
    total = size * count
    if total == 0:
        return 0
    if s.pending:
        raise EmulationFault("fread after fwrite without fflush, fseek or fsetpos between them")
    data = bytearray()
    if not s.readable:
        set_errno(m, EBADF)
        s.error = True
    while s.readable and len(data) < total:
        got = read_descriptor(m, s.descriptor, total - len(data))
        if got is None:
            s.error = True
            break
        if not got:
            s.eof = True
            break
        data += got
    m.write(buffer, data)
    _sync_record(m, stream, s)
    return len(data) // size


def _fwrite_fails(m, data, size, count, stream):
    # The disk fills partway: half the items taken, then the stream's error indicator.
    s = _stream(m, stream, "fwrite")
    taken = fwrite(m, data, size, count // 2, stream) if count > 1 else 0
    s.error = True
    _sync_record(m, stream, s)
    return taken


@stub("msvcrt.dll", "fwrite", "puup", conv="cdecl", fails=Fail(errno=ENOSPC, effect=_fwrite_fails))
def fwrite(m, data, size, count, stream):
    if stream not in m.files.streams and stream not in m.state.get("free FILE records", ()):
        # The runtime's own error messages go to stderr: in a test they fail loudly.
        raise EmulationFault(f"fwrite to a stream: {m.read(data, min(size * count, 200))!r}")
    s = _stream(m, stream, "fwrite")
    total = size * count
    if total == 0:
        return 0
    if not s.writable:
        set_errno(m, EBADF)
        s.error = True
        _sync_record(m, stream, s)
        return 0
    held = len(s.pending)
    s.pending += m.read(data, total)
    full = len(s.pending) - len(s.pending) % STREAM_BUFFER
    before = m.files.open_files[s.descriptor].tell()
    if full and not _drain(m, s, full):
        # Of this call's bytes, those that reached the file count as written.
        taken = max(0, m.files.open_files[s.descriptor].tell() - before - held)
        _sync_record(m, stream, s)
        return taken // size
    return count


def _fflush_fails(m, stream):
    # The buffered bytes are lost, as after a write that the disk refused.
    for address in list(m.files.streams) if stream == 0 else [stream]:
        s = _stream(m, address, "fflush")
        s.pending.clear()
        s.error = True
        _sync_record(m, address, s)
    return EOF


@stub("msvcrt.dll", "fflush", "p", conv="cdecl", fails=Fail(errno=ENOSPC, effect=_fflush_fails))
def fflush(m, stream):
    targets = list(m.files.streams) if stream == 0 else [stream]
    result = 0
    for address in targets:
        s = _stream(m, address, "fflush")
        if s.pending and not _drain(m, s, len(s.pending)):
            result = EOF
        _sync_record(m, address, s)
    return result


def _fclose_fails(m, stream):
    # The buffered bytes are lost; the stream is closed all the same.
    _stream(m, stream, "fclose").pending.clear()
    fclose(m, stream)
    return EOF


@stub("msvcrt.dll", "fclose", "p", conv="cdecl", fails=Fail(errno=ENOSPC, effect=_fclose_fails))
def fclose(m, stream):
    s = _stream(m, stream, "fclose")
    result = 0 if not s.pending or _drain(m, s, len(s.pending)) else EOF
    if _close(m, s.descriptor) != 0:
        result = EOF
    del m.files.streams[stream]
    m.write(stream, b"\xDD" * FILE_RECORD)     # a use after fclose reads no descriptor
    m.state["free FILE records"].append(stream)
    return result


@stub("msvcrt.dll", "ferror", "p", conv="cdecl", never="reports the stream's error indicator")
def ferror(m, stream):
    return _IOERR if _stream(m, stream, "ferror").error else 0


@stub("msvcrt.dll", "feof", "p", conv="cdecl", never="reports the stream's end-of-file indicator")
def feof(m, stream):
    return _IOEOF if _stream(m, stream, "feof").eof else 0


@stub("msvcrt.dll", "_fileno", "p", conv="cdecl", never="returns the stream's descriptor")
def _fileno(m, stream):
    return _stream(m, stream, "_fileno").descriptor


@stub("msvcrt.dll", "fgetpos", "pp", conv="cdecl", fails=Fail(0xFFFFFFFF, errno=EINVAL))
def fgetpos(m, stream, position):
    # MinGW's _ftelli64 for msvcrt.dll is fgetpos.
    s = _stream(m, stream, "fgetpos")
    m.write(position, struct.pack("<q", m.files.open_files[s.descriptor].tell() + len(s.pending)))
    return 0


@stub("msvcrt.dll", "fsetpos", "pp", conv="cdecl", fails=Fail(0xFFFFFFFF, errno=EINVAL))
def fsetpos(m, stream, position):
    # MinGW's _fseeki64 for msvcrt.dll is fsetpos, after fflush and _filelengthi64 for SEEK_END.
    s = _stream(m, stream, "fsetpos")
    (offset,) = struct.unpack("<q", m.read(position, 8))
    if s.pending and not _drain(m, s, len(s.pending)):
        _sync_record(m, stream, s)
        return EOF
    if offset < 0:
        return set_errno(m, EINVAL)
    m.files.open_files[s.descriptor].seek(offset)
    s.eof = False
    _sync_record(m, stream, s)
    return 0


@stub("msvcrt.dll", "_filelengthi64", "i", conv="cdecl", wide=True, fails=Fail(0xFFFFFFFF_FFFFFFFF, errno=EBADF))
def _filelengthi64(m, descriptor):
    f = _file(m, descriptor)
    if f is None:
        return set_errno(m, EBADF) | 0xFFFFFFFF << 32
    f.flush()
    return os.fstat(f.fileno()).st_size


# The C locale, which a process runs in until it calls setlocale (brixel never does), with the
# ANSI code page 1252: character classes cover ASCII only, as msvcrt's "C" tables do.
ANSI_CODE_PAGE = 1252
CTYPE_MASKS = {0x01: bytes.isupper, 0x02: bytes.islower, 0x04: bytes.isdigit,
               0x08: lambda b: b in b" \t\n\v\f\r",
               0x10: lambda b: 0x21 <= b[0] <= 0x7E and not b.isalnum(),
               0x20: lambda b: b[0] < 0x20 or b[0] == 0x7F,
               0x40: lambda b: b in b" \t",
               0x80: lambda b: b in b"0123456789abcdefABCDEF",
               0x100: bytes.isalpha}


def c_locale_is(c, mask):
    """msvcrt's _isctype in the C locale: nonzero when c has one of the classes in mask."""
    if not 0 <= c < 0x80:
        return 0
    b = bytes([c])
    return sum(bit for bit, test in CTYPE_MASKS.items() if mask & bit and test(b))


CLASSES = {"isalnum": 0x107, "isalpha": 0x103, "iscntrl": 0x20, "isdigit": 0x04, "islower": 0x02,
           "ispunct": 0x10, "isspace": 0x08, "isupper": 0x01, "isxdigit": 0x80}
CHARACTER_ONLY = "classifies or maps one character; it has no failure"
for _name, _mask in CLASSES.items():
    stub("msvcrt.dll", _name, "i", conv="cdecl", never=CHARACTER_ONLY)(
        (lambda mask: lambda m, c: c_locale_is(c, mask))(_mask))
stub("msvcrt.dll", "isprint", "i", conv="cdecl", never=CHARACTER_ONLY)(lambda m, c: int(0x20 <= c <= 0x7E))
stub("msvcrt.dll", "isgraph", "i", conv="cdecl", never=CHARACTER_ONLY)(lambda m, c: int(0x21 <= c <= 0x7E))


@stub("msvcrt.dll", "_isctype", "ii", conv="cdecl", never=CHARACTER_ONLY)
def _isctype(m, c, mask):
    return c_locale_is(c, mask)


@stub("msvcrt.dll", "iswctype", "ui", conv="cdecl", never=CHARACTER_ONLY)
def iswctype(m, c, mask):
    return c_locale_is(c & 0xFFFF, mask)


@stub("msvcrt.dll", "tolower", "i", conv="cdecl", never=CHARACTER_ONLY)
def tolower(m, c):
    return c + 32 if 0x41 <= c <= 0x5A else u32(c)


@stub("msvcrt.dll", "toupper", "i", conv="cdecl", never=CHARACTER_ONLY)
def toupper(m, c):
    return c - 32 if 0x61 <= c <= 0x7A else u32(c)


@stub("msvcrt.dll", "towlower", "u", conv="cdecl", never=CHARACTER_ONLY)
def towlower(m, c):
    return tolower(m, c & 0xFFFF)


@stub("msvcrt.dll", "towupper", "u", conv="cdecl", never=CHARACTER_ONLY)
def towupper(m, c):
    return toupper(m, c & 0xFFFF)


@stub("msvcrt.dll", "setlocale", "it", conv="cdecl",
      fails=Fail(0, unless=lambda m, category, locale: "a query of the current locale" if locale is None else None))
def setlocale(m, category, locale):
    # Queries and "C" answer "C"; a test meeting any other request must decide what it means.
    if locale not in (None, b"C"):
        raise EmulationFault(f"setlocale({category}, {locale!r}): only the C locale is emulated")
    if "C" not in m.state:
        m.state["C"] = m.place_data(2, b"C\0")
    return m.state["C"]


@stub("msvcrt.dll", "localeconv", conv="cdecl", never="returns the current locale's record")
def localeconv(m):
    if "lconv" not in m.state:
        point, empty = m.place_data(2, b".\0"), m.place_data(1)
        # struct lconv: ten char pointers, then eight chars (CHAR_MAX: not available)
        m.state["lconv"] = m.place_data(48, struct.pack("<10I8B", point, *[empty] * 9, *[127] * 8))
    return m.state["lconv"]


@stub("kernel32.dll", "GetACP", never="returns the ANSI code page")
def GetACP(m):
    return ANSI_CODE_PAGE


@stub("kernel32.dll", "IsDBCSLeadByteEx", "uu", fails=Fail(0, last_error=ERROR_INVALID_PARAMETER))
def IsDBCSLeadByteEx(m, code_page, byte):
    return 0


def _code_page(m, code_page):
    if code_page in (0, ANSI_CODE_PAGE):    # CP_ACP
        return "cp1252"
    raise EmulationFault(f"code page {code_page} is not emulated")


def _converted(m, target, capacity, count, data):
    """A conversion's answer for `count` characters (`data` their bytes): the count needed when
    capacity is 0, else the characters written, or 0 and ERROR_INSUFFICIENT_BUFFER."""
    if capacity == 0:
        return count
    if capacity < count:
        m.last_error = ERROR_INSUFFICIENT_BUFFER
        return 0
    m.write(target, data)
    return count


@stub("kernel32.dll", "MultiByteToWideChar", "uupipi", fails=Fail(0, last_error=ERROR_NO_UNICODE_TRANSLATION))
def MultiByteToWideChar(m, code_page, flags, source, length, target, capacity):
    data = m.read_cstr(source) + b"\0" if length == -1 else m.read(source, length)
    # Windows maps the five bytes that 1252 leaves undefined to the same code points.
    text = "".join(bytes([b]).decode("cp1252", errors="ignore") or chr(b) for b in data)
    wide = text.encode("utf-16-le")
    return _converted(m, target, capacity, len(text), wide)


@stub("kernel32.dll", "WideCharToMultiByte", "uupipipp", fails=Fail(0, last_error=ERROR_NO_UNICODE_TRANSLATION))
def WideCharToMultiByte(m, code_page, flags, source, length, target, capacity, default, used_default):
    if length == -1:
        raw = bytearray()
        while not raw.endswith(b"\0\0") or len(raw) % 2:
            raw += m.read(source + len(raw), 2)
    else:
        raw = m.read(source, 2 * length)
    text = bytes(raw).decode("utf-16-le")
    data, lossy = bytearray(), False
    for ch in text:
        try:
            data += ch.encode(_code_page(m, code_page))
        except UnicodeEncodeError:
            data += bytes([ord(ch)]) if 0x80 <= ord(ch) <= 0x9F else b"?"
            lossy = lossy or not 0x80 <= ord(ch) <= 0x9F
    if used_default:
        m.write_u32(used_default, int(lossy))
    return _converted(m, target, capacity, len(data), data)


@stub("kernel32.dll", "TryEnterCriticalSection", "p",
      never="returns whether the section was entered, which the one thread always is")
def TryEnterCriticalSection(m, section):
    return 1


# The runtime's own error paths print and end the process: in a test they fail loudly.
@stub("msvcrt.dll", "abort", conv="cdecl", never="ends the process")
def abort(m):
    raise EmulationFault("abort() called")


@stub("msvcrt.dll", "_amsg_exit", "i", conv="cdecl", never="ends the process")
def _amsg_exit(m, code):
    raise EmulationFault(f"_amsg_exit({code}): the C runtime gave up")


@stub("msvcrt.dll", "vfprintf", "ptp", conv="cdecl", never="reached only by the runtime's message on its way to abort")
def vfprintf(m, stream, fmt, args):
    raise EmulationFault(f"vfprintf to a stream: {fmt!r}")


# ---------------------------------------------------------------------------------------------
# kernel32: what the MinGW start-up needs, modules, errors, handles

@stub("kernel32.dll", "GetLastError", never="returns the thread's last error")
def GetLastError(m):
    return m.last_error


@stub("kernel32.dll", "SetLastError", "u", never="returns nothing (void)")
def SetLastError(m, code):
    m.last_error = code


def _program_handle(m):
    # The program run by run_program; else the host program, of which nothing is mapped.
    return m.program.base if m.program is not None else 0x00400000


def _module_handle(m, name):
    """The handle of a module the machine knows by name (".dll" optional), else None."""
    key = name.decode("latin-1").lower()
    for candidate in (key, key + ".dll"):
        module = m.modules.get(candidate)
        if module is not None:
            return getattr(module, "base", None) or module.handle
    return None


def _own_module(m, name):
    return "the program's own module is always there" if not name else None


@stub("kernel32.dll", "GetModuleHandleA", "t", fails=Fail(0, last_error=ERROR_MOD_NOT_FOUND, unless=_own_module))
def GetModuleHandleA(m, name):
    if name is None:
        return _program_handle(m)
    handle = _module_handle(m, name)
    if handle is None:
        m.last_error = ERROR_MOD_NOT_FOUND
        return 0
    return handle


@stub("kernel32.dll", "GetModuleHandleW", "p", fails=Fail(0, last_error=ERROR_MOD_NOT_FOUND, unless=_own_module))
def GetModuleHandleW(m, name):
    if name == 0:
        return _program_handle(m)
    raw = bytearray()
    while True:
        unit = m.read(name + len(raw), 2)
        if unit == b"\0\0":
            break
        raw += unit
    return GetModuleHandleA(m, raw.decode("utf-16-le").encode("latin-1"))


@stub("kernel32.dll", "GetProcAddress", "pp", fails=Fail(0, last_error=ERROR_PROC_NOT_FOUND))
def GetProcAddress(m, handle, name):
    server = _com_server_name(m, handle)
    if server is not None:
        if m.win32.com_servers[server] and name >= 0x10000 and m.read_cstr(name) == b"DllRegisterServer":
            return _register_server_entry(m)
        m.last_error = ERROR_PROC_NOT_FOUND
        return 0
    for module in m.modules.values():
        if getattr(module, "base", None) == handle or getattr(module, "handle", None) == handle:
            try:
                if name < 0x10000:
                    return m.resolve(module.name, ordinal=name)
                return m.resolve(module.name, name=m.read_cstr(name).decode("latin-1"))
            except EmulationFault:
                break
    m.last_error = ERROR_PROC_NOT_FOUND
    return 0


@stub("kernel32.dll", "LoadLibraryA", "t", fails=Fail(0, last_error=ERROR_MOD_NOT_FOUND))
def LoadLibraryA(m, name):
    # A path's file name is looked up like a plain name: COM servers of the test, stub modules,
    # then the search path.
    file_name = ntpath.basename(name.decode("latin-1"))
    if "." not in file_name:
        file_name += ".dll"
    server = _com_server_handle(m, file_name.encode("latin-1"))
    if server is not None:
        open_handle(m, "library", module=server)
        return server
    handle = _module_handle(m, file_name.encode("latin-1"))
    if handle is not None:
        return handle
    if m.stubs.has_module(file_name.lower()):
        return m.module_for(file_name).handle
    path = m.find_dll(file_name)
    if path is None:
        m.last_error = ERROR_MOD_NOT_FOUND
        return 0
    module = m.map(path)
    for call, what, must_succeed in m.pending_attach_calls():
        if (yield call) == 0 and must_succeed:
            m.last_error = 1114   # ERROR_DLL_INIT_FAILED
            return 0
    return module.base


def _release_library(m, handle):
    """Gives back a reference to a COM server library of the test; False for any other module."""
    if _com_server_name(m, handle) is None:
        return False
    loaded = [h for h, (kind, detail) in m.handles.items() if kind == "library" and detail["module"] == handle]
    if not loaded:
        raise EmulationFault(f"FreeLibrary({handle:#x}): the COM server library is not loaded")
    del m.handles[loaded[-1]]      # a failed release is not retried: the reference counts as given back
    return True


def _free_library_fails(m, handle):
    _release_library(m, handle)
    return 0


@stub("kernel32.dll", "FreeLibrary", "p", fails=Fail(last_error=ERROR_INVALID_HANDLE, effect=_free_library_fails))
def FreeLibrary(m, handle):
    if _release_library(m, handle) and m.win32.free_library_error is not None:
        m.last_error = m.win32.free_library_error
        return 0
    return 1


# COM server libraries of the tests: nothing is mapped; each load takes a reference that
# FreeLibrary gives back (HostCaller reports one left), and DllRegisterServer answers
# win32.register_outcome.

def _com_server_handle(m, file_name):
    key = file_name.lower()
    if key not in m.win32.com_servers:
        return None
    return m.state.setdefault(("com server", key), m.fake_handle())


def _com_server_name(m, handle):
    for key, value in m.state.items():
        if isinstance(key, tuple) and key[0] == "com server" and value == handle:
            return key[1] if key[1] in m.win32.com_servers else None
    return None


def _register_server(m):
    # What the server finds: the calling thread must be in the apartment while it registers.
    m.calls[-1].detail["apartment"] = sum(kind == "COM apartment" for kind, _ in m.handles.values())
    hresult, error = m.win32.register_outcome
    if error is not None:
        m.last_error = error
    return hresult


def _register_server_entry(m):
    if "DllRegisterServer" not in m.state:
        # Failing, it is a server denied its registry keys.
        m.state["DllRegisterServer"] = m.place_stub(Stub("comserver.dll", "DllRegisterServer",
                                                         handler=_register_server,
                                                         fails=Fail(E_FAIL, last_error=ERROR_ACCESS_DENIED)))
    return m.state["DllRegisterServer"]


for _name in ("InitializeCriticalSection", "EnterCriticalSection", "LeaveCriticalSection",
              "DeleteCriticalSection"):
    stub("kernel32.dll", _name, "p", never="returns nothing (void)")(lambda m, section: 0)


@stub("kernel32.dll", "Sleep", "u", never="returns nothing (void)")
def Sleep(m, milliseconds):
    return 0


@stub("kernel32.dll", "TlsGetValue", "u", fails=Fail(0, last_error=ERROR_INVALID_PARAMETER))
def TlsGetValue(m, index):
    m.last_error = 0
    return m.tls_values.get(index, 0)


@stub("kernel32.dll", "TlsSetValue", "up", fails=Fail(0, last_error=ERROR_INVALID_PARAMETER))
def TlsSetValue(m, index, value):
    m.tls_values[index] = value
    return 1


@stub("kernel32.dll", "TlsAlloc", fails=Fail(0xFFFFFFFF, last_error=ERROR_NO_MORE_ITEMS))
def TlsAlloc(m):
    index = 64 + len(m.tls_values)
    m.tls_values[index] = 0
    return index


@stub("kernel32.dll", "VirtualQuery", "ppu", fails=Fail(0, last_error=ERROR_INVALID_PARAMETER))
def VirtualQuery(m, address, info, length):
    # MEMORY_BASIC_INFORMATION (28 bytes): what the runtime's pseudo-relocation code asks.
    for begin, end, perms in m.uc.mem_regions():
        if begin <= address <= end:
            protect = {1: 0x02, 3: 0x04, 5: 0x20, 7: 0x40}.get(perms, 0x01)
            m.write(info, struct.pack("<7I", begin, begin, protect, end + 1 - begin, 0x1000, protect, 0x1000000))
            return 28
    return 0


@stub("kernel32.dll", "VirtualProtect", "puup", fails=Fail(0, last_error=ERROR_INVALID_ADDRESS))
def VirtualProtect(m, address, size, protect, old):
    m.write_u32(old, 0x20)
    return 1


def _close_handle_fails(m, handle):
    # The handle is gone all the same: nothing is left to close again.
    CloseHandle(m, handle)
    return 0


@stub("kernel32.dll", "CloseHandle", "p", fails=Fail(last_error=ERROR_INVALID_HANDLE, effect=_close_handle_fails))
def CloseHandle(m, handle):
    if m.handles.pop(handle, None) is None:
        raise EmulationFault(f"CloseHandle({handle:#x}): no such handle is open")
    return 1


@stub("kernel32.dll", "WaitForSingleObject", "pu", fails=Fail(WAIT_FAILED, last_error=ERROR_INVALID_HANDLE))
def WaitForSingleObject(m, handle, milliseconds):
    if handle not in m.handles:
        m.last_error = ERROR_INVALID_HANDLE
        return 0xFFFFFFFF
    return 0   # WAIT_OBJECT_0: every started process has ended by the time anyone waits


@stub("kernel32.dll", "GetExitCodeProcess", "pp", fails=Fail(0, last_error=ERROR_INVALID_HANDLE))
def GetExitCodeProcess(m, handle, code):
    if m.handles.get(handle, ("",))[0] != "process":
        m.last_error = ERROR_INVALID_HANDLE
        return 0
    m.write_u32(code, m.handles[handle][1]["exit_code"])
    return 1


# ---------------------------------------------------------------------------------------------
# Win32 records: layouts of the 32-bit ABI, checked by size where the record carries one

class Record:
    """A Win32 record: (field, struct format) in order; offsets and size follow from the 32-bit
    ABI's natural alignment of 4-byte fields, and `size` is checked against the documented one."""

    def __init__(self, name, size, fields):
        self.name, self.fields = name, fields
        self.format = "<" + "".join(f for _, f in fields)
        if struct.calcsize(self.format) != size:
            raise ValueError(f"{name}: fields give {struct.calcsize(self.format)} bytes, not {size}")
        self.size = size

    def read(self, m, address):
        return dict(zip((n for n, _ in self.fields), struct.unpack(self.format, m.read(address, self.size))))

    def offset(self, field):
        names = [n for n, _ in self.fields]
        return struct.calcsize("<" + "".join(f for _, f in self.fields[:names.index(field)]))


SHELLEXECUTEINFOA = Record("SHELLEXECUTEINFOA", 60, [
    ("cbSize", "I"), ("fMask", "I"), ("hwnd", "I"), ("lpVerb", "I"), ("lpFile", "I"),
    ("lpParameters", "I"), ("lpDirectory", "I"), ("nShow", "i"), ("hInstApp", "I"), ("lpIDList", "I"),
    ("lpClass", "I"), ("hkeyClass", "I"), ("dwHotKey", "I"), ("hIcon", "I"), ("hProcess", "I")])
OSVERSIONINFOA = Record("OSVERSIONINFOA", 148, [
    ("dwOSVersionInfoSize", "I"), ("dwMajorVersion", "I"), ("dwMinorVersion", "I"),
    ("dwBuildNumber", "I"), ("dwPlatformId", "I"), ("szCSDVersion", "128s")])
OSVERSIONINFOEXA_SIZE = 156
MSG = Record("MSG", 28, [
    ("hwnd", "I"), ("message", "I"), ("wParam", "I"), ("lParam", "I"), ("time", "I"), ("x", "i"), ("y", "i")])
NETRESOURCEA = Record("NETRESOURCEA", 32, [
    ("dwScope", "I"), ("dwType", "I"), ("dwDisplayType", "I"), ("dwUsage", "I"),
    ("lpLocalName", "I"), ("lpRemoteName", "I"), ("lpComment", "I"), ("lpProvider", "I")])

SEE_MASK_NOCLOSEPROCESS = 0x40


def _text_at(m, address):
    return None if address == 0 else m.read_cstr(address)


def _version_record_size(m, info):
    size = m.read_u32(info)
    m.calls[-1].detail["size"] = size
    if size not in (OSVERSIONINFOA.size, OSVERSIONINFOEXA_SIZE):
        raise RecordFault(f"GetVersionExA: dwOSVersionInfoSize is {size}; the 32-bit OSVERSIONINFOA is "
                          f"{OSVERSIONINFOA.size} bytes (OSVERSIONINFOEXA {OSVERSIONINFOEXA_SIZE})")
    return size


def _version_fails(m, info):
    _version_record_size(m, info)     # the record is checked all the same; nothing is written
    return 0


@stub("kernel32.dll", "GetVersionExA", "p", fails=Fail(last_error=ERROR_INSUFFICIENT_BUFFER, effect=_version_fails))
def GetVersionExA(m, info):
    size = _version_record_size(m, info)
    major, minor, build, platform, csd = m.win32.version
    m.write(info + 4, struct.pack("<4I128s", major, minor, build, platform, csd))
    if size == OSVERSIONINFOEXA_SIZE:
        m.write(info + 148, struct.pack("<HHHBB", 1, 0, 0, 0, 1))
    return 1


def _start_request(m, info):
    """The SHELLEXECUTEINFOA at info, decoded into the call's detail; RecordFault for a wrong size."""
    size = m.read_u32(info)
    if size != SHELLEXECUTEINFOA.size:
        m.calls[-1].detail["cbSize"] = size
        raise RecordFault(f"ShellExecuteExA: cbSize is {size}; the 32-bit SHELLEXECUTEINFOA is "
                          f"{SHELLEXECUTEINFOA.size} bytes")
    record = SHELLEXECUTEINFOA.read(m, info)
    for field in ("lpVerb", "lpFile", "lpParameters", "lpDirectory"):
        record[field] = _text_at(m, record[field])
    m.calls[-1].detail.update(record)
    return record


SE_ERR_ACCESSDENIED = 5


def _shell_execute_fails(m, info):
    # Nothing is started: the instance result names the error, and no process handle comes back.
    _start_request(m, info)
    m.write_u32(info + SHELLEXECUTEINFOA.offset("hInstApp"), SE_ERR_ACCESSDENIED)
    return 0


@stub("shell32.dll", "ShellExecuteExA", "p", fails=Fail(last_error=ERROR_ACCESS_DENIED, effect=_shell_execute_fails))
def ShellExecuteExA(m, info):
    record = _start_request(m, info)
    w = m.win32
    if not w.shell_execute_ok:
        m.last_error = w.shell_execute_error
        m.write_u32(info + SHELLEXECUTEINFOA.offset("hInstApp"), w.shell_execute_error)
        return 0
    m.write_u32(info + SHELLEXECUTEINFOA.offset("hInstApp"), w.shell_execute_inst_app)
    process = 0
    if record["fMask"] & SEE_MASK_NOCLOSEPROCESS and w.shell_execute_process:
        process = open_handle(m, "process", exit_code=w.process_exit_code, file=record["lpFile"])
    m.write_u32(info + SHELLEXECUTEINFOA.offset("hProcess"), process)
    return 1


@stub("mpr.dll", "WNetAddConnection2A", "pttu", fails=Fail(ERROR_NO_NETWORK))
def WNetAddConnection2A(m, resource, password, user, flags):
    record = NETRESOURCEA.read(m, resource)
    for field in ("lpLocalName", "lpRemoteName", "lpComment", "lpProvider"):
        record[field] = _text_at(m, record[field])
    m.calls[-1].detail.update(record)
    return m.win32.net_add_connection


# ---------------------------------------------------------------------------------------------
# Environment queries: module paths, directories, shell folders and the shell's allocator

def _module_file(m, handle):
    if handle in (0, _program_handle(m)):
        return m.win32.host_program
    for key, module in m.modules.items():
        if handle in (getattr(module, "base", None), getattr(module, "handle", None)):
            name = key.encode("latin-1")
            default = (b"C:\\windows\\system32\\" if isinstance(module, StubModule) else
                       b"C:\\Programme\\Ledgora\\") + name
            return m.win32.module_files.get(name, default)
    return None


@stub("kernel32.dll", "GetModuleFileNameA", "ppu", fails=Fail(0, last_error=ERROR_NOT_ENOUGH_MEMORY))
def GetModuleFileNameA(m, handle, buffer, size):
    path = _module_file(m, handle)
    if path is None:
        m.last_error = ERROR_MOD_NOT_FOUND
        return 0
    if len(path) < size:
        m.write(buffer, path + b"\0")
        return len(path)
    # Cut at the buffer's size: Windows XP and Wine write no NUL, Vista and later end it with one.
    m.write(buffer, path[:size - 1] + b"\0" if m.win32.module_file_cut_with_nul else path[:size])
    m.last_error = ERROR_INSUFFICIENT_BUFFER
    return size


def _directory(m, path, buffer, size):
    if path is None:
        m.last_error = ERROR_ACCESS_DENIED
        return 0
    if len(path) >= size:
        return len(path) + 1        # the size it needs, NUL included; nothing written
    m.write(buffer, path + b"\0")
    return len(path)


@stub("kernel32.dll", "GetWindowsDirectoryA", "pu", fails=Fail(0, last_error=ERROR_ACCESS_DENIED))
def GetWindowsDirectoryA(m, buffer, size):
    return _directory(m, m.win32.windows_dir, buffer, size)


@stub("kernel32.dll", "GetSystemDirectoryA", "pu", fails=Fail(0, last_error=ERROR_ACCESS_DENIED))
def GetSystemDirectoryA(m, buffer, size):
    return _directory(m, m.win32.system_dir, buffer, size)


def _item_lists(m):
    return m.state.setdefault("item lists", {})     # address -> the folder's path (or None)


def _no_item_list(m, owner, folder, list_address):
    m.write_u32(list_address, 0)
    return E_OUTOFMEMORY


@stub("shell32.dll", "SHGetSpecialFolderLocation", "pip", fails=Fail(effect=_no_item_list))
def SHGetSpecialFolderLocation(m, owner, folder, list_address):
    if folder not in m.win32.special_folders:
        m.write_u32(list_address, 0)
        return E_INVALIDARG
    # An item list from the shell's allocator (the heap here): one item holding the CSIDL.
    item_list = m.heap.alloc(8)
    m.write(item_list, struct.pack("<HiH", 6, folder, 0))
    _item_lists(m)[item_list] = m.win32.special_folders[folder]
    m.write_u32(list_address, item_list)
    return m.win32.special_folder_result


def _handed_out_item_list(m, item_list):
    lists = _item_lists(m)
    if item_list not in lists or item_list not in m.heap.live:
        raise EmulationFault(f"SHGetPathFromIDListA({item_list:#x}): not an item list the shell handed out, "
                             f"or one already freed")
    return lists[item_list]


def _no_path(m, item_list, buffer):
    _handed_out_item_list(m, item_list)     # checked all the same; nothing is written
    return 0


@stub("shell32.dll", "SHGetPathFromIDListA", "pp", fails=Fail(effect=_no_path))
def SHGetPathFromIDListA(m, item_list, buffer):
    path = _handed_out_item_list(m, item_list)
    if path is None:
        return 0                    # no file-system path: the buffer holds nothing useful
    m.write(buffer, path + b"\0")
    return 1


def _free_item_list(m, address):
    _item_lists(m).pop(address, None)
    m.heap.free(address)


@stub("ole32.dll", "CoTaskMemFree", "p", never="returns nothing (void)")
def CoTaskMemFree(m, address):
    _free_item_list(m, address)


def _shell_malloc(m):
    """The shell's IMalloc: an object whose vtable points at stubs named IMalloc::<method>. Each
    reference taken is a handle until its Release, so HostCaller reports one left."""
    if "IMalloc" in m.state:
        return m.state["IMalloc"]

    def add_ref(m, this):
        open_handle(m, "IMalloc reference")
        return 2

    def release(m, this):
        taken = [h for h, (kind, _) in m.handles.items() if kind == "IMalloc reference"]
        if not taken:
            raise EmulationFault("IMalloc::Release without a reference taken")
        del m.handles[taken[-1]]
        return 1

    def query_interface(m, this, iid, out):
        m.write_u32(out, 0)
        return E_NOINTERFACE

    def free(m, this, address):
        _free_item_list(m, address)

    def get_size(m, this, address):
        return m.heap.live.get(address, 0xFFFFFFFF)

    def no_interface(m, this, iid, out):
        m.write_u32(out, 0)
        return E_NOINTERFACE

    count = "returns the new reference count"
    # (method, kinds, handler, how it fails or why it cannot)
    methods = [("QueryInterface", "ppp", query_interface, Fail(effect=no_interface)),
               ("AddRef", "p", add_ref, count), ("Release", "p", release, count),
               ("Alloc", "pu", lambda m, this, size: m.heap.alloc(size), Fail(0)),
               ("Realloc", "ppu", lambda m, this, address, size: m.heap.realloc(address, size), Fail(0)),
               ("Free", "pp", free, "returns nothing (void)"),
               ("GetSize", "pp", get_size, "returns the size, or -1 for a block not its own"),
               ("DidAlloc", "pp", lambda m, this, address: int(address in m.heap.live), "answers whether it allocated"),
               ("HeapMinimize", "p", lambda m, this: 0, "returns nothing (void)")]
    entries = [m.place_stub(Stub("shell32.dll", "IMalloc::" + name, kinds, handler=handler,
                                 fails=failure if isinstance(failure, Fail) else None,
                                 never=failure if isinstance(failure, str) else None))
               for name, kinds, handler, failure in methods]
    vtable = m.place_data(4 * len(entries), struct.pack(f"<{len(entries)}I", *entries))
    m.state["IMalloc"] = m.place_data(4, struct.pack("<I", vtable))
    return m.state["IMalloc"]


def _no_allocator(m, out):
    m.write_u32(out, 0)
    return E_OUTOFMEMORY


@stub("shell32.dll", "SHGetMalloc", "p", fails=Fail(effect=_no_allocator))
def SHGetMalloc(m, out):
    result = m.win32.shell_malloc_result
    if result & 0x80000000:
        m.write_u32(out, 0)
        return result
    allocator = _shell_malloc(m)
    open_handle(m, "IMalloc reference")
    m.write_u32(out, allocator)
    return result


# ---------------------------------------------------------------------------------------------
# COM apartments, the wait with message dispatch, system messages

@stub("ole32.dll", "CoInitialize", "p", fails=Fail(E_OUTOFMEMORY))
def CoInitialize(m, reserved):
    result = m.win32.co_initialize
    if not result & 0x80000000:
        open_handle(m, "COM apartment")      # each success calls for one CoUninitialize
    return result


@stub("ole32.dll", "CoUninitialize", never="returns nothing (void)")
def CoUninitialize(m):
    entered = [h for h, (kind, _) in m.handles.items() if kind == "COM apartment"]
    if not entered:
        raise EmulationFault("CoUninitialize without a CoInitialize that succeeded")
    del m.handles[entered[-1]]
    return 0


MAX_WAITS = 1000


@stub("user32.dll", "MsgWaitForMultipleObjects", "upuuu", fails=Fail(WAIT_FAILED, last_error=ERROR_INVALID_HANDLE))
def MsgWaitForMultipleObjects(m, count, handles, wait_all, milliseconds, wake_mask):
    waited = [m.read_u32(handles + 4 * i) for i in range(min(count, 64))]
    m.calls[-1].detail["handles"] = waited
    w = m.win32
    w.waits += 1
    if w.waits > MAX_WAITS:
        raise EmulationFault(f"MsgWaitForMultipleObjects called {MAX_WAITS} times in one test: the wait never ends")
    if any(h not in m.handles for h in waited):
        m.last_error = ERROR_INVALID_HANDLE
        return WAIT_FAILED
    if not w.wait_outcomes:
        return 0
    result, detail = w.wait_outcomes.pop(0)
    if result == 1:
        w.message_queue.extend(detail)
    elif result == WAIT_FAILED:
        m.last_error = detail
    return result


PM_REMOVE = 1


@stub("user32.dll", "PeekMessageA", "ppuuu", never="answers whether a message was there; it has no failure")
def PeekMessageA(m, message, window, first, last, remove):
    w = m.win32
    w.peeks += 1
    if w.peeks > 100 * MAX_WAITS:
        raise EmulationFault("PeekMessageA called without end: the queue never empties")
    if not w.message_queue:
        return 0
    hwnd, number, wparam, lparam = w.message_queue.pop(0) if remove & PM_REMOVE else w.message_queue[0]
    m.write(message, struct.pack(MSG.format, hwnd, number, wparam, lparam, 0, 0, 0))
    m.calls[-1].detail["message"] = (hwnd, number, wparam, lparam)
    return 1


def _message_at(m, address):
    record = MSG.read(m, address)
    return record["hwnd"], record["message"], record["wParam"], record["lParam"]


@stub("user32.dll", "TranslateMessage", "p", never="answers whether the message was translated; it has no failure")
def TranslateMessage(m, message):
    m.calls[-1].detail["message"] = _message_at(m, message)
    return 0


@stub("user32.dll", "DispatchMessageA", "p", never="returns the window procedure's result")
def DispatchMessageA(m, message):
    m.calls[-1].detail["message"] = _message_at(m, message)
    return 0


WM_QUIT = 0x0012


@stub("user32.dll", "PostQuitMessage", "i", never="returns nothing (void)")
def PostQuitMessage(m, exit_code):
    # The thread's queue hands the request out as WM_QUIT, with no window, the code in wParam.
    m.win32.message_queue.append((0, WM_QUIT, u32(exit_code), 0))
    return 0


FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x100
FORMAT_MESSAGE_FROM_SYSTEM = 0x1000


@stub("kernel32.dll", "FormatMessageA", "upuupup", fails=Fail(0, last_error=ERROR_NOT_ENOUGH_MEMORY))
def FormatMessageA(m, flags, source, message_id, language, buffer, size, arguments):
    if flags & FORMAT_MESSAGE_ALLOCATE_BUFFER or not flags & FORMAT_MESSAGE_FROM_SYSTEM:
        raise EmulationFault(f"FormatMessageA flags {flags:#x}: only system messages into a given buffer are emulated")
    text = m.win32.system_messages.get(message_id)
    if text is None:
        m.last_error = ERROR_MR_MID_NOT_FOUND
        return 0
    if len(text) + 1 > size:
        m.last_error = ERROR_INSUFFICIENT_BUFFER
        return 0                    # nothing written
    m.write(buffer, text + b"\0")
    return len(text)


# ---------------------------------------------------------------------------------------------
# Text utilities: string length, and the OEM code page of Wine and a US Windows (850, a German
# Windows' OEM code page, maps the German letters alike)

# Called for every text argument, up to megabytes long; a null address has length 0.
STUBS.code("kernel32.dll", "lstrlenA",
           "57 31C0 8B7C2408"                # push edi; eax = 0; edi = s
           " 85FF 740D"                      # test edi,edi; jz done
           " B9FFFFFFFF FC F2AE"             # ecx = -1; cld; repne scasb
           " F7D1 49 89C8"                   # not ecx; dec ecx; mov eax,ecx
           " 5F C20400", conv="stdcall",     # done: pop edi; ret 4
           never="returns the length; documented without a failure (a null address gives 0)")

OEM_CODE_PAGE = 437


def _convert_text(m, source, target, decode, encode):
    # Each byte maps to one byte; the terminator is written too, and nothing past it.
    out = bytearray()
    for byte in source:
        try:
            out += bytes([byte]).decode(decode).encode(encode)
        except UnicodeError:
            raise EmulationFault(f"byte {byte:#04x} has no exact counterpart from {decode} to {encode}: "
                                 "Windows' best-fit mappings are not emulated") from None
    m.calls[-1].detail.update(source=source, target=target)
    m.write(target, bytes(out) + b"\0")
    return 1


ONE_BYTE_EACH = "documented to fail only for one address as source and target in its wide form"


@stub("user32.dll", "CharToOemA", "tp", never=ONE_BYTE_EACH)
def CharToOemA(m, source, target):
    return _convert_text(m, source, target, f"cp{ANSI_CODE_PAGE}", f"cp{OEM_CODE_PAGE}")


@stub("user32.dll", "OemToCharA", "tp", never=ONE_BYTE_EACH)
def OemToCharA(m, source, target):
    return _convert_text(m, source, target, f"cp{OEM_CODE_PAGE}", f"cp{ANSI_CODE_PAGE}")


# ---------------------------------------------------------------------------------------------
# The external encryption component (cryptapi.dll, caller-cleans): stubbed, so its stand-in in
# bin/ is not loaded

def _component(m, value1, value2, value3, value4, buffer, size):
    answers = m.win32.component_answers
    result, output = answers.pop(0) if answers else (0, None)
    if callable(output):
        output = output(size)
    if output is not None:
        m.write(buffer, output)
    return result


# Failing, the component writes nothing and answers with an error code of its own.
stub("cryptapi.dll", "Encode", "uuuupu", conv="cdecl", fails=Fail(E_FAIL))(_component)
stub("cryptapi.dll", "Decode", "uuuupu", conv="cdecl", fails=Fail(E_FAIL))(_component)
