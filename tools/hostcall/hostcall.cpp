// hostcall: plays the host application. Loads brixel.dll (which binds the host runtime
// cdlli15.dll beside it), calls one export by name with arguments from the command line and
// prints the result, the host strings it produced and the values written through addresses.
//
//   hostcall [--fail-create N] EXPORT [ARG ...]
//
// One argument per parameter of the export (see --list): texts with \r \n \t \\ \xHH escapes,
// integers in decimal or 0x hex; for an out-variable or handle variable its starting value;
// for a buffer its starting text ("-" leaves it filled with 0xEE bytes).
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "brixel_prototypes.h"
#include "cdlli15_control.h"
#include "export_table.h"
#include "host_args.h"

namespace {

using AnyExport = std::intptr_t(__cdecl*)(std::intptr_t, std::intptr_t, std::intptr_t, std::intptr_t,
                                          std::intptr_t, std::intptr_t, std::intptr_t, std::intptr_t);
constexpr std::size_t kMaxArgs = 8;
constexpr unsigned char kBufferFill = 0xEE;

// The prototype of an export in brixel.h; nullptr for a name without one.
constexpr const hostcall::Prototype* FindPrototype(std::string_view name) {
  for (const hostcall::Prototype& p : hostcall::kPrototypes) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

constexpr bool EveryExportHasItsPrototype() {
  for (const exports::Export& e : exports::kExports) {
    if (FindPrototype(e.name) == nullptr) return false;
  }
  return true;
}
static_assert(EveryExportHasItsPrototype(), "an export of export_table.h without a prototype in brixel.h");

void PrintUsage() {
  std::printf("usage: hostcall [--fail-create N] EXPORT [ARG ...]\n       hostcall --list\n");
}

// Each export as brixel.h declares it, by ordinal, with its contract.
void PrintList() {
  int ordinal = 0;
  for (const exports::Export& e : exports::kExports) {
    const hostcall::Prototype* p = FindPrototype(e.name);
    std::printf("@%-2d %.*s\n    %.*s\n", ++ordinal, static_cast<int>(p->declaration.size()),
                p->declaration.data(), static_cast<int>(p->contract.size()), p->contract.data());
  }
}

void PrintHostString(const char* label, HostString handle) {
  const char* buffer = HostStubBuffer(handle);
  if (buffer == nullptr) {
    std::printf("%s: handle %u (no string)\n", label, handle);
    return;
  }
  std::uint32_t capacity = HostStubCapacity(handle);
  std::uint32_t n = 0;
  while (n < capacity && buffer[n] != '\0') ++n;
  std::printf("%s: handle %u text %s size asked %u", label, handle,
              hostcall::QuoteText(std::string_view(buffer, n)).c_str(), capacity);
  if (n == capacity) std::printf(" (no NUL within the string)");
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  int next = 1;
  int failCreates = 0;
  if (argc >= 2 && std::strcmp(argv[1], "--list") == 0) {
    PrintList();
    return 0;
  }
  if (argc >= 3 && std::strcmp(argv[1], "--fail-create") == 0) {
    failCreates = std::atoi(argv[2]);
    next = 3;
  }
  if (next >= argc) {
    PrintUsage();
    return 2;
  }
  std::string_view name = argv[next++];
  const exports::Export* entry = nullptr;
  for (const exports::Export& e : exports::kExports) {
    if (e.name == name) entry = &e;
  }
  std::vector<hostcall::ArgKind> kinds;
  if (entry == nullptr || !hostcall::ParseKinds(entry->args, kinds)) {
    std::fprintf(stderr, "hostcall: %.*s is not an export of brixel.dll (see --list)\n",
                 static_cast<int>(name.size()), name.data());
    return 2;
  }
  if (static_cast<std::size_t>(argc - next) != kinds.size()) {
    const std::string_view declaration = FindPrototype(name)->declaration;
    std::fprintf(stderr, "hostcall: %.*s takes %zu arguments: %.*s\n", static_cast<int>(name.size()),
                 name.data(), kinds.size(), static_cast<int>(declaration.size()), declaration.data());
    return 2;
  }

  HMODULE module = LoadLibraryA("brixel.dll");
  if (module == nullptr) {
    std::fprintf(stderr, "hostcall: brixel.dll did not load (error %lu)\n", GetLastError());
    return 1;
  }
  auto fn =
      reinterpret_cast<AnyExport>(reinterpret_cast<void*>(GetProcAddress(module, std::string(name).c_str())));
  if (fn == nullptr) {
    std::fprintf(stderr, "hostcall: brixel.dll does not export %.*s\n", static_cast<int>(name.size()),
                 name.data());
    return 1;
  }

  // Storage for everything an argument points at; it outlives the call.
  std::vector<std::string> texts(kinds.size());
  std::vector<std::vector<char>> buffers(kinds.size());
  std::uint32_t variables[kMaxArgs] = {};
  std::intptr_t values[kMaxArgs] = {};
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    std::string_view arg = argv[next + static_cast<int>(i)];
    bool ok = true;
    switch (kinds[i].kind) {
      case 't':
        ok = hostcall::DecodeText(arg, texts[i]);
        values[i] = reinterpret_cast<std::intptr_t>(texts[i].c_str());
        break;
      case 'b':
        buffers[i].assign(kinds[i].bufferSize, static_cast<char>(kBufferFill));
        if (arg != "-") {
          ok = hostcall::DecodeText(arg, texts[i]) && texts[i].size() < kinds[i].bufferSize;
          if (ok) std::memcpy(buffers[i].data(), texts[i].c_str(), texts[i].size() + 1);
        }
        values[i] = reinterpret_cast<std::intptr_t>(buffers[i].data());
        break;
      case 'o':
      case 'h':
        ok = hostcall::ParseInt32(arg, variables[i]);
        values[i] = reinterpret_cast<std::intptr_t>(&variables[i]);
        break;
      default: {  // i, u, w: a 32-bit value, sign-extended as a signed argument would be
        std::uint32_t v = 0;
        ok = hostcall::ParseInt32(arg, v);
        values[i] = kinds[i].kind == 'u' ? static_cast<std::intptr_t>(v)
                                         : static_cast<std::intptr_t>(static_cast<std::int32_t>(v));
        break;
      }
    }
    if (!ok) {
      std::fprintf(stderr, "hostcall: argument %zu (%c) is malformed\n", i + 1, kinds[i].kind);
      return 2;
    }
  }

  HostStubReset();
  HostStubFailNextCreates(failCreates);
  std::intptr_t raw =
      fn(values[0], values[1], values[2], values[3], values[4], values[5], values[6], values[7]);
  // Every result is 32 bits wide except a returned buffer address.
  auto result32 = static_cast<std::uint32_t>(raw);

  std::printf("%.*s", static_cast<int>(name.size()), name.data());
  switch (entry->result) {
    case 'h': std::printf(" = %u\n", result32); break;
    case 'i': std::printf(" = %d\n", static_cast<std::int32_t>(result32)); break;
    case 'u': std::printf(" = %u (0x%08X)\n", result32, result32); break;
    case 'b': {
      bool same = false;
      for (std::size_t i = 0; i < kinds.size(); ++i) {
        if (kinds[i].kind == 'b' && raw == values[i])
          std::printf(" = address of argument %zu\n", i + 1), same = true;
      }
      if (!same) std::printf(" = 0x%llx (not a buffer argument)\n", static_cast<unsigned long long>(raw));
      break;
    }
  }
  if (entry->result == 'h' && result32 != 0) PrintHostString("result", result32);
  for (int i = 0; i < HostStubCreateCount(); ++i)
    std::printf("create %d: size asked %u\n", i + 1, HostStubCreateSize(i));
  for (int i = 0; i < HostStubSetLengthCount(); ++i)
    std::printf("set length %d: %u\n", i + 1, HostStubSetLengthValue(i));
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    char label[32];
    std::snprintf(label, sizeof label, "argument %zu", i + 1);
    if (kinds[i].kind == 'o') std::printf("%s = %d\n", label, static_cast<std::int32_t>(variables[i]));
    if (kinds[i].kind == 'h') PrintHostString(label, variables[i]);
    if (kinds[i].kind == 'b') {
      const std::vector<char>& b = buffers[i];
      std::size_t n = 0;
      while (n < b.size() && b[n] != '\0') ++n;
      std::printf("%s: buffer of %zu bytes holds %s%s\n", label, b.size(),
                  hostcall::QuoteText(std::string_view(b.data(), n)).c_str(),
                  n == b.size() ? " (no NUL)" : "");
    }
  }
  return 0;
}
