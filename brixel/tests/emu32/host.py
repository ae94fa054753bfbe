"""The host's side of the emulated process: the runtime's three string operations (cdlli15.dll,
imported by ordinal, callee-cleans) and calls of exports by name with the host's arguments.

The runtime stubs behave as the stand-in runtime (platform/cdlli15) does: real string storage, a
record of every size asked and length set, creates and locks that can be made to fail. Each
buffer is followed by guard bytes, so a write past what the host granted is caught.
"""
import struct

from brixel_exports import HOST_RUNTIME, HOST_STRING_ORDINALS
from pe32_loader import ARENA_BASE, ARENA_SIZE, HOST_BASE, HOST_SIZE, EmulationFault, align, s32, u32
from stubs import STUBS, Fail, stub

GUARD = b"\xFD" * 16
UNWRITTEN = 0xCD      # fill behind a new string's leading NUL, as the stand-in runtime does
LARGEST_STRING = 64 << 20   # the stand-in runtime refuses larger sizes; so does this one


class HostFault(EmulationFault):
    """An export broke the host's contract (wrote past a buffer, changed an input, leaked)."""


class HostRuntime:
    def __init__(self, m):
        self.m = m
        self.reset()

    def reset(self):
        self.next = HOST_BASE
        self.strings = []            # handle n: strings[n - 1] = (address, capacity)
        self.creates = []            # every size asked, failed creates included
        self.set_lengths = []        # (handle, length) of every set-length call
        self.lengths = {}            # handle -> length last set
        self.locks = 0
        self.fail_creates = 0
        self.fail_locks = 0

    def fail_next_creates(self, count):
        self.fail_creates = count

    def fail_next_locks(self, count):
        self.fail_locks = count

    def create(self, variable, size):
        self.creates.append(size)
        if self.fail_creates > 0:
            self.fail_creates -= 1
            return 0
        if size > LARGEST_STRING:
            return 0
        if self.next + size + len(GUARD) > HOST_BASE + HOST_SIZE:
            raise EmulationFault(f"host string region full: {len(self.strings)} strings in one test")
        address = self.next
        self.next = align(address + size + len(GUARD), 16)
        self.m.write(address, b"\0" + bytes([UNWRITTEN]) * (size - 1) + GUARD if size else GUARD)
        self.strings.append((address, size))
        self.m.write_u32(variable, len(self.strings))
        return 1

    def find(self, handle):
        return self.strings[handle - 1] if 0 < handle <= len(self.strings) else None

    def lock(self, handle, scratch):
        self.locks += 1
        if self.fail_locks > 0:
            self.fail_locks -= 1
            self.m.write_u32(scratch, 0)
            return 0
        found = self.find(handle)
        self.m.write_u32(scratch, found[1] if found else 0)
        return found[0] if found else 0

    def set_length(self, variable, length):
        handle = self.m.read_u32(variable)
        self.set_lengths.append((handle, length))
        if self.find(handle) is None:
            return 0
        self.lengths[handle] = length
        return 1

    def text(self, handle):
        """The string's bytes up to its NUL, within its capacity; None for an unknown handle."""
        found = self.find(handle)
        if found is None:
            return None
        data = self.m.read(found[0], found[1])
        end = data.find(b"\0")
        return data if end < 0 else data[:end]

    def length(self, handle):
        """The length last set for the string, 0 when never set (as the stand-in reports it)."""
        return self.lengths.get(handle, 0)

    def capacity(self, handle):
        found = self.find(handle)
        return found[1] if found else None

    def overruns(self, first=1):
        """The strings from handle `first` on that were written past their end."""
        return [f"host string {handle} of {size} bytes was written past its end"
                for handle, (address, size) in enumerate(self.strings[first - 1:], first)
                if self.m.read(address + size, len(GUARD)) != GUARD]


@STUBS.setup
def _set_up_host(m):
    m.host = HostRuntime(m)


def _no_string(m, variable, size):
    m.host.creates.append(size)       # asked all the same; the variable is not written
    return 0


def _no_buffer(m, handle, scratch):
    m.host.locks += 1
    m.write_u32(scratch, 0)
    return 0


@stub(HOST_RUNTIME, "HostStringCreate", "pu", ordinal=HOST_STRING_ORDINALS["HostStringCreate"],
      fails=Fail(effect=_no_string))
def HostStringCreate(m, variable, size):
    return m.host.create(variable, size)


@stub(HOST_RUNTIME, "HostStringLock", "up", ordinal=HOST_STRING_ORDINALS["HostStringLock"],
      fails=Fail(effect=_no_buffer))
def HostStringLock(m, handle, scratch):
    return m.host.lock(handle, scratch)


@stub(HOST_RUNTIME, "HostStringSetLength", "pu", ordinal=HOST_STRING_ORDINALS["HostStringSetLength"],
      never="the runtime's contract: the string's length becomes the new length; it has no failure result")
def HostStringSetLength(m, variable, length):
    return m.host.set_length(variable, length)


# ---------------------------------------------------------------------------------------------
# Calls of exports (their kinds: brixel_exports.ExportEntry)

