// Stand-in library that looks like a COM server but has no DllRegisterServer entry point.
// Tests also copy it about as an ordinary module that can be loaded from anywhere.
#include <windows.h>

extern "C" HRESULT __stdcall DllCanUnloadNow() { return S_FALSE; }
