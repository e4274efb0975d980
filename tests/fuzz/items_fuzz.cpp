// The items' get and set entry points, as the plug-in registers them at process attach, called
// with host records and buffers from fuzz input: any value, mode, buffer size and buffer bytes
// (token buffers and payloads included). The chains are the plug-in's own (every group it
// builds), walked in-process over one simulated board; a group that lands adds its items here
// without a change to this target.
//
// Input: calls [u8 item][u8 kind][u32 value][u32 mode][u16 buffer size][buffer bytes], where
// kind bit 0 chooses set over get and bit 1 passes no buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <vector>

#include "deliverables/group_chains.h"
#include "item/chain.h"
#include "tests/fuzz/fuzz_input.h"
#include "tests/support/board_fixture.h"

namespace {

struct Registered {
  quellan::DescribeEntry describe;
  quellan::GetEntry get;
  quellan::SetEntry set;
};

std::vector<Registered>& registered() {
  static std::vector<Registered> entries;
  return entries;
}

uint32_t VIMBEL_CALL Record(quellan::DescribeEntry describe, quellan::GetEntry get,
                            quellan::SetEntry set) {
  registered().push_back({describe, get, set});
  return 1;
}

void attach() {
  static bool done = [] {
    // An SMBus byte done in 1 us, not 150: the items poll its status port a few times instead
    // of a hundred and fifty, the same code paths at a tenth of the cost.
    static testing_support::ScopedBoard board(
        nlohmann::json{{"timing", {{"smbusTransactionUs", 1}}}});
    // Nothing reads the calls back: kept, the record would grow with every input.
    board->log().enabled = false;
    static auto* state = new quellan::PluginState;
    quellan::LibraryEntry(*state, &Record, quellan::kProcessAttach, quellan::kGroupChains);
    return true;
  }();
  (void)done;
}

constexpr size_t kMaxCalls = 16;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzzing::plantedFinding(data, size);
  attach();
  if (registered().empty()) std::abort();  // the chains registered nothing: nothing is fuzzed
  fuzzing::Input input(data, size);
  for (size_t call = 0; call < kMaxCalls && !input.empty(); ++call) {
    const Registered& item = registered()[input.take<uint8_t>() % registered().size()];
    const uint8_t kind = input.take<uint8_t>();
    quellan::ItemStatus record{};
    record.status = quellan::STS_NOT_SET;
    record.value = input.take<uint32_t>();
    record.mode = input.take<uint32_t>();
    const uint16_t bufferSize = input.take<uint16_t>();
    // Exactly as large as the host says, so that a read or write past it is reported.
    std::unique_ptr<uint8_t[]> buffer;
    if ((kind & 2) == 0) {
      buffer = std::make_unique<uint8_t[]>(bufferSize);
      const auto bytes = input.bytes(bufferSize);
      if (!bytes.empty()) std::memcpy(buffer.get(), bytes.data(), bytes.size());
    }
    record.bufferSize = bufferSize;
    record.buffer = buffer.get();
    quellan::ItemStatus* answer = (kind & 1) ? item.set(&record) : item.get(&record);
    if (answer != &record) std::abort();  // the entry points hand the host's record back
  }
  return 0;
}
