// The processor models a board can carry: per logical processor the CPUID leaves the plug-in
// reads (0x80000001 signature, 0x80000008 thread count, 0x8000001E topology, 0x0B levels) and
// the P-state 0 register MSR 0xC0010064. One "cpus.model" key chooses the model; the SMU
// generation decides where the SMU's mailboxes sit and which messages it knows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/board.h"

namespace sim {

enum class SmuGeneration {
  None,         // no SMU mailbox answers
  Family19h4x,  // power mailbox only
  Family19h6x,  // and family 1Ah 4xh
  Family19h7x,  // and model 78h
};

struct ProcessorModel {
  const char* name;
  const char* description;
  uint32_t signature;  // CPUID 0x80000001 EAX
  uint64_t pstate0;    // MSR 0xC0010064
  uint32_t pstate0Mhz;
  SmuGeneration smu;
  uint32_t hwMonitorSelector1Offset;  // temperature in the SMU's table
  uint32_t hwMonitorSelector2Offset;  // core power
};

const std::vector<ProcessorModel>& processorModels();
// Null when no model has the name.
const ProcessorModel* findProcessorModel(const std::string& name);

// The model a board carries (component "processor").
class Processor : public Component {
 public:
  explicit Processor(const ProcessorModel& model) : model_(model) {}
  const ProcessorModel& model() const { return model_; }

 private:
  const ProcessorModel& model_;
};

// Fills every logical processor of the board with the model's leaves and P-state register;
// threadsPerCore 1 or 2.
void applyProcessorModel(Board& board, const ProcessorModel& model, uint32_t threadsPerCore);

// The core clock's figures: "clock.bclk" (MHz, the FCH clock generator's), "ratio.core" (the
// cores' effective ratio, the SMU's) and "clock.core" (MHz, their product). startCoreClock fills
// what the board data left open from the model's P-state 0; settleCoreClock makes the product
// follow after a writer changed one of the two.
void startCoreClock(Board& board, const ProcessorModel& model);
void settleCoreClock(Board& board);

}  // namespace sim
