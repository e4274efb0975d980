#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstring>

#include "sim/core/board.h"
#include "tools/host/host_os.h"

namespace host {

namespace {

// The hosts print what they print on Linux, byte for byte: no line-end translation.
const bool g_binaryStreams = [] {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  _setmode(_fileno(stdin), _O_BINARY);
  return true;
}();

}  // namespace

SharedLibrary::SharedLibrary(const std::string& path) {
  handle_ = LoadLibraryA(path.c_str());
  if (handle_ == nullptr) throw std::runtime_error("error " + std::to_string(GetLastError()));
}

SharedLibrary::~SharedLibrary() {
  FreeLibrary(static_cast<HMODULE>(handle_));
}

void* SharedLibrary::symbol(const char* name) const {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

std::filesystem::path programDirectory() {
  char path[MAX_PATH];
  const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (n == 0 || n == MAX_PATH) return std::filesystem::current_path();
  return std::filesystem::path(std::string(path, n)).parent_path();
}

bool isTerminal(std::FILE* stream) {
  return _isatty(_fileno(stream)) != 0;
}

bool syncFile(std::FILE* stream) {
  return std::fflush(stream) == 0 && _commit(_fileno(stream)) == 0;
}

namespace {

UINT WINAPI boardFirmwareTable(DWORD provider, DWORD tableId, PVOID buffer, DWORD size) {
  sim::Board* board = sim::currentBoard();
  return board == nullptr ? 0 : board->firmwareTable(provider, tableId, buffer, size);
}

}  // namespace

// The plug-in binds the service itself through LoadLibraryA and GetProcAddress, so the one place
// that reaches it unchanged is the function's own code: its entry becomes a jump to the board.
void answerFirmwareTablesFromBoard() {
  sim::Board* board = sim::currentBoard();
  if (board == nullptr || board->firmwareTableMode != sim::FirmwareTableMode::Present) return;
  HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
  if (kernel32 == nullptr) return;
  auto* entry = reinterpret_cast<uint8_t*>(GetProcAddress(kernel32, "GetSystemFirmwareTable"));
  if (entry == nullptr) return;
  const auto target = reinterpret_cast<uintptr_t>(&boardFirmwareTable);
#if defined(__x86_64__)
  uint8_t jump[12] = {0x48, 0xB8};  // mov rax, target; jmp rax
  std::memcpy(jump + 2, &target, 8);
  jump[10] = 0xFF;
  jump[11] = 0xE0;
#else
  uint8_t jump[5] = {0xE9};  // jmp rel32
  const auto relative = static_cast<uint32_t>(target - (reinterpret_cast<uintptr_t>(entry) + 5));
  std::memcpy(jump + 1, &relative, 4);
#endif
  DWORD old = 0;
  if (!VirtualProtect(entry, sizeof jump, PAGE_EXECUTE_READWRITE, &old)) {
    throw std::runtime_error("cannot answer the firmware-table service from the board");
  }
  std::memcpy(entry, jump, sizeof jump);
  VirtualProtect(entry, sizeof jump, old, &old);
  FlushInstructionCache(GetCurrentProcess(), entry, sizeof jump);
}

namespace {

// OutputDebugStringA raises this with the text's length and address, then handles it itself
// when no debugger takes it: a vectored handler sees it first.
constexpr DWORD kDebugPrint = 0x40010006;

LONG CALLBACK debugPrintHandler(EXCEPTION_POINTERS* info) {
  const EXCEPTION_RECORD* record = info->ExceptionRecord;
  if (record->ExceptionCode != kDebugPrint || record->NumberParameters < 2) {
    return EXCEPTION_CONTINUE_SEARCH;
  }
  const auto length = static_cast<size_t>(record->ExceptionInformation[0]);
  const auto* text = reinterpret_cast<const char*>(record->ExceptionInformation[1]);
  sim::Board* board = sim::currentBoard();
  if (board != nullptr && text != nullptr && length > 0) {
    board->debugOutput(std::string(text, strnlen(text, length)).c_str());
  }
  return EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void forwardDebugOutputToBoard() {
  static void* handler = AddVectoredExceptionHandler(1, debugPrintHandler);
  (void)handler;
}

}  // namespace host
