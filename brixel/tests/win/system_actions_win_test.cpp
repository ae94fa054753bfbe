// System actions under Wine: COM server registration, shell start with a message-pumping
// wait, and drive mapping.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "host_test_util.h"
#include "system_actions.h"

namespace {

std::string TestFolder() {
  char path[MAX_PATH];
  DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string folder(path, length);
  return folder.substr(0, folder.find_last_of('\\') + 1);
}

std::string Environment(const char* name) {
  char value[64];
  DWORD length = GetEnvironmentVariableA(name, value, sizeof value);
  return length > 0 && length < sizeof value ? std::string(value, length) : std::string();
}

// The calling thread's COM apartment, found by trying to join the multithreaded one.
std::string CurrentApartment() {
  HRESULT joined = CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  if (joined == RPC_E_CHANGED_MODE) return "sta";
  CoUninitialize();
  return joined == S_FALSE ? "mta" : "none";
}

// COM state belongs to a thread: each case runs on a fresh one so that none leaks into another.
template <class Body>
void OnFreshThread(Body body) {
  std::thread thread(body);
  thread.join();
}

class RegisterComServerTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    SetEnvironmentVariableA("COM_SERVER_STUB_OUTCOME", nullptr);
    SetEnvironmentVariableA("COM_SERVER_STUB_CALLED", nullptr);
  }
  void TearDown() override { SetEnvironmentVariableA("COM_SERVER_STUB_OUTCOME", nullptr); }

  decltype(&WinApiRegisterCOMServer) register_ = BRIXEL_FN(WinApiRegisterCOMServer);
  std::string stub_ = TestFolder() + "com_server_stub.dll";
};

TEST_F(RegisterComServerTest, ResultFollowsTheEntryPointInsideTheApartment) {
  struct Case {
    const char* library;  // a file name alone is found beside the host program
    const char* outcome;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"com_server_stub.dll", "ok", 0},
      {nullptr, "ok", 0},
      {nullptr, "one", 1},           // a success value other than S_OK comes back unchanged
      {nullptr, "fail:1234", 1234},  // the last-error value, not the HRESULT
      {nullptr, "fail:0x20000001", 0x20000001},
      // A server that fails without setting a last-error value must not read as success.
      {nullptr, "fail-quiet", static_cast<std::uint32_t>(E_FAIL)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.outcome);
    SetEnvironmentVariableA("COM_SERVER_STUB_OUTCOME", c.outcome);
    SetEnvironmentVariableA("COM_SERVER_STUB_CALLED", nullptr);
    const char* library = c.library ? c.library : stub_.c_str();
    OnFreshThread([&] {
      SetLastError(ERROR_ACCESS_DENIED);  // a stale value from before the call
      EXPECT_EQ(register_(library), c.expected);
      EXPECT_EQ(CurrentApartment(), "none") << "the thread was left in the apartment";
    });
    EXPECT_EQ(Environment("COM_SERVER_STUB_CALLED"), "sta") << "the server ran outside the apartment";
    EXPECT_EQ(GetModuleHandleA("com_server_stub.dll"), nullptr) << "the server was left loaded";
  }
}

