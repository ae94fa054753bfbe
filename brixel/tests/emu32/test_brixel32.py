#!/usr/bin/python3
"""The shipped i686 brixel.dll on an emulated 32-bit x86 CPU, called as the host calls it.

Every call is checked for the caller-cleans convention, the callee-saved registers, the host's
buffers and strings, and leaks of heap blocks, handles and files (pe32_loader.Machine.call,
host.HostCaller).
Brixel* classes hold the cases of brixel.dll's exports, one class per family; Harness* classes
show that the checks catch the faults they are there for, on the probe DLL (probe/).

Adding an export's cases or a Win32 stub: see README.md in this folder.

Run by ctest in the mingw32 build (brixel/tests/emu32/CMakeLists.txt); by hand:
  /usr/bin/python3 brixel/tests/emu32/test_brixel32.py --bin build/mingw32/bin \
    --probe build/mingw32/brixel/tests/emu32/emu32_probe.dll --native build/mingw32/brixel/tests/emu32/libemu32_native.so \
    --table brixel/export_table.h --dll-path /usr/i686-w64-mingw32/lib [-k Version] [-v]
"""
import argparse
import ctypes
import gzip
import hashlib
import io
import locale
import os
import random
import re
import sys
import unittest
import zlib

sys.dont_write_bytecode = True   # nothing of the test lands in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The export table's reader, shared with the ABI check.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tools", "abi"))
from brixel_exports import ExportEntry, HOST_RUNTIME, HOST_STRING_ORDINALS, read_table  # noqa: E402
from pe32_loader import (AbiFault, Call, EDGE_PAGE, EmulationFault, Machine, PAGE, UnstubbedImport,  # noqa: E402
                         STACK_BASE, STACK_SIZE, TEB_BASE, TLS_ARRAY, s32, u32)
from host import AtPageEnd, HostCaller, HostFault, UNWRITTEN  # noqa: E402
import stubs  # noqa: E402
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


# =============================================================================================
# brixel.dll

class BrixelLoadingTest(EmulatedCase):
    def test_every_export_has_cases(self):
        # A new export needs its emulated cases: the 32-bit build is checked nowhere else.
        table = self.table()
        claimed = {name for cls in all_case_classes() if cls.dll == "brixel.dll" for name in cls.exports}
        for name in self.module.exports:
            with self.subTest(export=name):
                self.assertIn(name, table, "exported but not in export_table.h")
                self.assertIn(name, claimed, "no Brixel* test class lists it in `exports` (README.md)")

    def test_every_export_sits_at_its_ordinal(self):
        # The host may call by ordinal: the name and the ordinal of export_table.h reach the same code.
        for name, entry in self.table().items():
            with self.subTest(export=name, ordinal=entry.ordinal):
                self.assertIn(name, self.module.exports, "not exported by name")
                self.assertEqual(self.module.ordinals.get(entry.ordinal), self.module.exports[name],
                                 "exported at another ordinal")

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


# ---------------------------------------------------------------------------------------------
# String signatures

def reversed_md5(text):
    """RFC 1321's digest with each 32-bit word's bytes reversed: the signature digest of texts
    whose length modulo 64 is below 56."""
    digest = hashlib.md5(text).digest()
    return b"".join(digest[i:i + 4][::-1] for i in range(0, 16, 4)).hex().upper()


def rand_text(rng, longest=200):
    return bytes(rng.randrange(1, 256) for _ in range(rng.randrange(longest + 1)))


class BrixelSignatureTest(EmulatedCase):
    exports = ("CheckSignature", "CreateSignature")

    # (text, its digest). This build seals under its own key, which the tests never see: the
    # emulated seal is opened by the native reference built with the same key and compared with
    # the published digest, and the seal itself with the native one.
    ALNUM = b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
    DIGESTS = [
        (b"", "D98C1DD404B2008F980980E97E42F8EC"),
        (b"abc", "98500190B04FD23C7D3F96D6727FE128"),
        (b"message digest", reversed_md5(b"message digest")),
        (b"a" * 55, reversed_md5(b"a" * 55)),
        (b"a" * 64, reversed_md5(b"a" * 64)),
        # remainders 56 to 63: the last block repeats the text's trailing bytes, not the bit count
        (b"a" * 56, "24EE92785C4818EB12583B7CDCCB9F38"),
        (ALNUM, "616B6055CEE8DCD81D0D0324A858DDDC"),
        (b"a" * 63, "DDE01BF03AF06EBB8D5B46E1352F6900"),
        (b"a" * 120, "7C0BD3260A5FECE0CED6226BA0653CBC"),
        # only the low 16 bits of the length count
        (b"x" * 65536, "D98C1DD404B2008F980980E97E42F8EC"),
        (b"abc" + b"x" * 65536, "98500190B04FD23C7D3F96D6727FE128"),
    ]
    HEX = re.compile(rb"[0-9A-F]{32}\0")

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.native_create = native("NativeCreateSignature", ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p)
        cls.native_check = native("NativeCheckSignature", ctypes.c_int, ctypes.c_char_p, ctypes.c_char_p)
        cls.native_open = native("NativeOpenSignature", None, ctypes.c_char_p, ctypes.c_char_p)

    def seal(self, text, buffer=None):
        """The 33 bytes CreateSignature leaves in a 33-byte buffer (HostCaller: not one further)."""
        return self.call("CreateSignature", text, buffer).outs[1]

    def native_seal(self, text):
        buffer = ctypes.create_string_buffer(33)
        self.native_create(text, buffer)
        return buffer.raw

    def opened(self, signature_text):
        digest = ctypes.create_string_buffer(16)
        self.native_open(signature_text[:32], digest)
        return digest.raw.hex().upper()

    def check(self, text, signature_text):
        return self.call("CheckSignature", text, signature_text).value

    def test_seals_the_published_digests(self):
        for text, digest in self.DIGESTS:
            with self.subTest(length=len(text), text=text[:16]):
                sealed = self.seal(text)
                self.assertRegex(sealed, self.HEX)
                self.assertEqual(self.opened(sealed), digest)
                self.assertEqual(sealed, self.native_seal(text))
                self.assertEqual(self.check(text, sealed[:32]), 1)

    def test_seal_does_not_depend_on_what_the_buffer_held(self):
        expected = self.seal("Rechnung 4711")
        for buffer in (b"\0" * 33, b"F" * 33, bytes(range(0x80, 0xA1))):
            with self.subTest(buffer=buffer[:4]):
                self.assertEqual(self.seal("Rechnung 4711", buffer), expected)

    def test_a_changed_text_or_signature_fails(self):
        text = b"Rechnung 4711"
        sealed = self.seal(text)[:32]
        pairs_lowered = b"".join(sealed[i:i + 1].lower() + sealed[i + 1:i + 2] for i in range(0, 32, 2))
        # (text, signature text, result)
        cases = [(text, sealed, 1),
                 (text, sealed + b"trailing characters", 1),   # characters after the 32nd are ignored
                 (text, pairs_lowered, 1),    # a lower-case letter first in its pair decodes unchanged
                 (b"Rechnung 4712", sealed, 0),
                 (b"", sealed, 0)]
        cases += [(text[:i] + bytes([text[i] ^ 1]) + text[i + 1:], sealed, 0) for i in range(len(text))]
        cases += [(text, sealed[:i] + (b"1" if sealed[i:i + 1] == b"0" else b"0") + sealed[i + 1:], 0)
                  for i in (0, 1, 15, 16, 30, 31)]
        for index, (candidate, signature_text, result) in enumerate(cases):
            with self.subTest(case=index, text=candidate, signature=signature_text):
                self.assertEqual(self.check(candidate, signature_text), result)

    def test_short_signature_text_gives_0_without_reading_past_its_end(self):
        # Each text ends the last mapped page: one byte read past its NUL faults.
        sealed = self.seal(b"")[:32]
        for length in range(32):
            with self.subTest(length=length):
                self.assertEqual(self.check(b"", AtPageEnd(sealed[:length])), 0)
        # Exactly 32 characters are read: no NUL needed behind them.
        self.assertEqual(self.check(b"", AtPageEnd(sealed, terminated=False)), 1)
        # The page end does catch a read past it.
        with self.assertRaisesRegex(EmulationFault, "read of unmapped"):
            self.check(b"", AtPageEnd(sealed[:5], terminated=False))

    def test_random_texts_match_native(self):
        rng = random.Random(RANDOM_SEED)
        texts = [rand_text(rng) for _ in range(250)] + [b"q" * n for n in range(54, 66)]
        self.assert_same_as_native([(t,) for t in texts], self.seal, self.native_seal)

        def variants(text):
            sealed = self.native_seal(text)[:32]
            changed = rng.randrange(32)
            return [sealed, sealed.lower(), sealed + rand_text(rng, 8),
                    sealed[:changed] + bytes([rng.choice(b"0123456789ABCDEFabcdef")]) + sealed[changed + 1:],
                    bytes(rng.randrange(1, 256) for _ in range(32))]   # bytes 0x80 to 0xFF count as negative

        cases = [(t, v) for t in texts[:120] for v in variants(t)]
        self.assert_same_as_native(cases, self.check, self.native_check)


