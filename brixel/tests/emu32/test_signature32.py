"""brixel.dll's string signatures on the emulated CPU: CreateSignature and CheckSignature against
the published digests and the native build.

Run through run_brixel32.py (README.md in this folder).
"""
import ctypes
import hashlib
import random
import re

from emu32_case import RANDOM_SEED, EmulatedCase, native
from host import AtPageEnd
from pe32_loader import EmulationFault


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

    def writable_data(self):
        """The bytes of every writable section of the loaded brixel.dll (.data, .bss, .idata, ...),
        as they stand now: where the module-wide work state lives."""
        return [(s.name, self.m.read(self.module.base + s.rva, s.vsize or s.raw_size))
                for s in self.module.image.sections if s.flags & 0x80000000]

    def assert_not_in_writable_data(self, digest, after):
        found = [name for name, data in self.writable_data() if bytes.fromhex(digest) in data]
        self.assertEqual(found, [], f"the digest {digest} is still in brixel.dll's data after {after}")

    def test_no_digest_is_left_in_the_module_data(self):
        # The work state exists once per module and keeps what a call left, but the 16 result
        # bytes are cleared once copied out: the last sealed or checked text's digest is nowhere.
        # Each digest is the one its seal opens to under the build's key.
        self.assertIn(".bss", [name for name, _ in self.writable_data()])
        for text in (b"Rechnung 4711", b"", b"a" * 55, b"a" * 60, bytes(range(1, 120))):
            with self.subTest(length=len(text), text=text[:16], after="CreateSignature"):
                digest = self.opened(self.seal(text))
                self.assert_not_in_writable_data(digest, "CreateSignature")
                # The chaining values stay in the work state as little-endian words, the digest
                # with each word reversed: a scan that finds them reaches the work state.
                chain = b"".join(bytes.fromhex(digest)[i:i + 4][::-1] for i in range(0, 16, 4))
                self.assertTrue(any(chain in data for _, data in self.writable_data()),
                                "the scan does not reach the signature work state")
            with self.subTest(length=len(text), text=text[:16], after="CheckSignature"):
                # A text the module has not seen before, its seal made natively.
                other = text + b"!"
                sealed = self.native_seal(other)
                self.assertEqual(self.check(other, sealed[:32]), 1)
                self.assert_not_in_writable_data(self.opened(sealed), "CheckSignature")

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
