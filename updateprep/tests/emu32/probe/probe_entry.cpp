// The emulator's smallest probe program: no C runtime, its own entry point, which returns its
// exit code to the system's thread start instead of calling ExitProcess. Not a deliverable.
#include <windows.h>

// Called as Windows calls a process's entry point: with the PEB, which it removes (callee-cleans).
extern "C" DWORD WINAPI ProbeStart(void*) { return 7; }
