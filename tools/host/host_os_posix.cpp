/*
 * Linux side of the host layer, built on dlopen, /proc and file descriptors; the two board hooks
 * are empty here.
 */
#include <dlfcn.h>
#include <unistd.h>

#include "tools/host/host_os.h"

namespace host {

SharedLibrary::SharedLibrary(const std::string& path) {
  // RTLD_NOW makes unresolved functions fail the load itself, not a later call.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* why = dlerror();
    throw std::runtime_error(why != nullptr ? why : "?");
  }
}

SharedLibrary::~SharedLibrary() {
  dlclose(handle_);
}

void* SharedLibrary::symbol(const char* name) const {
  return dlsym(handle_, name);
}

std::filesystem::path programDirectory() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : self.parent_path();
}

bool isTerminal(std::FILE* stream) {
  return isatty(fileno(stream)) != 0;
}

bool syncFile(std::FILE* stream) {
  // The stdio buffer must be flushed first, as fsync covers only what the kernel already has.
  return std::fflush(stream) == 0 && ::fsync(fileno(stream)) == 0;
}

void answerFirmwareTablesFromBoard() {}
void forwardDebugOutputToBoard() {}

}  // namespace host
