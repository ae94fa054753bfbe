"""The library frame of brixel.dll on the emulated CPU: every export named and at its ordinal,
loading at another base, and WinApiVersion.

Run through run_brixel32.py (README.md in this folder).
"""
import os

from emu32_case import CONFIG, EmulatedCase, all_case_classes, new_machine
from host import HostCaller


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

    # (creates that fail, locks that fail, text of the result or None for a 0 result, sizes
    # asked, locks)
    CASES = [
        (0, 0, b"4.57", [5], 1),
        (1, 0, None, [5], 0),   # nothing is locked or written after a failed create
        (0, 1, None, [5], 1),   # a created string whose lock gives no buffer is no result
    ]

    def test_cases(self):
        for index, (failing, failing_locks, text, sizes, locks) in enumerate(self.CASES):
            with self.subTest(case=index):
                self.setUp()
                self.m.host.fail_next_creates(failing)
                self.m.host.fail_next_locks(failing_locks)
                result = self.call("WinApiVersion")
                self.assertEqual(result.value != 0, text is not None)
                self.assertEqual(result.text, text)
                self.assertEqual(self.m.host.creates, sizes)
                self.assertEqual(self.m.host.locks, locks)
                self.assertEqual(self.m.host.set_lengths, [], "a text export sets no length")
