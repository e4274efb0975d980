/*
 * Replays the logged port calls through a small model of the chip's index and data ports and
 * writes out each register access as text. The model remembers whether configuration mode is open
 * and the last index, device, monitor address and bank, so entries must be taken in log order. The
 * register list filters that text, while the call count works on the raw log.
 */
#include "tests/support/super_io_log.h"

#include <cstdio>
#include <cstring>

namespace testing_support {

namespace {

// Surplus arguments are ignored by snprintf, so formats with fewer than three fields can share
// this helper.
std::string text(const char* format, unsigned a, unsigned b, unsigned c = 0) {
  char out[32];
  std::snprintf(out, sizeof out, format, a, b, c);
  return out;
}

bool superIoPort(uint64_t port) {
  return port == 0x2E || port == 0x2F || port == 0x295 || port == 0x296;
}

}  // namespace

std::vector<std::string> SuperIoAccesses(sim::Board& board) {
  std::vector<std::string> out;
  int keys = 0;
  bool open = false;
  unsigned index = 0, device = 0, address = 0, bank = 0;
  for (const sim::LogEntry& entry : board.log().entries()) {
    const bool write = std::strcmp(entry.op, "SetPortVal") == 0;
    const bool read = std::strcmp(entry.op, "GetPortVal") == 0;
    if (!write && !read) continue;
    const auto port = static_cast<unsigned>(entry.args[0]);
    const auto value = static_cast<unsigned>(entry.args[1] & 0xFF);
    if (port == 0x2E && write) {
      if (!open) {
        // Two 0x87 writes in a row open configuration mode; any other value between them starts
        // the count again.
        keys = value == 0x87 ? keys + 1 : 0;
        if (keys == 2) {
          open = true;
          keys = 0;
          out.push_back("enter");
        }
      } else if (value == 0xAA) {
        open = false;
        out.push_back("exit");
      } else {
        index = value;
      }
    } else if (port == 0x2F && open) {
      // Selecting a device only updates the model. Index writes 07 and 30 with data writes 02 and
      // 01 give the single text "w02:30=01".
      if (write && index == 0x07) {
        device = value;
      } else if (write) {
        out.push_back(text("w%02X:%02X=%02X", device, index, value));
      } else {
        out.push_back(text("r%02X:%02X", device, index));
      }
    } else if (port == 0x295 && write) {
      address = value;
    } else if (port == 0x296) {
      // The monitor pair is decoded whether or not configuration mode is open. Register 0x4E holds
      // the bank, of which the low four bits are kept; reads of it are left out.
      if (address == 0x4E && write) {
        bank = value & 0x0F;
        out.push_back(text("bank %u", bank, 0));
      } else if (address != 0x4E && write) {
        out.push_back(text("h%X:%02X=%02X", bank, address, value));
      } else if (address != 0x4E) {
        out.push_back(text("hr%X:%02X", bank, address));
      }
    }
  }
  return out;
}

std::vector<std::string> SuperIoRegisterAccesses(sim::Board& board) {
  std::vector<std::string> out;
  for (const std::string& access : SuperIoAccesses(board)) {
    // rfind with position 0 matches only at the start, so this drops the bank selects.
    if (access != "enter" && access != "exit" && access.rfind("bank", 0) != 0) {
      out.push_back(access);
    }
  }
  return out;
}

size_t SuperIoPortCalls(sim::Board& board) {
  size_t count = 0;
  for (const sim::LogEntry& entry : board.log().entries()) {
    const bool port =
        std::strcmp(entry.op, "SetPortVal") == 0 || std::strcmp(entry.op, "GetPortVal") == 0;
    // Counts index writes and key writes too, so the total is usually higher than the number of
    // decoded texts.
    if (port && superIoPort(entry.args[0])) ++count;
  }
  return count;
}

}  // namespace testing_support
