"""A PE32 loader and call harness on an emulated 32-bit x86 CPU (Unicorn).

The machine maps a DLL's sections, applies its base relocations, binds every import (to a real
DLL found on the search path, or to a stub), runs its TLS callbacks and its entry point with
DLL_PROCESS_ATTACH, and then calls functions the way a 32-bit Windows caller does: arguments
pushed from last to first, a return address, and afterwards a check that the callee kept the
convention (stack pointer, callee-saved registers, direction flag, FPU control word).

A program (an .exe) is mapped the same way (load_program) and then run from its entry point
(run_program): its C runtime start-up, its WinMain and everything after, until it calls
ExitProcess or exit (a stub raises ProgramExit) or returns from its entry point.

Stubs are small pieces of code in a stub page: `int3` hands control to Python, which reads the
arguments from the stack and sets EAX; the stub's own `ret N` then removes N bytes of arguments
for a callee-cleans import, or none for a cdecl one. A stub written as a generator can call back
into emulated code (`yield Call(...)`), which is how `_initterm` runs the DLL's initialisers. An
import with neither a real DLL nor a stub is bound to a trap page that nothing may touch: calling
it, or reading it as data, stops the call with UnstubbedImport naming the import.
"""
import contextlib
import os
import struct

from unicorn import (Uc, UcError, UC_ARCH_X86, UC_MODE_32, UC_HOOK_CODE, UC_HOOK_INTR, UC_HOOK_MEM_INVALID,
                     UC_PROT_NONE, UC_PROT_READ, UC_PROT_WRITE, UC_PROT_EXEC, UC_PROT_ALL)
from unicorn import x86_const as X

PAGE = 0x1000

# Address space. Modules go to their preferred bases, or from DLL_AREA up when that is taken.
GDT_BASE = 0x00030000
TEB_BASE = 0x00031000
PEB_BASE = 0x00032000
TLS_ARRAY = 0x00033000      # the TEB's ThreadLocalStoragePointer: one pointer per TLS index
STUB_BASE = 0x00040000      # stub code and machine-code helpers (read, execute)
STUB_SIZE = 0x00030000
TRAP_BASE = 0x00070000      # imports without a stub: no access at all, so a call or a read faults
TRAP_SIZE = 0x00010000
DATA_BASE = 0x00080000      # data imports (_iob, errno, ...) and TLS blocks
DATA_SIZE = 0x00040000
STACK_BASE = 0x00100000
STACK_SIZE = 0x00100000
HEAP_BASE = 0x01000000      # the C runtime's malloc and friends
HEAP_SIZE = 0x01000000
ARENA_BASE = 0x02000000     # the caller's arguments: texts, buffers, out-variables
ARENA_SIZE = 0x00800000
HOST_BASE = 0x02800000      # host runtime string buffers
HOST_SIZE = 0x08000000
EDGE_PAGE = 0x0F000000      # one page with nothing mapped behind it: a read past a text placed at its end faults
DLL_AREA = 0x10000000

# Values a well-behaved callee hands back untouched (Windows x86 calling conventions).
CALLEE_SAVED = (("EBX", X.UC_X86_REG_EBX), ("ESI", X.UC_X86_REG_ESI),
                ("EDI", X.UC_X86_REG_EDI), ("EBP", X.UC_X86_REG_EBP))
CANARIES = (0xB0B0B0B0, 0x5E5E5E5E, 0xD1D1D1D1, 0xBEBEBEBE)
FPU_CONTROL_DEFAULT = 0x027F   # Windows: 53-bit precision, round to nearest, all exceptions masked
MXCSR_DEFAULT = 0x1F80
EFLAGS_DF = 0x400

DLL_PROCESS_ATTACH = 1


class EmulationFault(Exception):
    """The emulated code did something a real process would crash or misbehave on."""


class AbiFault(EmulationFault):
    """A callee broke the calling convention it was called with."""

    def __init__(self, what, faults):
        super().__init__(f"{what}: " + "; ".join(faults))
        self.faults = faults


class UnstubbedImport(EmulationFault):
    """Code called an import for which there is neither a real DLL nor a stub."""


class ProgramExit(Exception):
    """Raised by a stub that ends the emulated process (ExitProcess, exit): stops the run at once,
    however deep in callbacks it is."""

    def __init__(self, code, how):
        super().__init__(f"{how} with exit code {code}")
        self.code, self.how = u32(code), how


class ProgramEnd:
    """How a program's run ended: exit code (unsigned 32 bits) and the way it ended."""

    def __init__(self, code, how):
        self.code, self.how = code, how

    @property
    def signed(self):
        return s32(self.code)

    def __repr__(self):
        return f"ProgramEnd({self.signed}, {self.how!r})"


