"""brixel.dll's text exports on the emulated CPU: search and replace, line breaking, pattern
search through the real gnuregex.dll, and the code page conversions; the pure ones also against
the native build.

Run through run_brixel32.py (README.md in this folder).
"""
import ctypes
import random

from emu32_case import RANDOM_SEED, EmulatedCase, native
from host import AtPageEnd, UNWRITTEN
from pe32_loader import EDGE_PAGE, PAGE, s32
import stubs


INT_MIN, INT_MAX = -0x80000000, 0x7FFFFFFF
REG_EXTENDED, REG_NOMATCH, REG_EBRACK, REG_EPAREN, REG_ESPACE = 1, 1, 7, 8, 12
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

    # (text, pattern, status with memory enough): a match through a bracket and a repeat, one
    # through a group, a search that finds nothing, a pattern that does not compile
    OUT_OF_MEMORY = [("abc123def", "[0-9]+", 0), ("xabcabcy", "(abc)+", 0), ("abcdef", "x+y", REG_NOMATCH),
                     ("abc", "(ab", -REG_EPAREN)]

    def test_pattern_search_when_memory_runs_out(self):
        # Each allocation of GNU regex in turn fails (msvcrt's NULL and ENOMEM): no crash, nothing
        # left allocated (HostCaller), and either the status with memory enough or REG_ESPACE,
        # negated from regcomp, as it is from regexec; never "no match" for a pattern that occurs.
        regex = self.m.modules["gnuregex.dll"]
        untouched = s32(UNTOUCHED)
        for text, pattern, status in self.OUT_OF_MEMORY:
            self.setUp()
            normal = self.search(text, pattern)
            self.assertEqual(normal[0], status)
            seen, failing = set(), 0
            while True:
                failing += 1
                made = []

                def allocation(m, *args, name):
                    if regex.contains(m.calls[-1].site):
                        made.append(name)
                        if len(made) == failing:
                            stubs.set_errno(m, stubs.ENOMEM)
                            return 0
                    return getattr(stubs, name)(m, *args)

                with self.subTest(pattern=pattern, failing=failing):
                    self.setUp()
                    for name in ("malloc", "calloc", "realloc"):
                        self.m.script(name, lambda m, *args, name=name: allocation(m, *args, name=name))
                    got = self.search(text, pattern)
                    if len(made) < failing:
                        self.assertEqual(got, normal, "with every allocation made")
                        break
                    out_of_memory = [(-REG_ESPACE, untouched, untouched), (REG_ESPACE, untouched, untouched)]
                    self.assertIn(got, [normal] + out_of_memory)
                    seen.add(got[0])
            with self.subTest(pattern=pattern):
                self.assertIn(-REG_ESPACE, seen, "no allocation of regcomp failed")
                if status == 0:
                    self.assertIn(REG_ESPACE, seen, "no allocation of regexec failed")

    def test_random_patterns_match_glibc(self):
        # The C locale (emu32_case.main()): glibc's regex and the emulated gnulib regex agree on 8-bit bytes too.
        rng = random.Random(RANDOM_SEED)
        texts = lambda: rand_words(rng, 40, b"abc0\n \xe4\xdf\xff\x80")
        cases = [(texts(), rand_pattern(rng)) for _ in range(300)]
        self.assert_same_as_native(cases, self.search, self.native_search)
        statuses = {native[0] for native in (self.native_search(*c) for c in cases)}
        self.assertTrue({0, REG_NOMATCH} <= statuses and min(statuses) < 0,
                        f"the random cases reach matches, misses and compile errors alike: {statuses}")
