/*
 * Opens the built shared library and calls its exports through typed wrappers. Each wrapper looks
 * its name up again through function() and casts the address to the signature written there.
 * Nothing checks that cast, so a signature must change together with the export.
 */
#include "tests/support/update_loader.h"

#include <dlfcn.h>
#include <link.h>

#include <stdexcept>
#include <string>

#include "tests/support/test_paths.h"

namespace update_testing {

LoadedLomvari::LoadedLomvari() {
  // RTLD_NOW makes an unresolved function fail here instead of in the middle of a test, and
  // RTLD_LOCAL keeps the library's symbols out of the lookup for libraries loaded later.
  handle_ = dlopen(test_paths::lomvari().c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) throw std::runtime_error(std::string("cannot load ") + dlerror());
}

LoadedLomvari::~LoadedLomvari() {
  // Runs only for a completed constructor, so the handle is not null. Addresses taken from
  // symbol() must not be used afterwards.
  dlclose(handle_);
}

void* LoadedLomvari::symbol(const char* name) const {
  return dlsym(handle_, name);
}

size_t LoadedLomvari::symbolSize(const char* name) const {
  void* address = symbol(name);
  if (address == nullptr) return 0;
  Dl_info info{};
  void* entry = nullptr;
  // RTLD_DL_SYMENT asks for the ELF symbol entry, which carries the size; plain dladdr gives only
  // names and addresses.
  if (dladdr1(address, &info, &entry, RTLD_DL_SYMENT) == 0 || entry == nullptr) return 0;
  return static_cast<const ElfW(Sym)*>(entry)->st_size;
}

namespace {

// Throws with the export's name rather than letting a wrapper call through a null pointer.
template <class F>
F* function(const LoadedLomvari& lib, const char* name) {
  void* f = lib.symbol(name);
  if (f == nullptr) throw std::runtime_error(std::string("no export ") + name);
  return reinterpret_cast<F*>(f);
}

}  // namespace

uint32_t LoadedLomvari::checkVersion() const {
  return function<uint32_t()>(*this, "KVUP_check_bios_sw_version")();
}

uint32_t LoadedLomvari::toolSupport(uint32_t a, uint32_t b, void* p, void* q) const {
  return function<uint32_t(uint32_t, uint32_t, void*, void*)>(*this, "KVUP_tool_support")(a, b, p,
                                                                                          q);
}

uint32_t LoadedLomvari::check(uint8_t* capsule, uintptr_t callback, uint32_t options) const {
  return function<uint32_t(uint8_t*, uintptr_t, uint32_t)>(*this, "KVUP_check_bios_image")(
      capsule, callback, options);
}

uint32_t LoadedLomvari::update(uint8_t* capsule, uintptr_t callback, uint32_t options) const {
  return function<uint32_t(uint8_t*, uintptr_t, uint32_t)>(*this, "KVUP_update_bios_firmware")(
      capsule, callback, options);
}

uint32_t LoadedLomvari::getImage(uint8_t* buffer, uint32_t* size) const {
  return function<uint32_t(uint8_t*, uint32_t*)>(*this, "KVUP_get_bios_image")(buffer, size);
}

uint32_t LoadedLomvari::preCheck(uint32_t kind, uint32_t* result) const {
  return function<uint32_t(uint32_t, uint32_t*)>(*this, "KVUP_platform_specific_update_pre_check")(
      kind, result);
}

}  // namespace update_testing