class Call:
    """What a generator stub yields to call emulated code: target address, arguments, convention,
    and what the callee is (named in a fault: "window procedure, WM_CREATE")."""

    def __init__(self, target, args=(), conv="cdecl", what=None):
        self.target, self.args, self.conv, self.what = target, tuple(args), conv, what


def u32(value):
    return value & 0xFFFFFFFF


def s32(value):
    value &= 0xFFFFFFFF
    return value - 0x100000000 if value & 0x80000000 else value


def align(value, to=PAGE):
    return (value + to - 1) & ~(to - 1)


# ---------------------------------------------------------------------------------------------
# PE32 image parsing

class Section:
    def __init__(self, name, rva, vsize, raw_offset, raw_size, flags):
        self.name, self.rva, self.vsize = name, rva, vsize
        self.raw_offset, self.raw_size, self.flags = raw_offset, raw_size, flags

    @property
    def perms(self):
        perms = 0
        if self.flags & 0x40000000: perms |= UC_PROT_READ
        if self.flags & 0x80000000: perms |= UC_PROT_WRITE
        if self.flags & 0x20000000: perms |= UC_PROT_EXEC | UC_PROT_READ
        return perms or UC_PROT_READ


class PeImage:
    """The parts of a PE32 file a loader needs. Rejects anything that is not a 32-bit x86 image."""

    def __init__(self, data, name="?"):
        self.data, self.name = data, name
        if data[:2] != b"MZ":
            raise ValueError(f"{name}: not an MZ file")
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise ValueError(f"{name}: no PE signature")
        machine, nsections, _, _, _, opt_size, self.characteristics = struct.unpack_from("<HHIIIHH", data, pe + 4)
        if machine != 0x14C:
            raise ValueError(f"{name}: machine {machine:#x} is not i386")
        opt = pe + 24
        if struct.unpack_from("<H", data, opt)[0] != 0x10B:
            raise ValueError(f"{name}: not a PE32 optional header")
        self.entry_rva = struct.unpack_from("<I", data, opt + 16)[0]
        self.image_base, self.section_alignment = struct.unpack_from("<II", data, opt + 28)
        self.image_size, self.headers_size = struct.unpack_from("<II", data, opt + 56)
        self.dll_characteristics = struct.unpack_from("<H", data, opt + 70)[0]
        ndirs = struct.unpack_from("<I", data, opt + 92)[0]
        self.dirs = [struct.unpack_from("<II", data, opt + 96 + 8 * i) for i in range(ndirs)]
        self.sections = []
        for i in range(nsections):
            off = opt + opt_size + 40 * i
            sname = data[off:off + 8].rstrip(b"\0").decode("latin-1")
            vsize, rva, raw_size, raw_offset = struct.unpack_from("<IIII", data, off + 8)
            flags = struct.unpack_from("<I", data, off + 36)[0]
            self.sections.append(Section(sname, rva, vsize, raw_offset, raw_size, flags))

    def directory(self, index):
        return self.dirs[index] if index < len(self.dirs) else (0, 0)

    @property
    def is_dll(self):
        return bool(self.characteristics & 0x2000)

    def read_rva(self, rva, size):
        """size bytes of the file's image at rva (the headers, or a section's raw data)."""
        if rva + size <= self.headers_size:
            return self.data[rva:rva + size]
        for s in self.sections:
            if s.rva <= rva and rva + size <= s.rva + max(s.vsize, s.raw_size):
                offset = s.raw_offset + rva - s.rva
                return self.data[offset:offset + size].ljust(size, b"\0")
        raise ValueError(f"{self.name}: {size} bytes at RVA {rva:#x} lie in no section")

    def resources(self):
        """Every resource of the file: {(type, name, language): data}. Types and names are ints
        (ids) or upper-case strings, as the resource directory keeps them."""
        rva, size = self.directory(2)
        if size == 0:
            return {}
        table = self.read_rva(rva, size)

        def entries(offset):
            named, ids = struct.unpack_from("<HH", table, offset + 12)
            for i in range(named + ids):
                key, target = struct.unpack_from("<II", table, offset + 16 + 8 * i)
                if key & 0x80000000:
                    at = key & 0x7FFFFFFF
                    length = struct.unpack_from("<H", table, at)[0]
                    key = table[at + 2:at + 2 + 2 * length].decode("utf-16-le")
                yield key, target & 0x7FFFFFFF

        found = {}
        for kind, names in entries(0):
            for name, languages in entries(names):
                for language, leaf in entries(languages):
                    data_rva, data_size = struct.unpack_from("<II", table, leaf)
                    found[(kind, name, language)] = self.read_rva(data_rva, data_size)
        return found


# ---------------------------------------------------------------------------------------------
# Modules

