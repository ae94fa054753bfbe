/* The SDK's C program for Visual C++ and the other MSVC-style toolchains, built only from dist/
   (include/brixel.h, lib/brixel.lib) with no Windows SDK and no C runtime of its own: calls exports
   of every family of brixel.dll and checks their answers. Text results are host string handles,
   read through the host runtime's own lock operation (cdlli15.dll, ordinal 38), as any caller of
   the library must. Prints one line per check; exit code 0 when all pass. */
#include <stddef.h>
#include <stdint.h>

#include "brixel.h"

/* ---- What it calls besides brixel.dll ----
   Declared here instead of taken from windows.h and stdio.h, which this toolchain does not have;
   bound through import libraries made from kernel32.def and msvcrt.def beside this file. */

typedef void* ModuleHandle;
typedef void (*ProcAddress)(void);
typedef struct MsvcrtFile MsvcrtFile; /* msvcrt's FILE, only ever pointed to */

#define FORMAT_MESSAGE_IGNORE_INSERTS 0x200u
#define FORMAT_MESSAGE_FROM_SYSTEM 0x1000u
#define LANG_USER_DEFAULT 0x400u
#define ERROR_MOD_NOT_FOUND 126u
#define PATH_SIZE 260u /* MAX_PATH */

__declspec(dllimport) ModuleHandle __stdcall GetModuleHandleA(const char* name);
__declspec(dllimport) ProcAddress __stdcall GetProcAddress(ModuleHandle module, const char* name);
__declspec(dllimport) unsigned long __stdcall GetModuleFileNameA(ModuleHandle module, char* path,
                                                                 unsigned long size);
__declspec(dllimport) unsigned int __stdcall GetWindowsDirectoryA(char* path, unsigned int size);
__declspec(dllimport) unsigned long __stdcall FormatMessageA(unsigned long flags, const void* source,
                                                             unsigned long id, unsigned long language,
                                                             char* buffer, unsigned long size,
                                                             void* arguments);

__declspec(dllimport) int __cdecl printf(const char* format, ...);
__declspec(dllimport) void __cdecl exit(int status);
__declspec(dllimport) int __cdecl strcmp(const char* left, const char* right);
__declspec(dllimport) size_t __cdecl strlen(const char* text);
__declspec(dllimport) MsvcrtFile* __cdecl fopen(const char* path, const char* mode);
__declspec(dllimport) int __cdecl fputs(const char* text, MsvcrtFile* file);
__declspec(dllimport) size_t __cdecl fread(void* buffer, size_t size, size_t count, MsvcrtFile* file);
__declspec(dllimport) int __cdecl fclose(MsvcrtFile* file);
__declspec(dllimport) int __cdecl remove(const char* path);

/* ---- Checks ---- */

typedef char*(__stdcall* HostStringLockFunction)(uint32_t handle, int32_t* scratch);

static HostStringLockFunction g_lock;
static int g_failures;

static void Check(int passed, const char* what) {
  printf("%s: %s\n", passed ? "ok" : "FAILED", what);
  if (!passed) {
    ++g_failures;
  }
}

static void CheckNumber(long got, long expected, const char* what) {
  if (got == expected) {
    printf("ok: %s\n", what);
  } else {
    printf("FAILED: %s: got %ld, expected %ld\n", what, got, expected);
    ++g_failures;
  }
}

/* The text of a host string against the text expected; no handle (0) is a failure. */
static void CheckText(BrixelHostString handle, const char* expected, const char* what) {
  int32_t scratch = 0;
  const char* got = handle == 0 ? NULL : g_lock(handle, &scratch);
  if (got != NULL && strcmp(got, expected) == 0) {
    printf("ok: %s\n", what);
  } else {
    printf("FAILED: %s: got \"%s\", expected \"%s\"\n", what, got != NULL ? got : "(no host string)",
           expected);
    ++g_failures;
  }
}

static void CheckLibraryFrame(void) { CheckText(WinApiVersion(), "4.57", "WinApiVersion gives \"4.57\""); }

static void CheckSignatures(void) {
  char signature[33];
  size_t i;
  int upperHex = 1;
  for (i = 0; i < sizeof signature; ++i) {
    signature[i] = 'x';
  }
  Check(CreateSignature("Rechnung 4711", signature) == signature,
        "CreateSignature returns the caller's buffer");
  for (i = 0; i < 32; ++i) {
    upperHex &= (signature[i] >= '0' && signature[i] <= '9') || (signature[i] >= 'A' && signature[i] <= 'F');
  }
  Check(upperHex && signature[32] == '\0', "the signature is 32 upper-case hexadecimal digits");
  CheckNumber(CheckSignature("Rechnung 4711", signature), 1, "CheckSignature accepts the signature");
  CheckNumber(CheckSignature("Rechnung 4712", signature), 0, "CheckSignature refuses it for another text");
}

