/* A program other than the host, in plain C99, built only from the SDK in dist/ (include/brixel.h
   and lib/libbrixel.dll.a): calls a handful of exports and checks their results. Text results are
   host string handles, read through the host runtime's own lock operation (cdlli15.dll, ordinal
   38), as any caller of the library must. Prints one line per check; exit code 0 when all pass. */
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <windows.h>

#include "brixel.h"

typedef char*(__stdcall* HostStringLockFunction)(uint32_t handle, int32_t* scratch);

static HostStringLockFunction g_lock;
static int g_failures;

static void Check(int passed, const char* what) {
  printf("%s: %s\n", passed ? "ok" : "FAILED", what);
  if (!passed) {
    ++g_failures;
  }
}

/* The text of a host string handle, or "" for no handle. */
static const char* HostText(uint32_t handle) {
  int32_t scratch = 0;
  return handle == 0 ? "" : g_lock(handle, &scratch);
}

static int IsSignatureText(const char* text) {
  size_t i;
  for (i = 0; i < 32; ++i) {
    if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'A' && text[i] <= 'F'))) {
      return 0;
    }
  }
  return text[32] == '\0';
}

int main(void) {
  /* brixel.dll binds the host runtime at load: it is loaded by now. */
  HMODULE runtime = GetModuleHandleA("cdlli15.dll");
  char signature[33];
  char* signatureResult;
  int32_t start = -1;
  int32_t length = -1;
  int32_t status;

  g_lock = (HostStringLockFunction)(void (*)(void))GetProcAddress(runtime, MAKEINTRESOURCEA(38));
  if (g_lock == NULL) {
    printf("FAILED: the host runtime's lock operation (cdlli15.dll ordinal 38) not found\n");
    return 1;
  }

  Check(strcmp(HostText(WinApiVersion()), "4.57") == 0, "WinApiVersion gives \"4.57\"");

  memset(signature, 'x', sizeof signature);
  signatureResult = CreateSignature("Rechnung 4711", signature);
  Check(signatureResult == signature, "CreateSignature returns the caller's buffer");
  Check(IsSignatureText(signature), "the signature is 32 upper-case hexadecimal digits");
  Check(CheckSignature("Rechnung 4711", signature) == 1, "CheckSignature accepts the signature");
  Check(CheckSignature("Rechnung 4712", signature) == 0, "CheckSignature refuses it for another text");

  Check(strcmp(HostText(WinApiLineBreak("abc def ghi", 4)), "abc\r\ndef\r\nghi") == 0,
        "WinApiLineBreak breaks at the blanks");

  status = WinApiPatternSearch("Rechnung 2024-117 offen", "[0-9]+-[0-9]+", &start, &length);
  Check(status == 0 && start == 9 && length == 8, "WinApiPatternSearch finds 2024-117");
  status = WinApiPatternSearch("Rechnung offen", "[0-9]+", &start, &length);
  Check(status == 1, "WinApiPatternSearch reports no match as 1");

  printf("%d failure(s)\n", g_failures);
  return g_failures == 0 ? 0 : 1;
}