class Module:
    """A real DLL, or the program, mapped into the machine."""

    def __init__(self, name, path, image, base):
        self.name, self.path, self.image, self.base = name, path, image, base
        self.is_program = not image.is_dll
        self.size = align(image.image_size)
        self.exports = {}          # name -> address
        self.ordinals = {}         # ordinal -> address
        self.forwarders = {}       # name or ordinal -> "module.function"
        self.tls_index = None
        self.tls_callbacks = []

    def contains(self, address):
        return self.base <= address < self.base + self.size

    def export(self, name):
        if name not in self.exports:
            raise KeyError(f"{self.name} exports no {name}")
        return self.exports[name]


class StubModule:
    """A module whose imports are answered by stubs (see stubs.py); a name without a stub is bound
    to a trap."""

    def __init__(self, name, handle):
        self.name, self.handle = name, handle


# ---------------------------------------------------------------------------------------------
# The machine

class Machine:
    """One emulated 32-bit process with one thread."""

    def __init__(self, stubs, dll_path=(), preferred_bases=True):
        self.uc = Uc(UC_ARCH_X86, UC_MODE_32)
        self.stubs = stubs                 # stubs.StubSet: what answers imports of stub modules
        self.dll_path = list(dll_path)     # folders searched for real DLLs
        self.preferred_bases = preferred_bases
        self.modules = {}                  # lower-case name -> Module or StubModule
        self.stub_at = {}                  # stub address -> bound stub
        self.traps = {}                    # trap address -> "module!name" of an import without a stub
        self.bound = {}                    # (module, name or ordinal) -> address
        self.calls = []                    # record of every stub call
        self.scripts = {}                  # stub name -> answer or function, set by tests
        self.fault_plan = None             # fault_plan.FaultPlan: records or fails the calls of the code under test
        self.code_stub_at = {}             # address -> machine-code stub placed there
        self.program = None                # the Module of the program run by run_program, if any
        self._stub_next = STUB_BASE
        self._data_next = DATA_BASE
        self._frames = []                  # generator stubs waiting for a callback to return
        self._pending_attach = []          # mapped modules whose attach calls have not run
        self._last_bad_access = self._last_bad_address = None
        self._tls_slots = 0
        self._next_fake_handle = 0x7E000000
        self.state = {}                    # per-machine state of the stub families

        self.uc.mem_map(GDT_BASE, PAGE, UC_PROT_READ | UC_PROT_WRITE)
        self.uc.mem_map(STUB_BASE, STUB_SIZE, UC_PROT_READ | UC_PROT_EXEC)
        self.uc.mem_map(TRAP_BASE, TRAP_SIZE, UC_PROT_NONE)
        self.uc.mem_map(DATA_BASE, DATA_SIZE, UC_PROT_READ | UC_PROT_WRITE)
        self.uc.mem_map(STACK_BASE, STACK_SIZE, UC_PROT_READ | UC_PROT_WRITE)
        self.uc.mem_map(HEAP_BASE, HEAP_SIZE, UC_PROT_READ | UC_PROT_WRITE)
        self.uc.mem_map(ARENA_BASE, ARENA_SIZE, UC_PROT_READ | UC_PROT_WRITE)
        self.uc.mem_map(HOST_BASE, HOST_SIZE, UC_PROT_READ | UC_PROT_WRITE)
        self.uc.mem_map(EDGE_PAGE, PAGE, UC_PROT_READ | UC_PROT_WRITE)
        self._set_up_cpu()
        self.sentinel = self._place_code(b"\xF4")           # where top-level calls return to
        self._continue = self._place_code(b"\xCC")          # where callbacks of generator stubs return to
        self.uc.hook_add(UC_HOOK_INTR, self._on_interrupt)
        self.uc.hook_add(UC_HOOK_MEM_INVALID, self._on_bad_access)
        stubs.attach(self)

    # --- CPU set-up -----------------------------------------------------------------------------

    def _set_up_cpu(self):
        # Writes to the FS base are ignored in 32-bit mode, so FS is a real segment at the TEB.
        def descriptor(base, limit, access, flags):
            d = limit & 0xFFFF
            d |= (base & 0xFFFFFF) << 16
            d |= access << 40
            d |= ((limit >> 16) & 0xF) << 48
            d |= flags << 52
            d |= ((base >> 24) & 0xFF) << 56
            return struct.pack("<Q", d)

        gdt = (descriptor(0, 0, 0, 0)
               + descriptor(0, 0xFFFFF, 0x9B, 0xC)          # 0x08 flat code
               + descriptor(0, 0xFFFFF, 0x93, 0xC)          # 0x10 flat data
               + descriptor(TEB_BASE, 0xFFF, 0x93, 0x4))    # 0x18 the TEB
        self.uc.mem_write(GDT_BASE, gdt)
        self.uc.reg_write(X.UC_X86_REG_GDTR, (0, GDT_BASE, len(gdt) - 1, 0))
        self.uc.reg_write(X.UC_X86_REG_CS, 0x08)
        for reg in (X.UC_X86_REG_SS, X.UC_X86_REG_DS, X.UC_X86_REG_ES, X.UC_X86_REG_GS):
            self.uc.reg_write(reg, 0x10)
        self.uc.reg_write(X.UC_X86_REG_FS, 0x18)
        # Unicorn starts with a control word of 0 (24-bit precision): doubles would go wrong quietly.
        self.uc.reg_write(X.UC_X86_REG_FPCW, FPU_CONTROL_DEFAULT)
        self.uc.reg_write(X.UC_X86_REG_MXCSR, MXCSR_DEFAULT)

        self.uc.mem_map(TEB_BASE, 0x3000, UC_PROT_READ | UC_PROT_WRITE)
        teb = {0x00: 0xFFFFFFFF,                 # end of the SEH chain
               0x04: STACK_BASE + STACK_SIZE,    # stack base (its top)
               0x08: STACK_BASE,                 # stack limit
               0x18: TEB_BASE,                   # self pointer, fs:[0x18]
               0x20: 0x1000, 0x24: 0x1004,       # process and thread ids
               0x2C: TLS_ARRAY,
               0x30: PEB_BASE}
        for offset, value in teb.items():
            self.write_u32(TEB_BASE + offset, value)

    # --- memory -------------------------------------------------------------------------------

    def read(self, address, size):
        return bytes(self.uc.mem_read(address, size))

    def write(self, address, data):
        self.uc.mem_write(address, bytes(data))

    def read_u32(self, address):
        return struct.unpack("<I", self.read(address, 4))[0]

    def write_u32(self, address, value):
        self.write(address, struct.pack("<I", u32(value)))

    def read_cstr(self, address, limit=1 << 20):
        """The bytes of the NUL-terminated string at address (without the NUL)."""
        out = bytearray()
        while len(out) < limit:
            chunk = self.read(address + len(out), min(256, PAGE - ((address + len(out)) & (PAGE - 1))))
            end = chunk.find(b"\0")
            if end >= 0:
                return bytes(out + chunk[:end])
            out += chunk
        raise EmulationFault(f"no NUL within {limit} bytes at {address:#x}")

    def _place_code(self, code):
        address = self._stub_next
        self._stub_next = align(address + len(code), 8)
        if self._stub_next > STUB_BASE + STUB_SIZE:
            raise EmulationFault("stub page full")
        self.write(address, code)
        return address

    def place_data(self, size, content=b""):
        """Zeroed data of the emulated process that lives as long as the machine."""
        address = self._data_next
        self._data_next = align(address + max(size, 4), 16)
        if self._data_next > DATA_BASE + DATA_SIZE:
            raise EmulationFault("data page full")
        if content:
            self.write(address, content)
        return address

    def place_at_page_end(self, data):
        """data placed so that its last byte is the last one mapped: reading one byte further
        faults. The rest of the page is filled with 0xEE; returns data's address."""
        if len(data) > PAGE:
            raise EmulationFault(f"{len(data)} bytes do not fit into the edge page")
        self.write(EDGE_PAGE, b"\xEE" * (PAGE - len(data)) + data)
        return EDGE_PAGE + PAGE - len(data)

    def fake_handle(self):
        """A handle value that names nothing mapped."""
        self._next_fake_handle += 0x10000
        return self._next_fake_handle

    # --- registers ----------------------------------------------------------------------------

    def reg(self, regid):
        return self.uc.reg_read(regid)

    def set_reg(self, regid, value):
        self.uc.reg_write(regid, value)

    @property
    def last_error(self):
        return self.read_u32(TEB_BASE + 0x34)

    @last_error.setter
    def last_error(self, value):
        self.write_u32(TEB_BASE + 0x34, value)

    # --- what the stubs saw, what they answer --------------------------------------------------

    def calls_to(self, name):
        """The recorded calls of the stub `name`, oldest first."""
        return [c for c in self.calls if c.name == name]

    @contextlib.contextmanager
    def watching(self, address, nargs):
        """Yields a list that gets the first nargs stack arguments (a tuple) each time execution
        reaches address, a function's first instruction: calls between real DLLs, which no
        stub sees (brixel.dll's gzread calls, say)."""
        seen = []

        def arrive(uc, at, size, user_data):
            esp = self.reg(X.UC_X86_REG_ESP)
            seen.append(struct.unpack(f"<{nargs}I", self.read(esp + 4, 4 * nargs)))

        hook = self.uc.hook_add(UC_HOOK_CODE, arrive, begin=address, end=address)
        self.uc.ctl_remove_cache(address, address + 1)    # code translated before has no hook
        try:
            yield seen
        finally:
            self.uc.hook_del(hook)
            self.uc.ctl_remove_cache(address, address + 1)

    def script(self, name, answer):
        """From now on the stub `name` answers `answer` (an int), or what answer(machine, *args)
        returns, instead of its default."""
        self.scripts[name] = answer

    # --- locating code ------------------------------------------------------------------------

    def where(self, address):
        """`module+offset (nearest export)` for an address, for fault messages."""
        if address == self.sentinel:
            return "the top-level caller (a tail call)"
        for module in self.modules.values():
            if isinstance(module, Module) and module.contains(address):
                below = [(a, n) for n, a in module.exports.items() if a <= address]
                hint = ""
                if below:
                    a, n = max(below)
                    hint = f" ({n}+{address - a:#x})"
                return f"{module.name}+{address - module.base:#x}{hint}"
        stub = self.stub_at.get(address) or self.stub_at.get(address - 1)
        if stub is not None:
            return f"stub {stub.module}!{stub.name}"
        if address in self.traps:
            return f"trap {self.traps[address]}"
        return f"{address:#010x}"

    # --- loading ------------------------------------------------------------------------------

    def find_dll(self, name):
        """The path of the DLL file `name` in the search path, or None."""
        for folder in self.dll_path:
            for candidate in os.listdir(folder) if os.path.isdir(folder) else ():
                if candidate.lower() == name.lower():
                    return os.path.join(folder, candidate)
        return None

    def _free_base(self, image):
        size = align(image.image_size)

        def taken(base):
            return any(r[0] <= base + size - 1 and base <= r[1] for r in self.uc.mem_regions())

        if self.preferred_bases and not taken(image.image_base):
            return image.image_base
        base = DLL_AREA
        while taken(base):
            base += 0x100000
        return base

    def load(self, path, base=None):
        """Maps the DLL at path with the real DLLs it imports, runs their TLS callbacks and entry
        points, and returns its Module. base forces a load address (relocations are applied)."""
        module = self.map(path, base)
        for call, what, must_succeed in self.pending_attach_calls():
            result = self.call(call.target, call.args, conv=call.conv, what=what)
            if must_succeed and result == 0:
                raise EmulationFault(f"{what} refused DLL_PROCESS_ATTACH")
        return module

    def load_program(self, path, base=None):
        """Maps the program at path as Windows starts a process: at its preferred base (or at
        base, relocated), with the real DLLs it imports, whose TLS callbacks and entry points run
        first, then the program's own TLS callbacks. run_program then starts it."""
        if self.program is not None:
            raise EmulationFault(f"{self.program.name} is loaded already: one program per machine")
        self.program = self.map(path, base, program=True)
        self.write_u32(PEB_BASE + 0x08, self.program.base)     # ImageBaseAddress
        for call, what, must_succeed in self.pending_attach_calls():
            result = self.call(call.target, call.args, conv=call.conv, what=what)
            if must_succeed and result == 0:
                raise EmulationFault(f"{what} refused DLL_PROCESS_ATTACH")
        return self.program

    def run_program(self):
        """Runs the loaded program from its entry point until it ends its process (ExitProcess,
        exit) or returns from the entry point; returns its ProgramEnd. The entry point returning
        must keep EBX, ESI, EDI and EBP; it may or may not remove its one argument (the PEB), as
        Windows' thread start does not care."""
        module = self.program
        try:
            code = self.call(module.base + module.image.entry_rva, (PEB_BASE,), conv="entry",
                             what=f"{module.name} entry point")
        except ProgramExit as end:
            return ProgramEnd(end.code, end.how)
        return ProgramEnd(code, "returned from its entry point")

    def map(self, path, base=None, program=False):
        """Maps and binds the DLL at path (and, first, the real DLLs it imports); their attach
        calls are queued in load order. program: the file is an executable."""
        name = os.path.basename(path)
        key = name.lower()
        if key in self.modules:
            return self.modules[key]
        with open(path, "rb") as f:
            image = PeImage(f.read(), name)
        if image.is_dll == program:
            raise ValueError(f"{name} is {'a DLL' if image.is_dll else 'not a DLL'}")
        base = self._free_base(image) if base is None else base
        module = Module(name, path, image, base)
        self.uc.mem_map(base, module.size, UC_PROT_ALL)
        self.write(base, image.data[:image.headers_size])
        for s in image.sections:
            raw = image.data[s.raw_offset:s.raw_offset + min(s.raw_size, s.vsize or s.raw_size)]
            self.write(base + s.rva, raw)
        self.modules[key] = module
        self._relocate(module)
        self._read_exports(module)
        self._bind_imports(module)
        # Read-only and non-executable parts stay so: a stray write or jump faults at once.
        if image.section_alignment >= PAGE:
            self.uc.mem_protect(base, align(image.headers_size), UC_PROT_READ)
            for s in image.sections:
                self.uc.mem_protect(base + s.rva, align(max(s.vsize, s.raw_size)), s.perms)
        self._set_up_tls(module)
        self._pending_attach.append(module)
        return module

    def pending_attach_calls(self):
        """(Call, description, must return nonzero) for the TLS callbacks and entry points of the
        modules mapped but not yet attached, in load order."""
        while self._pending_attach:
            module = self._pending_attach.pop(0)
            args = (module.base, DLL_PROCESS_ATTACH, 0)
            for callback in module.tls_callbacks:
                yield Call(callback, args, "stdcall"), f"{module.name} TLS callback", False
            if module.image.entry_rva and not module.is_program:
                yield Call(module.base + module.image.entry_rva, args, "stdcall"), f"{module.name} entry point", True

    def _relocate(self, module):
        image = module.image
        delta = module.base - image.image_base
        rva, size = image.directory(5)
        if delta == 0:
            return
        if size == 0:
            raise EmulationFault(f"{module.name} has no relocations and cannot move to {module.base:#x}")
        raw = self.read(module.base + rva, size)
        pos = 0
        while pos < size:
            page, block = struct.unpack_from("<II", raw, pos)
            if block < 8:
                break
            for (entry,) in struct.iter_unpack("<H", raw[pos + 8:pos + block]):
                kind, offset = entry >> 12, entry & 0xFFF
                if kind == 3:        # IMAGE_REL_BASED_HIGHLOW
                    at = module.base + page + offset
                    self.write_u32(at, self.read_u32(at) + delta)
                elif kind != 0:      # 0 pads a block
                    raise EmulationFault(f"{module.name}: relocation type {kind} not supported")
            pos += block

    def _read_exports(self, module):
        image = module.image
        rva, size = image.directory(0)
        if size == 0:
            return
        b = module.base
        d = self.read(b + rva, 40)
        ordinal_base, nfunctions, nnames, functions, names, name_ordinals = struct.unpack_from("<IIIIII", d, 16)
        eat = struct.unpack(f"<{nfunctions}I", self.read(b + functions, 4 * nfunctions))
        for i, target in enumerate(eat):
            if target == 0:
                continue
            if rva <= target < rva + size:
                module.forwarders[ordinal_base + i] = self.read_cstr(b + target).decode()
            else:
                module.ordinals[ordinal_base + i] = b + target
        name_rvas = struct.unpack(f"<{nnames}I", self.read(b + names, 4 * nnames))
        indexes = struct.unpack(f"<{nnames}H", self.read(b + name_ordinals, 2 * nnames))
        for name_rva, index in zip(name_rvas, indexes):
            name = self.read_cstr(b + name_rva).decode()
            if ordinal_base + index in module.forwarders:
                module.forwarders[name] = module.forwarders[ordinal_base + index]
            else:
                module.exports[name] = b + eat[index]

    def module_for(self, dll_name):
        """The module that answers imports of dll_name: a stub module when stubs.py has one, else
        a real DLL from the search path, else a stub module of traps only."""
        key = dll_name.lower()
        if key in self.modules:
            return self.modules[key]
        if not self.stubs.has_module(key):
            path = self.find_dll(dll_name)
            if path is not None:
                return self.map(path)
        module = StubModule(dll_name, self.fake_handle())
        self.modules[key] = module
        return module

    def resolve(self, dll_name, name=None, ordinal=None):
        """The address an import of dll_name (by name or ordinal) is bound to."""
        module = self.module_for(dll_name)
        if isinstance(module, Module):
            forwarder = module.forwarders.get(name if name is not None else ordinal)
            if forwarder:
                target_dll, target = forwarder.split(".", 1)
                if target.startswith("#"):
                    return self.resolve(target_dll + ".dll", ordinal=int(target[1:]))
                return self.resolve(target_dll + ".dll", name=target)
            address = module.exports.get(name) if name is not None else module.ordinals.get(ordinal)
            if address is None:
                # Windows refuses to load such a DLL; say which import is missing.
                raise EmulationFault(f"{module.name} has no export {name if name is not None else '#%d' % ordinal}")
            return address
        key = (dll_name.lower(), name if name is not None else ordinal)
        if key not in self.bound:
            self.bound[key] = self.stubs.bind(self, dll_name.lower(), name, ordinal)
        return self.bound[key]

    def _bind_imports(self, module):
        image, b = module.image, module.base
        rva, size = image.directory(1)
        if size == 0:
            return
        pos = b + rva
        while True:
            lookup, _, _, name_rva, iat = struct.unpack("<IIIII", self.read(pos, 20))
            if name_rva == 0:
                break
            dll = self.read_cstr(b + name_rva).decode()
            thunk_table = lookup or iat
            i = 0
            while True:
                entry = self.read_u32(b + thunk_table + 4 * i)
                if entry == 0:
                    break
                if entry & 0x80000000:
                    address = self.resolve(dll, ordinal=entry & 0xFFFF)
                else:
                    address = self.resolve(dll, name=self.read_cstr(b + entry + 2).decode())
                self.write_u32(b + iat + 4 * i, address)
                i += 1
            pos += 20

    def _set_up_tls(self, module):
        rva, size = module.image.directory(9)
        if size == 0:
            return
        start, end, index_va, callbacks_va, zero_fill, _ = struct.unpack("<IIIIII", self.read(module.base + rva, 24))
        template = self.read(start, end - start) if end > start else b""
        block = self.place_data(len(template) + zero_fill, template)
        module.tls_index = self._tls_slots
        self._tls_slots += 1
        self.write_u32(TLS_ARRAY + 4 * module.tls_index, block)
        self.write_u32(index_va, module.tls_index)
        while callbacks_va:
            callback = self.read_u32(callbacks_va)
            if callback == 0:
                break
            module.tls_callbacks.append(callback)
            callbacks_va += 4

    # --- calling ------------------------------------------------------------------------------

    def call(self, target, args=(), conv="cdecl", what=None):
        """Calls target with 32-bit args and returns EAX (unsigned). conv "cdecl": the caller
        removes the arguments; "stdcall": the callee does. Raises AbiFault when the callee breaks
        the convention, EmulationFault on anything a real process would crash on."""
        what = what or self.where(target)
        # The host calls with a 4-byte aligned stack only; a callee must not rely on more.
        sp = STACK_BASE + STACK_SIZE - 0x100 - 4
        for value in reversed(args):
            sp -= 4
            self.write_u32(sp, value)
        args_sp = sp
        sp -= 4
        self.write_u32(sp, self.sentinel)
        self._plant_canaries()
        for regid in (X.UC_X86_REG_EAX, X.UC_X86_REG_ECX, X.UC_X86_REG_EDX):
            self.set_reg(regid, 0xCCCCCCCC)
        self.set_reg(X.UC_X86_REG_ESP, sp)
        self.set_reg(X.UC_X86_REG_EFLAGS, 0x202)
        self.set_reg(X.UC_X86_REG_FPCW, FPU_CONTROL_DEFAULT)
        self._frames.clear()
        self._last_bad_access = self._last_bad_address = None
        try:
            self.uc.emu_start(target, self.sentinel)
        except EmulationFault as e:
            e.args = (f"{what}: {e.args[0]}",) + e.args[1:]
            raise
        except UcError as e:
            trap = self.traps.get(self._last_bad_address)
            if trap is not None:
                raise UnstubbedImport(f"{what}: {trap} has no stub (called, or read as data): "
                                      f"add one in stubs.py") from None
            eip = self.reg(X.UC_X86_REG_EIP)
            detail = f" ({self._last_bad_access})" if self._last_bad_access else ""
            raise EmulationFault(f"{what}: {e} at {self.where(eip)}{detail}") from None

        faults = []
        eip = self.reg(X.UC_X86_REG_EIP)
        if eip != self.sentinel:
            faults.append(f"stopped at {self.where(eip)}, not at the return address")
        expected = args_sp + (4 * len(args) if conv == "stdcall" else 0)
        esp = self.reg(X.UC_X86_REG_ESP)
        if conv == "entry" and esp == args_sp + 4 * len(args):
            expected = esp
        if esp != expected:
            faults.append(f"ESP {esp - expected:+d} bytes off after return ({conv} with {len(args)} arguments "
                          f"leaves it at {expected:#x}, found {esp:#x})")
        faults += self._preserved_state_faults()
        fpcw = self.reg(X.UC_X86_REG_FPCW)
        if fpcw != FPU_CONTROL_DEFAULT:
            faults.append(f"FPU control word changed to {fpcw:#x}")
        if faults:
            raise AbiFault(what, faults)
        return self.reg(X.UC_X86_REG_EAX)

    def _plant_canaries(self):
        for (_, regid), canary in zip(CALLEE_SAVED, CANARIES):
            self.set_reg(regid, canary)

    def _preserved_state_faults(self):
        """What a returning callee that got canaries (_plant_canaries) failed to keep as the
        convention asks: the callee-saved registers and a clear direction flag."""
        faults = []
        for (name, regid), canary in zip(CALLEE_SAVED, CANARIES):
            value = self.reg(regid)
            if value != canary:
                faults.append(f"{name} not preserved ({canary:#x} became {value:#x})")
        if self.reg(X.UC_X86_REG_EFLAGS) & EFLAGS_DF:
            faults.append("direction flag left set")
        return faults

    # --- stubs --------------------------------------------------------------------------------

    def place_stub(self, stub):
        """Code for a bound stub: int3 (to Python), then a return that removes the arguments of a
        callee-cleans import. Machine-code stubs are placed as they are."""
        if stub.code is not None:
            address = self._place_code(stub.code)
            self.code_stub_at[address] = stub
        else:
            pop = 4 * stub.nargs if stub.conv == "stdcall" else 0
            address = self._place_code(b"\xCC" + (b"\xC2" + struct.pack("<H", pop) if pop else b"\xC3"))
            self.stub_at[address] = stub
        return address

    def place_trap(self, label):
        """An address for an import without a stub: any call or read of it faults, naming it."""
        address = TRAP_BASE + 16 * len(self.traps)
        if address >= TRAP_BASE + TRAP_SIZE:
            raise EmulationFault("trap page full")
        self.traps[address] = label
        return address

    def _on_bad_access(self, uc, access, address, size, value, user_data):
        kinds = {19: "read of unmapped", 20: "write to unmapped", 21: "fetch from unmapped",
                 22: "write to protected", 23: "read of protected", 24: "fetch from protected"}
        self._last_bad_access = f"{kinds.get(access, 'access %d to' % access)} {address:#x}"
        self._last_bad_address = address
        return False

    def _on_interrupt(self, uc, intno, user_data):
        eip = self.reg(X.UC_X86_REG_EIP)
        if intno != 3:
            raise EmulationFault(f"interrupt {intno:#x} near {self.where(eip)}")
        at = eip - 1
        if at == self._continue:
            return self._callback_returned()
        stub = self.stub_at.get(at)
        if stub is None:
            raise EmulationFault(f"breakpoint instruction at {self.where(at)}")
        esp = self.reg(X.UC_X86_REG_ESP)
        raw = struct.unpack(f"<{stub.nargs}I", self.read(esp + 4, 4 * stub.nargs)) if stub.nargs else ()
        try:
            result = stub.invoke(self, raw, site=self.read_u32(esp))
        except EmulationFault as e:
            e.args = (f"{e.args[0]} (called from {self.where(self.read_u32(esp))})",) + e.args[1:]
            raise
        if hasattr(result, "send"):
            self._frames.append([result, esp, at, None])
            return self._resume(None)
        result = result or 0
        self.set_reg(X.UC_X86_REG_EAX, u32(result))
        if stub.wide:       # a 64-bit result comes back in EDX:EAX
            self.set_reg(X.UC_X86_REG_EDX, u32(result >> 32))

    def _resume(self, value):
        frame = self._frames[-1]
        generator, entry_esp, stub_address = frame[0], frame[1], frame[2]
        try:
            request = generator.send(value)
        except StopIteration as done:
            self._frames.pop()
            # Back at the stub's entry state: its own `ret` returns to the caller.
            self.set_reg(X.UC_X86_REG_ESP, entry_esp)
            self.set_reg(X.UC_X86_REG_EAX, u32(done.value or 0))
            self.set_reg(X.UC_X86_REG_EIP, stub_address + 1)
            return
        sp = self.reg(X.UC_X86_REG_ESP)
        saved_sp = sp
        for value in reversed(request.args):
            sp -= 4
            self.write_u32(sp, value)
        args_sp = sp
        sp -= 4
        self.write_u32(sp, self._continue)
        # The callee gets canaries, so that a clobber is seen even where it writes the value the
        # register happened to hold; the caller's own values come back after the check.
        frame[3] = (request, saved_sp, args_sp, [self.reg(r) for _, r in CALLEE_SAVED])
        self._plant_canaries()
        self.set_reg(X.UC_X86_REG_ESP, sp)
        self.set_reg(X.UC_X86_REG_EIP, request.target)

    def _callback_returned(self):
        frame = self._frames[-1]
        request, saved_sp, args_sp, saved_regs = frame[3]
        what = f"{request.what or 'callback'} at {self.where(request.target)}"
        faults = []
        removes = 4 * len(request.args) if request.conv == "stdcall" else 0
        expected = args_sp + removes
        esp = self.reg(X.UC_X86_REG_ESP)
        if esp != expected:
            faults.append(f"ESP {esp - expected:+d} bytes off after return ({request.conv} with "
                          f"{len(request.args)} arguments: the callee removes {removes} bytes)")
        faults += self._preserved_state_faults()
        if faults:
            raise AbiFault(what, faults)
        for (_, regid), value in zip(CALLEE_SAVED, saved_regs):
            self.set_reg(regid, value)
        result = self.reg(X.UC_X86_REG_EAX)
        self.set_reg(X.UC_X86_REG_ESP, saved_sp)
        self._resume(result)
