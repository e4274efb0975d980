// The Super I/O chip, its hardware monitor, the level-sense block and the thermal model.
#include <cstdio>

#include "sim/boards/sections.h"
#include "sim/devices/super_io.h"
#include "sim/devices/thermal_model.h"

namespace sim {

namespace {

// {"DEVICE or BANK": {"REGISTER": byte}} as (device or bank, register, byte).
template <class Apply>
void eachByte(JsonReader& section, const std::string& key, Apply apply) {
  // A missing key applies nothing. Otherwise {"0x0B": {"0x30": 1}} calls apply(0x0B, 0x30, 1).
  // Bytes are applied as they are parsed, so an error further on is thrown after the earlier ones
  // have gone in.
  if (!section.has(key)) return;
  const nlohmann::json& groups = section.raw(key);
  const std::string where = section.path() + "." + key;
  if (!groups.is_object()) throw BoardFileError(where + ": expected an object");
  for (auto o = groups.begin(); o != groups.end(); ++o) {
    const std::string at = where + "." + o.key();
    if (!o->is_object()) throw BoardFileError(at + ": expected an object of register: byte");
    const uint8_t first = JsonReader::parseByte(o.key(), at);
    for (auto i = o->begin(); i != o->end(); ++i) {
      apply(first, JsonReader::parseByte(i.key(), at),
            JsonReader::parseByte(*i, at + "." + i.key()));
    }
  }
}

// Adds the block even when "levelSense" is missing; both masks are then 0 and the block is
// mappable.
void buildLevelSense(Board& board, JsonReader& section) {
  uint32_t unavailable = 0, levels = 0;
  bool mappable = true;
  if (section.has("levelSense")) {
    JsonReader sense = section.object("levelSense");
    unavailable = sense.u32("unavailable", 0);
    levels = sense.u32("levels", 0);
    mappable = sense.boolean("mappable", true);
    sense.finish();
  }
  board.add<LevelSense>("levelsense", board, unavailable, levels, mappable);
}

}  // namespace

// With "present" false the level-sense block is all that gets built: the function returns before
// it reads the register, window, pin and thermal keys. With a chip, the presets go in after the
// chip is added, and the thermal model comes last because it takes the chip.
void buildSuperIo(Board& board, JsonReader& section) {
  // The chipset's block, there with or without the chip.
  buildLevelSense(board, section);
  if (!section.boolean("present", true)) {
    // Nothing decodes the chip's ports: they read what a floating bus gives.
    return;
  }
  SuperIo& chip = board.add<SuperIo>("superio", board);
  eachByte(section, "registers", [&](uint8_t device, uint8_t reg, uint8_t value) {
    // A register the chip does not have is an error in the board file rather than a byte quietly
    // lost.
    if (!chip.hasReg(device, reg)) {
      char at[80];
      std::snprintf(at, sizeof at, ".registers: the chip has no register 0x%02X of device 0x%02X",
                    reg, device);
      throw BoardFileError(section.path() + at);
    }
    chip.setReg(device, reg, value);
  });
  eachByte(section, "hwm",
           [&](uint8_t bank, uint8_t reg, uint8_t value) { chip.setHwm(bank, reg, value); });
  if (section.has("window")) {
    const nlohmann::json& window = section.raw("window");
    const std::string where = section.path() + ".window";
    if (!window.is_object()) throw BoardFileError(where + ": expected an object of register: byte");
    for (auto it = window.begin(); it != window.end(); ++it) {
      chip.holdWindow(JsonReader::parseByte(it.key(), where),
                      JsonReader::parseByte(*it, where + "." + it.key()));
    }
  }
  if (section.has("gpioInputs")) {
    const nlohmann::json& inputs = section.raw("gpioInputs");
    const std::string where = section.path() + ".gpioInputs";
    if (!inputs.is_object()) throw BoardFileError(where + ": expected an object of pin: level");
    for (auto it = inputs.begin(); it != inputs.end(); ++it) {
      const uint64_t pin = JsonReader::parseNumber(it.key(), where);
      // Pins are numbered in decimal, the tens giving the group and the units a bit from 0 to 7.
      // 47 passes, 48 has no such bit, and 107 lies above the last pin, 97. The check also makes
      // the cast to uint8_t lossless.
      if (pin % 10 > 7 || pin > 97) throw BoardFileError(where + "." + it.key() + ": no such pin");
      chip.driveInput(static_cast<uint8_t>(pin), JsonReader::parseNumber(*it, where) != 0);
    }
  }
  if (section.boolean("thermalModel", true)) {
    ThermalModel& model = board.add<ThermalModel>("thermal", board, chip);
    if (section.has("stoppedFans")) {
      const nlohmann::json& stopped = section.raw("stoppedFans");
      // nlohmann::json iterates over a lone value as one element, so a single string works like an
      // array of one name. An empty array stops no fan.
      for (const auto& name : stopped) {
        bool known = false;
        // The match with a name in SuperIo::kFans is exact, including case.
        for (const auto& f : SuperIo::kFans) known = known || name == f.name;
        if (!name.is_string() || !known) {
          throw BoardFileError(section.path() + ".stoppedFans: not a fan name");
        }
        model.stopFan(name.get<std::string>());
      }
    }
  }
}

}  // namespace sim