# ---------------------------------------------------------------------------------------------
# Text utilities

INT_MIN, INT_MAX = -0x80000000, 0x7FFFFFFF
REG_EXTENDED, REG_NOMATCH, REG_EBRACK, REG_EPAREN = 1, 1, 7, 8
UNTOUCHED = 0x5A5A5A5A        # the caller's start and length before a pattern search


def as_bytes(text):
    return text.encode("cp1252") if isinstance(text, str) else text


def line_break_size(length, width):
    """The size line breaking asks for: length + 4 * (length / width) + 32; length + 1 for a
    width below 1."""
    return length + 1 if width < 1 else length + 4 * (length // width) + 32


def rand_words(rng, longest, alphabet=b"abcdefgh  \r\n"):
    """Text of letters, blanks and line ends: dense in the characters the rules look at."""
    return bytes(rng.choice(alphabet) for _ in range(rng.randrange(longest + 1)))


PATTERN_ATOMS = [b"a", b"b", b"c", b"0", b"\xe4", b"\xdf", b"\xff", b"\x80", b".", b"\n", b" ", b"[ab]", b"[^a\n]",
                 b"[a-c]", b"[[:alpha:]]", b"[[:digit:]]", b"[\x80-\xff]", b"[]a]", b"\\."]
PATTERN_REPEATS = [b""] * 4 + [b"*", b"+", b"?", b"{2}", b"{1,3}", b"{,2}"]
PATTERN_FAULTS = [b"(", b")", b"[", b"{", b"[[:nosuch:]]", b"[z-a]", b"\\", b"*", b"a{3,1}", b"\\2"]


def rand_pattern(rng, depth=0):
    """A POSIX extended pattern: branches of atoms, groups, back-references and repeats,
    anchored at times; one in five has a piece put in that may keep it from compiling."""
    branches = []
    grouped = False
    for _ in range(rng.choice((1, 1, 2))):
        pieces = [b"^"] if rng.random() < 0.15 else []
        for _ in range(rng.randrange(1, 4)):
            if depth == 0 and rng.random() < 0.25:
                atom, grouped = b"(" + rand_pattern(rng, depth + 1) + b")", True
            elif grouped and rng.random() < 0.2:
                atom = b"\\1"
            else:
                atom = rng.choice(PATTERN_ATOMS)
            pieces.append(atom + rng.choice(PATTERN_REPEATS))
        if rng.random() < 0.15:
            pieces.append(b"$")
        branches.append(b"".join(pieces))
    pattern = b"|".join(branches)
    if depth == 0 and rng.random() < 0.2:
        at = rng.randrange(len(pattern) + 1)
        pattern = pattern[:at] + rng.choice(PATTERN_FAULTS) + pattern[at:]
    return pattern


class BrixelTextTest(EmulatedCase):
    exports = ("WinApiAnsiToOem", "WinApiLineBreak", "WinApiOemToAnsi", "WinApiPatternSearch",
               "WinApiSearchAndReplace")

    # (source, search, replacement, result, size asked): the rows of the native and Wine tests
    REPLACE = [
        ("aaa", "aa", "X", b"Xa", 3),               # left to right, never overlapping
        ("xaxa", "a", "aa", b"xaaxaa", 7),          # inserted text is not searched again
        ("abcabc", "abc", "", b"", 1),
        ("hello", "", "X", b"hello", 6),            # empty search: a copy
        ("hello", "Hello", "X", b"hello", 6),       # byte-exact
        ("", "a", "b", b"", 1),
        ("ab", "abc", "x", b"ab", 3),
        ("abc", "abc", "xyz", b"xyz", 4),
        ("ababab", "aba", "X", b"Xbab", 5),
        ("abXab", "ab", "", b"X", 2),
        ("Stra\xdfe", "\xdf", "ss", b"Strasse", 8),  # 8-bit characters compare as bytes
        ("a.b.c", ".", "::", b"a::b::c", 8),
        ("one two one three one", "one", "uno!", b"uno! two uno! three uno!", 25),
        ("one two one three one", "t", "", b"one wo one hree one", 20),
    ]
    # 65,536 and more occurrences: the size holds the whole result (a 16-bit count would not)
    MANY = [(65535, "a", "bb"), (65536, "a", "bb"), (70000, "a", "bb"), (70000, "aa", "b")]

    # (source, width, result): the rows of the native and Wine tests
    BREAK = [
        ("the quick brown fox jumps over the lazy dog", 10,
         b"the quick\r\nbrown fox\r\njumps over\r\nthe lazy\r\ndog"),
        ("abcde", 5, b"abcde"),
        ("abcde fgh", 5, b"abcde\r\nfgh"),        # a blank exactly at the width
        ("abcde ", 5, b"abcde\r\n"),
        ("ab\r\ncd ef gh", 4, b"ab\r\ncd\r\nef\r\ngh"),   # an existing line end restarts the count
        ("ab\rcd ef", 10, b"ab\rcd ef"),          # CR and the character after it go as a pair
        (" abc def", 3, b"\r\nabc\r\ndef"),       # a blank at position 0 of the first line
        ("abcde \r\nxyz", 5, b"abcde\r\n\r\nxyz"),  # the CR after a break is an ordinary character
        ("", 5, b""),
        ("ab cd\r\nxy", 5, b"ab cd\r\nxy"),       # a CR at the width ends the line
        ("a b c", 1, b"a\r\nb\r\nc"),
        ("a   b", 2, b"a \r\n b"),                # a new line's first character is never a candidate
        ("abcdefgh ij", 4, b"abcdefgh\r\nij"),    # a long run stays whole to its next blank
        ("abcdefgh", 4, b"abcdefgh"),
        ("ab cd\r\nefghij kl", 4, b"ab\r\ncd\r\nefghij\r\nkl"),
        ("abcde  fghij", 5, b"abcde\r\n fghij"),
        ("ab\r", 5, b"ab\r"),                     # a CR that ends the text goes alone
        ("\r", 1, b"\r"),
        ("ab cd\r", 2, b"ab\r\ncd\r"),
        ("abcdef\r", 3, b"abcdef\r"),
        ("ab cd", 0, b"ab cd"),                   # widths outside 1 to 65,535: unchanged
    ] + [("ab cd ef\r\ngh", width, b"ab cd ef\r\ngh") for width in (0, -1, INT_MIN, 65536, INT_MAX)]
    # (length of a text without blanks, width, size asked)
    BREAK_SIZES = [(43, 10, 91), (5, 5, 41), (0, 5, 32), (9, 5, 45), (7, 1, 67), (10, 0, 11), (10, -3, 11),
                   (10, INT_MIN, 11), (0, 0, 1), (10, 65536, 42), (10, INT_MAX, 42)]

    # (text, pattern, status, start, length)
    SEARCHES = [
        ("abc123def", "[0-9]+", 0, 3, 3),
        ("xabcabcy", "(abc)+", 0, 1, 6),
        ("ab", "a|ab", 0, 0, 2),                  # leftmost, then longest
        ("a\nb", "a.b", 0, 0, 3),                 # a newline is an ordinary character
        ("abc", "x*", 0, 0, 0),                   # an empty match
        ("abc", "c$", 0, 2, 1),
        ("Gr\xfc\xdfe", "\xdf+e$", 0, 3, 2),      # 8-bit characters are bytes
        ("a\nb", "^b", REG_NOMATCH, UNTOUCHED, UNTOUCHED),   # ^ only at the start of the text
        ("ABC", "abc", REG_NOMATCH, UNTOUCHED, UNTOUCHED),   # case-sensitive
        ("abc", "x", REG_NOMATCH, UNTOUCHED, UNTOUCHED),
        ("abc", "(ab", -REG_EPAREN, UNTOUCHED, UNTOUCHED),
        ("abc", "[ab", -REG_EBRACK, UNTOUCHED, UNTOUCHED),
    ]

    # (export, source, result): code pages 1252 and 437
    CONVERSIONS = [
        ("WinApiAnsiToOem", "\xe4", b"\x84"),
        ("WinApiAnsiToOem", "\xdf", b"\xe1"),
        ("WinApiAnsiToOem", "Gr\xfc\xdfe \xe4!", b"Gr\x81\xe1e \x84!"),
        ("WinApiAnsiToOem", "\xe4\xf6\xfc\xc4\xd6\xdc\xdf", b"\x84\x94\x81\x8e\x99\x9a\xe1"),
        ("WinApiOemToAnsi", b"\x84", b"\xe4"),
        ("WinApiOemToAnsi", b"\xe1", b"\xdf"),
        ("WinApiOemToAnsi", b"Gr\x81\xe1e \x84!", b"Gr\xfc\xdfe \xe4!"),
        ("WinApiOemToAnsi", b"\x84\x94\x81\x8e\x99\x9a\xe1", b"\xe4\xf6\xfc\xc4\xd6\xdc\xdf"),
        ("WinApiAnsiToOem", "", b""),
        ("WinApiOemToAnsi", "", b""),
    ] + [(export, bytes(range(0x20, 0x7F)) + b"\t\r\n", bytes(range(0x20, 0x7F)) + b"\t\r\n")
         for export in ("WinApiAnsiToOem", "WinApiOemToAnsi")]    # ASCII unchanged

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.native_replace_shim = native("NativeSearchAndReplace", ctypes.c_uint32, ctypes.c_char_p,
                                         ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p, ctypes.c_uint32)
        cls.native_break_shim = native("NativeLineBreak", ctypes.c_uint32, ctypes.c_char_p, ctypes.c_int32,
                                       ctypes.c_char_p, ctypes.c_uint32)
        cls.native_search_shim = native("NativePatternSearch", ctypes.c_int32, ctypes.c_char_p, ctypes.c_char_p,
                                        ctypes.POINTER(ctypes.c_int32), ctypes.POINTER(ctypes.c_int32))

    def assert_one_string(self, result, text, size):
        """One host string of `size` bytes, locked once, holding the text and its NUL, the bytes
        behind the NUL as the host made them; no length set."""
        host = self.m.host
        self.assertEqual(result.text, text)
        self.assertEqual((host.creates, host.locks, host.set_lengths), ([size], 1, []))
        address, capacity = host.find(result.value)
        self.assertEqual(capacity, size)
        behind = self.m.read(address + len(text) + 1, size - len(text) - 1)
        self.assertEqual(behind, bytes([UNWRITTEN]) * len(behind), "written behind the text's NUL")

    @staticmethod
    def placed(text):
        """Short texts end the edge page, so that a read past their NUL faults."""
        return AtPageEnd(text) if len(text) < 4000 else text

    def test_search_and_replace_cases(self):
        cases = list(self.REPLACE)
        cases += [(search * n, search, replacement, replacement.encode() * n, len(replacement) * n + 1)
                  for n, search, replacement in self.MANY]
        for index, (source, search, replacement, text, size) in enumerate(cases):
            with self.subTest(case=index, source=source[:16]):
                self.setUp()
                result = self.call("WinApiSearchAndReplace", self.placed(source), search, replacement)
                self.assert_one_string(result, text, size)

    def test_line_break_cases(self):
        cases = [(source, width, text, line_break_size(len(source), width)) for source, width, text in self.BREAK]
        cases += [("x" * length, width, b"x" * length, size) for length, width, size in self.BREAK_SIZES]
        # the widest line: the position is not 16 bits wide
        widest = "x" * 65535 + " yy " + "z" * 70000
        cases.append((widest, 65535, b"x" * 65535 + b"\r\nyy\r\n" + b"z" * 70000, len(widest) + 8 + 32))
        for index, (source, width, text, size) in enumerate(cases):
            with self.subTest(case=index, source=source[:16], width=width):
                self.setUp()
                result = self.call("WinApiLineBreak", self.placed(source), width)
                self.assert_one_string(result, text, size)

    def test_ansi_oem_conversion_passes_the_whole_text_into_the_string(self):
        stubs_of = {"WinApiAnsiToOem": "CharToOemA", "WinApiOemToAnsi": "OemToCharA"}
        for export, source, text in self.CONVERSIONS:
            with self.subTest(export=export, source=source):
                self.setUp()
                result = self.call(export, AtPageEnd(source))
                self.assert_one_string(result, text, len(text) + 1)
                (conversion,) = [c for c in result.calls if c.name in ("CharToOemA", "OemToCharA")]
                self.assertEqual(conversion.name, stubs_of[export])
                # The caller's text itself, whole (the stub writes it and its NUL), into the new
                # string of L + 1 bytes.
                placed = AtPageEnd(source).data
                self.assertEqual(conversion.raw[0], EDGE_PAGE + PAGE - len(placed))
                self.assertEqual(conversion.detail["source"], placed[:-1])
                self.assertEqual(conversion.detail["target"], self.m.host.find(result.value)[0])

    def test_text_exports_return_0_when_the_host_cannot_create_the_string(self):
        # (export, arguments, size asked)
        cases = [("WinApiSearchAndReplace", ("xa", "a", "aa"), 4),
                 ("WinApiLineBreak", ("ab cd", 2), 45),
                 ("WinApiAnsiToOem", ("\xe4",), 2),
                 ("WinApiOemToAnsi", (b"\x84",), 2)]
        for export, args, size in cases:
            with self.subTest(export=export):
                self.setUp()
                self.m.host.fail_next_creates(1)
                result = self.call(export, *args)
                self.assertEqual(result.value, 0)
                self.assertEqual((self.m.host.creates, self.m.host.locks), ([size], 0))
                self.assertEqual([c.name for c in result.calls if c.name in ("CharToOemA", "OemToCharA")], [],
                                 "nothing is converted into a string that does not exist")

    def search(self, text, pattern):
        """(status, start, length) of the emulated export, the caller's variables set to UNTOUCHED."""
        result = self.call("WinApiPatternSearch", text, pattern, UNTOUCHED, UNTOUCHED)
        return result.value, s32(result.outs[2]), s32(result.outs[3])

    def native_search(self, text, pattern):
        start, length = ctypes.c_int32(UNTOUCHED), ctypes.c_int32(UNTOUCHED)
        status = self.native_search_shim(as_bytes(text), as_bytes(pattern), ctypes.byref(start),
                                         ctypes.byref(length))
        return status, start.value, length.value

    def test_pattern_search_through_gnu_regex(self):
        regex = self.m.modules["gnuregex.dll"]
        self.assertIsNotNone(getattr(regex, "base", None), "gnuregex.dll was not loaded as a real DLL")
        for text, pattern, status, start, length in self.SEARCHES:
            with self.subTest(text=text, pattern=pattern):
                self.setUp()
                with self.m.watching(regex.exports["regcomp"], 3) as compiles, \
                        self.m.watching(regex.exports["regexec"], 5) as runs, \
                        self.m.watching(regex.exports["regfree"], 1) as frees:
                    got = self.search(AtPageEnd(text), pattern)   # HostCaller: no heap block of it left
                self.assertEqual(got, (status, start, length))
                self.assertEqual(self.m.host.creates, [], "the pattern search makes no host string")
                ((compiled, pattern_at, flags),) = compiles
                self.assertEqual((self.m.read_cstr(pattern_at), flags), (as_bytes(pattern), REG_EXTENDED))
                if status < 0:
                    self.assertEqual((runs, frees), ([], []), "a pattern that did not compile is neither run nor freed")
                    continue
                ((run_pattern, text_at, slots, _, eflags),) = runs
                self.assertEqual((run_pattern, self.m.read_cstr(text_at), slots, eflags),
                                 (compiled, as_bytes(text), 1, 0))
                self.assertEqual(frees, [(compiled,)], "the compiled pattern is freed once, whatever the search gave")

    def test_random_texts_match_native(self):
        rng = random.Random(RANDOM_SEED)

        def emulated_replace(source, search, replacement):
            self.m.host.reset()
            result = self.call("WinApiSearchAndReplace", AtPageEnd(source), search, replacement)
            return result.text, self.m.host.creates

        def native_replace(source, search, replacement):
            out = ctypes.create_string_buffer(1 << 16)
            size = self.native_replace_shim(source, search, replacement, out, len(out))
            return out.value, [size]

        cases = []
        for index in range(300):
            alphabet = rng.choice([b"ab", b"qz ", bytes(range(1, 256))])
            pick = lambda longest: bytes(rng.choice(alphabet) for _ in range(rng.randrange(longest + 1)))
            search, replacement = pick(rng.choice((2, 4, 12, 24))), pick(6)
            if index % 2:       # occurrences and near misses at every offset, long searches too
                source = b"".join(rng.choice((search, search[:-1], pick(3))) for _ in range(rng.randrange(40)))
            else:
                source = pick(200)
            cases.append((source, search, replacement))
        self.assert_same_as_native(cases, emulated_replace, native_replace)

        def emulated_break(source, width):
            self.m.host.reset()
            result = self.call("WinApiLineBreak", AtPageEnd(source), width)
            return result.text, self.m.host.creates

        def native_break(source, width):
            out = ctypes.create_string_buffer(1 << 16)
            size = self.native_break_shim(source, width, out, len(out))
            return out.value, [size]

        cases = [(rand_words(rng, 300), rng.choice((rng.randrange(-2, 16), rng.randrange(16, 400))))
                 for _ in range(300)]
        # texts that break as often as possible, at every narrow width
        words = b"".join(b"w" * (i % 7) + b" " for i in range(60))
        dense = [b" " * 300, b"\r" * 300, b"a " * 150, b" \r\n" * 100, words]
        cases += [(source, width) for source in dense for width in range(1, 13)]
        self.assert_same_as_native(cases, emulated_break, native_break)

    def test_random_patterns_match_glibc(self):
        # The C locale (main()): glibc's regex and the emulated gnulib regex agree on 8-bit bytes too.
        rng = random.Random(RANDOM_SEED)
        texts = lambda: rand_words(rng, 40, b"abc0\n \xe4\xdf\xff\x80")
        cases = [(texts(), rand_pattern(rng)) for _ in range(300)]
        self.assert_same_as_native(cases, self.search, self.native_search)
        statuses = {native[0] for native in (self.native_search(*c) for c in cases)}
        self.assertTrue({0, REG_NOMATCH} <= statuses and min(statuses) < 0,
                        f"the random cases reach matches, misses and compile errors alike: {statuses}")


# ---------------------------------------------------------------------------------------------
# File compression

CHUNK = 65535           # bytes asked for by every read of the pair
SOURCE, PACKED, RESTORED = "C:\\data\\plain.bin", "C:\\data\\packed.gz", "C:\\data\\restored.bin"
FOLDER = "folder"       # in a table: a folder stands at the path
FOLDER_PATH = "C:\\data\\folder"


def mixed_bytes(rng, size):
    """Words and random stretches: compressible, yet no plain repetition."""
    words = [bytes(rng.randrange(97, 123) for _ in range(rng.randrange(2, 9))) for _ in range(60)]
    out = bytearray()
    while len(out) < size:
        out += rng.randbytes(rng.randrange(1, 200)) if rng.random() < 0.15 else rng.choice(words) + b" "
    return bytes(out[:size])


def zlib_gzip(data):
    """The gzip stream zlib writes at its default level and strategy."""
    packer = zlib.compressobj(6, zlib.DEFLATED, 31)
    return packer.compress(data) + packer.flush()


def without_os_byte(packed):
    """A gzip stream without its header's operating-system byte (10, Windows, in the DLL's files)."""
    return packed[:9] + packed[10:]


def zlib_partial(packed):
    """What inflate makes of a gzip stream that ends early."""
    return zlib.decompressobj(31).decompress(packed)


class BrixelCompressionTest(EmulatedCase):
    exports = ("WinApiGunzipFile", "WinApiGzipFile")

    rng = random.Random(RANDOM_SEED)
    BIG = mixed_bytes(rng, 200_000)
    NOISE = rng.randbytes(200_000)          # what deflate cannot shrink: the disk fills during the data
    SMALL = mixed_bytes(rng, 1000)
    OLDER = b"an older, longer file " * 20_000

    def put(self, path, content):
        """content: bytes, None for no file, FOLDER for a folder."""
        target = self.m.files.host_path(path)
        if os.path.isfile(target):
            os.remove(target)
        if content is FOLDER:
            os.makedirs(target, exist_ok=True)
        elif content is not None:
            self.m.files.write(path, content)

    def run_case(self, export, source, content, destination, before, room=None, bad_from=None):
        self.setUp()
        self.put(source, content)
        if destination != FOLDER_PATH:
            self.put(destination, before)
        if room is not None:
            self.m.files.fill_disk(destination, room)
        if bad_from is not None:
            self.m.files.damage(source, bad_from)
        return self.call(export, source, destination)

    def assert_streams(self, result, opened, gz_path, gz_flags, plain_path, plain_mode):
        # The gzip stream (zlib's _open and _close) is opened first and closed first; opened: the
        # streams that got open, 0 to 2. HostCaller has checked that none is left open.
        names = [c.name for c in result.calls if c.name in ("_open", "fopen", "_close", "fclose")]
        self.assertEqual(names, [["_open"], ["_open", "fopen", "_close"],
                                 ["_open", "fopen", "_close", "fclose"]][opened])
        (gz_open,) = self.m.calls_to("_open")
        self.assertEqual(gz_open.args[:2], (gz_path.encode(), gz_flags))
        for fopen in self.m.calls_to("fopen"):
            self.assertEqual(fopen.args, (plain_path.encode(), plain_mode))

    def zlib_calls(self, name, nargs):
        """Within the block, the list of the calls made to zlib's function name (argument tuples)."""
        return self.m.watching(self.m.modules["zlib1.dll"].exports[name], nargs)

    def test_compress_outcomes(self):
        big, noise, small, older = self.BIG, self.NOISE, self.SMALL, self.OLDER
        exactly_one_read = (small * 66)[:CHUNK]
        # (case, source, its content, destination, what it held before, room on its disk, read error
        #  in the source from this offset, result, what the destination holds: the data it
        #  decompresses to, None for no file, or (its size on the full disk, data it began))
        cases = [
            ("empty", SOURCE, b"", PACKED, older, None, None, 0, b""),
            ("200,000 bytes", SOURCE, big, PACKED, older, None, None, 200_000, big),
            ("exactly one read", SOURCE, exactly_one_read, PACKED, None, None, None, CHUNK, exactly_one_read),
            ("relative paths", "plain.bin", small, "packed.gz", older, None, None, 1000, small),
            ("source missing", SOURCE, None, PACKED, None, None, None, -2, b""),   # the created file stays, complete
            ("source is a folder", FOLDER_PATH, FOLDER, PACKED, None, None, None, -2, b""),
            ("destination folder missing", SOURCE, small, "C:\\nowhere\\packed.gz", None, None, None, -1, None),
            ("destination is a folder", SOURCE, small, FOLDER_PATH, FOLDER, None, None, -1, FOLDER),
            ("disk full during the data", SOURCE, noise, PACKED, older, 50_000, None, -3, (50_000, noise)),
            ("disk full at the close", SOURCE, small, PACKED, older, 20, None, -3, (20, small)),
            ("read error in the source", SOURCE, big, PACKED, older, None, 100_000, -2, big[:100_000]),
        ]
        self.put(FOLDER_PATH, FOLDER)
        for case, source, content, destination, before, room, bad_from, expected, held in cases:
            with self.subTest(case):
                result = self.run_case("WinApiGzipFile", source, content, destination, before, room, bad_from)
                self.assertEqual(result.value, expected)
                opened = 0 if expected == -1 else 1 if content is None or content is FOLDER else 2
                self.assert_streams(result, opened, destination, stubs.O_WRONLY | stubs.O_CREAT | stubs.O_TRUNC
                                    | stubs.O_BINARY, source, b"rb")
                self.assertEqual({c.args[1:3] for c in self.m.calls_to("fread")} - {(1, CHUNK)}, set(),
                                 "every read asks for 65,535 items of 1 byte")
                if held is None:
                    self.assertFalse(self.m.files.exists(destination))
                elif isinstance(held, tuple):
                    size, data = held        # what fit of the data's gzip stream
                    written = self.m.files.read(destination)
                    self.assertEqual(without_os_byte(written), without_os_byte(zlib_gzip(data)[:size]))
                elif held is not FOLDER:
                    written = self.m.files.read(destination)
                    self.assertEqual(gzip.decompress(written), held)
                    self.assertEqual(without_os_byte(written), without_os_byte(zlib_gzip(held)))
                    self.assertEqual(written[9], 10)

    def test_compress_reads_and_writes_in_chunks_of_65535(self):
        self.put(SOURCE, self.BIG)
        with self.zlib_calls("gzwrite", 3) as writes:
            result = self.call("WinApiGzipFile", SOURCE, PACKED)
        self.assertEqual(result.value, 200_000)
        # the fifth read yields nothing and ends the loop
        self.assertEqual([c.args[1:3] for c in self.m.calls_to("fread")], [(1, CHUNK)] * 5)
        self.assertEqual([length for _, _, length in writes], [CHUNK, CHUNK, CHUNK, 3395])
        self.assertEqual(gzip.decompress(self.m.files.read(PACKED)), self.BIG)

    def test_decompress_outcomes(self):
        big, small, older = self.BIG, self.SMALL, self.OLDER
        packed = gzip.compress(big)
        # A block of the reserved type 3 after the first 100,000 bytes: zlib's -1 in the second read.
        packer = zlib.compressobj(6, zlib.DEFLATED, 31)
        bad_block = packer.compress(big[:100_000]) + packer.flush(zlib.Z_FULL_FLUSH) + b"\x07" + b"\0" * 50
        bad_check = packed[:-8] + bytes([packed[-8] ^ 0xFF]) + packed[-7:]
        cut = packed[:len(packed) // 2]
        text = b"plain text\r\n" * 500
        named = io.BytesIO()
        with gzip.GzipFile("plain.bin", "wb", fileobj=named, mtime=1) as writer:   # FNAME in the header
            writer.write(small)
        # (case, source content, destination, what it held before, room on its disk, result,
        #  destination content: None for no file)
        cases = [
            ("empty file", b"", RESTORED, older, None, 0, b""),
            ("empty member", gzip.compress(b""), RESTORED, older, None, 0, b""),
            ("200,000 bytes", packed, RESTORED, older, None, 200_000, big),
            ("relative paths", gzip.compress(small), "restored.bin", older, None, 1000, small),
            ("file name in the header", named.getvalue(), RESTORED, None, None, 1000, small),
            ("not gzip: copied", text, RESTORED, None, None, len(text), text),
            ("one byte of the magic", b"\x1f", RESTORED, None, None, 1, b"\x1f"),
            ("two members", gzip.compress(big[:70_000]) + gzip.compress(small), RESTORED, older, None,
             71_000, big[:70_000] + small),
            ("member, then other bytes", gzip.compress(small) + b"\0\0trailing", RESTORED, None, None, 1000, small),
            ("exactly 999 bytes", gzip.compress(small[:999]), RESTORED, None, None, 999, small[:999]),
            # damaged: zlib's -1, the chunks read before it kept
            ("damaged block", bad_block, RESTORED, older, None, 999, big[:CHUNK]),
            ("damaged check value", bad_check, RESTORED, None, None, 999, big[:3 * CHUNK]),
            # cut short: everything inflate could make of it, and still 999
            ("trailer cut off", packed[:-4], RESTORED, None, None, 999, big),
            ("cut in the data", cut, RESTORED, None, None, 999, zlib_partial(cut)),
            ("header only", packed[:10], RESTORED, None, None, 999, b""),
            ("source missing", None, RESTORED, None, None, -1, None),     # the destination is not created
            ("destination folder missing", packed, "C:\\nowhere\\restored.bin", None, None, -2, None),
            ("destination is a folder", packed, FOLDER_PATH, None, None, -2, FOLDER),
            ("disk full during the data", packed, RESTORED, older, 100_000, -3, big[:100_000]),
            ("disk full at the flush", gzip.compress(small), RESTORED, None, 500, -3, small[:500]),
        ]
        self.put(FOLDER_PATH, FOLDER)
        for case, content, destination, before, room, expected, held in cases:
            with self.subTest(case):
                source = "packed.gz" if case == "relative paths" else PACKED
                result = self.run_case("WinApiGunzipFile", source, content, destination, before, room)
                self.assertEqual(result.value, expected)
                self.assert_streams(result, {-1: 0, -2: 1}.get(expected, 2), source, stubs.O_BINARY,
                                    destination, b"wb")
                self.assertEqual({c.args[1] for c in self.m.calls_to("fwrite")} - {1}, set(),
                                 "written with an item size of 1")
                if held is None:
                    self.assertFalse(self.m.files.exists(destination))
                elif held is not FOLDER:
                    self.assertEqual(self.m.files.read(destination), held)

    def test_decompress_keeps_the_chunks_before_a_read_error(self):
        packed = gzip.compress(self.BIG)
        result = self.run_case("WinApiGunzipFile", PACKED, packed, RESTORED, None, bad_from=len(packed) - 100)
        self.assertEqual(result.value, 999)
        kept = self.m.files.read(RESTORED)
        self.assertEqual(len(kept) % CHUNK, 0)
        self.assertGreaterEqual(len(kept), CHUNK)
        self.assertEqual(kept, self.BIG[:len(kept)])

    def test_decompress_with_a_failing_close_gives_minus_3(self):
        self.put(PACKED, gzip.compress(self.SMALL))
        self.m.script("fclose", lambda m, stream: stubs.fclose(m, stream) or stubs.EOF)   # closed, yet failed
        self.assertEqual(self.call("WinApiGunzipFile", PACKED, RESTORED).value, -3)
        self.assertEqual(self.m.files.read(RESTORED), self.SMALL)

    def test_decompress_reads_and_writes_in_chunks_of_65535(self):
        self.put(PACKED, gzip.compress(self.BIG))
        with self.zlib_calls("gzread", 3) as reads:
            result = self.call("WinApiGunzipFile", PACKED, RESTORED)
        self.assertEqual(result.value, 200_000)
        self.assertEqual([length for _, _, length in reads], [CHUNK] * 5)
        self.assertEqual([c.args[1:3] for c in self.m.calls_to("fwrite")], [(1, CHUNK)] * 3 + [(1, 3395)])
        self.assertEqual(self.m.files.read(RESTORED), self.BIG)

    def test_random_files_match_python_s_zlib_both_ways(self):
        rng = random.Random(RANDOM_SEED)
        sizes = [1, 4096, CHUNK, CHUNK + 1, rng.randrange(70_000, 140_000), rng.randrange(1, 3000)]
        for index, size in enumerate(sizes):
            data = mixed_bytes(rng, size) if index % 2 else rng.randbytes(size)
            with self.subTest(size=size):
                self.setUp()
                self.put(SOURCE, data)
                self.assertEqual(self.call("WinApiGzipFile", SOURCE, PACKED).value, size)
                written = self.m.files.read(PACKED)
                self.assertEqual(zlib.decompress(written, 31), data)
                self.assertEqual(without_os_byte(written), without_os_byte(zlib_gzip(data)))
                # Python's own gzip files, at several levels
                self.put(PACKED, gzip.compress(data, compresslevel=(1, 9, 6)[index % 3], mtime=index))
                self.assertEqual(self.call("WinApiGunzipFile", PACKED, RESTORED).value, size)
                self.assertEqual(self.m.files.read(RESTORED), data)


# ---------------------------------------------------------------------------------------------
# Environment queries

CSIDL_APPDATA, CSIDL_DRIVES, CSIDL_WINDOWS = 0x1A, 0x11, 0x24
NOT_LOADED = b"** NICHT GELADEN **"


class BrixelEnvironmentTest(EmulatedCase):
    exports = ("WinApiDllPath", "WinApiGetSpezialFolder", "WinApiSystemDir", "WinApiSystemInfo", "WinApiWindowsDir")

    def assert_one_string(self, result, text, size):
        self.assertEqual(result.text, text)
        self.assertEqual(self.m.host.creates, [size])
        self.assertEqual(self.m.host.capacity(result.value), size)

    def test_dll_path_is_the_module_s_path_cut_to_255_characters(self):
        long_path = b"C:\\" + b"d" * 300 + b".dll"
        # (module name as given, path the system has for it or None for the default, the system
        #  ends a cut path with a NUL, text)
        cases = [("brixel.dll", None, False, b"C:\\Programme\\Ledgora\\brixel.dll"),
                 ("KERNEL32.DLL", None, False, b"C:\\windows\\system32\\kernel32.dll")]
        # Paths around the 256-byte buffer, cut there as Windows XP and Wine do (no NUL) or as
        # later Windows does.
        cases += [("brixel.dll", long_path[:n], nul, long_path[:min(n, 255)])
                  for n in (254, 255, 256, 259, 300) for nul in (False, True)]
        for name, path, nul, text in cases:
            with self.subTest(name=name, length=len(path or text), nul=nul):
                self.setUp()
                if path is not None:
                    self.m.win32.module_files[b"brixel.dll"] = path
                self.m.win32.module_file_cut_with_nul = nul
                result = self.call("WinApiDllPath", name)
                self.assert_one_string(result, text, len(text) + 1)
                (lookup,) = self.m.calls_to("GetModuleHandleA")
                (query,) = self.m.calls_to("GetModuleFileNameA")
                self.assertEqual(lookup.args, (name.encode(),))
                module = self.m.modules[name.lower()]
                self.assertEqual((query.args[0], query.args[2]), (getattr(module, "base", None) or module.handle, 256))

    def test_dll_path_of_a_module_not_loaded_or_without_a_path(self):
        for what in ("not loaded", "no path"):
            with self.subTest(what):
                self.setUp()
                if what == "no path":
                    self.m.script("GetModuleFileNameA", 0)
                result = self.call("WinApiDllPath", "brixel.dll" if what == "no path" else "updateprep.dll")
                self.assert_one_string(result, NOT_LOADED, 21)
                address, _ = self.m.host.find(result.value)
                self.assertEqual(self.m.read(address + 20, 1), b"\xCD", "the text and its NUL are 20 bytes")

    def test_directories(self):
        # (the system's answer: path, or None when the query fails; the text, or None for a 0 result)
        cases = [(b"C:\\windows", b"C:\\windows"),
                 (b"C:\\" + b"w" * 256, b"C:\\" + b"w" * 256),     # 259 characters: just fits
                 (b"C:\\" + b"w" * 257, None),     # does not fit: the size needed comes back, nothing written
                 (None, None)]
        for export, field, query in [("WinApiWindowsDir", "windows_dir", "GetWindowsDirectoryA"),
                                     ("WinApiSystemDir", "system_dir", "GetSystemDirectoryA")]:
            for path, text in cases:
                with self.subTest(export=export, length=None if path is None else len(path)):
                    self.setUp()
                    setattr(self.m.win32, field, path)
                    result = self.call(export)
                    self.assertEqual(self.m.calls_to(query)[0].args[1], 260)
                    if text is None:
                        self.assertEqual((result.value, self.m.host.creates), (0, []))
                    else:
                        self.assert_one_string(result, text, len(text) + 1)

    def test_system_info(self):
        # (major, minor, build, platform, service-pack text)
        for version in [(6, 1, 7601, 2, b"Service Pack 1"),
                        (5, 1, 2600, 2, b""),
                        (4, 10, 0x040A08AE, 1, b" A "),        # Windows 98 SE keeps its version in the high word
                        (6, 0, 6002, 2, b"S" * 127)]:           # the longest text the record holds
            with self.subTest(version=version[:4]):
                self.setUp()
                self.m.win32.version = version
                result = self.call("WinApiSystemInfo", 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, None)
                text = version[4]
                self.assertEqual(result.value, len(text) + 1)
                self.assertEqual(tuple(result.outs[:4]), version[:4])
                self.assertEqual(result.outs[4], text + b"\0" + b"\xEE" * (127 - len(text)))
                self.assertEqual(self.m.calls_to("GetVersionExA")[0].detail["size"], 148)
                self.assertEqual(self.m.host.creates, [])

    def test_special_folder_and_every_item_list_released(self):
        appdata = self.m.win32.special_folders[CSIDL_APPDATA]
        long_path = b"C:\\" + b"f" * 256
        # (folder, shell's HRESULT for a folder it knows, SHGetMalloc's HRESULT, text)
        cases = [(CSIDL_WINDOWS, 0, 0, b"C:\\windows"),
                 (CSIDL_APPDATA, 0, 0, appdata),
                 (0x7777, 0, 0, long_path),          # 259 characters
                 (CSIDL_DRIVES, 0, 0, b""),          # known, without a file-system path
                 (0x7FFF, 0, 0, b""),                # unknown: no item list
                 (-1, 0, 0, b""),
                 (CSIDL_WINDOWS, 1, 0, b""),         # only S_OK counts; the list is released all the same
                 (CSIDL_WINDOWS, 0, 0x80004005, b"C:\\windows")]   # no shell allocator: freed through COM
        for folder, found, allocator, text in cases:
            with self.subTest(folder=folder, found=found, allocator=allocator):
                self.setUp()
                self.m.win32.special_folders[0x7777] = long_path
                self.m.win32.special_folder_result = found
                self.m.win32.shell_malloc_result = allocator
                result = self.call("WinApiGetSpezialFolder", 0x1234, folder)
                self.assert_one_string(result, text, len(text) + 1)
                (location,) = self.m.calls_to("SHGetSpecialFolderLocation")
                self.assertEqual(location.args[:2], (0x1234, folder))
                # HostCaller fails the call if an item list or an allocator reference is kept;
                # here: freed once, by the allocator that handed it out when there is one.
                handed_out = folder in self.m.win32.special_folders
                freed = self.m.calls_to("IMalloc::Free") + self.m.calls_to("CoTaskMemFree")
                self.assertEqual(len(freed), 1 if handed_out else 0)
                if handed_out and not allocator:
                    self.assertEqual([c.name for c in self.m.calls if c.name.startswith("IMalloc::")],
                                     ["IMalloc::Free", "IMalloc::Release"])

    def test_text_exports_return_0_when_the_host_cannot_create_the_string(self):
        for export, args in [("WinApiDllPath", ("brixel.dll",)), ("WinApiDllPath", ("updateprep.dll",)),
                             ("WinApiWindowsDir", ()), ("WinApiSystemDir", ()),
                             ("WinApiGetSpezialFolder", (0, CSIDL_WINDOWS)), ("WinApiGetSpezialFolder", (0, 0x7FFF))]:
            with self.subTest(export=export, args=args):
                self.setUp()
                self.m.host.fail_next_creates(1)
                self.assertEqual(self.call(export, *args).value, 0)
                self.assertEqual((len(self.m.host.creates), self.m.host.locks), (1, 0))


# ---------------------------------------------------------------------------------------------
# System actions

WAIT_FAILED = 0xFFFFFFFF
E_FAIL = 0x80004005
RPC_E_CHANGED_MODE = 0x80010106


class BrixelSystemActionsTest(EmulatedCase):
    exports = ("WinApiMapDrive", "WinApiRegisterCOMServer", "WinApiShellExecuteAndWait")

    def start(self, show=5):
        return self.call("WinApiShellExecuteAndWait", 0x1234, "print", "C:\\doc.txt", "/q x", "C:\\work", show)

    def test_start_request_and_wait_arguments(self):
        for show in (5, 0, -1):
            with self.subTest(show=show):
                self.setUp()
                self.assertEqual(self.start(show).value, 0)
                record = self.m.calls_to("ShellExecuteExA")[0].detail
                self.assertEqual({k: record[k] for k in ("cbSize", "fMask", "hwnd", "lpVerb", "lpFile", "lpParameters",
                                                         "lpDirectory", "nShow")},
                                 {"cbSize": 60, "fMask": 0x140, "hwnd": 0x1234, "lpVerb": b"print",
                                  "lpFile": b"C:\\doc.txt", "lpParameters": b"/q x", "lpDirectory": b"C:\\work",
                                  "nShow": show})
                for field in ("hInstApp", "lpIDList", "lpClass", "hkeyClass", "dwHotKey", "hIcon", "hProcess"):
                    self.assertEqual(record[field], 0, field)
                (wait,) = self.m.calls_to("MsgWaitForMultipleObjects")
                (close,) = self.m.calls_to("CloseHandle")
                self.assertEqual((wait.args[0], wait.args[2:]), (1, (0, 0xFFFFFFFF, 0xFF)))
                self.assertEqual(wait.detail["handles"], [close.args[0]])

    def test_every_message_is_translated_and_dispatched_while_waiting(self):
        # The quit request (WM_QUIT, exit code 3) is taken out but kept: the wait goes on until the
        # process ends, and the request is posted again with its code before the export returns.
        first, second, third = (0x10, 0x0400, 1, 2), (0x10, 0x0113, 7, 0), (0x10, 0x0400, 5, 6)
        quit = (0, 0x0012, 3, 0)
        self.m.win32.wait_outcomes = [(1, [first, second]), (1, [quit, third]), (0, None)]
        self.m.win32.process_exit_code = 7      # the exit code does not matter
        self.assertEqual(self.start().value, 0)
        seen = [(c.name, c.args[0] if c.name == "PostQuitMessage" else c.detail.get("message"))
                for c in self.m.calls if c.name in ("MsgWaitForMultipleObjects", "PeekMessageA", "TranslateMessage",
                                                    "DispatchMessageA", "PostQuitMessage", "CloseHandle")]
        wait, peek, empty = ("MsgWaitForMultipleObjects", None), "PeekMessageA", ("PeekMessageA", None)

        def delivered(message):
            return [(peek, message), ("TranslateMessage", message), ("DispatchMessageA", message)]

        self.assertEqual(seen, [wait, *delivered(first), *delivered(second), empty,
                                wait, (peek, quit), *delivered(third), empty, wait,
                                ("PostQuitMessage", 3), ("CloseHandle", None)])
        for call in self.m.calls_to("PeekMessageA"):
            self.assertEqual(call.args[1:], (0, 0, 0, 1))      # any window, any message, PM_REMOVE
        self.assertEqual(self.m.win32.message_queue, [quit])

    def test_quit_request_during_the_wait_is_posted_again_once_it_ends(self):
        # (wait outcomes, result, quit codes posted again): the later request's code wins, a failed
        # wait passes it on too, and without a request nothing is posted.
        quit = lambda code: (0, 0x0012, code & 0xFFFFFFFF, 0)
        cases = [([(1, [quit(0)]), (0, None)], 0, [0]),
                 ([(1, [quit(4), (0x10, 0x0400, 0, 0)]), (1, [quit(-1)]), (0, None)], 0, [-1]),
                 ([(1, [quit(9)]), (WAIT_FAILED, 5)], 5, [9]),
                 ([(1, [(0x10, 0x0400, 0, 0)]), (0, None)], 0, [])]
        for index, (outcomes, expected, posted) in enumerate(cases):
            with self.subTest(case=index):
                self.setUp()
                self.m.win32.wait_outcomes = list(outcomes)
                self.assertEqual(self.start().value, expected)
                self.assertEqual([c.args[0] for c in self.m.calls_to("PostQuitMessage")], posted)
                self.assertEqual(self.m.win32.message_queue, [quit(code) for code in posted])
                dispatched = [c.detail["message"][1] for c in self.m.calls_to("DispatchMessageA")]
                self.assertNotIn(0x0012, dispatched)

    def test_start_and_wait_outcomes(self):
        # (shell succeeds, last error it leaves, a process handed back, wait outcomes, result, waits)
        cases = [(True, 0, True, [], 0, 1),
                 (False, 2, False, [], 2, 0),          # the start's error code, at once
                 (False, 1155, False, [], 1155, 0),
                 (False, 0, False, [], 31, 0),         # a failure never reads as success: ERROR_GEN_FAILURE
                 (True, 0, False, [], 0, 0),           # no new process: nothing to wait for
                 (True, 0, True, [(WAIT_FAILED, 87)], 87, 1),      # a failed wait is not repeated
                 (True, 0, True, [(WAIT_FAILED, 0)], 6, 1),
                 (True, 0, True, [(1, [(0, 0x0400, 0, 0)]), (WAIT_FAILED, 5)], 5, 2)]
        for index, (ok, error, handed, outcomes, expected, waits) in enumerate(cases):
            with self.subTest(case=index):
                self.setUp()
                w = self.m.win32
                w.shell_execute_ok, w.shell_execute_error, w.shell_execute_process = ok, error, handed
                w.wait_outcomes = list(outcomes)
                self.assertEqual(self.start().value, expected)
                self.assertEqual(len(self.m.calls_to("MsgWaitForMultipleObjects")), waits)
                self.assertEqual(len(self.m.calls_to("CloseHandle")), 1 if ok and handed else 0)

    def test_signature_from_a_message_handler_during_the_wait(self):
        # A host window procedure calls CreateSignature while the export waits: same seal as outside.
        outside = self.call("CreateSignature", "Ledgora", None).outs[1]
        create = self.module.export("CreateSignature")
        inside = []

        def window_procedure(m, message):
            text, buffer = m.heap.alloc(8), m.heap.alloc(33)
            m.write(text, b"Ledgora\0")
            yield Call(create, (text, buffer))
            inside.append(m.read(buffer, 33))
            m.heap.free(text)
            m.heap.free(buffer)
            return 0

        self.setUp()
        self.m.script("DispatchMessageA", window_procedure)
        self.m.win32.wait_outcomes = [(1, [(0x10, 0x0400, 0, 0), (0x10, 0x0400, 1, 0)])]
        self.assertEqual(self.start().value, 0)
        self.assertEqual(inside, [outside, outside])
        self.assertEqual(self.call("CreateSignature", "Ledgora", None).outs[1], outside)

    def test_map_drive_passes_the_service_s_result_on(self):
        # (local name, remote name, the service's result)
        for local, remote, code in [("Z:", "\\\\server\\share", 0), ("", "\\\\server\\share", 0),
                                    ("Q:", "", 67), ("Z:", "\\\\server\\share", 85), ("Z:", "\\\\s\\x", 1222),
                                    ("LPT1", "\\\\server\\printer", 0x80004005)]:
            with self.subTest(local=local, remote=remote, code=code):
                self.setUp()
                self.m.win32.net_add_connection = code
                self.assertEqual(self.call("WinApiMapDrive", local, remote).value, code)
                (call,) = self.m.calls_to("WNetAddConnection2A")
                record = call.detail
                self.assertEqual(
                    (record["dwType"], record["lpLocalName"], record["lpRemoteName"], record["lpProvider"]),
                    (1, local.encode(), remote.encode(), None))
                # The fields the service ignores are left zero, not whatever the stack held.
                self.assertEqual(
                    (record["dwScope"], record["dwDisplayType"], record["dwUsage"], record["lpComment"]),
                    (0, 0, 0, None))
                self.assertEqual(call.args[1:], (None, None, 1))   # the user's own credentials, remembered

    REGISTRATION = ("CoInitialize", "LoadLibraryA", "GetProcAddress", "DllRegisterServer", "FreeLibrary",
                    "CoUninitialize")

    def test_register_com_server_outcomes(self):
        full = self.REGISTRATION
        no_entry = ("CoInitialize", "LoadLibraryA", "GetProcAddress", "FreeLibrary", "CoUninitialize")
        not_loaded = ("CoInitialize", "LoadLibraryA", "CoUninitialize")
        # (library, CoInitialize's result, the loader's error or None to load, DllRegisterServer's
        #  HRESULT and the last error it sets, FreeLibrary's error, result, calls made)
        cases = [("comserver.dll", 0, None, (0, None), None, 0, full),
                 ("C:\\Server\\COMSERVER.DLL", 1, None, (0, None), None, 0, full),    # already in the apartment
                 ("comserver.dll", RPC_E_CHANGED_MODE, None, (0, None), None, 1, ("CoInitialize",)),
                 ("C:\\missing\\server.dll", 0, None, (0, None), None, 126, not_loaded),
                 ("comserver.dll", 0, 0, (0, None), None, 126, not_loaded),         # no last error: the fallback
                 ("noentry.dll", 0, None, (0, None), None, 127, no_entry),
                 ("comserver.dll", 0, None, (E_FAIL, 1234), None, 1234, full),        # the last error, not the HRESULT
                 ("comserver.dll", 0, None, (0x80070005, 0x20000001), None, 0x20000001, full),
                 ("comserver.dll", 0, None, (E_FAIL, None), None, E_FAIL, full),      # none set: the HRESULT
                 ("comserver.dll", 0, None, (1, None), None, 1, full),                # success values unchanged
                 ("comserver.dll", 0, None, (0, None), 5, 5, full),                   # the release fails
                 ("comserver.dll", 0, None, (0, None), 0, 6, full),
                 ("comserver.dll", 0, None, (E_FAIL, 1234), 5, 1234, full),          # the first error stands
                 ("noentry.dll", 0, None, (0, None), 5, 127, no_entry)]
        for index, (library, co_init, load_error, outcome, free_error, expected, calls) in enumerate(cases):
            with self.subTest(case=index, library=library):
                self.setUp()
                w = self.m.win32
                w.com_servers[b"noentry.dll"] = False
                w.co_initialize, w.register_outcome, w.free_library_error = co_init, outcome, free_error
                if load_error is not None:
                    self.m.script("LoadLibraryA", lambda m, path, error=load_error: setattr(m, "last_error", error))
                self.m.last_error = 5         # stale, from before the call
                result = self.call("WinApiRegisterCOMServer", library)
                self.assertEqual(result.value, expected)
                self.assertEqual(tuple(c.name for c in result.calls if c.name in self.REGISTRATION), calls)
                if "LoadLibraryA" in calls:
                    self.assertEqual(self.m.calls_to("LoadLibraryA")[0].args, (library.encode(),))
                for entry in self.m.calls_to("DllRegisterServer"):
                    self.assertEqual(entry.detail["apartment"], 1, "registered outside the apartment")

    def test_register_com_server_with_an_emulated_entry_point(self):
        # The server's own code sets the thread's last error (TEB offset 0x34) and fails.
        entry = self.m.state.get("failing entry")
        if entry is None:
            entry = self.m.state["failing entry"] = self.m._place_code(
                bytes.fromhex("64A118000000")                      # mov eax,fs:[0x18]
                + bytes.fromhex("C74034") + (4321).to_bytes(4, "little")   # mov dword [eax+0x34],4321
                + bytes.fromhex("B8") + E_FAIL.to_bytes(4, "little")      # mov eax,E_FAIL
                + bytes.fromhex("C3"))                                     # ret
        self.m.script("GetProcAddress",
                      lambda m, module, name: entry if m.read_cstr(name) == b"DllRegisterServer" else 0)
        self.assertEqual(self.call("WinApiRegisterCOMServer", "comserver.dll").value, 4321)
        self.assertEqual(len(self.m.calls_to("FreeLibrary")), 1)


# ---------------------------------------------------------------------------------------------
# Encryption bridge

CLASS_NOT_REGISTERED = 0x80040154


class BrixelEncryptionBridgeTest(EmulatedCase):
    exports = ("WinApiDecrypt", "WinApiEncrypt")
    COMPONENT = {"WinApiEncrypt": "Encode", "WinApiDecrypt": "Decode"}

    def run_bridge(self, export, size, answers, values=(11, 22, 33, 44)):
        self.m.win32.component_answers = list(answers)
        result = self.call(export, *values, 0, size)
        self.result_handle = result.outs[4]
        return result

    def output(self):
        return self.m.host.text(self.result_handle)

    def component_calls(self):
        return [c for c in self.m.calls if c.name in ("Encode", "Decode")]

    def test_sizes_and_arguments(self):
        # (caller's size, bytes of the host string)
        for export in self.COMPONENT:
            for size, created in [(0, 100), (7, 100), (100, 100), (101, 101), (5000, 5000)]:
                with self.subTest(export=export, size=size):
                    self.setUp()
                    result = self.run_bridge(export, size, [(0, b"XYZ\0")])
                    self.assertEqual(result.value, 0)
                    self.assertEqual(self.m.host.creates, [created])
                    self.assertEqual(self.output(), b"XYZ")
                    self.assertEqual(self.m.host.set_lengths, [(self.result_handle, 4)])
                    (call,) = self.component_calls()
                    buffer, _ = self.m.host.find(self.result_handle)
                    self.assertEqual(call.name, self.COMPONENT[export])
                    self.assertEqual(call.args, (11, 22, 33, 44, buffer, size))   # told the caller's own size

    def test_size_the_host_cannot_create_returns_10001_and_calls_nothing(self):
        for size in (0x80000000, 0xFFFFFFFF):        # unsigned: large sizes, not small ones
            with self.subTest(size=size):
                self.setUp()
                self.assertEqual(self.run_bridge("WinApiEncrypt", size, [(0, b"X\0")]).value, 10001)
                self.assertEqual(self.m.host.creates, [size])
                self.assertEqual((self.m.host.locks, self.m.host.set_lengths), (0, []))
                self.assertEqual([c.name for c in self.m.calls if c.name in ("Encode", "LoadLibraryA")], [])

    def test_registration_after_class_not_registered(self):
        # (component answers, result, component calls, registrations, output)
        cases = [([(0, b"done\0")], 0, 1, 0, b"done"),
                 ([(0x8007007A, None)], 0x8007007A, 1, 0, b""),     # other codes pass unchanged
                 ([(CLASS_NOT_REGISTERED, None), (0, b"done\0")], 0, 2, 1, b"done"),
                 ([(CLASS_NOT_REGISTERED, None), (CLASS_NOT_REGISTERED, None)], CLASS_NOT_REGISTERED, 2, 1, b""),
                 ([(CLASS_NOT_REGISTERED, None), (7, b"seven\0")], 7, 2, 1, b"seven")]
        for export in self.COMPONENT:
            for index, (answers, expected, calls, registrations, text) in enumerate(cases):
                with self.subTest(export=export, case=index):
                    self.setUp()
                    result = self.run_bridge(export, 150, answers)
                    self.assertEqual(result.value, expected)
                    made = self.component_calls()
                    self.assertEqual(len(made), calls)
                    self.assertEqual({c.args for c in made}, {made[0].args})     # the same six arguments
                    loads = self.m.calls_to("LoadLibraryA")
                    self.assertEqual([c.args[0] for c in loads], [b"CryptoTools.dll"] * registrations)
                    self.assertEqual(len(self.m.calls_to("DllRegisterServer")), registrations)
                    if registrations:
                        self.assertLess(self.m.calls.index(made[0]), self.m.calls.index(loads[0]))
                        self.assertLess(self.m.calls.index(loads[0]), self.m.calls.index(made[1]))
                    self.assertEqual(self.output(), text)
                    self.assertEqual(self.m.host.set_lengths, [(self.result_handle, len(text) + 1)])
                    self.assertEqual(self.m.calls_to("FormatMessageA"), [])

    def test_failed_registration_gives_its_code_and_the_system_message(self):
        # (what fails, caller's size, code, output: the message, or what the component left)
        cases = [("no server file", 200, 126, b"Module not found.\r\n"),
                 ("apartment", 200, 1, b"Invalid function.\r\n"),
                 ("server fails", 0, 5, b"partial"),                    # told 0: no room for it
                 ("server fails", 16, 5, b"partial"),                   # 17 bytes needed
                 ("server fails", 17, 5, b"Access denied.\r\n"),
                 ("server fails quietly", 200, E_FAIL, b"partial")]     # no message for the code
        for index, (failure, size, code, text) in enumerate(cases):
            with self.subTest(case=index, failure=failure, size=size):
                self.setUp()
                w = self.m.win32
                if failure == "no server file":
                    del w.com_servers[b"cryptotools.dll"]
                elif failure == "apartment":
                    w.co_initialize = RPC_E_CHANGED_MODE
                else:
                    w.register_outcome = (E_FAIL, 5 if failure == "server fails" else None)
                result = self.run_bridge("WinApiDecrypt", size, [(CLASS_NOT_REGISTERED, b"partial\0"), (0, b"no\0")])
                self.assertEqual(result.value, code)
                self.assertEqual(len(self.component_calls()), 1)
                (message,) = self.m.calls_to("FormatMessageA")
                buffer, _ = self.m.host.find(self.result_handle)
                self.assertEqual(message.args, (0x1200, 0, code, 0x400, buffer, size, 0))
                self.assertEqual(self.output(), text)
                self.assertEqual(self.m.host.set_lengths, [(self.result_handle, len(text) + 1)])

    def test_length_counts_the_nul_and_an_unterminated_output_is_cut_inside_the_string(self):
        # (caller's size, what the component writes, output)
        cases = [(100, b"\0", b""),
                 (100, b"abc\0", b"abc"),
                 (150, lambda told: b"#" * told, b"#" * 149),           # every byte told, no NUL
                 (100, lambda told: b"#" * told, b"#" * 99),
                 (10, lambda told: b"#" * told, b"#" * 10 + b"\xCD" * 89)]   # the host's fill has no NUL either
        for size, output, text in cases:
            with self.subTest(size=size, length=len(text)):
                self.setUp()
                self.assertEqual(self.run_bridge("WinApiEncrypt", size, [(0, output)]).value, 0)
                self.assertEqual(self.output(), text)
                self.assertEqual(self.m.host.set_lengths, [(self.result_handle, len(text) + 1)])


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
    ExportEntry("StreamLeftOpen", "t", "i"),
    ExportEntry("StreamInTextMode", "t", "i"),
    ExportEntry("StreamClosedTwice", "t", "i"),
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
