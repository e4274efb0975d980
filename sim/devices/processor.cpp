/*
 * Holds the table of processor models and turns the chosen one into per-processor CPUID leaves, a
 * P-state register and the plant's clock figures. A model is looked up by name and then applied to
 * the board's processors, while startCoreClock fills in missing clock figures and ends in
 * settleCoreClock, which recomputes the product.
 */
#include "sim/devices/processor.h"

#include "sim/core/plant.h"

namespace sim {

namespace {

constexpr uint64_t kPstateEnable = 1ull << 63;

// Family 19h: MHz = FID x 200 / DfsId; family 1Ah: MHz = FID x 5.
constexpr uint64_t Pstate19h(uint32_t fid, uint32_t dfsId) {
  // FID sits in the low bits and the divisor from bit 8: 0xA0 and 8 give 160 x 200 / 8 = 4000 MHz.
  return kPstateEnable | (uint64_t{dfsId} << 8) | fid;
}
constexpr uint64_t Pstate1Ah(uint32_t mhz) {
  // The division truncates, so mhz should be a multiple of 5: 5200 gives FID 1040.
  return kPstateEnable | (mhz / 5);
}

uint64_t key(uint32_t leaf, uint32_t subleaf) {
  return (uint64_t{leaf} << 32) | subleaf;
}

}  // namespace

const std::vector<ProcessorModel>& processorModels() {
  // Static storage keeps the pointers and references handed out to models valid.
  static const std::vector<ProcessorModel> models = {
      {"19h-44h", "family 19h model 44h", 0x00A40F41, Pstate19h(0xA0, 8), 4000,
       SmuGeneration::Family19h4x, 0, 0},
      {"19h-61h", "family 19h model 61h", 0x00A60F12, Pstate19h(0xB4, 8), 4500,
       SmuGeneration::Family19h6x, 188, 208},
      {"19h-74h", "family 19h model 74h", 0x00A70F41, Pstate19h(0xBC, 8), 4700,
       SmuGeneration::Family19h7x, 424, 440},
      {"19h-78h", "family 19h model 78h", 0x00A70F80, Pstate19h(0xA0, 8), 4000,
       SmuGeneration::Family19h7x, 424, 440},
      {"1Ah-44h", "family 1Ah model 44h", 0x00B40F40, Pstate1Ah(5200), 5200,
       SmuGeneration::Family19h6x, 196, 216},
      {"17h-71h", "family 17h model 71h (not recognised)", 0x00870F10, Pstate19h(0x90, 8), 3600,
       SmuGeneration::None, 0, 0},
  };
  return models;
}

const ProcessorModel* findProcessorModel(const std::string& name) {
  for (const ProcessorModel& model : processorModels()) {
    if (name == model.name) return &model;
  }
  return nullptr;
}

void applyProcessorModel(Board& board, const ProcessorModel& model, uint32_t threadsPerCore) {
  std::vector<Cpu>& cpus = board.cpus();
  const auto count = static_cast<uint32_t>(cpus.size());
  for (uint32_t i = 0; i < count; ++i) {
    Cpu& cpu = cpus[i];
    cpu.cpuid[key(0x80000001, 0)] = {model.signature, 0, 0, 0};
    cpu.cpuid[key(0x80000008, 0)] = {0x00003030, 0, (count - 1) & 0xFF, 0};
    // Thread 5 with two threads per core gets 0x102 in the second value: threads minus one in bits
    // 15:8, core 2 below. threadsPerCore must not be 0, as it divides here.
    cpu.cpuid[key(0x8000001E, 0)] = {i, ((threadsPerCore - 1) << 8) | (i / threadsPerCore), 0, 0};
    cpu.cpuid[key(0x0B, 0)] = {threadsPerCore == 2 ? 1u : 0u, threadsPerCore, 0x100, i};
    cpu.cpuid[key(0x0B, 1)] = {6, count, 0x201, i};
    cpu.msrs[0xC0010064] = model.pstate0;
  }
}

void startCoreClock(Board& board, const ProcessorModel& model) {
  Plant& plant = PlantOf(board);
  // Figures already in the plant win; the model only fills gaps, before the product is taken.
  if (!plant.has("clock.bclk")) plant.set("clock.bclk", 100.0);
  if (!plant.has("ratio.core")) plant.set("ratio.core", model.pstate0Mhz / 100.0);
  settleCoreClock(board);
}

void settleCoreClock(Board& board) {
  Plant& plant = PlantOf(board);
  // 100 MHz times ratio 40 gives 4000; with no ratio set the core clock becomes 0.
  plant.set("clock.core", plant.get("clock.bclk", 100.0) * plant.get("ratio.core", 0.0));
}

}  // namespace sim
