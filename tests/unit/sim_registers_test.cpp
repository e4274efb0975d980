// The register-device helper every simulated device of registers is built on: the bit rules,
// hooks, storage and fill, its port and memory windows (each load and store through the
// platform's accessors, and what a plain pointer wrote taken at the release), one access-log
// entry per access, and its state.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "platform/os.h"
#include "platform/tarmo.h"
#include "sim/core/registers.h"
#include "sim/core/state_files.h"
#include "tests/support/board_fixture.h"
#include "tests/support/flashsim_files.h"
#include "tests/support/violations.h"

namespace {

using testing_support::ScopedBoard;

// Both windows begin at bank offset 0. The tests rely on this: a port minus kPorts is also the
// offset from kMemory.
constexpr uint16_t kPorts = 0x600;
constexpr sim::PhysAddr kMemory = 0xFEB00000;

// After name, offset and width come the reset value and then the masks for read-only, clear-on-one
// and protected bits. LIMIT, for instance, starts at 0x1234, and its mask 0xFF00 shields the high
// byte while the bank is protected. Masks left out are zero, so DATA takes every bit written.
constexpr sim::RegisterDef kRegisters[] = {
    {"CTRL", 0x00, 1, 0x81, 0x80},             // bit 7 belongs to the hardware
    {"STATUS", 0x01, 1, 0x00, 0x00, 0x1E},     // bits 4-1 clear on a written 1
    {"LIMIT", 0x02, 2, 0x1234, 0, 0, 0xFF00},  // high byte only while unprotected
    {"DATA", 0x04, 4, 0},
};

// Registers at 0-7, storage at 0x10-0x1F, nothing elsewhere: through ports 0x600-0x61F and
// through 4 KiB of memory at 0xFEB00000.
class TestDevice : public sim::RegisterDevice {
 public:
  explicit TestDevice(sim::Board& board) : RegisterDevice(board) {
    sim::RegisterFile& bank = addBank("", kRegisters);
    // Storage is given as start and length, here 0x10 to 0x1F. Offsets 0x08 to 0x0F stay without
    // register or storage, and the tests use that gap to check the fill value 0xFF.
    bank.addStorage(0x10, 0x10);
    bank.exposePorts(kPorts, 0x20);
    bank.exposeMemory("test device", kMemory, 0x1000);
  }
};

// The member order is needed: device is created on the board, and bank refers into device, so each
// one must be initialised after the one it uses. The adopted board starts without the built-in
// devices, which keeps the log and the state limited to the test device.
struct Fixture {
  ScopedBoard board{ScopedBoard::Adopt{}, std::make_unique<sim::Board>()};
  TestDevice& device = board->add<TestDevice>("test-device", *board);
  sim::RegisterFile& bank = device.registers();
};

// Reads through the platform call and also checks that it reported success, so a refused port
// access fails the test even if the value happens to match.
uint32_t portRead(uint16_t port, uint8_t width) {
  uint32_t value = 0;
  EXPECT_EQ(GetPortVal(port, &value, width), 1u);
  return value;
}

// One row serves the port test and the mapped test. The register checked is named apart from the
// address written, because a case may write into the middle of a register: the byte write at port
// offset 3 is checked in the register at offset 2.
struct BitCase {
  const char* what;
  uint32_t offset;  // of the register
  uint32_t held;    // set by the device first
  bool protectedBank;
  uint16_t port;
  uint8_t width;
  uint32_t written;
  uint32_t expected;
};

// A traced row: STATUS holds 0x1F and 0x06 is written. Bits 2 and 1 are cleared by their ones,
// bits 4 and 3 stay because their written bits are 0, and bit 0 is plain and takes the 0, giving
// 0x18. In the protected row, 0xABCD over 0x1234 keeps the high byte 0x12 and takes the low byte
// 0xCD, giving 0x12CD.
const BitCase kBitCases[] = {
    {"read-only bit stays set", 0x00, 0x81, false, kPorts, 1, 0x00, 0x80},
    {"read-only bit stays clear", 0x00, 0x01, false, kPorts, 1, 0xFF, 0x7F},
    {"written ones clear, plain bits take the data", 0x01, 0x1F, false, kPorts + 1, 1, 0x06, 0x18},
    {"all ones clear every clear-on-one bit", 0x01, 0x1F, false, kPorts + 1, 1, 0xFF, 0xE1},
    {"zeros leave clear-on-one bits", 0x01, 0x1E, false, kPorts + 1, 1, 0x00, 0x1E},
    {"protected bits hold while protected", 0x02, 0x1234, true, kPorts + 2, 2, 0xABCD, 0x12CD},
    {"and take the write when not", 0x02, 0x1234, false, kPorts + 2, 2, 0xABCD, 0xABCD},
    {"a byte write changes only its byte", 0x02, 0x1234, false, kPorts + 3, 1, 0x55, 0x5534},
    {"a dword spans two registers", 0x02, 0x1234, false, kPorts + 2, 4, 0x0000BEEF, 0xBEEF},
};

TEST(RegisterFile, WritesFollowTheBitRulesOfTheirRegister) {
  for (const BitCase& c : kBitCases) {
    Fixture f;
    // set() is the device's side and goes past the bit rules. It can store 0x01 in CTRL and so
    // clear bit 7, which a port write cannot do.
    f.bank.set(c.offset, c.held);
    f.bank.setProtected(c.protectedBank);
    EXPECT_EQ(SetPortVal(c.port, c.written, c.width), 1u);
    EXPECT_EQ(f.bank.value(c.offset), c.expected) << c.what;
  }
}

TEST(RegisterFile, ReadsJoinRegistersStorageAndFill) {
  Fixture f;
  f.bank.set(0x01, 0x5A);
  f.bank.set(0x14, 0xCAFE, 2);
  // Bytes join with the lowest offset in the lowest bits: CTRL 0x81, then STATUS 0x5A, then LIMIT
  // 0x1234 in the upper half, which makes 0x12345A81.
  EXPECT_EQ(portRead(kPorts, 4), 0x12345A81u);         // CTRL, STATUS, LIMIT
  EXPECT_EQ(portRead(kPorts + 0x14, 2), 0xCAFEu);      // storage
  EXPECT_EQ(portRead(kPorts + 0x08, 4), 0xFFFFFFFFu);  // nothing there
  SetPortVal(kPorts + 0x08, 0x11, 1);                  // dropped
  SetPortVal(kPorts + 0x1F, 0x22, 1);                  // kept
  EXPECT_EQ(portRead(kPorts + 0x08, 1), 0xFFu);
  EXPECT_EQ(f.bank.value(0x1F), 0x22u);
  // The device's own set() is stricter than a port write: at an offset with neither register nor
  // storage it throws, where the port write above was silently dropped.
  EXPECT_THROW(f.bank.set(0x08, 1), std::out_of_range);
}

TEST(RegisterFile, HooksSeeTheWriteAndDecideWhatStays) {
  Fixture f;
  std::vector<sim::RegisterWrite> writes;
  // The hook runs after the bit rules and its return value is what gets stored. Writing 0x30 over
  // 0x81 keeps bit 7 and gives after = 0xB0; the hook adds bit 0, so the register ends at 0xB1.
  f.bank.onWrite(0x00, [&](const sim::RegisterWrite& w) {
    writes.push_back(w);
    return w.after | 0x01;  // the device sets its ready bit
  });
  // A status that clears when read.
  f.bank.onRead(0x01, [&](uint32_t held) {
    f.bank.set(0x01, 0);
    return held;
  });
  SetPortVal(kPorts, 0x30, 1);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].before, 0x81u);
  EXPECT_EQ(writes[0].data, 0x30u);
  EXPECT_EQ(writes[0].after, 0xB0u);  // bit 7 kept
  EXPECT_EQ(f.bank.value(0x00), 0xB1u);
  f.bank.set(0x01, 0x04);
  EXPECT_EQ(portRead(kPorts + 1, 1), 0x04u);
  EXPECT_EQ(portRead(kPorts + 1, 1), 0x00u);
}

