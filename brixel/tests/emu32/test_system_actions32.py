"""brixel.dll's system actions on the emulated CPU: starting a document and waiting for it,
mapping a network drive, registering a COM server, each against its scripted Win32 answers.

Run through run_brixel32.py (README.md in this folder).
"""
from emu32_case import E_FAIL, RPC_E_CHANGED_MODE, EmulatedCase
from pe32_loader import Call


WAIT_FAILED = 0xFFFFFFFF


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
