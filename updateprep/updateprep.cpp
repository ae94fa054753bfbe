// updateprep: started from an update folder, refreshes setup files in the Ledgora installation and
// hands over to its setup program; without an installation, starts the setup for a fresh one.
#include <windows.h>

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "logic.h"
#include "resource.h"

namespace {

using namespace updateprep;

// ---- Constants ----

// Messages in code page 1252.
constexpr char kCaption[] = "Ledgora Updatevorbereitung";
constexpr char kUpdateFolderTooLong[] =
    "Die L\xE4nge des aktuellen Pfades \xFC"
    "berschreitet 512 Zeichen\n\n"
    "Bitte setzen Sie sich zur L\xF6"
    "sung dieses Problems mit Velmora GmbH in Verbindung.\n\n"
    "Das Update wird abgebrochen.";
constexpr char kFreshInstallFailed[] =
    "Das Ledgora Setupprogramm zur Neuinstallation konnte nicht aufgerufen werden.\n\n"
    "Bitte setzen Sie sich zur L\xF6"
    "sung dieses Problems mit Velmora GmbH in Verbindung.\n\n"
    "Das Setup wird abgebrochen.";
constexpr char kNotInstalled[] =
    "Ledgora ist nicht auf diesem Rechner installiert!\n\n"
    "Das Update kann nicht durchgef\xFC"
    "hrt werden!\n\n"
    "Bitte setzen Sie sich zur L\xF6"
    "sung dieses Problems mit Velmora GmbH in Verbindung.\n\n"
    "Das Update wird abgebrochen.";
constexpr char kListNotOpened[] =
    "Die Datei mit den Informationen zum Runtimeupdate konnte nicht geoeffnet werden. "
    "Das Update wird abgebrochen.";
constexpr char kCopyFailed[] =
    "Eine Setupdatei konnte vor dem Aufruf des Setupprogramms nicht aktualisiert werden.\n\n"
    "Bitte setzen Sie sich zur L\xF6"
    "sung dieses Problems mit Velmora GmbH in Verbindung.\n\n"
    "Das Setup wird abgebrochen.";
constexpr char kSetupFailed[] =
    "Der Aufruf oder das Setupprogramm selbst scheiterte.\n\n"
    "Bitte setzen Sie sich zur L\xF6"
    "sung dieses Problems mit Velmora GmbH in Verbindung.\n\n"
    "Das Update wird abgebrochen.";

// Both taken relative to the current directory.
constexpr char kSetupProgram[] = "_setup.exe";
constexpr char kRefreshList[] = "_preinst.cfg";

constexpr char kLedgoraKey[] = "SOFTWARE\\Ledgora";
constexpr char kPathValue[] = "Path";

constexpr int kResourceTextSize = 100;
constexpr DWORD kSystemTextFlags =
    FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;

static_assert(kErrorBadPathname == ERROR_BAD_PATHNAME);
static_assert(kErrorFilenameExcedRange == ERROR_FILENAME_EXCED_RANGE);

// ---- Globals ----

// Both read once at start-up, before any window exists.
std::array<char, kUpdateFolderSize> g_updateFolder;
std::array<char, kInstallationDirSize> g_installationDir;
// Whether RestrictDllSearch took the current directory out through the DLL directory.
bool g_dllDirectorySet = false;
// Whether the end of the program was requested; only the dialog's work requests it.
bool g_endRequested = false;

// ---- Helpers ----

// Every message of the program: modal, no owner, error icon, OK alone.
void ShowFailure(const char* text) { MessageBoxA(nullptr, text, kCaption, MB_ICONERROR); }

// Ends the message loops with exit code 0, after the last message box of the run.
void RequestEnd() {
  PostQuitMessage(0);
  g_endRequested = true;
}

bool IsLeadByte(unsigned char byte) { return IsDBCSLeadByte(byte) != FALSE; }

// The launcher runs from an update folder, often a download folder: a DLL planted there must not
// be loaded by the system DLLs it uses. Later loads search the system directory only where the
// system offers that (Windows 8, or 7 with KB2533623); that search path is the launcher's own, and
// programs it starts do not inherit it. Elsewhere the current directory at least leaves the
// search, through the DLL directory, which programs it starts do inherit: RunSetup gives
// _setup.exe the default search order.
void RestrictDllSearch() {
  using SetDefaultDllDirectoriesFunction = BOOL(WINAPI*)(DWORD directoryFlags);
  const FARPROC address = GetProcAddress(GetModuleHandleA("kernel32.dll"), "SetDefaultDllDirectories");
  const auto setDefaultDllDirectories =
      reinterpret_cast<SetDefaultDllDirectoriesFunction>(reinterpret_cast<void (*)()>(address));
  if (setDefaultDllDirectories == nullptr || !setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
    g_dllDirectorySet = SetDllDirectoryA("") != FALSE;
  }
}

// The system's text for a failed step, in the user's language; a short one where it has none.
void ShowSystemText(DWORD errorCode) {
  char* text = nullptr;
  if (FormatMessageA(kSystemTextFlags, nullptr, errorCode, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT),
                     reinterpret_cast<char*>(&text), 0, nullptr) != 0 &&
      text != nullptr) {
    ShowFailure(text);
  } else {
    std::array<char, kErrorTextSize> fallback;
    ErrorCodeText(errorCode, fallback);
    ShowFailure(fallback.data());
  }
  LocalFree(text);
}

