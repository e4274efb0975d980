// The update library as a flashing host sees it: loaded with dlopen, its six functions and
// nineteen data symbols looked up by name.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "tools/host/host_os.h"

namespace flashctl {

class LibraryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One exported data symbol: a text of `width` bytes (terminator included), or, with width 0,
// an unsigned 32-bit number.
struct ExportedData {
  const char* name;
  uint32_t width;
};

// In the order the library documents them.
inline constexpr ExportedData kExportedData[] = {
    {"KVUP_mb", 20},
    {"KVUP_customer", 8},
    {"KVUP_major_version", 4},
    {"KVUP_minor_version", 4},
    {"KVUP_hardware_compatible_version", 0},
    {"KVUP_date", 12},
    {"KVUP_flash_size", 0},
    {"KVUP_caller_id", 0},
    {"KVUP_systemflag", 0},
    {"KVUP_Model_String", 20},
    {"KVUP_pmbase", 0},
    {"KVUP_A_S5_Pkg", 0},
    {"KVUP_logo", 0},
    {"KVUP_product", 0},
    {"KVUP_boot_block_version", 0},
    {"KVUP_block_count", 0},
    {"KVUP_message", 128},
    {"KVUP_pe_major", 0},
    {"KVUP_pe_minor", 0},
};

class UpdateLibrary {
 public:
  // Throws LibraryError naming what is missing.
  explicit UpdateLibrary(const std::string& path);
  ~UpdateLibrary();
  UpdateLibrary(const UpdateLibrary&) = delete;
  UpdateLibrary& operator=(const UpdateLibrary&) = delete;

  using SwVersionFn = uint32_t (*)();
  using ImageFn = uint32_t (*)(uint8_t* capsule, uintptr_t callback, uint32_t options);
  using GetImageFn = uint32_t (*)(uint8_t* buffer, uint32_t* size);
  using PreCheckFn = uint32_t (*)(uint32_t kind, uint32_t* result);

  SwVersionFn checkSwVersion = nullptr;
  ImageFn checkImage = nullptr;
  ImageFn updateFirmware = nullptr;
  GetImageFn getImage = nullptr;
  PreCheckFn preCheck = nullptr;

  uint32_t* callerId = nullptr;
  volatile uint32_t* blockCount = nullptr;
  const char* message = nullptr;  // 128 bytes

  // A text symbol, cut at its terminator or its width.
  std::string text(const ExportedData& symbol) const;
  uint32_t number(const ExportedData& symbol) const;
  std::string lastMessage() const;

 private:
  void* symbol(const char* name) const;
  std::unique_ptr<host::SharedLibrary> library_;
};

}  // namespace flashctl