TEST_F(RegisterComServerTest, MissingFileGivesTheLoadersErrorAndLeavesTheApartment) {
  std::string missing = TestFolder() + "no_such_server.dll";
  OnFreshThread([&] {
    ASSERT_EQ(LoadLibraryA(missing.c_str()), nullptr);
    DWORD loaderError = GetLastError();
    EXPECT_EQ(loaderError, static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    EXPECT_EQ(register_(missing.c_str()), loaderError);
    EXPECT_EQ(CurrentApartment(), "none");
  });
}

TEST_F(RegisterComServerTest, LibraryWithoutEntryPointIsNotLeftLoaded) {
  OnFreshThread([&] {
    EXPECT_EQ(register_((TestFolder() + "com_server_noentry.dll").c_str()),
              static_cast<std::uint32_t>(ERROR_PROC_NOT_FOUND));
    EXPECT_EQ(CurrentApartment(), "none");
  });
  EXPECT_EQ(GetModuleHandleA("com_server_noentry.dll"), nullptr);
}

TEST_F(RegisterComServerTest, ThreadAlreadyInTheSingleThreadedApartmentStaysInIt) {
  OnFreshThread([&] {
    ASSERT_EQ(CoInitialize(nullptr), S_OK);
    EXPECT_EQ(register_(stub_.c_str()), 0u);
    EXPECT_EQ(CurrentApartment(), "sta") << "the caller's own entry was undone";
    CoUninitialize();
    EXPECT_EQ(CurrentApartment(), "none");
  });
  EXPECT_EQ(Environment("COM_SERVER_STUB_CALLED"), "sta");
}

TEST_F(RegisterComServerTest, ThreadInTheMultithreadedApartmentGetsOneAndLoadsNothing) {
  OnFreshThread([&] {
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    EXPECT_EQ(register_(stub_.c_str()), 1u);
    EXPECT_EQ(CurrentApartment(), "mta");
    CoUninitialize();
  });
  EXPECT_EQ(Environment("COM_SERVER_STUB_CALLED"), "") << "the server was called";
  EXPECT_EQ(GetModuleHandleA("com_server_stub.dll"), nullptr);
}

// A window of the calling thread (message-only: Wine without a display makes no other kind)
// and a helper program started through the shell.
class ShellExecuteTest : public HostTest {
 protected:
  static constexpr UINT kPing = WM_APP + 1;
  static constexpr int kQuitCode = 42;

  void SetUp() override {
    HostTest::SetUp();
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = WindowProc;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.lpszClassName = "brixel_shell_wait_test";
    RegisterClassA(&windowClass);  // fails harmlessly once it exists
    window_ = CreateWindowA(windowClass.lpszClassName, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                            windowClass.hInstance, nullptr);
    ASSERT_NE(window_, nullptr) << "error " << GetLastError();
    char temp[MAX_PATH];
    GetTempPathA(sizeof temp, temp);
    marker_ = std::string(temp) + "brixel_exit_after_" + std::to_string(GetCurrentProcessId()) + ".txt";
    DeleteFileA(marker_.c_str());
    g_pings = 0;
    g_quitOnPing = false;
    g_signatureInside.clear();
    g_signatureCall = nullptr;
  }

  void TearDown() override {
    if (window_ != nullptr) DestroyWindow(window_);
    DeleteFileA(marker_.c_str());
  }

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kPing) {
      ++g_pings;
      // The host's main window closing while the program runs: its handler asks to quit.
      if (g_quitOnPing) PostQuitMessage(kQuitCode);
      if (g_signatureCall != nullptr) {
        char signature[33];
        if (g_signatureCall("Ledgora", signature) == signature) g_signatureInside.assign(signature, 32);
      }
      return 0;
    }
    return DefWindowProcA(window, message, wParam, lParam);
  }

  // Starts exit_after.exe through the export; with `ping`, a helper thread posts kPing to the
  // window once the program is running.
  std::uint32_t RunHelper(int delayMs, int exitCode, bool ping) {
    std::string program = TestFolder() + "exit_after.exe";
    std::string parameters = '"' + marker_ + "\" " + std::to_string(delayMs) + ' ' + std::to_string(exitCode);
    bool posted = false;
    std::thread poster;
    if (ping) {
      poster = std::thread([&] {
        for (int i = 0; i < 3000 && GetFileAttributesA(marker_.c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
          Sleep(10);
        posted = GetFileAttributesA(marker_.c_str()) != INVALID_FILE_ATTRIBUTES &&
                 PostMessageA(window_, kPing, 0, 0);
      });
    }
    std::uint32_t result = BRIXEL_FN(WinApiShellExecuteAndWait)(
        window_, "open", program.c_str(), parameters.c_str(), TestFolder().c_str(), SW_HIDE);
    if (ping) {
      poster.join();
      EXPECT_TRUE(posted) << "the helper program never started";
    }
    return result;
  }

  // The helper has run and its process has ended: it wrote its id, and that process is
  // either gone or signalled.
  void ExpectHelperEnded(DWORD exitCode) {
    char pid[16] = "";
    HANDLE marker = CreateFileA(marker_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(marker, INVALID_HANDLE_VALUE) << "the helper program did not run";
    DWORD read = 0;
    ReadFile(marker, pid, sizeof pid - 1, &read, nullptr);
    CloseHandle(marker);
    HANDLE process =
        OpenProcess(SYNCHRONIZE | PROCESS_QUERY_INFORMATION, FALSE, std::strtoul(pid, nullptr, 10));
    if (process == nullptr) return;  // gone altogether
    EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_OBJECT_0) << "the helper is still running";
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeProcess(process, &code));
    EXPECT_EQ(code, exitCode);
    CloseHandle(process);
  }

  static int g_pings;
  static bool g_quitOnPing;
  static std::string g_signatureInside;
  static decltype(&CreateSignature) g_signatureCall;
  HWND window_ = nullptr;
  std::string marker_;
};

int ShellExecuteTest::g_pings = 0;
bool ShellExecuteTest::g_quitOnPing = false;
std::string ShellExecuteTest::g_signatureInside;
decltype(&CreateSignature) ShellExecuteTest::g_signatureCall = nullptr;