TEST(RegisterFile, EachAccessIsOneLogEntryOfItsCall) {
  Fixture f;
  sim::AccessRecorder recorder;
  f.board->log().setSink(&recorder);
  portRead(kPorts, 4);
  SetPortVal(kPorts + 0x10, 0x77, 1);
  f.board->log().setSink(nullptr);
  // The recorder groups accesses by the platform call that caused them, so the dword read is one
  // call with three accesses and the byte write one call with one.
  ASSERT_EQ(recorder.calls.size(), 2u);
  const auto& read = recorder.calls[0].accesses;
  ASSERT_EQ(read.size(), 3u);  // three registers under one dword read
  EXPECT_EQ(read[0].name, "CTRL");
  EXPECT_EQ(read[1].name, "STATUS");
  EXPECT_EQ(read[2].name, "LIMIT");
  EXPECT_EQ(read[2].value, 0x1234u);
  EXPECT_EQ(read[2].width, 2);
  EXPECT_FALSE(read[2].write);
  EXPECT_EQ(read[0].device, "test-device");
  EXPECT_EQ(read[0].via, sim::Via::Port);
  const auto& write = recorder.calls[1].accesses;
  ASSERT_EQ(write.size(), 1u);
  EXPECT_EQ(write[0].name, "");  // plain storage
  EXPECT_EQ(write[0].offset, 0x10u);
  EXPECT_TRUE(write[0].write);
  EXPECT_EQ(write[0].value, 0x77u);
}

