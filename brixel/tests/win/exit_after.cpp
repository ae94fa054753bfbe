// Test helper started through the shell: exit_after MARKER DELAY_MS EXIT_CODE
// Writes its process id into MARKER (so the test sees it running and can find it later),
// sleeps DELAY_MS milliseconds and exits with EXIT_CODE.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 4) return 100;
  HANDLE marker =
      CreateFileA(argv[1], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (marker == INVALID_HANDLE_VALUE) return 101;
  char pid[16];
  int length = std::snprintf(pid, sizeof pid, "%lu", GetCurrentProcessId());
  DWORD written = 0;
  WriteFile(marker, pid, static_cast<DWORD>(length), &written, nullptr);
  CloseHandle(marker);
  Sleep(static_cast<DWORD>(std::strtoul(argv[2], nullptr, 10)));
  return std::atoi(argv[3]);
}