TEST_F(ShellExecuteTest, ProgramThatCannotStartGivesTheShellsErrorCode) {
  std::string missing = TestFolder() + "no_such_program.exe";
  // Wine tries to show an error box and leaves 1400 (or 0) instead of 2: compare with the
  // shell's own answer to the same request.
  SHELLEXECUTEINFOA request{};
  request.cbSize = sizeof request;
  request.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_FLAG_DDEWAIT;
  request.lpVerb = "open";
  request.lpFile = missing.c_str();
  request.nShow = SW_HIDE;
  SetLastError(ERROR_SUCCESS);
  ASSERT_FALSE(ShellExecuteExA(&request));
  DWORD shellError = GetLastError();
  std::uint32_t expected = shellError != ERROR_SUCCESS ? shellError : ERROR_GEN_FAILURE;

  std::uint32_t result =
      BRIXEL_FN(WinApiShellExecuteAndWait)(nullptr, "open", missing.c_str(), nullptr, nullptr, SW_HIDE);
  EXPECT_EQ(result, expected);
  EXPECT_NE(result, 0u) << "a failed start must not read as success";
}

TEST_F(ShellExecuteTest, ProgramExitingWithACodeGivesZeroOnlyOnceItHasEnded) {
  EXPECT_EQ(RunHelper(1500, 7, false), 0u);
  ExpectHelperEnded(7);
}

TEST_F(ShellExecuteTest, MessagesPostedWhileWaitingAreDispatchedBeforeTheReturn) {
  EXPECT_EQ(RunHelper(2000, 0, true), 0u);
  EXPECT_EQ(g_pings, 1) << "the posted message was not dispatched during the wait";
  ExpectHelperEnded(0);
  MSG left;
  EXPECT_FALSE(PeekMessageA(&left, window_, 0, 0, PM_REMOVE)) << "a message was left in the queue";
}

TEST_F(ShellExecuteTest, QuitRequestDuringTheWaitReachesTheCallersOwnLoopAfterTheProgramEnded) {
  g_quitOnPing = true;
  EXPECT_EQ(RunHelper(2000, 0, true), 0u);
  EXPECT_EQ(g_pings, 1);
  ExpectHelperEnded(0);  // the request did not cut the wait short
  MSG left{};
  bool quit = false;
  while (!quit && PeekMessageA(&left, nullptr, 0, 0, PM_REMOVE)) quit = left.message == WM_QUIT;
  ASSERT_TRUE(quit) << "the quit request was lost in the wait";
  EXPECT_EQ(left.wParam, static_cast<WPARAM>(kQuitCode));
}

TEST_F(ShellExecuteTest, SignatureFromAHandlerDuringTheWaitMatchesOneOutside) {
  g_signatureCall = BRIXEL_FN(CreateSignature);
  ASSERT_NE(g_signatureCall, nullptr);
  char outside[33];
  ASSERT_EQ(g_signatureCall("Ledgora", outside), outside);

  EXPECT_EQ(RunHelper(2000, 0, true), 0u);
  EXPECT_EQ(g_pings, 1);
  EXPECT_EQ(g_signatureInside, std::string(outside, 32));
  char after[33];
  g_signatureCall("Ledgora", after);
  EXPECT_EQ(std::string(after, 32), std::string(outside, 32)) << "the wait disturbed the signature state";
}

// The wait on its own, with handles the shell never hands out: it must fail at once with the
// wait's error code rather than wait forever or retry.
TEST(WaitForProcessTest, FailedWaitReturnsItsErrorAtOnce) {
  for (void* handle : {static_cast<void*>(nullptr), reinterpret_cast<void*>(0x12345678)}) {
    SCOPED_TRACE(handle);
    EXPECT_EQ(system_actions::WaitForProcess(handle), static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
  }
}

// Wine has no network provider: its connection service answers ERROR_NO_NETWORK to every request,
// so a record with a wrong field would get the same answer. What shows here is the answer handed on
// unchanged, the host's names left as they were, and no connection remembered in the profile. The
// record itself is checked on the emulated CPU, where the service's answer is scripted.
TEST_F(HostTest, MapDriveHandsTheServicesAnswerOnUnderWine) {
  struct Case {
    const char* local;
    const char* remote;
  };
  const Case cases[] = {
      {"Z:", "\\\\server\\share"},
      {"", "\\\\server\\share"},  // a connection without a local device
      {"Q:", ""},
  };
  auto mapDrive = BRIXEL_FN(WinApiMapDrive);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.local) + " -> " + c.remote);
    char local[8];
    char remote[32];
    std::strcpy(local, c.local);
    std::strcpy(remote, c.remote);
    EXPECT_EQ(mapDrive(local, remote), static_cast<std::uint32_t>(ERROR_NO_NETWORK));
    EXPECT_STREQ(local, c.local);
    EXPECT_STREQ(remote, c.remote);
    if (c.local[0] != '\0') {
      HKEY remembered;
      const std::string key = std::string("Network\\") + c.local[0];
      EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, key.c_str(), 0, KEY_READ, &remembered),
                ERROR_FILE_NOT_FOUND);
    }
  }
}

}  // namespace
