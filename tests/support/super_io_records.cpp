/*
 * Listens to the board's access log from construction to destruction and turns the recorded Super
 * I/O accesses into short texts. The records already carry bank and register offset, so only the
 * selected device and the key sequence are tracked while reading them. Each call to all() decodes
 * the whole recording again from the start.
 */
#include "tests/support/super_io_records.h"

#include <cstdio>

namespace testing_support {

namespace {

std::string text(const char* format, unsigned a, unsigned b, unsigned c = 0) {
  char out[32];
  std::snprintf(out, sizeof out, format, a, b, c);
  return out;
}

}  // namespace

SuperIoRecords::SuperIoRecords(sim::Board& board) : board_(board) {
  board_.log().setSink(&recorder_);
}

SuperIoRecords::~SuperIoRecords() {
  // Detaches the recorder before it is destroyed, so the log is not left pointing at it.
  board_.log().setSink(nullptr);
}

std::vector<std::string> SuperIoRecords::all() const {
  std::vector<std::string> out;
  unsigned device = 0;
  bool oneKey = false;
  for (const sim::AccessRecorder::Access& a : recorder_.all) {
    if (a.device != "superio") continue;
    if (a.bank == "ports" && a.name == "SIO_INDEX" && a.write) {
      if (a.value == 0xAA) out.push_back("exit");
      if (a.value == 0x87 && oneKey) out.push_back("enter");
      // The second 0x87 of a pair resets this, so a third one begins a new pair instead of giving
      // another "enter".
      oneKey = a.value == 0x87 && !oneKey;
      continue;
    }
    const unsigned high = a.offset >> 8, reg = a.offset & 0xFF;
    if (a.bank == "config") {
      if (a.offset == 0x07) {
        if (a.write) device = a.value;
        continue;
      }
      // Offsets below 0x30 carry no device, so the last one selected is shown; from 0x30 up the
      // high byte is the device. A write of 2 to offset 0x0730 gives "w07:30=02".
      const unsigned shown = a.offset < 0x30 ? device : high;
      out.push_back(a.write ? text("w%02X:%02X=%02X", shown, reg, a.value)
                            : text("r%02X:%02X", shown, reg));
    } else if (a.bank == "monitor") {
      if (a.offset == 0x4E) {
        if (a.write) out.push_back(text("bank %u", a.value & 0x0F, 0));
        continue;
      }
      out.push_back(a.write ? text("h%X:%02X=%02X", high, reg, a.value)
                            : text("hr%X:%02X", high, reg));
    }
  }
  return out;
}

std::vector<std::string> SuperIoRecords::registers() const {
  std::vector<std::string> out;
  for (const std::string& access : all()) {
    if (access != "enter" && access != "exit" && access.rfind("bank", 0) != 0) {
      out.push_back(access);
    }
  }
  return out;
}

size_t SuperIoRecords::portAccesses() const {
  size_t count = 0;
  for (const sim::AccessRecorder::Access& a : recorder_.all) {
    // Both port pairs count, but only for accesses made through ports.
    const bool pair = a.bank == "ports" || a.bank == "hwm ports";
    if (a.device == "superio" && pair && a.via == sim::Via::Port) ++count;
  }
  return count;
}

void SuperIoRecords::clear() {
  recorder_.calls.clear();
  recorder_.outside.clear();
  // The sink stays attached, so recording goes on. The decoded device starts from 0 again until
  // the next device select is recorded.
  recorder_.all.clear();
}

}  // namespace testing_support
