// quellan32: the plug-in's library entry and exports. Loading the library creates and
// registers every item; after that it only answers the host's calls.
#include <cstdint>

#include "deliverables/group_chains.h"
#include "item/chain.h"
#include "item/vimbel.h"

#if defined(_WIN32)
// quellan32.def names the exports; the entry point is set at link time.
#define QUELLAN_EXPORT
#define QUELLAN_ENTRY_EXPORT
#if defined(__i386__)
#define QUELLAN_ENTRY_CALL __stdcall
#define QUELLAN_SYMBOL(name) __asm__("_" name)
#else
#define QUELLAN_ENTRY_CALL
#define QUELLAN_SYMBOL(name) __asm__(name)
#endif
#else
#define QUELLAN_EXPORT __attribute__((visibility("default")))
// Visible so that a host (or a test) can deliver the other notifications too.
#define QUELLAN_ENTRY_EXPORT QUELLAN_EXPORT
#define QUELLAN_ENTRY_CALL
#define QUELLAN_SYMBOL(name) __asm__(name)
#endif

namespace {

constinit quellan::PluginState g_plugin;

// What the exported main stands for: it takes four words and returns at once. Called directly
// so that mainA and mainW never reach a host's own main through symbol lookup.
uint32_t InertMain(uint32_t, uint32_t, uint32_t, uint32_t) {
  return 0;
}

}  // namespace

extern "C" {

QUELLAN_ENTRY_EXPORT int QUELLAN_ENTRY_CALL DllMain(void* module, uint32_t reason, void* reserved) {
  (void)module;
  (void)reserved;
  return static_cast<int>(
      quellan::LibraryEntry(g_plugin, &Register, reason, quellan::kGroupChains));
}

// Exported as "main" under another C++ name: a function called main has rules of its own.
QUELLAN_EXPORT uint32_t ExportedMain(uint32_t a, uint32_t b, uint32_t c, uint32_t d)
    QUELLAN_SYMBOL("main");
uint32_t ExportedMain(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return InertMain(a, b, c, d);
}

QUELLAN_EXPORT uint32_t mainA(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return InertMain(a, b, c, d);
}

QUELLAN_EXPORT uint32_t mainW(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return InertMain(a, b, c, d);
}

}  // extern "C"

#if !defined(_WIN32)
// On Linux loading the shared object is the process attach.
__attribute__((constructor)) static void OnLoad() {
  DllMain(nullptr, quellan::kProcessAttach, nullptr);
}
#endif
