// Builders of the board's core: memory map, processors, CMOS, variables and fault knobs.
#include "sim/boards/sections.h"
#include "sim/core/plant.h"
#include "sim/devices/cmos.h"
#include "sim/devices/processor.h"
#include "sim/firmware/variable_store.h"

namespace sim {

// RAM blocks go in first and the optional pool after them. In the built-in board the pool covers
// exactly the 64 MiB "system memory" block: base 0x10000000, size 0x4000000.
void buildMemory(Board& board, JsonReader& section) {
  for (JsonReader& ram : section.array("ram")) {
    board.memory().addRam(ram.string("name"), ram.u64("base"), ram.size("size"));
    ram.finish();
  }
  if (section.has("allocationPool")) {
    JsonReader pool = section.object("allocationPool");
    // A refused pool arrives as std::invalid_argument, which knows nothing of the file; it is
    // turned into an error that names the key.
    try {
      board.memory().setAllocationPool(pool.u64("base"), pool.size("size"));
    } catch (const std::invalid_argument& error) {
      pool.fail("base", error.what());
    }
    pool.finish();
  }
}

namespace {

void readCpuid(Cpu& cpu, JsonReader& entry) {
  const uint64_t leaf = entry.u64("leaf");
  const uint64_t subleaf = entry.u64("subleaf", 0);
  // The map key holds the leaf in the upper 32 bits and the subleaf in the lower: leaf 7, subleaf
  // 1 becomes 0x700000001. The four registers are replaced together, so an entry that gives just
  // eax sets the other three to 0, even where the model had filled them.
  cpu.cpuid[(leaf << 32) | subleaf] = {entry.u32("eax", 0), entry.u32("ebx", 0),
                                       entry.u32("ecx", 0), entry.u32("edx", 0)};
  entry.finish();
}

// Takes raw JSON because the keys are register numbers, not fixed names. Key and value both go
// through parseNumber, and `where` is there to name the place in an error.
void readMsrs(Cpu& cpu, const nlohmann::json& msrs, const std::string& where) {
  if (!msrs.is_object()) throw BoardFileError(where + ": expected an object");
  for (auto it = msrs.begin(); it != msrs.end(); ++it) {
    const uint64_t index = JsonReader::parseNumber(it.key(), where + "." + it.key());
    cpu.msrs[static_cast<uint32_t>(index)] = JsonReader::parseNumber(*it, where + "." + it.key());
  }
}

}  // namespace

// Settings are laid down from general to particular: the model, then the section's own cpuid and
// msrs, then perCpu. Later writes replace earlier ones, so this order is what lets one processor
// differ from the rest.
void buildCpus(Board& board, JsonReader& section) {
  const uint64_t count = section.count("count", 1);
  if (count == 0 || count > 64) section.fail("count", "must be 1 to 64");
  // Replaces whatever processors the board had; applyProcessorModel below needs the final number
  // in place.
  board.cpus().assign(count, Cpu{});
  // A model fills every processor's identification; explicit leaves and registers go over it.
  if (section.has("model")) {
    const std::string name = section.string("model");
    const ProcessorModel* model = findProcessorModel(name);
    if (model == nullptr) {
      std::string known;
      for (const ProcessorModel& m : processorModels()) known += std::string(" ") + m.name;
      // fail() must not return here, since the model pointer is dereferenced further down.
      section.fail("model", "unknown processor model; known:" + known);
    }
    const uint64_t threadsPerCore = section.u64("threadsPerCore", 2);
    if (threadsPerCore != 1 && threadsPerCore != 2)
      section.fail("threadsPerCore", "must be 1 or 2");
    // Cores must come out whole: 16 processors at 2 threads make 8 cores, but an override of count
    // to 15 fails unless threadsPerCore is set to 1.
    if (count % threadsPerCore != 0) section.fail("threadsPerCore", "must divide count");
    applyProcessorModel(board, *model, static_cast<uint32_t>(threadsPerCore));
    // buildSmu and buildCpuClock later look this device up to learn the model; without a "model"
    // key they find none.
    board.add<Processor>("processor", *model);
  }
  // Settings for every processor, then each processor's own.
  for (Cpu& cpu : board.cpus()) {
    for (JsonReader& entry : section.array("cpuid")) readCpuid(cpu, entry);
    if (section.has("msrs")) readMsrs(cpu, section.raw("msrs"), section.path() + ".msrs");
  }
  for (JsonReader& own : section.array("perCpu")) {
    const uint64_t index = own.u64("index");
    // Indexes count from 0, so 16 processors take 0 to 15.
    if (index >= count) own.fail("index", "no such processor");
    Cpu& cpu = board.cpus()[index];
    for (JsonReader& entry : own.array("cpuid")) readCpuid(cpu, entry);
    if (own.has("msrs")) readMsrs(cpu, own.raw("msrs"), own.path() + ".msrs");
    own.finish();
  }
}

// Keys are passed on as the plant's value names, without a list to check them against here. Values
// must be JSON numbers; a quoted "0x21", accepted in other sections, is refused.
void buildPlant(Board& board, JsonReader& section) {
  Plant& plant = PlantOf(board);
  for (auto it = section.value().begin(); it != section.value().end(); ++it) {
    const std::string where = section.path() + "." + it.key();
    if (!it->is_number()) throw BoardFileError(where + ": expected a number");
    plant.set(it.key(), it->get<double>());
    section.raw(it.key());  // read: the key was understood
  }
}

// A key left out sets its counter to 0, the same value the built-in board gives.
void buildFaults(Board& board, JsonReader& section) {
  board.faults().failMapAt = section.count("failMapAt", 0);
  board.faults().failAllocationAt = section.count("failAllocationAt", 0);
}

// The device is added even when the section has no "bytes", so an empty "cmos" object still gives
// the board its CMOS.
void buildCmos(Board& board, JsonReader& section) {
  Cmos& cmos = board.add<Cmos>("cmos", board);
  if (!section.has("bytes")) return;
  const nlohmann::json& bytes = section.raw("bytes");
  const std::string where = section.path() + ".bytes";
  if (!bytes.is_object()) throw BoardFileError(where + ": expected an object of index: value");
  for (auto it = bytes.begin(); it != bytes.end(); ++it) {
    const uint64_t index = JsonReader::parseNumber(it.key(), where);
    const uint64_t value = JsonReader::parseNumber(*it, where + "." + it.key());
    // Checked before the casts below, which would otherwise drop the high bits and write to
    // another index.
    if (index > 0xFF || value > 0xFF) throw BoardFileError(where + "." + it.key() + ": not a byte");
    cmos.setByte(static_cast<uint8_t>(index), static_cast<uint8_t>(value));
  }
}

// Turns one entry into a variable for both buildVariables and image::builtinVariables, so the
// board and the default image apply the same defaults. The entry's key serves as the name unless
// "name" is given, which lets two entries share a name under different GUIDs.
BoardVariable readVariable(JsonReader& entry, const std::string& key) {
  BoardVariable out;
  out.name = VariableStore::widen(entry.string("name", key));
  const auto guid = Guid::parse(entry.string("guid"));
  if (!guid) entry.fail("guid", "not a GUID of the form 8-4-4-4-12 hex digits");
  out.guid = *guid;
  Variable& variable = out.variable;
  // In UEFI terms 7 is non-volatile, boot-service and runtime access together.
  variable.attributes = entry.u32("attributes", 7);
  if (entry.has("hex")) variable.data = entry.bytes("hex");
  const uint64_t size = entry.size("size", variable.data.size());
  if (size > 0x10000) entry.fail("size", "too large");
  // "size" wins over the length of "hex": it pads with zeros or cuts off. CpuTempMaxLimit has just
  // "5F" and stays one byte; ZorvHwmDeviceStatus has just a size and starts as 28 zero bytes.
  variable.data.resize(size, 0);
  // "set": {"offset": byte} patches single bytes of the data.
  if (entry.has("set")) {
    const nlohmann::json& set = entry.raw("set");
    const std::string where = entry.path() + ".set";
    if (!set.is_object()) throw BoardFileError(where + ": expected an object of offset: byte");
    for (auto b = set.begin(); b != set.end(); ++b) {
      const uint64_t offset = JsonReader::parseNumber(b.key(), where);
      const uint64_t value = JsonReader::parseNumber(*b, where + "." + b.key());
      // The size is settled before the patches, so "set" cannot lengthen the data: with size 28
      // the last valid offset is 27.
      if (offset >= variable.data.size()) {
        throw BoardFileError(where + "." + b.key() + ": beyond the variable's size");
      }
      if (value > 0xFF) throw BoardFileError(where + "." + b.key() + ": not a byte");
      variable.data[offset] = static_cast<uint8_t>(value);
    }
  }
  entry.finish();
  return out;
}

void buildVariables(Board& board, JsonReader& section) {
  VariableStore& store = board.add<VariableStore>("variables", board);
  for (auto it = section.value().begin(); it != section.value().end(); ++it) {
    JsonReader entry = section.object(it.key());
    BoardVariable read = readVariable(entry, it.key());
    // A false return is reported against the entry's "size".
    if (!store.plant(read.guid, read.name, std::move(read.variable))) {
      entry.fail("size", "does not fit in the flash's NVRAM");
    }
  }
}

}  // namespace sim
