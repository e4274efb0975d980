// The built update library, loaded as a flashing host loads it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace update_testing {

// The built shared library, loaded afresh as a flashing host loads it, so its state starts clean.
class LoadedLomvari {
 public:
  LoadedLomvari();
  ~LoadedLomvari();
  LoadedLomvari(const LoadedLomvari&) = delete;
  LoadedLomvari& operator=(const LoadedLomvari&) = delete;

  // Null when the library lacks the name.
  void* symbol(const char* name) const;
  // The symbol's size in the library's symbol table; 0 when unknown.
  size_t symbolSize(const char* name) const;
  template <class T>
  T* data(const char* name) const {
    return static_cast<T*>(symbol(name));
  }

  uint32_t& callerId() const { return *data<uint32_t>("KVUP_caller_id"); }
  uint32_t& blockCount() const { return *data<uint32_t>("KVUP_block_count"); }
  const char* message() const { return data<char>("KVUP_message"); }

  uint32_t checkVersion() const;
  uint32_t toolSupport(uint32_t a, uint32_t b, void* p, void* q) const;
  uint32_t check(uint8_t* capsule, uintptr_t callback, uint32_t options) const;
  uint32_t update(uint8_t* capsule, uintptr_t callback, uint32_t options) const;
  uint32_t getImage(uint8_t* buffer, uint32_t* size) const;
  uint32_t preCheck(uint32_t kind, uint32_t* result) const;

 private:
  void* handle_ = nullptr;
};

}  // namespace update_testing
