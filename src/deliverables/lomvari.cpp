// lomvari64 / lomvari32: the firmware update library a flashing host loads. The exported data
// and functions; nothing runs at load. The build (64 or 32) follows the target's pointer width.
#include <cstdint>

#include "update/library.h"

#if defined(_WIN32)
#define KVUP_API  // exported by name through lomvari.def
#else
#define KVUP_API __attribute__((visibility("default")))
#endif

// The host reads these (and may overwrite them); of all of them the library reads only
// KVUP_caller_id and writes only KVUP_block_count and KVUP_message.
extern "C" {
KVUP_API char KVUP_mb[20] = "TALON-Z770Q-B-NETX";
KVUP_API char KVUP_customer[8] = "ZORV";
KVUP_API char KVUP_major_version[4] = "10";
KVUP_API char KVUP_minor_version[4] = "65";
KVUP_API uint32_t KVUP_hardware_compatible_version = 8;
KVUP_API char KVUP_date[12] = "06/11/2025";
KVUP_API uint32_t KVUP_flash_size = 0x02000000;
KVUP_API uint32_t KVUP_caller_id = 0xFFFFFFFF;
KVUP_API uint32_t KVUP_systemflag = 6;
KVUP_API char KVUP_Model_String[20] = "TALON Z770Q-B NETX";
KVUP_API uint32_t KVUP_pmbase = 0x800;
KVUP_API uint32_t KVUP_A_S5_Pkg = 5;
KVUP_API uint32_t KVUP_logo = 1;
KVUP_API uint32_t KVUP_product = 0;
KVUP_API uint32_t KVUP_boot_block_version = 0;
KVUP_API uint32_t KVUP_block_count = 0;
KVUP_API char KVUP_message[128] = "";
KVUP_API uint32_t KVUP_pe_major = 0;
KVUP_API uint32_t KVUP_pe_minor = 0;
}

namespace {

constinit update::VariableScratch g_variableScratch{};
constinit update::UpdateLibrary g_library{
    update::HostData{&KVUP_caller_id, &KVUP_block_count, KVUP_message}, &g_variableScratch};

}  // namespace

extern "C" {

KVUP_API uint32_t KVUP_check_bios_sw_version() {
  return 4;
}

KVUP_API uint32_t KVUP_tool_support(uint32_t, uint32_t, void* first, void* second) {
  return first != nullptr && second != nullptr ? update::KVUP_CALLER_REFUSED
                                               : update::KVUP_DRIVER_ERROR;
}

KVUP_API uint32_t KVUP_check_bios_image(uint8_t* capsule, uintptr_t callback, uint32_t options) {
  return g_library.checkBiosImage(capsule, callback, options);
}

KVUP_API uint32_t KVUP_update_bios_firmware(uint8_t* capsule, uintptr_t callback,
                                            uint32_t options) {
  return g_library.updateBiosFirmware(capsule, callback, options);
}

KVUP_API uint32_t KVUP_get_bios_image(uint8_t* buffer, uint32_t* size) {
  return g_library.getBiosImage(buffer, size);
}

KVUP_API uint32_t KVUP_platform_specific_update_pre_check(uint32_t kind, uint32_t* result) {
  return g_library.platformPreCheck(kind, result);
}

}  // extern "C"