// ---- the rule for mapped registers ----

struct Mapped {
  // The handle must be declared before bytes. The initialiser of bytes has MapPhysToLin fill the
  // handle in, and in the opposite order the handle's own "= 0" would run afterwards and wipe it.
  tarmo::Handle handle = 0;
  uint8_t* bytes = MapPhysToLin(kMemory, 0x100, &handle);
  ~Mapped() { release(); }
  // May be called more than once: the pointer is cleared after the unmap, so the destructor does
  // nothing after an early release. Tests call it themselves when they must look at the state
  // after the unmap.
  void release() {
    if (bytes != nullptr) UnmapPhysicalMemory(handle, bytes);
    bytes = nullptr;
  }
};

TEST(RegisterFileMapped, AStoreThroughTheAccessorsFollowsTheBitRulesAtOnce) {
  for (const BitCase& c : kBitCases) {
    Fixture f;
    f.bank.set(c.offset, c.held);
    f.bank.setProtected(c.protectedBank);
    Mapped m;
    ASSERT_NE(m.bytes, nullptr);
    // The port row is reused as a memory offset: kPorts + 3 becomes byte 3 of the mapping. The
    // expected values stay the same, so both ways in have to obey the same bit rules.
    os::MappedStore(m.bytes + (c.port - kPorts), c.width, c.written);
    EXPECT_EQ(f.bank.value(c.offset), c.expected) << c.what;  // not only at the release
    // The load uses the register's own width and not the width of the store, since the expected
    // value covers the whole register even where one byte or a dword was written.
    const uint8_t width = f.bank.def(c.offset)->width;
    EXPECT_EQ(os::MappedLoad(m.bytes + c.offset, width), c.expected) << c.what;
  }
}

TEST(RegisterFileMapped, AMappingReadsNothingAndEveryLoadRunsTheReadHook) {
  Fixture f;
  int reads = 0;
  f.bank.onRead(0x01, [&](uint32_t held) {
    ++reads;
    // The extra bit goes to the reader only and is not stored. That makes the two ways of reading
    // distinguishable: 0x40 through the accessor, 0x00 through a plain pointer.
    return held | 0x40;
  });
  sim::AccessRecorder recorder;
  f.board->log().setSink(&recorder);
  Mapped m;
  ASSERT_NE(m.bytes, nullptr);
  EXPECT_EQ(reads, 0);
  EXPECT_EQ(m.bytes[1], 0x00);  // a plain pointer sees what the register holds
  EXPECT_EQ(os::MappedLoad(m.bytes + 1, 1), 0x40u);
  EXPECT_EQ(os::MappedLoad(m.bytes + 1, 1), 0x40u);
  EXPECT_EQ(os::MappedLoad(m.bytes, 1), 0x81u);  // a register without a hook is read too
  // Released while the recorder is still attached, so that the unmap appears as the second call
  // and can be checked for having written no register.
  m.release();
  f.board->log().setSink(nullptr);
  EXPECT_EQ(reads, 2);
  EXPECT_EQ(f.bank.value(0x01), 0x00u);  // reading it wrote nothing
  // Each load is one access of its own, between the map and the unmap.
  ASSERT_EQ(recorder.outside.size(), 3u);
  for (const auto& access : recorder.outside) {
    EXPECT_FALSE(access.write);
    EXPECT_EQ(access.via, sim::Via::Mapping);
    EXPECT_EQ(access.device, "test-device");
  }
  EXPECT_EQ(recorder.outside[0].name, "STATUS");
  // The log shows the value after the read hook, 0x40, and not the 0x00 held in the register.
  EXPECT_EQ(recorder.outside[0].value, 0x40u);
  EXPECT_EQ(recorder.outside[2].name, "CTRL");
  ASSERT_EQ(recorder.calls.size(), 2u);
  EXPECT_TRUE(recorder.calls[0].accesses.empty()) << "the map read a register";
  EXPECT_TRUE(recorder.calls[1].accesses.empty()) << "the unmap wrote a register";
}

