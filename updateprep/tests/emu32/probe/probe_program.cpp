// The emulator's probe program: a small Win32 GUI program that does, done right, what the
// launcher does (window class, hidden window, modal dialog, a started program, system texts,
// message loop), and, chosen by its command-line argument, one fault for each check of the
// emulated window system to catch. Not a deliverable.
#include <windows.h>

#include <cstdint>
#include <cstring>

namespace {

// ---- Constants ----

constexpr UINT kClassName = 1;
constexpr UINT kTitle = 2;
constexpr int kDialog = 101;
constexpr int kTextSize = 64;
constexpr UINT kSystemTextFlags =
    FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_FROM_SYSTEM;

// ---- Globals ----

const char* g_mode = "";
HWND g_mainWindow = nullptr;
DWORD g_childExitCode = 0;

bool Mode(const char* name) { return std::strcmp(g_mode, name) == 0; }

// The 64-bit layout of PROCESS_INFORMATION, wrongly used in a 32-bit program.
struct WideProcessInformation {
  std::uint64_t process;
  std::uint64_t thread;
  std::uint32_t processId;
  std::uint32_t threadId;
};

// ---- Work ----

// Starts child.exe of the current directory, waits for it and keeps its exit code.
void RunChild() {
  STARTUPINFOA startup{};
  startup.cb = Mode("startup-record-size") ? sizeof startup + 4 : sizeof startup;
  char commandLine[kTextSize];
  wsprintfA(commandLine, "%s --probe %d", "child.exe", -42);
  if (Mode("process-record-layout")) {
    WideProcessInformation wide{};
    if (CreateProcessA("child.exe", commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       reinterpret_cast<PROCESS_INFORMATION*>(&wide))) {
      CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(wide.thread)));
      CloseHandle(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(wide.process)));
    }
    return;
  }
  PROCESS_INFORMATION process{};
  if (!CreateProcessA("child.exe", commandLine, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                      &process)) {
    return;
  }
  CloseHandle(process.hThread);
  WaitForSingleObject(process.hProcess, INFINITE);
  GetExitCodeProcess(process.hProcess, &g_childExitCode);
  if (!Mode("keep-process-handle")) {
    CloseHandle(process.hProcess);
  }
}

// The system's text for ERROR_FILE_NOT_FOUND, shown and released.
void ShowSystemText() {
  char* text = nullptr;
  if (FormatMessageA(kSystemTextFlags, nullptr, ERROR_FILE_NOT_FOUND, 0, reinterpret_cast<char*>(&text), 0,
                     nullptr) != 0) {
    MessageBoxA(nullptr, text, "Probe", MB_ICONERROR);
  }
  if (!Mode("keep-system-text")) {
    LocalFree(text);
  }
}

// ---- Window and dialog procedures ----

LRESULT CALLBACK MainWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_PAINT: {
      char text[kTextSize];
      LoadStringA(GetModuleHandleA(nullptr), kTitle, text, kTextSize);
      PAINTSTRUCT paint;
      const HDC dc = BeginPaint(window, &paint);
      RECT client;
      GetClientRect(window, &client);
      DrawTextA(dc, text, -1, &client, DT_CENTER);
      EndPaint(window, &paint);
      return 0;
    }
    case WM_DESTROY: PostQuitMessage(static_cast<int>(g_childExitCode)); return 0;
    default: break;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

// Declared caller-cleans: returns without removing its four arguments.
LRESULT __cdecl CallerCleansWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return DefWindowProcA(window, message, wParam, lParam);
}

}  // namespace

extern "C" INT_PTR CALLBACK ProbeDialogProc(HWND dialog, UINT message, WPARAM, LPARAM) {
  if (message != WM_INITDIALOG) {
    return FALSE;
  }
  if (Mode("exit-process-in-dialog")) {
    ExitProcess(9);
  }
  if (Mode("dialog-never-ends")) {
    return TRUE;
  }
  ShowWindow(dialog, SW_SHOW);
  UpdateWindow(dialog);
  // A refresh in small: one file copied before the child starts, its failure looked at or not.
  if ((Mode("copy-unchecked") || Mode("copy-checked")) && !CopyFileA("one.txt", "copied.txt", FALSE) &&
      Mode("copy-checked")) {
    EndDialog(dialog, IDCANCEL);
    return TRUE;
  }
  RunChild();
  ShowSystemText();
  if (Mode("box-after-quit")) {
    PostQuitMessage(0);
    MessageBoxA(nullptr, "late", "Probe", MB_ICONERROR);
  }
  EndDialog(dialog, IDOK);
  return TRUE;
}

// The dialog procedure behind an instruction that overwrites EBX, which the caller keeps, when
// the message is WM_INITDIALOG.
extern "C" INT_PTR CALLBACK EbxClobberingDialogProc(HWND, UINT, WPARAM, LPARAM);
asm(".globl _EbxClobberingDialogProc@16\n"
    "_EbxClobberingDialogProc@16:\n"
    "  cmpl $0x110, 8(%esp)\n"
    "  jne 1f\n"
    "  movl $0x0BAD0B0B, %ebx\n"
    "1:\n"
    "  jmp _ProbeDialogProc@16\n");

// ---- Entry point ----

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR commandLine, int) {
  g_mode = commandLine;
  char className[kTextSize];
  char title[kTextSize];
  LoadStringA(instance, kClassName, className, kTextSize);
  LoadStringA(instance, kTitle, title, kTextSize);

  WNDCLASSEXA windowClass{};
  windowClass.cbSize = Mode("class-record-size") ? sizeof(WNDCLASSA) : sizeof windowClass;
  windowClass.lpfnWndProc =
      Mode("cdecl-window-procedure") ? reinterpret_cast<WNDPROC>(CallerCleansWindowProc) : MainWindowProc;
  windowClass.hInstance = instance;
  windowClass.hIcon = LoadIconA(nullptr, IDI_APPLICATION);
  windowClass.hCursor = LoadCursorA(nullptr, IDC_ARROW);
  windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  windowClass.lpszClassName = className;
  if (RegisterClassExA(&windowClass) == 0) {
    return 1;
  }
  g_mainWindow = CreateWindowExA(0, className, title, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0, CW_USEDEFAULT, 0,
                                 nullptr, nullptr, instance, nullptr);
  if (g_mainWindow == nullptr) {
    return 2;
  }
  ShowWindow(g_mainWindow, SW_SHOW);
  UpdateWindow(g_mainWindow);
  const DLGPROC procedure = Mode("dialog-clobbers-ebx") ? EbxClobberingDialogProc : ProbeDialogProc;
  DialogBoxParamA(instance, MAKEINTRESOURCEA(kDialog), g_mainWindow, procedure, 0);
  DestroyWindow(g_mainWindow);

  MSG message{};
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  return static_cast<int>(message.wParam);
}
