"""brixel.dll's environment queries on the emulated CPU: module path, Windows and system folders,
the system version and the shell's special folders, each against its scripted Win32 answers.

Run through run_brixel32.py (README.md in this folder).
"""
from emu32_case import EmulatedCase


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
        # (major, minor, build, platform, service-pack text; None: the query fails)
        for version in [(6, 1, 7601, 2, b"Service Pack 1"),
                        (5, 1, 2600, 2, b""),
                        (4, 10, 0x040A08AE, 1, b" A "),        # Windows 98 SE keeps its version in the high word
                        (6, 0, 6002, 2, b"S" * 127),            # the longest text the record holds
                        None]:
            with self.subTest(version=version and version[:4]):
                self.setUp()
                if version is None:
                    self.m.script("GetVersionExA", 0)
                else:
                    self.m.win32.version = version
                result = self.call("WinApiSystemInfo", 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, 0xEEEEEEEE, None)
                if version is None:
                    # Not version 0.0 without a service pack: nothing written, and 0 says so.
                    self.assertEqual((result.value, tuple(result.outs[:4])), (0, (0, 0, 0, 0)))
                    self.assertEqual(result.outs[4], b"\xEE" * 128)
                    continue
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