TEST(RegisterFileMapped, AStoreOfTheValueHeldIsSeen) {
  Fixture f;
  std::vector<uint32_t> writes;
  f.bank.onWrite(0x04, [&](const sim::RegisterWrite& w) {
    writes.push_back(w.data);
    return w.after;
  });
  f.bank.set(0x04, 0x77);
  sim::AccessRecorder recorder;
  f.board->log().setSink(&recorder);
  Mapped m;
  // The register already holds 0x77, so comparing memory before and after would find no change.
  // Through the accessor each store is handed on as it happens, and both reach the hook.
  os::MappedStore(m.bytes + 4, 4, 0x77);
  os::MappedStore(m.bytes + 4, 4, 0x77);
  m.release();
  f.board->log().setSink(nullptr);
  EXPECT_EQ(writes, (std::vector<uint32_t>{0x77, 0x77}));
  ASSERT_EQ(recorder.outside.size(), 2u);
  EXPECT_TRUE(recorder.outside[1].write);
  EXPECT_EQ(recorder.outside[1].name, "DATA");
  EXPECT_EQ(recorder.outside[1].value, 0x77u);
}

TEST(RegisterFileMapped, ALoadTakesAPlainPointersWriteFirst) {
  Fixture f;
  std::vector<uint32_t> seen;
  f.bank.onWrite(0x04, [&](const sim::RegisterWrite& w) {
    seen.push_back(w.data);
    return w.after;
  });
  Mapped m;
  // A plain store only changes the mapped byte; the device has not been told yet. The load below
  // first passes the waiting 5 to the write hook and then reads the register, so the reader does
  // not get an outdated value.
  m.bytes[4] = 0x05;
  EXPECT_EQ(os::MappedLoad(m.bytes + 4, 4), 5u);
  EXPECT_EQ(seen, (std::vector<uint32_t>{5}));
  m.release();
  EXPECT_EQ(seen.size(), 1u);  // not taken a second time
}

TEST(RegisterFileMapped, StorageAndFillThroughTheAccessors) {
  Fixture f;
  Mapped m;
  // The store leaves no trace in the mapping either: the load below still returns the fill value
  // 0xFF.
  os::MappedStore(m.bytes + 0x08, 1, 0x00);  // nothing there: dropped
  os::MappedStore(m.bytes + 0x12, 2, 0xBEEF);
  EXPECT_EQ(os::MappedLoad(m.bytes + 0x08, 1), 0xFFu);
  EXPECT_EQ(os::MappedLoad(m.bytes + 0x12, 2), 0xBEEFu);
  EXPECT_EQ(f.bank.value(0x12, 2), 0xBEEFu);
  m.release();
  EXPECT_EQ(f.bank.value(0x08), 0xFFu);
}

