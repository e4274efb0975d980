/*
 * Binds the update library's functions and data at construction, so a missing export fails there
 * and not in the middle of an update. The resolved pointers lead into the loaded library and are
 * valid only while this object lives.
 */
#include "tools/flashctl/update_library.h"

#include <cstring>

namespace flashctl {

UpdateLibrary::UpdateLibrary(const std::string& path) {
  try {
    library_ = std::make_unique<host::SharedLibrary>(path);
  } catch (const std::runtime_error& error) {
    throw LibraryError("cannot load the update library " + path + ": " + error.what());
  }
  checkSwVersion = reinterpret_cast<SwVersionFn>(symbol("KVUP_check_bios_sw_version"));
  checkImage = reinterpret_cast<ImageFn>(symbol("KVUP_check_bios_image"));
  updateFirmware = reinterpret_cast<ImageFn>(symbol("KVUP_update_bios_firmware"));
  getImage = reinterpret_cast<GetImageFn>(symbol("KVUP_get_bios_image"));
  preCheck = reinterpret_cast<PreCheckFn>(symbol("KVUP_platform_specific_update_pre_check"));
  // Looked up only to prove it exists, like the data symbols in the loop below; symbol() throws on
  // a missing one.
  symbol("KVUP_tool_support");
  for (const ExportedData& data : kExportedData) symbol(data.name);
  callerId = static_cast<uint32_t*>(symbol("KVUP_caller_id"));
  blockCount = static_cast<volatile uint32_t*>(symbol("KVUP_block_count"));
  message = static_cast<const char*>(symbol("KVUP_message"));
}

UpdateLibrary::~UpdateLibrary() = default;

void* UpdateLibrary::symbol(const char* name) const {
  void* address = library_->symbol(name);
  if (address == nullptr) throw LibraryError(std::string("the update library lacks ") + name);
  return address;
}

std::string UpdateLibrary::text(const ExportedData& t) const {
  const char* s = static_cast<const char*>(symbol(t.name));
  // The width bounds the scan, so a text that fills its field with no terminator is not read past
  // its end.
  return std::string(s, strnlen(s, t.width));
}

uint32_t UpdateLibrary::number(const ExportedData& n) const {
  uint32_t value = 0;
  std::memcpy(&value, symbol(n.name), 4);
  return value;
}

std::string UpdateLibrary::lastMessage() const {
  return std::string(message, strnlen(message, 128));
}

}  // namespace flashctl
