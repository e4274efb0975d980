// What the reference hosts take from the operating system, one implementation per platform:
// loading a library, where the program lives, terminals and durable files, and, on Windows, the
// firmware-table service answered from the simulated board.
#pragma once

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace host {

class SharedLibrary {
 public:
  // Throws std::runtime_error with the system's reason.
  explicit SharedLibrary(const std::string& path);
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  // Null when the library has no such export.
  void* symbol(const char* name) const;

 private:
  void* handle_ = nullptr;
};

std::filesystem::path programDirectory();
bool isTerminal(std::FILE* stream);
// Flushes and asks the system to put the file's data on disk.
bool syncFile(std::FILE* stream);

// On Windows, kernel32's GetSystemFirmwareTable answers from the installed simulated board in
// this process, unless the board's service is "failing", which is left to the system's own
// answer. Elsewhere the simulator's OS layer answers already and this does nothing.
void answerFirmwareTablesFromBoard();
// On Windows, the texts the plug-in hands OutputDebugStringA reach the installed board's debug
// output too, caught in this process as the system raises them. Elsewhere nothing to do.
void forwardDebugOutputToBoard();

}  // namespace host
