// SMBus devices that drive board rails: the CPU voltage-regulator controller (core and SOC
// rails, with its current and voltage telemetry), the simple board regulators, and the memory
// modules' PMICs. Each writes the rails it controls into the board's plant ("rail.<name>", mV)
// whenever software changes a register that sets them, so every other device that shows a rail
// (the Super I/O's voltage inputs) shows the same figure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/core/smbus.h"

namespace sim {

// Port 1, 0x80. Registers paged by 0xEF (8 pages; 0xF1 on every page), writes to everything but
// the page and protection registers refused until 0x24, 0x54, 0x00 are written to 0xF1; 0xFF
// closes it. Pages 3 (core) and 4 (SOC): 0x0B bit 0 absolute mode, 0x0C/0x0D the VID code
// (mV = VID x 5 + 245), 0x08 a signed offset in 5 mV steps that applies in offset mode. Page 3
// also reports the core current (0x21, bits 9-8 in 0x22) and voltage as a VID code (0x24, 0x25).
// The firmware uses the controller too: a frame (open ... close) that closes on another page than
// it opened on, or that is left open when the next one opens, is a violation.
class VrController : public SmbusRegisterTarget {
 public:
  struct Config {
    std::string coreRail = "vcore";
    std::string socRail = "vsoc";
    // The telemetry follows the core rail and the plant's "load.<coreRail>" (0..1 of full scale,
    // 1023 codes); "registers": it holds what is written to it (board data, tests).
    bool telemetryFromPlant = true;
  };
  VrController(Board& board, SmbusSegment& segment, uint8_t address, const Config& config);
  // The rails follow every write the device takes.
  bool writeByteData(uint8_t command, uint8_t data) override;

  // The output of page 3 or 4 as the registers set it, in mV.
  double railMillivolts(uint8_t page) const;
  // After board data changed registers behind the model's back.
  void updateRails();

 private:
  Config config_;
  uint8_t pageAtOpen_ = 0;
};

// A regulator whose registers each set one rail as sign and magnitude steps from its nominal
// voltage: bits 6:0 steps, bit 7 the direction (below for "bit7Below", above otherwise).
class BoardRegulator : public SmbusRegisterTarget {
 public:
  struct Output {
    uint8_t reg;
    std::string rail;
    double nominalMv;
    double stepMv;
    bool bit7Below;
  };
  BoardRegulator(Board& board, SmbusSegment& segment, uint8_t address, std::vector<Output> outputs);
  // The rails follow every write the device takes.
  bool writeByteData(uint8_t command, uint8_t data) override;
  double railMillivolts(const Output& output) const;
  const std::vector<Output>& outputs() const { return outputs_; }
  void updateRails();

 private:
  std::vector<Output> outputs_;
};

// A DDR5 PMIC: VDD from register 0x21, VDDQ from 0x25 (800 mV + 5 mV per code in bits 7:1),
// VPP from 0x27 (1500 mV + 5 mV per code), into "rail.<module>.vdd", ".vddq", ".vpp".
class Pmic : public SmbusRegisterTarget {
 public:
  Pmic(Board& board, SmbusSegment& segment, uint8_t address, std::string module);
  // The rails follow every write the device takes.
  bool writeByteData(uint8_t command, uint8_t data) override;
  void updateRails();

 private:
  std::string module_;
};

}  // namespace sim
