// Stand-in in-process COM server: a DllRegisterServer whose outcome the test chooses through
// the environment variable COM_SERVER_STUB_OUTCOME:
//   (unset) or "ok"   return S_OK
//   "one"             return the success value 1 (S_FALSE)
//   "fail:N"          set the last-error value N, return E_FAIL
//   "fail-quiet"      return E_FAIL and leave the last-error value as it was on entry
// Each call records the calling thread's COM apartment at that moment ("sta", "mta" or
// "none") in COM_SERVER_STUB_CALLED, for the test to read.
#include <windows.h>
#include <objbase.h>

#include <cstdlib>
#include <cstring>

namespace {

const char* current_apartment() {
  // Joining the multithreaded apartment tells where the thread already is; undo the join.
  HRESULT joined = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (joined == RPC_E_CHANGED_MODE) return "sta";
  CoUninitialize();
  return joined == S_FALSE ? "mta" : "none";
}

}  // namespace

extern "C" HRESULT __stdcall DllRegisterServer() {
  DWORD onEntry = GetLastError();
  SetEnvironmentVariableA("COM_SERVER_STUB_CALLED", current_apartment());

  char outcome[64] = "";
  GetEnvironmentVariableA("COM_SERVER_STUB_OUTCOME", outcome, sizeof outcome);
  if (std::strcmp(outcome, "one") == 0) return S_FALSE;
  if (std::strncmp(outcome, "fail:", 5) == 0) {
    SetLastError(static_cast<DWORD>(std::strtoul(outcome + 5, nullptr, 0)));
    return E_FAIL;
  }
  if (std::strcmp(outcome, "fail-quiet") == 0) {
    SetLastError(onEntry);
    return E_FAIL;
  }
  return S_OK;
}
