// updateprep end to end: prepares update and installation folders and the registry, starts
// updateprep.exe the way the shell does, reads and closes each message box, and checks the exit
// code, the copied files and how the stand-in setup program was started.
// Usage: e2e_driver UPDATEPREP_EXE SETUP_STUB_EXE WORK_FOLDER UNREADABLE_LIST_FOLDER
//        (Windows paths; the folders exist; the last holds a _preinst.cfg whose reads fail)
// Needs a display (Xvfb) for the message boxes. Prints one line per case and ends with the count.
#include <windows.h>

#include <array>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string_view>

namespace {

// ---- Constants ----

constexpr std::size_t kPathSize = 1024;
constexpr std::size_t kTextSize = 2048;
using Path = std::array<char, kPathSize>;
using Text = std::array<char, kTextSize>;

// What the launcher must show, written out here on their own (code page 1252).
constexpr char kCaption[] = "Ledgora Updatevorbereitung";
constexpr char kDialogCaption[] = "Ledgora Setup-Vorbereitung";
constexpr char kDialogLine1[] = "Es muessen vor dem Start des Setupprogramms einige Dateien erneuert werden.";
constexpr char kDialogLine2[] = "Bitte warten Sie einen Moment.";
constexpr char kFreshInstallFailed[] =
    "Das Ledgora Setupprogramm zur Neuinstallation konnte nicht aufgerufen werden.\n\n"
    "Bitte setzen Sie sich zur L\xF6sung dieses Problems mit Velmora GmbH in Verbindung.\n\n"
    "Das Setup wird abgebrochen.";
constexpr char kNotInstalled[] =
    "Ledgora ist nicht auf diesem Rechner installiert!\n\n"
    "Das Update kann nicht durchgef\xFChrt werden!\n\n"
    "Bitte setzen Sie sich zur L\xF6sung dieses Problems mit Velmora GmbH in Verbindung.\n\n"
    "Das Update wird abgebrochen.";
constexpr char kListNotOpened[] =
    "Die Datei mit den Informationen zum Runtimeupdate konnte nicht geoeffnet werden. Das Update wird "
    "abgebrochen.";
constexpr char kCopyFailed[] =
    "Eine Setupdatei konnte vor dem Aufruf des Setupprogramms nicht aktualisiert werden.\n\n"
    "Bitte setzen Sie sich zur L\xF6sung dieses Problems mit Velmora GmbH in Verbindung.\n\n"
    "Das Setup wird abgebrochen.";
constexpr char kSetupFailed[] =
    "Der Aufruf oder das Setupprogramm selbst scheiterte.\n\n"
    "Bitte setzen Sie sich zur L\xF6sung dieses Problems mit Velmora GmbH in Verbindung.\n\n"
    "Das Update wird abgebrochen.";

constexpr DWORD kExitFailure = 0xFFFFFFFFu;  // -1 as the process's exit status
// Every wait is for a state, bounded far above what a loaded machine or an emulated PC needs (a
// box there appears some 15 s after the launcher starts): these limits only end a run that hangs.
constexpr DWORD kRunLimitMs = 300000;      // one launcher run, its message boxes included
constexpr DWORD kDesktopLimitMs = 300000;  // the desktop process, until it waits for messages
constexpr DWORD kPaintLimitMs = 60000;     // from a window shown until its pixels are on the screen
constexpr DWORD kEndLimitMs = 60000;       // a terminated process to be gone
constexpr DWORD kPollMs = 25;
constexpr DWORD kSettleMs = 100;  // between two looks at the screen that must agree
constexpr int kMaxBoxes = 4;
constexpr int kMaxCapturePixels = 1024 * 768;

// ---- Globals ----

Path g_launcherExe;
Path g_setupExe;
Path g_workFolder;

// The case being run and its folders.
const char* g_case = "";
int g_caseFailures = 0;
int g_passed = 0;
int g_failed = 0;
Path g_root;     // folder of the case, the launcher's start directory
Path g_update;   // update folder: the launcher, the list, the files
Path g_install;  // installation directory
Path g_record;   // where the stand-in setup program records its runs
Path g_release;  // created to let a holding setup program end

struct Box {
  Text caption;
  Text text;
  bool errorIcon;
  bool okOnly;
  bool unowned;
};

struct Run {
  DWORD exitCode;
  int boxCount;
  Box boxes[kMaxBoxes];
  bool dialogInspected;
};

Run g_run;
std::array<std::uint32_t, kMaxCapturePixels> g_capture;
std::array<std::uint32_t, kMaxCapturePixels> g_previous;
std::array<std::uint32_t, kMaxCapturePixels> g_render;

// ---- Reporting ----

// Shows control characters so that texts with line feeds compare readably.
const char* Escaped(const char* text) {
  static Text out;
  std::size_t n = 0;
  for (const char* p = text; *p != '\0' && n + 5 < out.size(); ++p) {
    if (*p == '\n' || *p == '\r') {
      out[n++] = '\\';
      out[n++] = *p == '\n' ? 'n' : 'r';
    } else {
      out[n++] = *p;
    }
  }
  out[n] = '\0';
  return out.data();
}

bool Expect(bool condition, const char* format, ...) {
  if (!condition) {
    std::printf("  %s: ", g_case);
    va_list arguments;
    va_start(arguments, format);
    std::vprintf(format, arguments);
    va_end(arguments);
    std::printf("\n");
    ++g_caseFailures;
  }
  return condition;
}

// ---- Files ----

void JoinPath(Path& out, const char* folder, const char* name) {
  std::snprintf(out.data(), out.size(), "%s\\%s", folder, name);
}

bool Exists(const char* path) { return GetFileAttributesA(path) != INVALID_FILE_ATTRIBUTES; }

void WriteBytes(const char* path, std::string_view bytes) {
  const HANDLE file =
      CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  DWORD written = 0;
  const bool ok = file != INVALID_HANDLE_VALUE &&
                  WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
                  written == bytes.size();
  if (file != INVALID_HANDLE_VALUE) {
    CloseHandle(file);
  }
  Expect(ok, "cannot write %s", path);
}

// Reads a small file whole; false when it cannot be read or does not fit.
bool ReadBytes(const char* path, Text& out, std::size_t& length) {
  length = 0;
  const HANDLE file = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return false;
  }
  DWORD read = 0;
  const bool ok =
      ReadFile(file, out.data(), static_cast<DWORD>(out.size() - 1), &read, nullptr) && read < out.size() - 1;
  CloseHandle(file);
  length = read;
  out[read] = '\0';
  return ok;
}

