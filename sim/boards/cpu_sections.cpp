// Builders of the processor's SMN space with its SMU, and of the FCH clock generator.
#include "sim/boards/sections.h"
#include "sim/devices/fch_clock.h"
#include "sim/devices/fch_mmio.h"
#include "sim/devices/pci_ecam.h"
#include "sim/devices/processor.h"
#include "sim/devices/smn.h"
#include "sim/devices/smu.h"

namespace sim {

// Adds the SMN space first and then the SMU, which is built on it. Each setting is checked before
// it is narrowed or stored, so a bad figure stops the build instead of wrapping round.
void buildSmu(Board& board, JsonReader& section) {
  if (board.find<PciEcam>() == nullptr) section.fail("", "needs the PCI configuration space");
  Smn& smn = board.add<Smn>("smn", board);
  SmuSettings settings;
  settings.tdpWatts = section.u32("tdpWatts", settings.tdpWatts);
  if (settings.tdpWatts > 0xFFFF) section.fail("tdpWatts", "must be 0 to 65535");
  settings.overclockCapability = section.u32("overclockCapability", 0);
  settings.tdpLowHalf = section.u32("tdpLowHalf", settings.tdpLowHalf);
  if (settings.tdpLowHalf > 0xFFFF) section.fail("tdpLowHalf", "must be 0 to 0xFFFF");
  // Read as 64 bits so that a value beyond 32 bits is still visible to the check; the cast comes
  // after it.
  const uint64_t requestUs = section.time("requestMicroseconds", settings.requestMicroseconds);
  if (requestUs > 0xFFFFFFFFu) section.fail("requestMicroseconds", "does not fit 32 bits");
  settings.requestMicroseconds = static_cast<uint32_t>(requestUs);
  settings.silent = section.boolean("silent", false);
  settings.silentMs = section.time("silentMs", 0);
  const uint64_t busy = section.count("busyAnswers", 0);
  if (busy > 0xFFFFFFFFu) section.fail("busyAnswers", "does not fit 32 bits");
  settings.busyAnswers = static_cast<uint32_t>(busy);
  if (section.has("busyRequests")) {
    const nlohmann::json& list = section.raw("busyRequests");
    const std::string where = section.path() + ".busyRequests";
    if (!list.is_array()) throw BoardFileError(where + ": expected an array of request numbers");
    for (const nlohmann::json& request : list) {
      const uint64_t number = JsonReader::parseNumber(request, where);
      // Requests are numbered from 1, so a 0 could match none and is treated as a mistake in the
      // file.
      if (number == 0) throw BoardFileError(where + ": request numbers count from 1");
      settings.busyRequests.insert(number);
    }
  }
  if (section.has("rejectMessages")) {
    const nlohmann::json& list = section.raw("rejectMessages");
    const std::string where = section.path() + ".rejectMessages";
    if (!list.is_array()) throw BoardFileError(where + ": expected an array of message numbers");
    for (const nlohmann::json& message : list) {
      settings.rejectedMessages.insert(
          static_cast<uint32_t>(JsonReader::parseNumber(message, where)));
    }
  }
  // The processor is optional: a "cpus" section without a model leaves none, and the SMU then gets
  // a model whose generation is None.
  const Processor* processor = board.find<Processor>();
  // Static, so that a reference to it remains valid after this builder returns.
  static const ProcessorModel kNoProcessor{"none", "none", 0, 0, 0, SmuGeneration::None, 0, 0};
  board.add<Smu>("smu", board, smn, processor != nullptr ? processor->model() : kNoProcessor,
                 settings);
}

// The two halves are independent. The core clock starts when a processor model is known, with or
// without the FCH block; the clock generator needs the FCH block but no processor. It must run
// after "cpus" and "fch", whose devices it looks up.
void buildCpuClock(Board& board, JsonReader& /*section*/) {
  // A board without the FCH block has no clock generator either.
  FchMmio* mmio = board.find<FchMmio>();
  if (const Processor* processor = board.find<Processor>()) {
    startCoreClock(board, processor->model());
  }
  if (mmio != nullptr) board.add<FchClock>("fch-clock", board, *mmio);
}

}  // namespace sim
