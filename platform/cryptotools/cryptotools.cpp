// Stand-in for the encryption component's COM server file CryptoTools.dll: a real in-process
// server of one trivial class (IUnknown alone), with the self-registration entry point.
#include <windows.h>
#include <olectl.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "cryptotools_stub.h"

namespace {

HMODULE g_module = nullptr;
LONG g_objects = 0;  // live objects and server locks: the server may unload when both are 0
LONG g_locks = 0;

// The class: an object that only counts its references.
struct Tool final : IUnknown {
  LONG refs = 1;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(iid, IID_IUnknown)) return E_NOINTERFACE;
    *out = static_cast<IUnknown*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return InterlockedIncrement(&refs); }
  ULONG STDMETHODCALLTYPE Release() override {
    LONG left = InterlockedDecrement(&refs);
    if (left == 0) {
      delete this;
      InterlockedDecrement(&g_objects);
    }
    return left;
  }
};

// Its class object; static, so it neither counts as an object nor is ever freed.
struct ToolFactory final : IClassFactory {
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (!IsEqualIID(iid, IID_IUnknown) && !IsEqualIID(iid, IID_IClassFactory)) return E_NOINTERFACE;
    *out = static_cast<IClassFactory*>(this);
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    if (outer != nullptr) return CLASS_E_NOAGGREGATION;
    Tool* tool = new (std::nothrow) Tool;
    if (tool == nullptr) return E_OUTOFMEMORY;
    InterlockedIncrement(&g_objects);
    HRESULT hr = tool->QueryInterface(iid, out);
    tool->Release();
    return hr;
  }
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock) {
      InterlockedIncrement(&g_locks);
    } else {
      InterlockedDecrement(&g_locks);
    }
    return S_OK;
  }
};

ToolFactory g_factory;

// Counts this call of DllRegisterServer in the process environment.
void count_registration() {
  char text[16] = "";
  GetEnvironmentVariableA(cryptotools_stub::kRegistrations, text, sizeof text);
  std::snprintf(text, sizeof text, "%ld", std::strtol(text, nullptr, 10) + 1);
  SetEnvironmentVariableA(cryptotools_stub::kRegistrations, text);
}

// The Win32 code a test asked the registration to fail with; 0 for none.
DWORD requested_failure() {
  char text[16] = "";
  DWORD n = GetEnvironmentVariableA(cryptotools_stub::kFailRegistration, text, sizeof text);
  if (n == 0 || n >= sizeof text) return 0;
  return static_cast<DWORD>(std::strtoul(text, nullptr, 10));
}

}  // namespace

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) g_module = instance;
  return TRUE;
}

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (out == nullptr) return E_POINTER;
  *out = nullptr;
  if (!IsEqualCLSID(clsid, cryptotools_stub::kClassId)) return CLASS_E_CLASSNOTAVAILABLE;
  return g_factory.QueryInterface(iid, out);
}

STDAPI DllCanUnloadNow() { return g_objects == 0 && g_locks == 0 ? S_OK : S_FALSE; }

// Writes HKCR\CLSID\{...}\InprocServer32 = this file's full path, apartment
// threaded. A failure leaves its Win32 code as the thread's last error, as callers expect.
STDAPI DllRegisterServer() {
  count_registration();
  DWORD failure = requested_failure();
  if (failure != 0) {
    SetLastError(failure);
    return SELFREG_E_CLASS;
  }

  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(g_module, path, sizeof path);
  if (length == 0 || length >= sizeof path) {
    SetLastError(length == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER);
    return SELFREG_E_CLASS;
  }
  char keyName[sizeof cryptotools_stub::kClassKey + 32];
  std::snprintf(keyName, sizeof keyName, "%s\\InprocServer32", cryptotools_stub::kClassKey);

  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExA(cryptotools_stub::kClassRoot, keyName, 0, nullptr, 0, KEY_SET_VALUE,
                                   nullptr, &key, nullptr);
  if (status == ERROR_SUCCESS) {
    status = RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path), length + 1);
  }
  if (status == ERROR_SUCCESS) {
    static constexpr char kModel[] = "Apartment";
    status = RegSetValueExA(key, "ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(kModel),
                            sizeof kModel);
  }
  if (key != nullptr) RegCloseKey(key);
  if (status != ERROR_SUCCESS) {
    SetLastError(status);
    return SELFREG_E_CLASS;
  }
  return S_OK;
}

}  // extern "C"