static void CheckTextUtilities(void) {
  int32_t start = -1;
  int32_t length = -1;
  CheckText(WinApiSearchAndReplace("Rechnung 4711, Rechnung 4712", "Rechnung", "Beleg"),
            "Beleg 4711, Beleg 4712", "WinApiSearchAndReplace replaces every occurrence");
  CheckText(WinApiLineBreak("abcdefgh ij", 4), "abcdefgh\r\nij", "WinApiLineBreak keeps a long word whole");
  /* The pattern search runs in gnuregex.dll. */
  CheckNumber(WinApiPatternSearch("Rechnung 2024-117 offen", "[0-9]+-[0-9]+", &start, &length), 0,
              "WinApiPatternSearch finds 2024-117");
  CheckNumber(start, 9, "WinApiPatternSearch: the match starts at byte 9");
  CheckNumber(length, 8, "WinApiPatternSearch: the match is 8 bytes long");
}

/* A round trip through zlib1.dll in the current folder; the program removes the files it wrote. */
static void CheckFileCompression(void) {
  static const char kPlain[] = "Rechnung 4711\r\nBeleg 4712\r\n";
  static const char kPlainFile[] = "brixel_msvc_plain.txt";
  static const char kGzipFile[] = "brixel_msvc_plain.txt.gz";
  static const char kBackFile[] = "brixel_msvc_back.txt";
  char back[64];
  size_t read = 0;
  MsvcrtFile* file = fopen(kPlainFile, "wb");
  Check(file != NULL && fputs(kPlain, file) >= 0 && fclose(file) == 0, "the plain file is written");
  CheckNumber(WinApiGzipFile(kPlainFile, kGzipFile), (long)strlen(kPlain), "WinApiGzipFile counts the bytes");
  CheckNumber(WinApiGunzipFile(kGzipFile, kBackFile), (long)strlen(kPlain),
              "WinApiGunzipFile counts the bytes");
  file = fopen(kBackFile, "rb");
  if (file != NULL) {
    read = fread(back, 1, sizeof back - 1, file);
    fclose(file);
  }
  back[read] = '\0';
  Check(strcmp(back, kPlain) == 0, "the decompressed file holds the plain text");
  CheckNumber(WinApiGunzipFile("brixel_msvc_missing.gz", kBackFile), -1,
              "WinApiGunzipFile of a missing file gives -1");
  remove(kPlainFile);
  remove(kGzipFile);
  remove(kBackFile);
}

static void CheckEnvironmentQueries(void) {
  char expected[PATH_SIZE];
  unsigned long length = GetWindowsDirectoryA(expected, PATH_SIZE);
  Check(length > 0 && length < PATH_SIZE, "GetWindowsDirectoryA answers");
  CheckText(WinApiWindowsDir(), expected, "WinApiWindowsDir gives the Windows directory");
  length = GetModuleFileNameA(GetModuleHandleA("brixel.dll"), expected, PATH_SIZE);
  Check(length > 0 && length < PATH_SIZE, "GetModuleFileNameA finds brixel.dll");
  CheckText(WinApiDllPath("brixel.dll"), expected, "WinApiDllPath gives the path brixel.dll was loaded from");
  CheckText(WinApiDllPath("brixel_nicht_da.dll"), "** NICHT GELADEN **",
            "WinApiDllPath of a module not loaded says so");
}

static void CheckSystemActions(void) {
  CheckNumber((long)WinApiRegisterCOMServer("brixel_kein_server.dll"), ERROR_MOD_NOT_FOUND,
              "WinApiRegisterCOMServer of a library not found gives 126");
}

/* CryptoTools.dll is not beside this program: the stand-in component asks for the class, the
   bridge's registration of the server fails, and the output holds the system's message for it. */
static void CheckEncryptionBridge(void) {
  char message[200];
  BrixelHostString output = 0;
  message[0] = '\0';
  Check(FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL, ERROR_MOD_NOT_FOUND,
                       LANG_USER_DEFAULT, message, sizeof message, NULL) > 0,
        "the system has a message for 126");
  CheckNumber((long)WinApiEncrypt(0, 0, 7, 0, &output, sizeof message), ERROR_MOD_NOT_FOUND,
              "WinApiEncrypt without the component's server gives 126");
  CheckText(output, message, "WinApiEncrypt writes the system's message for 126");
}

static int RunChecks(void) {
  /* brixel.dll binds the host runtime at load: it is loaded by now. */
  g_lock =
      (HostStringLockFunction)GetProcAddress(GetModuleHandleA("cdlli15.dll"), (const char*)(uintptr_t)38);
  if (g_lock == NULL) {
    printf("FAILED: the host runtime's lock operation (cdlli15.dll ordinal 38) not found\n");
    return 1;
  }
  CheckSignatures();
  CheckLibraryFrame();
  CheckTextUtilities();
  CheckFileCompression();
  CheckEnvironmentQueries();
  CheckSystemActions();
  CheckEncryptionBridge();
  printf("%d failure(s)\n", g_failures);
  return g_failures == 0 ? 0 : 1;
}

/* The entry point (lld-link /entry): no C runtime start-up runs before it. msvcrt.dll sets itself
   up when it is loaded, and its exit() writes out what printf buffered before ending the process. */
void ConsumerStart(void) { exit(RunChecks()); }