TEST(RegisterFileMapped, AnAccessThroughNoOpenMappingReachesNothing) {
  Fixture f;
  int writes = 0;
  f.bank.onWrite(0x04, [&](const sim::RegisterWrite& w) {
    ++writes;
    return w.after;
  });
  Mapped m;
  // The old address is kept only to be passed to the accessors, which look it up among the open
  // mappings. It must not be dereferenced directly after the release.
  uint8_t* stale = m.bytes;
  m.release();
  {
    testing_support::ExpectViolation expect("memory", "no open mapping");
    os::MappedStore(stale + 4, 4, 0x1234);
    // A load that reaches nothing returns all ones in its width. It counts as a violation just as
    // the store does, which is why two are expected.
    EXPECT_EQ(os::MappedLoad(stale + 4, 4), 0xFFFFFFFFu);
    EXPECT_EQ(expect.seen(), 2);
  }
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(f.bank.value(0x04), 0u);
  // Nor does one that runs past the end of its mapping, or of a width no instruction has.
  tarmo::Handle handle = 0;
  // With 6 bytes mapped, a 4-byte store at offset 4 would end at offset 8, past the mapping. The
  // 3-byte store at offset 0 would fit and is refused for its width alone.
  uint8_t* small = MapPhysToLin(kMemory, 6, &handle);
  ASSERT_NE(small, nullptr);
  {
    testing_support::ExpectViolation expect("memory", "no open mapping");
    os::MappedStore(small + 4, 4, 0x1234);
    os::MappedStore(small, 3, 0x1234);
    EXPECT_EQ(expect.seen(), 2);
  }
  UnmapPhysicalMemory(handle, small);
  EXPECT_EQ(writes, 0);
}

TEST(RegisterFileMapped, AWriteTakesEffectWhenTheMappingIsReleased) {
  Fixture f;
  int writes = 0;
  f.bank.onWrite(0x04, [&](const sim::RegisterWrite& w) {
    ++writes;
    return w.after;
  });
  Mapped m;
  m.bytes[0] = 0x00;  // CTRL: bit 7 is read-only
  // These two byte stores land in the same register. At the release they are taken together as one
  // write of 0x5678, so the hook runs once and not once per byte.
  m.bytes[4] = 0x78;
  m.bytes[5] = 0x56;
  EXPECT_EQ(writes, 0);
  EXPECT_EQ(f.bank.value(0x04), 0u);
  m.release();
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(f.bank.value(0x04), 0x5678u);
  EXPECT_EQ(f.bank.value(0x00), 0x80u);
  // Memory still held the 0x00 that was stored. After the release it is brought back in line with
  // the register, whose read-only bit 7 stayed set.
  EXPECT_EQ(f.board->memory().readValue<uint8_t>(kMemory), 0x80);  // it shows its new value
}

TEST(RegisterFileMapped, AWriteOfTheValueShownIsNotSeen) {
  Fixture f;
  int writes = 0;
  f.bank.onWrite(0x00, [&](const sim::RegisterWrite& w) {
    ++writes;
    return w.after;
  });
  Mapped m;
  // 0x81 is what CTRL shows after reset. Plain stores are found by comparing the mapped bytes with
  // what was shown, so a store of the same value cannot be noticed; code that needs it seen has to
  // use os::MappedStore.
  m.bytes[0] = 0x81;
  m.release();
  EXPECT_EQ(writes, 0);
}

TEST(RegisterFileMapped, AWriteWaitingInAMappingIsTakenBeforeTheDeviceChangesTheRegister) {
  Fixture f;
  std::vector<uint32_t> seen;
  f.bank.onWrite(0x04, [&](const sim::RegisterWrite& w) {
    seen.push_back(w.data);
    return w.after;
  });
  Mapped m;
  m.bytes[4] = 0x05;
  // set() takes the waiting 5 through the write hook before it stores 9, which keeps the order in
  // which things happened. It then refreshes the mapped byte to 9, so the release finds no
  // difference and does not put the old 5 back.
  f.bank.set(0x04, 9);  // the device acts while the write still waits
  EXPECT_EQ(seen, (std::vector<uint32_t>{5}));
  EXPECT_EQ(f.bank.value(0x04), 9u);
  EXPECT_EQ(m.bytes[4], 9);
  m.release();
  EXPECT_EQ(seen.size(), 1u);  // not taken a second time
  EXPECT_EQ(f.bank.value(0x04), 9u);
}

TEST(RegisterFileMapped, ADeviceMayTakeWaitingWritesEarly) {
  Fixture f;
  int writes = 0;
  f.bank.onWrite(0x04, [&](const sim::RegisterWrite& w) {
    ++writes;
    return w.after;
  });
  Mapped m;
  m.bytes[4] = 0x11;
  // Does at once what the release would do. The release afterwards finds nothing new, so the hook
  // has run once in total.
  f.bank.takePendingWrites();
  EXPECT_EQ(f.bank.value(0x04), 0x11u);
  m.release();
  EXPECT_EQ(writes, 1);
}