// Runs _setup.exe of the current directory with the arguments joined by blanks and waits for it.
// Returns its exit code as a signed number, or -1 where it was not started.
std::int32_t RunSetup(std::span<const std::string_view> arguments) {
  // Only the current directory counts: never the search path or the launcher's own folder.
  if (GetFileAttributesA(kSetupProgram) == INVALID_FILE_ATTRIBUTES) {
    return -1;
  }
  std::array<char, kSetupCommandLineSize> commandLine;
  if (!ComposeSetupCommandLine(arguments, commandLine)) {
    return -1;
  }
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // The DLL directory set by RestrictDllSearch would pass to the setup program and keep it from
  // loading DLLs from its current directory: it starts with the default search order, and the
  // launcher's own restriction comes back at once.
  if (g_dllDirectorySet) SetDllDirectoryA(nullptr);
  const BOOL started = CreateProcessA(kSetupProgram, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &process);
  if (g_dllDirectorySet) SetDllDirectoryA("");
  if (!started) {
    return -1;
  }
  CloseHandle(process.hThread);
  const DWORD waitResult = WaitForSingleObject(process.hProcess, INFINITE);
  DWORD exitCode = 0;
  const bool exitCodeRead = GetExitCodeProcess(process.hProcess, &exitCode) != FALSE;
  CloseHandle(process.hProcess);
  return SetupResultAfterWait(waitResult, exitCodeRead, exitCode);
}

// Copies one listed file from the update folder into the installation directory, clearing a
// read-only target first. On failure the system's text for the error has been shown.
bool CopySetupFile(const char* name, const char* installationDirectory) {
  std::array<char, kTargetPathSize> target;
  DWORD errorCode = ComposeTargetPath(installationDirectory, name, target);
  bool copied = errorCode == 0;
  if (copied) {
    const DWORD attributes = GetFileAttributesA(target.data());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
        !SetFileAttributesA(target.data(), attributes & ~FILE_ATTRIBUTE_READONLY)) {
      errorCode = GetLastError();
      copied = false;
    }
  }
  if (copied && !CopyFileA(name, target.data(), FALSE)) {
    errorCode = GetLastError();
    copied = false;
  }
  if (!copied) {
    ShowSystemText(errorCode);
  }
  return copied;
}

// The open refresh list, and the error code of a read that failed.
struct ListFile {
  HANDLE handle;
  DWORD readError;
};

std::size_t FillFromFile(void* source, unsigned char* buffer, std::size_t capacity) {
  ListFile& file = *static_cast<ListFile*>(source);
  DWORD read = 0;
  if (!ReadFile(file.handle, buffer, static_cast<DWORD>(capacity), &read, nullptr)) {
    file.readError = GetLastError();
    return kListReadFailed;
  }
  return read;
}

// The whole update: copy every listed file, then run the installation's setup program with the
// update folder. Stops at the first failure; ends the program with 0 in every case.
void RefreshSetupFiles(HWND dialog) {
  // The template is hidden, and no message is handled until the work is done: show and paint now.
  ShowWindow(dialog, SW_SHOW);
  UpdateWindow(dialog);

  ListFile listFile{CreateFileA(kRefreshList, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr),
                    ERROR_SUCCESS};
  if (listFile.handle == INVALID_HANDLE_VALUE) {
    ShowFailure(kListNotOpened);
  } else {
    ListStream list = StartListStream(FillFromFile, &listFile);
    std::array<char, kListPieceSize> entry;
    bool copied = true;
    ListRead read = ListRead::kEntry;
    while (copied && (read = ReadListEntry(list, entry)) == ListRead::kEntry) {
      copied = CopySetupFile(entry.data(), g_installationDir.data());
    }
    CloseHandle(listFile.handle);
    // A list that could not be read to its end is a failed step like a failed copy: the files
    // after the failure would stay old under a new setup program.
    if (copied && read == ListRead::kFailed) {
      ShowSystemText(listFile.readError);
      copied = false;
    }
    if (!copied) {
      ShowFailure(kCopyFailed);
    } else {
      // The setup program is the installation's own, which the list may just have refreshed.
      SetCurrentDirectoryA(g_installationDir.data());
      const std::string_view arguments[] = {kSetupProgram, g_updateFolder.data()};
      if (!SetupSucceeded(RunSetup(arguments))) {
        ShowFailure(kSetupFailed);
      }
    }
  }
  // Only after the last message box: the quit request would close a box opened later at once.
  RequestEnd();
}

// The main window stays hidden; it only owns the dialog and the message loop. It has no menu,
// so no command ever reaches it.
LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

// ---- Dialog procedure ----

