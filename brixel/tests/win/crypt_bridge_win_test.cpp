// The encryption bridge under Wine: WinApiEncrypt and WinApiDecrypt with the stand-in component
// (cryptapi.dll) and its COM server (CryptoTools.dll), registered and unregistered for real.
#include <objbase.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <type_traits>

#include "cryptapi_control.h"
#include "cryptotools_stub.h"
#include "host_test_util.h"

namespace {

using CryptFn = decltype(&WinApiEncrypt);
static_assert(std::is_same_v<CryptFn, decltype(&WinApiDecrypt)>, "the two take the same arguments");

constexpr std::uint32_t kNoOutput = 10001;
constexpr std::uint32_t kClassNotRegistered = 0x80040154;
constexpr std::uint32_t kComponentTooSmall =
    0x8007007A;  // the stand-in's answer when its output does not fit
constexpr std::uint32_t kKey = 0x5EED1234;
constexpr std::uint32_t kReserved = 0xA5A5A5A5;  // the fourth value: passed on, never read

// The component takes 32-bit addresses, as the host passes them; in this x86_64 build the
// texts it reads are therefore copied into memory below 4 GB.
constexpr std::size_t kLowAreaSize = 1 << 16;
char* LowArea() {
  static char* area = nullptr;
  for (std::uintptr_t at = 0x10000000; area == nullptr && at < 0xF0000000; at += 0x01000000) {
    area = static_cast<char*>(
        VirtualAlloc(reinterpret_cast<void*>(at), kLowAreaSize, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  }
  return area;
}

std::size_t g_lowUsed = 0;

// A copy of `text` with a NUL below 4 GB, as the component's 32-bit address.
std::uint32_t LowText(const std::string& text) {
  char* area = LowArea();
  if (area == nullptr || g_lowUsed + text.size() + 1 > kLowAreaSize) {
    ADD_FAILURE() << "no room for a text below 4 GB";
    return 0;
  }
  char* copy = area + g_lowUsed;
  std::memcpy(copy, text.c_str(), text.size() + 1);
  g_lowUsed += text.size() + 1;
  return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(copy));
}

// bin\cryptotools, where the build puts the stand-in COM server.
std::string ServerFolder() {
  char path[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
  std::string folder(path, n);
  return folder.substr(0, folder.find_last_of('\\')) + "\\cryptotools";
}

bool ClassRegistered() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(cryptotools_stub::kClassRoot, cryptotools_stub::kClassKey, 0, KEY_READ, &key) !=
      ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

int Registrations() {
  char text[16] = "";
  GetEnvironmentVariableA(cryptotools_stub::kRegistrations, text, sizeof text);
  return std::atoi(text);
}

// The system's message text for `code`, as the bridge is to write it with room for `size` bytes.
std::string SystemMessage(DWORD code, DWORD size) {
  char text[1024] = "";
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0x0400,
                           text, size < sizeof text ? size : sizeof text, nullptr);
  return std::string(text, n);
}

CryptStubCall ComponentCall(int index) {
  CryptStubCall call{};
  EXPECT_EQ(CryptStubGetCall(index, &call), 1) << "no component call " << index;
  return call;
}

// Every test starts with the class unregistered, the server findable and nothing recorded.
class CryptBridgeTest : public HostTest {
 protected:
  void SetUp() override {
    HostTest::SetUp();
    CryptStubReset();
    g_lowUsed = 0;
    SetEnvironmentVariableA(cryptotools_stub::kFailRegistration, nullptr);
    SetEnvironmentVariableA(cryptotools_stub::kRegistrations, nullptr);
    RegDeleteTreeA(cryptotools_stub::kClassRoot, cryptotools_stub::kClassKey);
    ASSERT_FALSE(ClassRegistered());
    ASSERT_TRUE(SetDllDirectoryA(ServerFolder().c_str()));
  }
  void TearDown() override {
    SetDllDirectoryA(nullptr);
    SetEnvironmentVariableA(cryptotools_stub::kFailRegistration, nullptr);
    RegDeleteTreeA(cryptotools_stub::kClassRoot, cryptotools_stub::kClassKey);
  }

  CryptFn encrypt_ = BRIXEL_FN(WinApiEncrypt);
  CryptFn decrypt_ = BRIXEL_FN(WinApiDecrypt);
};

TEST_F(CryptBridgeTest, EncryptThenDecryptGivesTheTextBack) {
  const std::string texts[] = {
      "",
      "a",
      "Hello, Ledgora!",
      "Gr\xFC\xDF"
      "e aus K\xF6ln",        // code page 1252
      std::string(300, 'z'),  // output beyond the 100-byte minimum
  };
  for (std::size_t i = 0; i < std::size(texts); ++i) {
    SCOPED_TRACE(testing::Message() << "text " << i);
    const std::string& text = texts[i];
    const auto size = static_cast<std::uint32_t>(2 * text.size() + 1);  // exactly what the hex form needs

    HostString sealed = 0;
    ASSERT_EQ(
        encrypt_(LowText(text), static_cast<std::uint32_t>(text.size()), kKey, kReserved, &sealed, size), 0u);
    const std::string hex = HostText(sealed);
    EXPECT_EQ(hex.size(), 2 * text.size());
    EXPECT_EQ(HostStubLength(sealed), hex.size() + 1);

    HostString opened = 0;
    ASSERT_EQ(decrypt_(LowText(hex), static_cast<std::uint32_t>(hex.size()), kKey, kReserved, &opened,
                       static_cast<std::uint32_t>(text.size() + 1)),
              0u);
    EXPECT_EQ(HostText(opened), text);
    // The length counts the NUL: an empty output gets 1.
    EXPECT_EQ(HostStubLength(opened), text.size() + 1);
  }
}

TEST_F(CryptBridgeTest, BufferIsAtLeast100BytesButTheComponentIsToldTheCallersSize) {
  // "abc" encodes to 6 hex digits, so the component needs 7 bytes of the size it is told.
  struct Case {
    std::uint32_t size, created, result, length;
  };
  const Case cases[] = {
      {0, 100, kComponentTooSmall, 1},
      {6, 100, kComponentTooSmall, 1},  // told 100, the component would have succeeded
      {7, 100, 0, 7},
      {100, 100, 0, 7},
      {101, 101, 0, 7},
      {1000, 1000, 0, 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size);
    HostStubReset();
    CryptStubReset();
    HostString output = 0;
    EXPECT_EQ(encrypt_(LowText("abc"), 3, kKey, kReserved, &output, c.size), c.result);
    ASSERT_EQ(HostStubCreateCount(), 1);
    EXPECT_EQ(HostStubCreateSize(0), c.created);
    const int last = CryptStubCallCount() - 1;
    ASSERT_GE(last, 0);
    EXPECT_EQ(ComponentCall(last).size, c.size);
    EXPECT_EQ(ComponentCall(last).buffer, HostStubBuffer(output));
    ASSERT_EQ(HostStubSetLengthCount(), 1);
    EXPECT_EQ(HostStubLength(output), c.length);
  }
}

TEST_F(CryptBridgeTest, SizeTooLargeForTheHostReturns10001AndCallsNothing) {
  // Top bit set: as a signed number these would be small and get the 100-byte minimum.
  for (std::uint32_t size : {0x80000000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(testing::Message() << "size " << size);
    HostStubReset();
    HostString output = 0;
    EXPECT_EQ(encrypt_(LowText("abc"), 3, kKey, kReserved, &output, size), kNoOutput);
    ASSERT_EQ(HostStubCreateCount(), 1);
    EXPECT_EQ(HostStubCreateSize(0), size);
    EXPECT_EQ(HostStubLockCount(), 0);
    EXPECT_EQ(HostStubSetLengthCount(), 0);
  }
  EXPECT_EQ(CryptStubCallCount(), 0);
  EXPECT_EQ(Registrations(), 0);
}

TEST_F(CryptBridgeTest, FirstCallRegistersTheComponentOnceAndSucceeds) {
  HostString output = 0;
  EXPECT_EQ(encrypt_(LowText("abc"), 3, kKey, kReserved, &output, 100), 0u);
  EXPECT_EQ(Registrations(), 1);
  ASSERT_EQ(CryptStubCallCount(), 2);
  EXPECT_EQ(ComponentCall(0).result, kClassNotRegistered) << "the class really was unregistered";
  EXPECT_EQ(ComponentCall(1).result, 0u);
  EXPECT_TRUE(ClassRegistered());
  EXPECT_EQ(HostText(output).size(), 6u);

  // Registered now: one component call, no registration.
  EXPECT_EQ(encrypt_(LowText("abc"), 3, kKey, kReserved, &output, 100), 0u);
  EXPECT_EQ(Registrations(), 1);
  EXPECT_EQ(CryptStubCallCount(), 3);
}

TEST_F(CryptBridgeTest, ComponentThatStaysUnregisteredGets0x80040154AfterOneRegistration) {
  struct Case {
    const char* name;
    CryptFn function;
    char component;
  };
  const Case cases[] = {{"WinApiEncrypt", encrypt_, 'E'}, {"WinApiDecrypt", decrypt_, 'D'}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostStubReset();
    CryptStubReset();
    CryptStubSetMode(kCryptStubNeverRegistered);
    SetEnvironmentVariableA(cryptotools_stub::kRegistrations, nullptr);

    HostString output = 0;
    EXPECT_EQ(c.function(11, 22, 33, 44, &output, 150), kClassNotRegistered);
    EXPECT_EQ(Registrations(), 1);
    ASSERT_EQ(CryptStubCallCount(), 2);
    // Both calls with the same six arguments, the four values unchanged and in order.
    for (int i = 0; i < 2; ++i) {
      const CryptStubCall call = ComponentCall(i);
      EXPECT_EQ(call.function, c.component);
      EXPECT_EQ(call.values[0], 11u);
      EXPECT_EQ(call.values[1], 22u);
      EXPECT_EQ(call.values[2], 33u);
      EXPECT_EQ(call.values[3], 44u);
      EXPECT_EQ(call.buffer, HostStubBuffer(output));
      EXPECT_EQ(call.size, 150u);
    }
    EXPECT_EQ(HostStubLength(output), 1u) << "the output stays as the component left it";
  }
}

// After a failed registration the result is the registration's code and the output the
// system's message text for it, with its length + 1.
void ExpectSystemMessageFor(DWORD code, std::uint32_t result, HostString output, std::uint32_t size) {
  EXPECT_EQ(result, code);
  const std::string message = SystemMessage(code, size);
  EXPECT_FALSE(message.empty()) << "the system has a message for " << code;
  EXPECT_EQ(HostText(output), message);
  EXPECT_EQ(HostStubLength(output), message.size() + 1);
}

TEST_F(CryptBridgeTest, FailedRegistrationGivesItsCodeAndTheSystemMessage) {
  SetEnvironmentVariableA(cryptotools_stub::kFailRegistration, "5");  // ERROR_ACCESS_DENIED
  HostString output = 0;
  const std::uint32_t result = encrypt_(LowText("abc"), 3, kKey, kReserved, &output, 200);
  ExpectSystemMessageFor(ERROR_ACCESS_DENIED, result, output, 200);
  EXPECT_EQ(Registrations(), 1);
  EXPECT_EQ(CryptStubCallCount(), 1) << "no second component call after a failed registration";
}

TEST_F(CryptBridgeTest, MissingServerFileGivesTheLoadersCodeAndItsMessage) {
  SetDllDirectoryA(nullptr);  // the default search: bin\ and the system folders, none holds it
  ASSERT_EQ(GetModuleHandleA("CryptoTools.dll"), nullptr) << "a loaded module would be found by name";
  HMODULE found = LoadLibraryA("CryptoTools.dll");
  const DWORD loaderCode = GetLastError();
  ASSERT_EQ(found, nullptr);

  HostString output = 0;
  const std::uint32_t result = encrypt_(LowText("abc"), 3, kKey, kReserved, &output, 200);
  ExpectSystemMessageFor(loaderCode, result, output, 200);
  EXPECT_EQ(Registrations(), 0);
}

TEST_F(CryptBridgeTest, ThreadInTheMultithreadedApartmentCannotRegister) {
  // The component still runs there, but the registration cannot enter the apartment it needs.
  std::uint32_t result = 0;
  HostString output = 0;
  std::thread caller([&] {
    CoInitializeEx(nullptr, COINIT_MULTITHREADED);
    result = encrypt_(LowText("abc"), 3, kKey, kReserved, &output, 200);
    CoUninitialize();
  });
  caller.join();
  ExpectSystemMessageFor(1, result, output, 200);
  EXPECT_EQ(Registrations(), 0);
}

TEST_F(CryptBridgeTest, MessageThatDoesNotFitTheCallersSizeLeavesTheOutputAsItWas) {
  // The lookup gets the caller's 10 bytes, not the 100 of the string: too few for the text.
  SetEnvironmentVariableA(cryptotools_stub::kFailRegistration, "5");
  ASSERT_GT(SystemMessage(ERROR_ACCESS_DENIED, 200).size(), 9u) << "the text must be too long for 10 bytes";
  HostString output = 0;
  EXPECT_EQ(encrypt_(LowText("abc"), 3, kKey, kReserved, &output, 10), std::uint32_t{ERROR_ACCESS_DENIED});
  EXPECT_EQ(HostText(output), "");
  EXPECT_EQ(HostStubLength(output), 1u);
}

TEST_F(CryptBridgeTest, OutputWithoutTerminatorIsCutInsideTheString) {
  // The stand-in fills every byte it was told with '#'; where the caller's size is below 100 the
  // rest of the string holds the runtime's unwritten bytes, which hold no NUL either.
  struct Case {
    std::uint32_t size, length;
  };
  const Case cases[] = {{150, 150}, {50, 100}, {0, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "size " << c.size);
    HostStubReset();
    CryptStubReset();
    CryptStubSetMode(kCryptStubNoTerminator);
    HostString output = 0;
    EXPECT_EQ(encrypt_(LowText("abc"), 3, kKey, kReserved, &output, c.size), 0u);
    ASSERT_EQ(HostStubSetLengthCount(), 1);
    EXPECT_EQ(HostStubLength(output), c.length) << "a length beyond the string means a read past it";
    const char* buffer = HostStubBuffer(output);
    EXPECT_EQ(buffer[c.length - 1], '\0');
    const std::uint32_t written = std::min(c.size, c.length - 1);  // the component's bytes kept
    EXPECT_EQ(HostText(output).substr(0, written), std::string(written, '#'));
  }
}

}  // namespace