TEST(RegisterFileMapped, StorageKeepsWritesAndNothingReadsFillAgain) {
  Fixture f;
  {
    // The scope ends the mapping through the destructor. The plain writes are sorted out there:
    // the byte in storage is kept, and the byte in the gap shows the fill value again.
    Mapped m;
    EXPECT_EQ(m.bytes[0x08], 0xFF);
    m.bytes[0x08] = 0x00;
    m.bytes[0x12] = 0x3C;
  }
  EXPECT_EQ(f.bank.value(0x12), 0x3Cu);
  EXPECT_EQ(f.board->memory().readValue<uint8_t>(kMemory + 0x08), 0xFF);
  EXPECT_EQ(f.bank.value(0x08), 0xFFu);
}

TEST(RegisterFileMapped, StorageAroundRegistersShowsBesideThemInMemory) {
  // Storage laid over registers: the registers keep their offsets, the bytes between show the
  // storage, whether the storage came before the memory window or after it.
  static constexpr sim::RegisterDef kInside[] = {
      {"A", 0x04, 4, 0x11223344}, {"B", 0x0A, 2, 0x5566}, {"C", 0x1F, 1, 0x77}};
  static constexpr sim::PhysAddr kAt = 0xFEC00000;
  class Device : public sim::RegisterDevice {
   public:
    explicit Device(sim::Board& board) : RegisterDevice(board) {
      sim::RegisterFile& bank = addBank("", kInside);
      bank.addStorage(0x00, 0x40);
      // Marks bytes next to the registers' edges and at the ends of the storage, each with its own
      // value such as 0xA3 at 0x03. A copy that is off by one at a register's border would show a
      // wrong value.
      for (uint32_t at : {0x00u, 0x03u, 0x08u, 0x09u, 0x0Cu, 0x1Eu, 0x20u, 0x3Fu}) {
        bank.set(at, 0xA0 + at);
      }
      bank.exposeMemory("inside", kAt, 0x100);
      // Added after the window is open: bytes 0x40 to 0x4F must then show zeroed storage in memory
      // and no longer the fill value.
      bank.addStorage(0x40, 0x10);
    }
  };
  ScopedBoard board{ScopedBoard::Adopt{}, std::make_unique<sim::Board>()};
  board->add<Device>("inside", *board);
  for (uint32_t at = 0; at < 0x50; ++at) {
    uint8_t expected = 0;
    // The multiplication binds tighter than the shift, so this shifts by 8 * (at - 4) and picks
    // one byte of the register. At 0x05 it is 0x11223344 >> 8, whose low byte is 0x33.
    if (at >= 0x04 && at < 0x08) expected = static_cast<uint8_t>(0x11223344u >> 8 * (at - 4));
    if (at >= 0x0A && at < 0x0C) expected = static_cast<uint8_t>(0x5566u >> 8 * (at - 0x0A));
    if (at == 0x1F) expected = 0x77;
    for (uint32_t set : {0x00u, 0x03u, 0x08u, 0x09u, 0x0Cu, 0x1Eu, 0x20u, 0x3Fu}) {
      if (at == set) expected = static_cast<uint8_t>(0xA0 + set);
    }
    EXPECT_EQ(board->memory().readValue<uint8_t>(kAt + at), expected) << at;
  }
}

TEST(RegisterFileMapped, APortWriteShowsInMemoryAtOnce) {
  Fixture f;
  SetPortVal(kPorts + 4, 0xA1B2C3D4, 4);
  // Memory keeps its own picture of the registers, so a change that came in by port has to be
  // copied there without waiting for a map or unmap.
  EXPECT_EQ(f.board->memory().readValue<uint32_t>(kMemory + 4), 0xA1B2C3D4u);
}

// ---- state ----

TEST(RegisterFileState, RegistersAndStorageComeBackInTheNextRun) {
  testing_support::TempDir dir;
  {
    Fixture f;
    // 0x7F has the read-only bit 7 clear. It comes back unchanged only if loading puts values in
    // place directly and does not pass them through the write rules.
    f.bank.set(0x00, 0x7F);
    f.bank.set(0x04, 0xDEADBEEF, 4);
    f.bank.set(0x1E, 0x42);
    f.board->saveState(dir.path("state"));
  }
  Fixture again;
  again.board->loadState(dir.path("state"));
  EXPECT_EQ(again.bank.value(0x00), 0x7Fu);
  EXPECT_EQ(again.bank.value(0x04), 0xDEADBEEFu);
  EXPECT_EQ(again.bank.value(0x1E), 0x42u);
  EXPECT_EQ(again.bank.value(0x02), 0x1234u);
  // Loading has to refresh the memory window too, or a mapping made on the new board would show
  // the reset value beside a restored register.
  EXPECT_EQ(again.board->memory().readValue<uint32_t>(kMemory + 4), 0xDEADBEEFu);
}