INT_PTR CALLBACK PleaseWaitDialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM) {
  switch (message) {
    case WM_INITDIALOG: RefreshSetupFiles(dialog); return FALSE;
    case WM_COMMAND:
      if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
        EndDialog(dialog, LOWORD(wParam));
        RequestEnd();
        return TRUE;
      }
      break;
    default: break;
  }
  return FALSE;
}

}  // namespace

// ---- Entry point ----

// Exit code -1 for the failures found before any window exists, 0 on every other path.
int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
  RestrictDllSearch();
  // The program's own path, for command lines that do not quote it.
  std::array<char, kModulePathSize> modulePath{};
  const DWORD moduleAnswer = GetModuleFileNameA(nullptr, modulePath.data(), kModulePathSize);
  std::array<char, kProgramFolderSize> programFolder;
  if (ProgramFolderFromCommandLine(GetCommandLineA(), ModulePathFromAnswer(modulePath, moduleAnswer),
                                   IsLeadByte, programFolder) != 0) {
    SetCurrentDirectoryA(programFolder.data());  // on failure the start directory stays current
  }
  const DWORD folderLength = GetCurrentDirectoryA(kUpdateFolderSize, g_updateFolder.data());
  if (UpdateFolderTooLong(folderLength)) {
    ShowFailure(kUpdateFolderTooLong);
    return -1;
  }
  if (folderLength == 0) {
    g_updateFolder[0] = '\0';
  }

  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kLedgoraKey, 0, KEY_READ, &key) != ERROR_SUCCESS) {
    // Not installed: the update folder's own setup program makes a fresh installation.
    const std::string_view arguments[] = {kSetupProgram};
    const int exitCode = FreshInstallExitCode(RunSetup(arguments));
    if (exitCode != 0) {
      ShowFailure(kFreshInstallFailed);
    }
    return exitCode;
  }
  // The value's type is not asked for: any type is accepted, since its data are the installation
  // directory as they come (a Path written as REG_EXPAND_SZ or REG_BINARY still holds the folder's
  // bytes), and InstallationDirectoryUsable judges them as text.
  DWORD size = kInstallationDirSize;
  const LONG pathResult = RegQueryValueExA(key, kPathValue, nullptr, nullptr,
                                           reinterpret_cast<BYTE*>(g_installationDir.data()), &size);
  RegCloseKey(key);
  if (!InstallationDirectoryUsable(pathResult == ERROR_SUCCESS, g_installationDir)) {
    ShowFailure(kNotInstalled);
    return -1;
  }

  // The window is made by its class name alone: without it the run ends as when the window cannot
  // be created. The hidden window's title is never seen, so a title that cannot be loaded is empty,
  // as an absent string would be, and the update goes on.
  std::array<char, kResourceTextSize> title{};
  std::array<char, kResourceTextSize> className{};
  if (LoadStringA(instance, IDS_APP_TITLE, title.data(), kResourceTextSize) == 0) {
    title[0] = '\0';
  }
  if (LoadStringA(instance, IDS_CLASS_NAME, className.data(), kResourceTextSize) == 0) {
    return 0;
  }

  // No small icon of its own: the system scales icon 107 down.
  WNDCLASSEXA windowClass{};
  windowClass.cbSize = sizeof windowClass;
  windowClass.style = CS_HREDRAW | CS_VREDRAW;
  windowClass.lpfnWndProc = MainWindowProc;
  windowClass.hInstance = instance;
  windowClass.hIcon = LoadIconA(instance, MAKEINTRESOURCEA(IDI_UPDATEPREP));
  windowClass.hCursor = LoadCursorA(nullptr, MAKEINTRESOURCEA(32512));  // IDC_ARROW
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  windowClass.lpszClassName = className.data();
  RegisterClassExA(&windowClass);

  const HWND mainWindow =
      CreateWindowExA(0, className.data(), title.data(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0, CW_USEDEFAULT,
                      0, nullptr, nullptr, instance, nullptr);
  if (mainWindow == nullptr) {
    return 0;
  }
  // The dialog does the work while it initialises and then requests the end, which also ends
  // its own modal loop. A dialog that could not be made (DialogBoxParamA answers -1, or 0 for an
  // owner it does not take) did no work and requested nothing: the loop below would wait for
  // ever. The setup files were not refreshed, so the setup program must not run.
  DialogBoxParamA(instance, MAKEINTRESOURCEA(IDD_PLEASE_WAIT), mainWindow, PleaseWaitDialogProc, 0);
  if (!g_endRequested) {
    ShowFailure(kCopyFailed);
    return 0;
  }

  MSG message{};
  BOOL got = FALSE;
  while ((got = GetMessageA(&message, nullptr, 0, 0)) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  return got == 0 ? static_cast<int>(message.wParam) : 0;
}

// The process starts here, not in the C runtime's start-up: the launcher uses nothing of the
// runtime that needs initialising (no constructors, no stdio, no heap), so it carries none of it.
// The stack is realigned because Windows enters with 4-byte alignment on i686.
extern "C" __attribute__((force_align_arg_pointer)) void WINAPI LauncherStart() {
  ExitProcess(
      static_cast<UINT>(WinMain(GetModuleHandleA(nullptr), nullptr, GetCommandLineA(), SW_SHOWDEFAULT)));
}