class ExportResult:
    def __init__(self, value, text, outs, calls):
        self.value = value     # the result, signed for result kind i
        self.text = text       # for a host string handle result: its text (bytes), else None
        self.outs = outs       # per argument: the variable's value after the call (o, h), the buffer's bytes (b)
        self.calls = calls     # the stub calls made during the export

    def __repr__(self):
        return f"ExportResult(value={self.value}, text={self.text!r}, outs={self.outs})"


class AtPageEnd:
    """A text argument placed at the end of the machine's edge page instead of in the arena, so
    that reading past its last byte faults; without `terminated`, no NUL follows the bytes."""

    def __init__(self, text, terminated=True):
        self.data = _as_bytes(text) + (b"\0" if terminated else b"")

    def __repr__(self):
        return f"AtPageEnd({self.data!r})"


def _as_bytes(value):
    return value.encode("cp1252") if isinstance(value, str) else bytes(value)


class HostCaller:
    """Calls a module's exports by name the way the host does (cdecl, arguments in emulated
    memory) and checks, besides the calling convention, that the export kept the host's contract:
    no write past a buffer or host string, texts passed in unchanged, and no heap block, handle
    or file taken during the call left behind."""

    BUFFER_FILL = 0xEE

    def __init__(self, m, module, table):
        self.m, self.module, self.table = m, module, table

    def __call__(self, name, *args, leaks_allowed=False, leaks=None):
        """leaks, a list, receives what the call left behind instead of its raising HostFault, so
        that the result can be judged as well."""
        m = self.m
        entry = self.table[name]
        if len(args) != len(entry.args):
            raise TypeError(f"{name} takes {len(entry.args)} arguments ({''.join(entry.args)}), {len(args)} given")
        arena = ARENA_BASE
        raw, placed = [], []

        def put(data):
            nonlocal arena
            address = arena
            arena = align(address + len(data) + len(GUARD), 16)
            if arena > ARENA_BASE + ARENA_SIZE:
                raise EmulationFault("argument arena full")
            m.write(address, data + GUARD)
            return address

        for kind, value in zip(entry.args, args):
            if kind == "t" and isinstance(value, AtPageEnd):
                raw.append(m.place_at_page_end(value.data))
                placed.append(("edge", raw[-1], value.data))
            elif kind == "t":
                data = _as_bytes(value) + b"\0"
                raw.append(put(data))
                placed.append((kind, raw[-1], data))
            elif kind in "oh":
                raw.append(put(struct.pack("<I", u32(value))))
                placed.append((kind, raw[-1], 4))
            elif kind.startswith("b"):
                size = int(kind[1:])
                data = bytes([self.BUFFER_FILL]) * size if value is None else _as_bytes(value).ljust(size, b"\0")
                raw.append(put(data[:size]))
                placed.append((kind, raw[-1], size))
            else:
                raw.append(u32(value))
                placed.append((kind, None, None))

        heap_before, handles_before, files_before = set(m.heap.live), set(m.handles), set(m.files.open_files)
        first_string = len(m.host.strings) + 1
        first_call = len(m.calls)
        value = m.call(self.module.export(name), raw, conv="cdecl", what=name)

        outs = []
        for kind, address, extent in placed:
            if kind == "t":
                if m.read(address, len(extent) + len(GUARD)) != extent + GUARD:
                    raise HostFault(f"{name}: changed its text argument {extent[:-1]!r}")
                outs.append(None)
            elif kind == "edge":
                if m.read(address, len(extent)) != extent:
                    raise HostFault(f"{name}: changed its text argument {extent!r}")
                outs.append(None)
            elif address is not None:
                size = extent if isinstance(extent, int) else len(extent)
                if m.read(address + size, len(GUARD)) != GUARD:
                    raise HostFault(f"{name}: wrote past its {size}-byte {kind} argument")
                data = m.read(address, size)
                outs.append(struct.unpack("<I", data)[0] if kind in "oh" else data)
            else:
                outs.append(None)
        overruns = m.host.overruns(first_string)
        if overruns:
            raise HostFault(f"{name}: " + "; ".join(overruns))
        m.heap.check()
        if not leaks_allowed:
            left = []
            kept = set(m.heap.live) - heap_before
            if kept:
                left.append(f"{name}: left {len(kept)} heap block(s) allocated")
            still_open = {h: m.handles[h][0] for h in set(m.handles) - handles_before}
            if still_open:
                left.append(f"{name}: left handles open: {still_open}")
            files = [m.files.open_files[d].name for d in set(m.files.open_files) - files_before]
            if files:
                left.append(f"{name}: left files open: {files}")
            if left and leaks is None:
                raise HostFault(left[0])
            if leaks is not None:
                leaks += left

        text = None
        if entry.result == "h" and value != 0:
            text = m.host.text(value)
        elif entry.result == "i":
            value = s32(value)
        elif entry.result == "b":
            buffers = [a for k, a, _ in placed if k.startswith("b")]
            if value not in buffers:
                raise HostFault(f"{name}: returned {value:#x}, not the address of its buffer")
        return ExportResult(value, text, outs, m.calls[first_call:])