TEST(RegisterFileState, AFileThatDoesNotFitLeavesTheRegistersAlone) {
  struct Case {
    const char* what;
    const char* text;
    bool refused;  // damage, rather than the state of another board
  };
  // Files that cannot be understood are refused with an error. Well-formed files whose layout
  // differs from this device load without one, and their contents are left unused.
  const Case cases[] = {
      {"not JSON", "{registers", true},
      {"a value that is no number", R"({"banks": {"main": {"registers": {"0x00": "high"}}}})",
       true},
      {"a bad value after a good one",
       R"({"banks": {"main": {"registers": {"0x00": "0x7", "0x02": "high"}}}})", true},
      {"banks that are no object", R"({"banks": 3})", true},
      {"storage of another size", R"({"banks": {"main": {"storage": {"0x10": "0102"}}}})", false},
      {"a register it does not have", R"({"banks": {"main": {"registers": {"0x08": "0x1"}}}})",
       false},
  };
  for (const Case& c : cases) {
    testing_support::TempDir dir;
    std::filesystem::create_directories(dir.path("devices"));
    // The file name comes from the name under which the device was added to the board, here
    // "test-device".
    testing_support::WriteText(dir.path("devices/test-device.json"), c.text);
    Fixture f;
    if (c.refused) {
      try {
        f.board->loadState(dir.dir().string());
        ADD_FAILURE() << c.what << ": loaded";
      } catch (const sim::StateError& error) {
        EXPECT_NE(std::string(error.what()).find("devices/test-device.json"), std::string::npos)
            << error.what();
      }
    } else {
      EXPECT_NO_THROW(f.board->loadState(dir.dir().string())) << c.what;
    }
    // In the case with a bad value after a good one, the good entry would have set CTRL to 0x7.
    // Finding 0x81 shows that nothing is applied until the whole file has been checked.
    EXPECT_EQ(f.bank.value(0x00), 0x81u) << c.what;
    EXPECT_EQ(f.bank.value(0x10, 2), 0u) << c.what;
  }
}

TEST(RegisterFileState, ADeviceChangeIsAStateChangeAndAnUnchangedWriteIsNot) {
  Fixture f;
  const uint64_t start = f.board->stateChanges();
  SetPortVal(kPorts + 0x08, 0x11, 1);  // nothing there
  // LIMIT starts at 0x1234 and is written with the same number, so the write is carried out but
  // changes nothing, and the counter must stand still.
  SetPortVal(kPorts + 2, 0x1234, 2);   // the value it holds
  EXPECT_EQ(f.board->stateChanges(), start);
  SetPortVal(kPorts + 0x10, 1, 1);
  EXPECT_GT(f.board->stateChanges(), start);
}

TEST(RegisterFile, ResetBringsBackTheTableAndClearsStorage) {
  Fixture f;
  // 0x9999 replaces the table's reset value and 0x55 the zero that storage starts with, so both
  // checks would fail if reset() left either part alone.
  f.bank.set(0x02, 0x9999);
  f.bank.set(0x10, 0x55);
  f.bank.reset();
  EXPECT_EQ(f.bank.value(0x02), 0x1234u);
  EXPECT_EQ(f.bank.value(0x10), 0u);
}

TEST(RegisterFile, OverlappingRegistersAreRefused) {
  ScopedBoard board(ScopedBoard::Adopt{}, std::make_unique<sim::Board>());
  sim::Component owner;
  // A covers offsets 0 to 3 and B sits at 2, inside it. The constructor refuses such a table,
  // since a byte there would belong to two registers.
  constexpr sim::RegisterDef kOverlap[] = {{"A", 0x00, 4}, {"B", 0x02, 1}};
  EXPECT_THROW({ sim::RegisterFile file(*board, owner, "", kOverlap); }, std::invalid_argument);
}

}  // namespace
