"""brixel.dll's file compression on the emulated CPU: WinApiGzipFile and WinApiGunzipFile through
the real zlib1.dll, on the machine's private files, against Python's zlib.

Run through run_brixel32.py (README.md in this folder).
"""
import gzip
import io
import os
import random
import zlib

from emu32_case import RANDOM_SEED, EmulatedCase
import stubs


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
