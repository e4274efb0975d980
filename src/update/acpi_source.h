// Where the update library gets its ACPI tables from.
#pragma once

#include <cstdint>

#include "platform/os.h"

namespace update {

class AcpiSource {
 public:
  // True when buffer holds a copy of the table with this signature.
  bool readTable(uint32_t signature, uint8_t* buffer, uint32_t size) {
    os::FirmwareTableService service = nullptr;
    if (!os::BindFirmwareTableService(&service) || service == nullptr) return false;
    return service(os::kProviderAcpi, signature, buffer, size) != 0;
  }
};

}  // namespace update