bool HasContent(const char* path, std::string_view expected) {
  Text content;
  std::size_t length = 0;
  return ReadBytes(path, content, length) && std::string_view(content.data(), length) == expected;
}

bool SameFiles(const char* a, const char* b) {
  const HANDLE fa = CreateFileA(a, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  const HANDLE fb = CreateFileA(b, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  bool same = fa != INVALID_HANDLE_VALUE && fb != INVALID_HANDLE_VALUE;
  static std::array<char, 65536> bufferA;
  static std::array<char, 65536> bufferB;
  while (same) {
    DWORD readA = 0;
    DWORD readB = 0;
    same = ReadFile(fa, bufferA.data(), bufferA.size(), &readA, nullptr) &&
           ReadFile(fb, bufferB.data(), bufferB.size(), &readB, nullptr) && readA == readB &&
           std::memcmp(bufferA.data(), bufferB.data(), readA) == 0;
    if (readA == 0) {
      break;
    }
  }
  if (fa != INVALID_HANDLE_VALUE) {
    CloseHandle(fa);
  }
  if (fb != INVALID_HANDLE_VALUE) {
    CloseHandle(fb);
  }
  return same;
}

void MakeFolder(const char* path) {
  Expect(CreateDirectoryA(path, nullptr) != FALSE, "cannot create %s", path);
}

// Creates the folder and those above it that are missing.
void MakeFolders(const char* path) {
  Path prefix{};
  for (std::size_t i = 0; path[i] != '\0' && i + 1 < prefix.size(); ++i) {
    prefix[i] = path[i];
    if ((path[i + 1] == '\\' || path[i + 1] == '\0') && !Exists(prefix.data())) {
      MakeFolder(prefix.data());
    }
  }
}

// A file of the update folder, or of the installation directory.
void PutFile(const char* folder, const char* name, std::string_view content) {
  Path path;
  JoinPath(path, folder, name);
  WriteBytes(path.data(), content);
}

void PutSetupProgram(const char* folder) {
  Path path;
  JoinPath(path, folder, "_setup.exe");
  Expect(CopyFileA(g_setupExe.data(), path.data(), FALSE) != FALSE, "cannot copy the setup stand-in");
}

bool InstalledHas(const char* name, std::string_view content) {
  Path path;
  JoinPath(path, g_install.data(), name);
  return HasContent(path.data(), content);
}

bool InstalledExists(const char* name) {
  Path path;
  JoinPath(path, g_install.data(), name);
  return Exists(path.data());
}

// ---- Registry ----

enum class Key { Absent, WithoutPath, PathText, PathBinary };

void SetLedgoraKey(Key form, std::string_view data = {}) {
  RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Ledgora");
  if (form == Key::Absent) {
    return;
  }
  HKEY key = nullptr;
  if (!Expect(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Ledgora", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              &key, nullptr) == ERROR_SUCCESS,
              "cannot create the key")) {
    return;
  }
  if (form == Key::PathText) {
    // With its NUL, as an installer writes it.
    static Text text;
    std::memcpy(text.data(), data.data(), data.size());
    text[data.size()] = '\0';
    RegSetValueExA(key, "Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.data()),
                   static_cast<DWORD>(data.size() + 1));
  } else if (form == Key::PathBinary) {
    RegSetValueExA(key, "Path", 0, REG_BINARY, reinterpret_cast<const BYTE*>(data.data()),
                   static_cast<DWORD>(data.size()));
  }
  RegCloseKey(key);
}

// ---- Screen ----

// Reads a bitmap, not selected into any DC, top-down as 0x00RRGGBB.
bool ReadPixels(HDC dc, HBITMAP bitmap, int width, int height,
                std::array<std::uint32_t, kMaxCapturePixels>& pixels) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  return GetDIBits(dc, bitmap, 0, height, pixels.data(), &info, DIB_RGB_COLORS) == height;
}

// Copies a screen rectangle (Xvfb's frame buffer) into g_capture.
bool CaptureScreen(const RECT& r) {
  const int width = r.right - r.left;
  const int height = r.bottom - r.top;
  if (width <= 0 || height <= 0 || width * height > kMaxCapturePixels) {
    return false;
  }
  const HDC screen = GetDC(nullptr);
  const HDC memory = CreateCompatibleDC(screen);
  const HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
  const HGDIOBJ old = SelectObject(memory, bitmap);
  const bool copied = BitBlt(memory, 0, 0, width, height, screen, r.left, r.top, SRCCOPY) != FALSE;
  SelectObject(memory, old);
  const bool ok = copied && ReadPixels(memory, bitmap, width, height, g_capture);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
  return ok;
}

// Draws an icon into g_render as a Static control draws it: stretched to the control, over its
// background.
void RenderIcon(HICON icon, int width, int height, std::uint32_t background) {
  const HDC screen = GetDC(nullptr);
  const HDC memory = CreateCompatibleDC(screen);
  const HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
  const HGDIOBJ old = SelectObject(memory, bitmap);
  const HBRUSH brush =
      CreateSolidBrush(RGB((background >> 16) & 0xFF, (background >> 8) & 0xFF, background & 0xFF));
  const RECT all{0, 0, width, height};
  FillRect(memory, &all, brush);
  DrawIconEx(memory, 0, 0, icon, width, height, 0, nullptr, DI_NORMAL);
  SelectObject(memory, old);
  ReadPixels(memory, bitmap, width, height, g_render);
  DeleteObject(brush);
  DeleteObject(bitmap);
  DeleteDC(memory);
  ReleaseDC(nullptr, screen);
}

std::uint64_t Distance(int count) {
  std::uint64_t sum = 0;
  for (int i = 0; i < count; ++i) {
    for (int shift = 0; shift < 24; shift += 8) {
      const int d =
          static_cast<int>((g_capture[i] >> shift) & 0xFF) - static_cast<int>((g_render[i] >> shift) & 0xFF);
      sum += static_cast<std::uint64_t>(d * d);
    }
  }
  return sum;
}

// Captures the rectangle into g_capture until it shows more than one colour and a second look a
// moment later shows the same: the screen lags behind a window just shown, the more so on a busy
// machine, and a half-drawn icon must not be judged. False when that does not happen in time.
bool CaptureSettled(const RECT& r) {
  const int count = (r.right - r.left) * (r.bottom - r.top);
  if (r.right <= r.left || r.bottom <= r.top || count > kMaxCapturePixels) {
    return false;
  }
  const std::size_t bytes = static_cast<std::size_t>(count) * sizeof g_capture[0];
  const ULONGLONG deadline = GetTickCount64() + kPaintLimitMs;
  bool drawnBefore = false;  // g_previous holds a capture with more than one colour
  for (;;) {
    if (CaptureScreen(r)) {
      bool uniform = true;
      for (int i = 1; i < count && uniform; ++i) {
        uniform = g_capture[i] == g_capture[0];
      }
      if (!uniform && drawnBefore && std::memcmp(g_capture.data(), g_previous.data(), bytes) == 0) {
        return true;
      }
      drawnBefore = !uniform;
      std::memcpy(g_previous.data(), g_capture.data(), bytes);
    }
    if (GetTickCount64() >= deadline) {
      return false;
    }
    Sleep(kSettleMs);
  }
}

// The icon control's pixels look like the system's error icon, more than like any other box icon.
bool ShowsErrorIcon(HWND iconControl) {
  RECT r;
  if (iconControl == nullptr || !GetWindowRect(iconControl, &r) || !CaptureSettled(r)) {
    return false;  // nothing drawn, or the screen could not be read
  }
  const int width = r.right - r.left;
  const int height = r.bottom - r.top;
  const int count = width * height;
  const LPCSTR candidates[] = {IDI_HAND, IDI_EXCLAMATION, IDI_ASTERISK, IDI_QUESTION};
  std::uint64_t best = UINT64_MAX;
  int bestIndex = -1;
  for (int i = 0; i < 4; ++i) {
    RenderIcon(LoadIconA(nullptr, candidates[i]), width, height, g_capture[0]);
    const std::uint64_t distance = Distance(count);
    if (distance < best) {
      best = distance;
      bestIndex = i;
    }
  }
  return bestIndex == 0;
}

// Saves g_capture as a 24-bit BMP (for the documentation's screenshot).
void SaveCapture(const char* path, int width, int height) {
  const int stride = (width * 3 + 3) & ~3;
  BITMAPFILEHEADER file{};
  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = width;
  header.biHeight = height;
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biCompression = BI_RGB;
  header.biSizeImage = static_cast<DWORD>(stride * height);
  file.bfType = 0x4D42;
  file.bfOffBits = sizeof file + sizeof header;
  file.bfSize = file.bfOffBits + header.biSizeImage;
  const HANDLE out =
      CreateFileA(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (out == INVALID_HANDLE_VALUE) {
    return;
  }
  DWORD written = 0;
  WriteFile(out, &file, sizeof file, &written, nullptr);
  WriteFile(out, &header, sizeof header, &written, nullptr);
  std::array<unsigned char, 4096> row{};
  for (int y = height - 1; y >= 0 && stride <= static_cast<int>(row.size()); --y) {
    for (int x = 0; x < width; ++x) {
      const std::uint32_t p = g_capture[y * width + x];
      row[x * 3] = p & 0xFF;
      row[x * 3 + 1] = (p >> 8) & 0xFF;
      row[x * 3 + 2] = (p >> 16) & 0xFF;
    }
    WriteFile(out, row.data(), static_cast<DWORD>(stride), &written, nullptr);
  }
  CloseHandle(out);
}

// ---- Windows of the launcher ----

enum class Kind { Box, PleaseWait, MainWindow };

struct Search {
  DWORD processId;
  Kind kind;
  HWND found;
};

bool IsPleaseWait(HWND dialog) { return FindWindowExA(dialog, nullptr, "Static", kDialogLine2) != nullptr; }

BOOL CALLBACK MatchWindow(HWND window, LPARAM context) {
  Search& search = *reinterpret_cast<Search*>(context);
  DWORD processId = 0;
  GetWindowThreadProcessId(window, &processId);
  if (processId != search.processId) {
    return TRUE;
  }
  char className[64] = {};
  GetClassNameA(window, className, sizeof className);
  const bool dialog = std::strcmp(className, "#32770") == 0;
  bool match = false;
  switch (search.kind) {
    case Kind::Box:
      // A dialog is shown only once its controls exist and is hidden before they go, but the
      // launcher runs on between these calls: a window visible both before and after the look at
      // its controls was seen whole. Otherwise the please-wait dialog, caught while being built
      // and shown, would pass for a message box (and get its OK).
      match = dialog && IsWindowVisible(window) && !IsPleaseWait(window) && IsWindowVisible(window);
      break;
    case Kind::PleaseWait: match = dialog && IsPleaseWait(window); break;
    case Kind::MainWindow: match = std::strcmp(className, "SETUP") == 0; break;
  }
  if (match) {
    search.found = window;
    return FALSE;
  }
  return TRUE;
}

HWND FindLauncherWindow(DWORD processId, Kind kind) {
  Search search{processId, kind, nullptr};
  EnumWindows(MatchWindow, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

struct BoxParts {
  HWND icon;
  Text text;
  int visibleButtons;
  bool okVisible;
};

BOOL CALLBACK CollectBoxPart(HWND child, LPARAM context) {
  BoxParts& parts = *reinterpret_cast<BoxParts*>(context);
  if (!IsWindowVisible(child)) {
    return TRUE;
  }
  char className[64] = {};
  GetClassNameA(child, className, sizeof className);
  if (std::strcmp(className, "Button") == 0) {
    ++parts.visibleButtons;
    parts.okVisible = parts.okVisible || GetDlgCtrlID(child) == IDOK;
  } else if (std::strcmp(className, "Static") == 0) {
    if ((GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
      parts.icon = child;
    } else {
      Text text{};
      GetWindowTextA(child, text.data(), static_cast<int>(text.size()));
      if (std::strlen(text.data()) > std::strlen(parts.text.data())) {
        parts.text = text;
      }
    }
  }
  return TRUE;
}

void ReadBox(HWND window, Box& box) {
  GetWindowTextA(window, box.caption.data(), static_cast<int>(box.caption.size()));
  BoxParts parts{};
  EnumChildWindows(window, CollectBoxPart, reinterpret_cast<LPARAM>(&parts));
  box.text = parts.text;
  box.okOnly = parts.visibleButtons == 1 && parts.okVisible;
  box.unowned = GetWindow(window, GW_OWNER) == nullptr;
  box.errorIcon = ShowsErrorIcon(parts.icon);
}

// While the setup program holds: the dialog must be up and painted, the main window hidden.
void InspectPleaseWait(DWORD processId) {
  g_run.dialogInspected = true;
  const HWND dialog = FindLauncherWindow(processId, Kind::PleaseWait);
  if (!Expect(dialog != nullptr, "no please-wait dialog while the setup program runs")) {
    return;
  }
  Text caption{};
  GetWindowTextA(dialog, caption.data(), static_cast<int>(caption.size()));
  Expect(std::strcmp(caption.data(), kDialogCaption) == 0, "dialog caption \"%s\"", caption.data());
  Expect(IsWindowVisible(dialog) != FALSE, "please-wait dialog not visible");
  Expect((GetWindowLongA(dialog, GWL_STYLE) & WS_SYSMENU) == 0, "please-wait dialog has a system menu");
  Expect(FindWindowExA(dialog, nullptr, "Static", kDialogLine1) != nullptr, "first dialog line missing");
  const HWND ok = GetDlgItem(dialog, IDOK);
  Expect(ok != nullptr && !IsWindowVisible(ok), "OK button missing or visible");
  const HWND main = FindLauncherWindow(processId, Kind::MainWindow);
  Expect(main != nullptr && !IsWindowVisible(main), "main window missing or visible");

  // Painted: the second line's control shows dark text on the dialog's face colour.
  RECT line;
  const HWND lineControl = FindWindowExA(dialog, nullptr, "Static", kDialogLine2);
  if (Expect(lineControl != nullptr && GetWindowRect(lineControl, &line), "second dialog line missing")) {
    const int count = (line.right - line.left) * (line.bottom - line.top);
    const COLORREF face = GetSysColor(COLOR_3DFACE);
    const std::uint32_t facePixel = (GetRValue(face) << 16) | (GetGValue(face) << 8) | GetBValue(face);
    int faceCount = 0;
    int darkCount = 0;
    bool painted = false;
    // The screen may lag behind the painted dialog.
    const ULONGLONG deadline = GetTickCount64() + kPaintLimitMs;
    for (;;) {
      faceCount = 0;
      darkCount = 0;
      if (CaptureScreen(line)) {
        for (int i = 0; i < count; ++i) {
          const std::uint32_t p = g_capture[i];
          faceCount += p == facePixel;
          darkCount += ((p >> 16) & 0xFF) + ((p >> 8) & 0xFF) + (p & 0xFF) < 192;
        }
      }
      painted = faceCount * 2 > count && darkCount >= 20;
      if (painted || GetTickCount64() >= deadline) {
        break;
      }
      Sleep(kSettleMs);
    }
    Expect(painted, "dialog not painted: %d of %d face pixels, %d dark", faceCount, count, darkCount);
  }

  RECT whole;
  if (GetWindowRect(dialog, &whole)) {
    InflateRect(&whole, 12, 12);
    if (CaptureScreen(whole)) {
      Path shot;
      JoinPath(shot, g_workFolder.data(), "please-wait.bmp");
      SaveCapture(shot.data(), whole.right - whole.left, whole.bottom - whole.top);
    }
  }
}

// ---- The desktop ----

// Wine starts its desktop process (explorer.exe) for the first process that asks for the desktop
// window, waits at most 10 s for it to become idle and otherwise makes a desktop window without it,
// which the late explorer then cannot take over: every process after that gets no display driver,
// its message boxes return 0 at once, never seen, and its dialogs fail. A loaded machine, let alone
// an emulated PC, can take longer than 10 s, so the driver starts the desktop process itself, before
// anything asks for the desktop, and waits for it as long as it takes.
// Returns nullptr once the desktop is up, else what went wrong, with its error code.
const char* StartDesktop() {
  static char failure[160];
  Path system{};
  const UINT length = GetSystemDirectoryA(system.data(), static_cast<UINT>(system.size()));
  if (length == 0 || length >= system.size()) {
    std::snprintf(failure, sizeof failure, "the system folder is unknown (error %lu)", GetLastError());
    return failure;
  }
  Path explorer;
  JoinPath(explorer, system.data(), "explorer.exe");
  Text line{};
  std::snprintf(line.data(), line.size(), "\"%s\" /desktop", explorer.data());
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!CreateProcessA(explorer.data(), line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                      system.data(), &startup, &process)) {
    std::snprintf(failure, sizeof failure, "%s did not start (error %lu)", explorer.data(), GetLastError());
    return failure;
  }
  CloseHandle(process.hThread);
  // Idle once it waits for messages on the desktop it made; an explorer that finds a desktop
  // already managed ends instead, which ends the wait as well.
  const DWORD waited = WaitForInputIdle(process.hProcess, kDesktopLimitMs);
  const DWORD waitError = GetLastError();
  CloseHandle(process.hProcess);
  if (waited == WAIT_TIMEOUT) {
    std::snprintf(failure, sizeof failure, "the desktop process did not wait for input within %lu s",
                  kDesktopLimitMs / 1000);
    return failure;
  }
  if (waited == WAIT_FAILED) {
    std::snprintf(failure, sizeof failure, "waiting for the desktop process failed (error %lu)", waitError);
    return failure;
  }
  // The first window of this process loads its display driver from the desktop.
  const HWND window = CreateWindowExA(0, "Static", "", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr,
                                      GetModuleHandleA(nullptr), nullptr);
  if (window == nullptr) {
    std::snprintf(failure, sizeof failure, "no window can be created on the desktop (error %lu)",
                  GetLastError());
    return failure;
  }
  DestroyWindow(window);
  return nullptr;
}

// ---- Running the launcher ----

void SetStubSetting(const char* name, const char* value) { SetEnvironmentVariableA(name, value); }

// Starts the launcher copied into the update folder, with the command line the shell builds unless
// another is given, from the case's root folder; answers its message boxes with OK.
void RunLauncher(int setupExitCode, bool hold = false, const char* commandLine = nullptr) {
  g_run = Run{};
  Path launcher;
  JoinPath(launcher, g_update.data(), "updateprep.exe");
  Expect(CopyFileA(g_launcherExe.data(), launcher.data(), FALSE) != FALSE, "cannot copy the launcher");
  Text line{};
  if (commandLine == nullptr) {
    std::snprintf(line.data(), line.size(), "\"%s\"", launcher.data());
  } else {
    std::snprintf(line.data(), line.size(), "%s", commandLine);
  }
  char exitText[16];
  std::snprintf(exitText, sizeof exitText, "%d", setupExitCode);
  SetStubSetting("SETUP_STUB_RECORD", g_record.data());
  SetStubSetting("SETUP_STUB_EXIT", exitText);
  SetStubSetting("SETUP_STUB_HOLD", hold ? g_release.data() : nullptr);

  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  if (!Expect(CreateProcessA(launcher.data(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, g_root.data(),
                             &startup, &process) != FALSE,
              "cannot start the launcher (%lu)", GetLastError())) {
    return;
  }
  CloseHandle(process.hThread);
  bool released = false;
  const ULONGLONG deadline = GetTickCount64() + kRunLimitMs;
  while (WaitForSingleObject(process.hProcess, kPollMs) == WAIT_TIMEOUT) {
    if (GetTickCount64() >= deadline) {
      Expect(false, "the launcher did not end within %lu s", kRunLimitMs / 1000);
      TerminateProcess(process.hProcess, 0xDEAD);
      WaitForSingleObject(process.hProcess, kEndLimitMs);
      break;
    }
    if (hold && !released && Exists(g_record.data())) {
      InspectPleaseWait(process.dwProcessId);
      WriteBytes(g_release.data(), "");
      released = true;
    }
    const HWND box = FindLauncherWindow(process.dwProcessId, Kind::Box);
    if (box != nullptr) {
      if (g_run.boxCount < kMaxBoxes) {
        ReadBox(box, g_run.boxes[g_run.boxCount]);
      }
      ++g_run.boxCount;
      PostMessageA(box, WM_COMMAND, IDOK, 0);
      // Counted once: the next look starts when this box is gone, however long closing takes.
      while (IsWindow(box) && GetTickCount64() < deadline &&
             WaitForSingleObject(process.hProcess, kPollMs) == WAIT_TIMEOUT) {
      }
    }
  }
  GetExitCodeProcess(process.hProcess, &g_run.exitCode);
  CloseHandle(process.hProcess);
  Expect(!hold || g_run.dialogInspected, "the setup program was never reached");
}

// ---- Expectations ----

void ExpectExitCode(DWORD expected) {
  Expect(g_run.exitCode == expected, "exit code %lu, expected %lu", g_run.exitCode, expected);
}

void ExpectBoxes(std::initializer_list<const char*> texts) {
  Expect(g_run.boxCount == static_cast<int>(texts.size()), "%d message boxes, expected %d", g_run.boxCount,
         static_cast<int>(texts.size()));
  int i = 0;
  for (const char* expected : texts) {
    if (i >= g_run.boxCount || i >= kMaxBoxes) {
      break;
    }
    const Box& box = g_run.boxes[i];
    Expect(std::strcmp(box.caption.data(), kCaption) == 0, "box %d caption \"%s\"", i + 1,
           box.caption.data());
    if (!Expect(std::strcmp(box.text.data(), expected) == 0, "box %d text", i + 1)) {
      std::printf("    shown:    \"%s\"\n", Escaped(box.text.data()));
      std::printf("    expected: \"%s\"\n", Escaped(expected));
    }
    Expect(box.errorIcon, "box %d does not show the error icon", i + 1);
    Expect(box.okOnly, "box %d does not offer OK alone", i + 1);
    Expect(box.unowned, "box %d has an owner", i + 1);
    ++i;
  }
}

// The system's text for an error code, as the launcher must show it.
const char* SystemText(DWORD code) {
  static Text text;
  char* system = nullptr;
  text[0] = '\0';
  if (FormatMessageA(
          FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM,
          nullptr, code, MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&system), 0,
          nullptr) != 0) {
    std::snprintf(text.data(), text.size(), "%s", system);
  }
  LocalFree(system);
  Expect(text[0] != '\0', "no system text for %lu", code);
  return text.data();
}

// The stand-in's record: one command line and one current directory per run, or no run at all.
void ExpectSetupRuns(const char* expected) {
  if (expected == nullptr) {
    Expect(!Exists(g_record.data()), "the setup program was started");
    return;
  }
  Text record;
  std::size_t length = 0;
  if (!Expect(ReadBytes(g_record.data(), record, length), "the setup program was not started")) {
    return;
  }
  if (!Expect(std::strcmp(record.data(), expected) == 0, "setup program runs differ")) {
    std::printf("    recorded: \"%s\"\n", Escaped(record.data()));
    std::printf("    expected: \"%s\"\n", Escaped(expected));
  }
}

// One run: "_setup.exe[ argument]" started in directory.
const char* SetupRun(const char* argument, const char* directory) {
  static Text text;
  if (argument == nullptr) {
    std::snprintf(text.data(), text.size(), "_setup.exe\n%s\n", directory);
  } else {
    std::snprintf(text.data(), text.size(), "_setup.exe %s\n%s\n", argument, directory);
  }
  return text.data();
}

// ---- Cases ----

void BeginCase(const char* name, const char* updateFolderName = "update",
               const char* installName = "install") {
  g_case = name;
  g_caseFailures = 0;
  JoinPath(g_root, g_workFolder.data(), name);
  JoinPath(g_update, g_root.data(), updateFolderName);
  JoinPath(g_install, g_root.data(), installName);
  JoinPath(g_record, g_root.data(), "setup-runs.txt");
  JoinPath(g_release, g_root.data(), "release");
  MakeFolder(g_root.data());
  MakeFolder(g_update.data());
  MakeFolders(g_install.data());
}

void EndCase() {
  if (g_caseFailures == 0) {
    std::printf("ok   %s\n", g_case);
    ++g_passed;
  } else {
    std::printf("FAIL %s\n", g_case);
    ++g_failed;
  }
  std::fflush(stdout);
}

void FreshInstallation() {
  const struct {
    const char* name;
    int setupExitCode;
    DWORD exitCode;
  } cases[] = {
      {"fresh-setup-exits-0", 0, 0},
      {"fresh-setup-exits-1", 1, 0},
      {"fresh-setup-exits-minus-1", -1, kExitFailure},
  };
  for (const auto& c : cases) {
    BeginCase(c.name);
    SetLedgoraKey(Key::Absent);
    PutSetupProgram(g_update.data());
    PutSetupProgram(g_root.data());  // the start directory's must not be the one run
    PutFile(g_update.data(), "_preinst.cfg", "a.txt\r\n");
    PutFile(g_update.data(), "a.txt", "A");
    RunLauncher(c.setupExitCode);
    ExpectExitCode(c.exitCode);
    if (c.exitCode == 0) {
      ExpectBoxes({});
    } else {
      ExpectBoxes({kFreshInstallFailed});
    }
    ExpectSetupRuns(SetupRun(nullptr, g_update.data()));
    Expect(!InstalledExists("a.txt"), "a file was copied");
    EndCase();
  }

  BeginCase("fresh-setup-missing");
  SetLedgoraKey(Key::Absent);
  PutSetupProgram(g_root.data());
  RunLauncher(0);
  ExpectExitCode(kExitFailure);
  ExpectBoxes({kFreshInstallFailed});
  ExpectSetupRuns(nullptr);
  EndCase();
}

// Command lines not built by the shell still give the program's own folder, never a folder named
// in the arguments or a folder cut short at a blank (the start directory, whose own _setup.exe
// would then run).
void OtherCommandLines() {
  const struct {
    const char* name;
    const char* updateFolderName;
    const char* format;  // the launcher's path without ".exe", then the start directory
  } cases[] = {
      {"quoted-with-path-argument", "update", "\"%s.exe\" C:\\windows\\system32"},
      {"unquoted", "update", "%s.exe"},
      {"unquoted-with-path-argument", "update", "%s.exe Z:\\tmp\\x /y/z"},
      {"unquoted-blank-without-exe", "update folder", "%s"},
      {"unquoted-without-exe-program-argument", "update", "%s %s\\setup.exe"},
  };
  for (const auto& c : cases) {
    BeginCase(c.name, c.updateFolderName);
    SetLedgoraKey(Key::Absent);
    PutSetupProgram(g_update.data());
    PutSetupProgram(g_root.data());
    Path launcher;
    JoinPath(launcher, g_update.data(), "updateprep");
    Text commandLine;
    std::snprintf(commandLine.data(), commandLine.size(), c.format, launcher.data(), g_root.data());
    RunLauncher(0, false, commandLine.data());
    ExpectExitCode(0);
    ExpectBoxes({});
    ExpectSetupRuns(SetupRun(nullptr, g_update.data()));
    EndCase();
  }
}

// The key exists but gives no usable installation directory: no copy, no setup program.
void PathUnusable() {
  static std::array<char, 512> filled;
  filled.fill('A');
  const std::string_view unterminated(filled.data(), filled.size());
  const struct {
    const char* name;
    Key form;
    std::string_view data;
  } cases[] = {
      {"key-without-path", Key::WithoutPath, {}},
      {"path-512-bytes-without-nul", Key::PathBinary, unterminated},
      {"path-text-over-512-bytes", Key::PathText, unterminated},
      {"path-empty", Key::PathText, ""},
  };
  for (const auto& c : cases) {
    BeginCase(c.name);
    SetLedgoraKey(c.form, c.data);
    PutSetupProgram(g_update.data());
    PutSetupProgram(g_install.data());
    PutFile(g_update.data(), "_preinst.cfg", "a.txt\r\n");
    PutFile(g_update.data(), "a.txt", "A");
    RunLauncher(0);
    ExpectExitCode(kExitFailure);
    ExpectBoxes({kNotInstalled});
    ExpectSetupRuns(nullptr);
    Expect(!InstalledExists("a.txt"), "a file was copied");
    EndCase();
  }
}

void Installed(Key form = Key::PathText) {
  if (form == Key::PathBinary) {
    SetLedgoraKey(form, std::string_view(g_install.data(), std::strlen(g_install.data()) + 1));
  } else {
    SetLedgoraKey(form, g_install.data());
  }
}

void ListMissing() {
  BeginCase("list-missing");
  Installed();
  PutSetupProgram(g_update.data());
  PutSetupProgram(g_install.data());
  PutFile(g_update.data(), "a.txt", "A");
  RunLauncher(0);
  ExpectExitCode(0);
  ExpectBoxes({kListNotOpened});
  ExpectSetupRuns(nullptr);
  EndCase();
}

// A failed step stops the work: the system's text, the copy message, nothing more copied, no setup.
void CopyFailures() {
  // Installation directory long enough that it, a backslash and a 500-character name exceed 611.
  constexpr char kLongInstallName[] =
      "deep\\install-with-a-long-name-"
      "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx";
  Text longEntry{};
  std::memset(longEntry.data(), 'n', 500);

  const struct {
    const char* name;
    const char* failing;  // the list entry that fails
    DWORD errorCode;      // 0: whatever the system reports for that copy
    const char* installName;
  } cases[] = {
      {"copy-source-missing", "missing.txt", ERROR_FILE_NOT_FOUND, "deep\\install"},
      {"copy-target-folder-missing", "nosub\\b.txt", ERROR_PATH_NOT_FOUND, "deep\\install"},
      {"copy-parent-folder-refused", "..\\escaped.txt", ERROR_BAD_PATHNAME, "deep\\install"},
      {"copy-absolute-name-refused", nullptr, ERROR_BAD_PATHNAME, "deep\\install"},
      {"copy-target-path-too-long", longEntry.data(), ERROR_FILENAME_EXCED_RANGE, kLongInstallName},
      {"copy-empty-line", "", 0, "deep\\install"},
  };
  for (const auto& c : cases) {
    BeginCase(c.name, "update", c.installName);
    Installed();
    PutSetupProgram(g_update.data());
    PutSetupProgram(g_install.data());
    Path subfolder;
    JoinPath(subfolder, g_update.data(), "nosub");
    MakeFolder(subfolder.data());
    PutFile(g_update.data(), "nosub\\b.txt", "B");
    PutFile(g_update.data(), "escaped.txt", "E");
    PutFile(g_root.data(), "escaped.txt", "E");
    PutFile(g_update.data(), "one.txt", "1");
    PutFile(g_update.data(), "three.txt", "3");
    // The installation lies one level deeper than the update folder, so "..\escaped.txt" has a
    // source and would land outside it. An absolute name is drive-qualified, of an existing file.
    Path outside;
    JoinPath(outside, g_install.data(), "..\\escaped.txt");
    Path absolute;
    JoinPath(absolute, g_update.data(), "escaped.txt");
    const char* failing = c.failing != nullptr ? c.failing : absolute.data();
    Text list;
    std::snprintf(list.data(), list.size(), "one.txt\r\n%s\r\nthree.txt\r\n", failing);
    PutFile(g_update.data(), "_preinst.cfg", list.data());

    DWORD errorCode = c.errorCode;
    if (errorCode == 0) {
      // What the system itself says to copying "" onto the directory's own path.
      Path target;
      JoinPath(target, g_install.data(), "");
      SetCurrentDirectoryA(g_update.data());
      CopyFileA("", target.data(), FALSE);
      errorCode = GetLastError();
      SetCurrentDirectoryA(g_workFolder.data());
    }
    RunLauncher(0);
    ExpectExitCode(0);
    ExpectBoxes({SystemText(errorCode), kCopyFailed});
    Expect(InstalledHas("one.txt", "1"), "the file before the failure was not copied");
    Expect(!InstalledExists("three.txt"), "a file after the failure was copied");
    Expect(!Exists(outside.data()), "a file was written outside the installation directory");
    ExpectSetupRuns(nullptr);
    EndCase();
  }
}

// A list that cannot be read is a failed step like a failed copy: the system's text for the read's
// error and the copy message, no setup program. Wine reads past another process's byte-range locks,
// so the read error comes from Linux: run_e2e.sh prepares a folder whose _preinst.cfg is a link to
// /proc/self/mem, which opens but fails every read (Wine reports ERROR_NOT_READY).
void ListReadError(const char* unreadableFolder) {
  BeginCase("list-read-error");
  std::snprintf(g_update.data(), g_update.size(), "%s", unreadableFolder);
  Installed();
  PutSetupProgram(g_update.data());
  PutSetupProgram(g_install.data());
  PutFile(g_update.data(), "a.txt", "A");
  Path listPath;
  JoinPath(listPath, g_update.data(), "_preinst.cfg");
  // The error the system gives for reading that list, as the launcher reads it.
  DWORD readError = ERROR_SUCCESS;
  const HANDLE list = CreateFileA(listPath.data(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Expect(list != INVALID_HANDLE_VALUE, "cannot open the unreadable list (%lu)", GetLastError())) {
    char buffer[512];
    DWORD read = 0;
    if (!ReadFile(list, buffer, sizeof buffer, &read, nullptr)) {
      readError = GetLastError();
    }
    CloseHandle(list);
  }
  if (Expect(readError != ERROR_SUCCESS, "the unreadable list can be read")) {
    RunLauncher(0);
    ExpectExitCode(0);
    ExpectBoxes({SystemText(readError), kCopyFailed});
    ExpectSetupRuns(nullptr);
    Expect(!InstalledExists("a.txt"), "a file was copied");
  }
  EndCase();
}

void EmptyList() {
  BeginCase("empty-list");
  Installed();
  PutSetupProgram(g_update.data());
  PutSetupProgram(g_install.data());
  PutFile(g_update.data(), "_preinst.cfg", "");
  RunLauncher(0);
  ExpectExitCode(0);
  ExpectBoxes({});
  ExpectSetupRuns(SetupRun(g_update.data(), g_install.data()));
  EndCase();
}

// Setup program of the installation: its result decides the last message.
void SetupResults() {
  const struct {
    const char* name;
    bool present;
    int setupExitCode;
    bool failureShown;
  } cases[] = {
      {"update-setup-exits-1", true, 1, false},
      {"update-setup-exits-minus-1", true, -1, true},
      {"update-setup-missing", false, 0, true},
  };
  for (const auto& c : cases) {
    BeginCase(c.name);
    Installed();
    if (c.present) {
      PutSetupProgram(g_install.data());
    }
    PutFile(g_update.data(), "_preinst.cfg", "a.txt\n");
    PutFile(g_update.data(), "a.txt", "A");
    RunLauncher(c.setupExitCode);
    ExpectExitCode(0);
    if (c.failureShown) {
      ExpectBoxes({kSetupFailed});
    } else {
      ExpectBoxes({});
    }
    Expect(InstalledHas("a.txt", "A"), "a.txt not copied");
    ExpectSetupRuns(c.present ? SetupRun(g_update.data(), g_install.data()) : nullptr);
    EndCase();
  }

  // The installation directory cannot be made current: the update folder's setup program runs.
  BeginCase("install-directory-missing");
  SetLedgoraKey(Key::PathText, "Z:\\no\\such\\folder");
  PutSetupProgram(g_update.data());
  PutFile(g_update.data(), "_preinst.cfg", "");
  RunLauncher(0);
  ExpectExitCode(0);
  ExpectBoxes({});
  ExpectSetupRuns(SetupRun(g_update.data(), g_update.data()));
  EndCase();
}

void SuccessfulUpdate() {
  // The update folder's name holds a blank: it reaches the setup program unquoted.
  BeginCase("update", "update folder");
  Installed(Key::PathBinary);  // data of another type are taken as they come
  PutSetupProgram(g_update.data());
  PutFile(g_update.data(), "readonly.dll", "new read-only");
  PutFile(g_update.data(), "plain.dll", "new plain");
  Path subfolder;
  JoinPath(subfolder, g_update.data(), "runtime");
  MakeFolder(subfolder.data());
  JoinPath(subfolder, g_install.data(), "runtime");
  MakeFolder(subfolder.data());
  PutFile(g_update.data(), "runtime\\nested.txt", "nested");
  PutFile(g_update.data(), "last.txt", "last");
  // The installation's setup program comes from the list; the last line has no line end.
  PutFile(g_update.data(), "_preinst.cfg",
          "_setup.exe\r\nreadonly.dll\r\nplain.dll\nruntime\\nested.txt\r\nlast.txt");
  PutFile(g_install.data(), "readonly.dll", "old");
  PutFile(g_install.data(), "plain.dll", "old");
  Path readOnly;
  JoinPath(readOnly, g_install.data(), "readonly.dll");
  SetFileAttributesA(readOnly.data(), FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_ARCHIVE);

  RunLauncher(0, true);
  ExpectExitCode(0);
  ExpectBoxes({});
  Path installedSetup;
  JoinPath(installedSetup, g_install.data(), "_setup.exe");
  Expect(SameFiles(g_setupExe.data(), installedSetup.data()), "_setup.exe not copied");
  Expect(InstalledHas("readonly.dll", "new read-only"), "read-only target not overwritten");
  const DWORD attributes = GetFileAttributesA(readOnly.data());
  Expect(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) == 0,
         "read-only attribute not cleared (0x%lx)", attributes);
  Expect(InstalledHas("plain.dll", "new plain"), "plain.dll not overwritten");
  Expect(InstalledHas("runtime\\nested.txt", "nested"), "subfolder file not copied");
  Expect(InstalledHas("last.txt", "last"), "last line not copied");
  ExpectSetupRuns(SetupRun(g_update.data(), g_install.data()));
  EndCase();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::printf("usage: e2e_driver UPDATEPREP_EXE SETUP_STUB_EXE WORK_FOLDER UNREADABLE_LIST_FOLDER\n");
    return 2;
  }
  std::snprintf(g_launcherExe.data(), g_launcherExe.size(), "%s", argv[1]);
  std::snprintf(g_setupExe.data(), g_setupExe.size(), "%s", argv[2]);
  std::snprintf(g_workFolder.data(), g_workFolder.size(), "%s", argv[3]);
  SetCurrentDirectoryA(g_workFolder.data());
  if (const char* failure = StartDesktop()) {
    std::printf("the desktop did not come up: %s\n", failure);
    return 1;
  }

  FreshInstallation();
  OtherCommandLines();
  PathUnusable();
  ListMissing();
  CopyFailures();
  ListReadError(argv[4]);
  EmptyList();
  SetupResults();
  SuccessfulUpdate();
  SetLedgoraKey(Key::Absent);

  std::printf("%d passed, %d failed\n", g_passed, g_failed);
  return g_failed == 0 ? 0 : 1;
}
