"""brixel.dll's encryption bridge on the emulated CPU: WinApiEncrypt and WinApiDecrypt through the
stubbed encryption component, its registration on demand and the system's messages.

Run through run_brixel32.py (README.md in this folder).
"""
from emu32_case import E_FAIL, RPC_E_CHANGED_MODE, EmulatedCase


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
