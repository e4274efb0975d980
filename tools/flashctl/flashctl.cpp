// flashctl: the reference flashing host. It builds the simulated board, loads the update library
// as a flashing host does, writes KVUP_caller_id, reads the exported data and runs the library's
// calls; it also makes release images and signed capsules for the simulated board.
// Exit codes: 0 success; 1 the library answered with a failure status; 2 the command line, a
// file (the access log too) or the library could not be used; 3 the board lost power during the
// run.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <span>

#include "platform/tarmo.h"
#include "sim/boards/board_file.h"
#include "sim/boards/default_image.h"
#include "sim/core/access_log.h"
#include "sim/devices/spi_flash.h"
#include "sim/firmware/capsule.h"
#include "sim/firmware/flash_service.h"
#include "tools/flashctl/command_line.h"
#include "tools/flashctl/update_library.h"

namespace {

using json = nlohmann::ordered_json;
using flashctl::CommandLine;
using flashctl::UpdateLibrary;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitPowerCut = 3;

constexpr uint32_t kImageSize = 0x2000000;
constexpr uint32_t kCapsuleSize = 0x2001000;

class FileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// flashctl itself declines to go on (exit 1, like a refusal by the library).
class RefusedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string hex8(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

std::filesystem::path programDir() {
  std::error_code error;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
  return error ? std::filesystem::current_path() : self.parent_path();
}

// Reads a file only when it holds exactly `size` bytes: the library reads its whole buffer, so a
// shorter or longer file is refused before any call.
std::vector<uint8_t> readExact(const std::string& path, uint32_t size, const char* what) {
  std::error_code error;
  const auto actual = std::filesystem::file_size(path, error);
  if (error) throw FileError(path + ": cannot read the " + what + " file");
  if (actual != size) {
    throw FileError(path + ": " + std::to_string(actual) + " bytes; a " + what + " file holds " +
                    "exactly " + std::to_string(size) + " (" + hex8(size) + ") bytes");
  }
  std::vector<uint8_t> bytes(size);
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(bytes.data()), size);
  if (!in || in.gcount() != static_cast<std::streamsize>(size)) {
    throw FileError(path + ": cannot read the " + what + " file");
  }
  return bytes;
}

void writeFile(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) throw FileError(path + ": cannot write");
}

// A fingerprint of a capsule file, to tell the one checked on a --state from any other.
std::string fingerprint(const std::vector<uint8_t>& bytes) {
  uint64_t hash = 0xCBF29CE484222325ull;
  for (const uint8_t b : bytes) hash = (hash ^ b) * 0x100000001B3ull;
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

std::string checkedRecord(const std::string& stateDir) {
  return stateDir + "/checked-capsule";
}

// Written whole or not at all.
void writeAtomically(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".new";
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), error);
  FILE* out = std::fopen(temporary.c_str(), "wb");
  const bool written = out != nullptr &&
                       std::fwrite(text.data(), 1, text.size(), out) == text.size() &&
                       std::fflush(out) == 0 && ::fsync(fileno(out)) == 0;
  if (out != nullptr) std::fclose(out);
  if (!written) throw FileError(temporary + ": cannot write");
  std::filesystem::rename(temporary, path, error);
  if (error) throw FileError(path + ": cannot replace: " + error.message());
}

// Why the capsule's image is not this board's firmware; empty when it is.
std::string notThisBoard(const std::vector<uint8_t>& capsule) {
  const uint32_t offset = uint32_t{capsule[28]} | uint32_t{capsule[29]} << 8;
  if (offset > kCapsuleSize - kImageSize) return "its image offset lies beyond the header";
  const std::span<const uint8_t> image(capsule.data() + offset, kImageSize);
  const auto block = sim::image::findIdentityBlock(image);
  if (!block) return "its image holds no identity block (\"$BOOTEFI$\")";
  const sim::image::Identity id = sim::image::readIdentity(image, *block);
  if (id.model != "TALON-Z770Q-B-NETX" || id.brand != "ZORV" || id.project != "K3094") {
    return "its identity block is of another board (model \"" + id.model + "\", brand \"" +
           id.brand + "\", project \"" + id.project + "\")";
  }
  return {};
}

// ---- progress: the callback the library hands to SEG32_CALLBACK ----

struct Progress {
  const volatile uint32_t* counter = nullptr;
  uint32_t total = 0;  // the validation pass's count, 0 when unknown
  uint32_t last = 0;
  uint64_t stepped = 0;   // the counter went down by one: a block done
  uint64_t returned = 0;  // it went up by one: a block taken again
  uint64_t reports = 0;
  bool bar = false;
  bool live = false;  // a terminal: redraw one line; otherwise a line every quarter
  int drawn = -1;
  uint32_t offset = 0;
  uint8_t command = 0;
  const sim::Board* board = nullptr;  // once it has lost power the bar stands still
  bool cut = false;

  void start(const volatile uint32_t* blockCount, uint32_t count, bool showBar) {
    *this = Progress{};
    counter = blockCount;
    total = count;
    last = *blockCount;
    bar = showBar;
    live = isatty(STDERR_FILENO) != 0;
  }
  void draw(bool force) {
    if (!bar) return;
    const uint64_t done = stepped > returned ? stepped - returned : 0;
    const int percent =
        total == 0 ? -1 : static_cast<int>(std::min<uint64_t>(done, total) * 100 / total);
    int mark = total == 0 ? static_cast<int>(done / 64) : percent;
    if (!live) mark = total == 0 ? static_cast<int>(done / 2048) : percent / 25;
    if (!force && mark == drawn) return;
    drawn = mark;
    constexpr int kWidth = 40;
    std::string line = live ? "\r[" : "[";
    const int filled = percent < 0 ? 0 : percent * kWidth / 100;
    line += std::string(filled, '#') + std::string(kWidth - filled, '-') + "] ";
    char text[96];
    if (percent >= 0) {
      std::snprintf(text, sizeof text, "%3d%% %5llu/%u blocks  %s 0x%07X", percent,
                    static_cast<unsigned long long>(done), total,
                    command == 0x22   ? "erase"
                    : command == 0x23 ? "write"
                                      : "     ",
                    offset);
    } else {
      std::snprintf(text, sizeof text, "%5llu blocks  %s 0x%07X",
                    static_cast<unsigned long long>(done),
                    command == 0x22   ? "erase"
                    : command == 0x23 ? "write"
                                      : "     ",
                    offset);
    }
    std::fputs((line + text).c_str(), stderr);
    if (!live) std::fputc('\n', stderr);
    std::fflush(stderr);
  }
  void finish() {
    if (!bar || reports == 0) return;
    draw(live);
    if (cut) std::fputs(live ? "  INTERRUPTED" : "INTERRUPTED: the board lost power", stderr);
    if (live || cut) std::fputc('\n', stderr);
  }
};

Progress g_progress;

void onProgress(const tarmo::FlashProgressRecord* record) {
  Progress& p = g_progress;
  // After a power cut the library still walks the image, but nothing reaches the flash.
  if (p.cut || (p.board != nullptr && p.board->poweredOff())) {
    p.cut = true;
    return;
  }
  ++p.reports;
  p.offset = record->offset;
  p.command = record->command;
  if (p.counter != nullptr) {
    const uint32_t now = *p.counter;
    if (now == p.last - 1) ++p.stepped;
    if (now == p.last + 1) ++p.returned;
    p.last = now;
  }
  p.draw(false);
}

uintptr_t progressCallback() {
  return reinterpret_cast<uintptr_t>(&onProgress);
}

// ---- the board and the library ----

// --access-log: the sink every session's board streams its driver calls to.
sim::JsonLinesSink* g_accessLog = nullptr;

struct Session {
  std::unique_ptr<sim::Board> board;
  std::unique_ptr<UpdateLibrary> library;
  json exported;  // the exported data as loaded, before the host wrote anything

  explicit Session(const CommandLine& line) {
    board = sim::openBoard(line.board, line.state, sim::FlashContents::OnFirstUse);
    board->log().setSink(g_accessLog);
    sim::installBoard(board.get());
    const std::string path =
        line.library.empty() ? (programDir() / FLASHCTL_LIBRARY).string() : line.library;
    library = std::make_unique<UpdateLibrary>(path);
    for (const auto& data : flashctl::kExportedData) {
      if (data.width == 0) {
        exported[data.name] = library->number(data);
      } else {
        exported[data.name] = library->text(data);
      }
    }
    *library->callerId = line.caller;
  }
  ~Session() {
    library.reset();
    sim::installBoard(nullptr);
    board->log().setSink(nullptr);
  }
};

void report(const CommandLine& line, json& out, uint32_t status, const std::string& message) {
  out["status"] = status;
  out["meaning"] = flashctl::statusMeaning(status);
  out["message"] = message;
  if (line.json) return;
  std::cout << "status   " << hex8(status) << " (" << flashctl::statusMeaning(status) << ")\n"
            << "message  " << message << "\n";
}

int exitFor(uint32_t status) {
  return status == 0 ? 0 : kExitFailure;
}

int runInfo(const CommandLine& line) {
  Session session(line);
  json out = session.exported;
  out["KVUP_check_bios_sw_version"] = session.library->checkSwVersion();
  if (!line.json) {
    for (auto it = session.exported.begin(); it != session.exported.end(); ++it) {
      std::cout << it.key() << std::string(34 - std::min<size_t>(33, it.key().size()), ' ');
      if (it->is_string()) {
        std::cout << '"' << it->get<std::string>() << "\"\n";
      } else {
        std::cout << hex8(it->get<uint32_t>()) << '\n';
      }
    }
    std::cout << "KVUP_check_bios_sw_version        " << out["KVUP_check_bios_sw_version"] << '\n';
  }
  report(line, out, 0, session.library->lastMessage());
  if (line.json) std::cout << out.dump(1) << '\n';
  return 0;
}

int runDump(const CommandLine& line) {
  Session session(line);
  std::vector<uint8_t> buffer(kImageSize, 0);
  uint32_t size = kImageSize;
  const uint32_t status = session.library->getImage(buffer.data(), &size);
  json out;
  // "-": the image on standard output, the report on standard error.
  const bool toStdout = line.operands[0] == "-";
  std::ostream& text = toStdout ? std::cerr : std::cout;
  if (status == 0) {
    if (size != kImageSize) throw FileError("the library reported an image of " + hex8(size));
    if (toStdout) {
      std::cout.write(reinterpret_cast<const char*>(buffer.data()), size);
      std::cout.flush();
      if (!std::cout) throw FileError("standard output: cannot write");
    } else {
      writeFile(line.operands[0], buffer.data(), size);
    }
    out["file"] = line.operands[0];
    out["size"] = size;
    if (!line.json) text << "wrote " << size << " bytes to " << line.operands[0] << '\n';
  }
  if (toStdout) {
    out["status"] = status;
    out["meaning"] = flashctl::statusMeaning(status);
    out["message"] = session.library->lastMessage();
    text << (line.json ? out.dump(1)
                       : "status   " + hex8(status) + " (" + flashctl::statusMeaning(status) +
                             ")\nmessage  " + session.library->lastMessage())
         << '\n';
  } else {
    report(line, out, status, session.library->lastMessage());
    if (line.json) std::cout << out.dump(1) << '\n';
  }
  if (!line.state.empty()) session.board->saveState(line.state);
  return exitFor(status);
}

int runPreCheck(const CommandLine& line) {
  Session session(line);
  uint32_t result = 0xDEADBEEF;
  const uint32_t status = session.library->preCheck(3, &result);
  json out;
  out["kind"] = 3;
  out["result"] = result;
  // What the library sets: bit 0 from "Setup" byte 219 (read and 0); bits 1 and 4 always.
  const bool setupZero = (result & 1u) != 0;
  out["bits"] = {{"setup_byte_219_zero", setupZero},
                 {"always_set", (result & 0x12u) == 0x12u},
                 {"others", result & ~0x13u}};
  if (!line.json) {
    std::cout << "result   " << hex8(result) << '\n'
              << "  bit 0  "
              << (setupZero ? "set: \"Setup\" byte 219 reads 0"
                            : "clear: \"Setup\" byte 219 is not 0, or unreadable")
              << '\n'
              << "  bits 1, 4 " << ((result & 0x12u) == 0x12u ? "set" : "NOT set")
              << " (the library always sets them)\n";
  }
  report(line, out, status, session.library->lastMessage());
  if (line.json) std::cout << out.dump(1) << '\n';
  if (!line.state.empty()) session.board->saveState(line.state);
  return exitFor(status);
}

// What one write pass did to the flash, from the firmware's side: the commands it carried out.
struct FlashWork {
  uint64_t erased = 0;
  uint64_t written = 0;
  uint64_t retries = 0;  // writes of a block this pass had already written
};

FlashWork flashWorkSince(sim::Board& board, size_t first) {
  FlashWork work;
  const sim::FlashService* service = board.find<sim::FlashService>();
  if (service == nullptr) return work;
  std::set<uint32_t> writtenAt;
  const auto& history = service->history();
  for (size_t i = first; i < history.size(); ++i) {
    if (history[i].status != sim::FlashStatus::kDone) continue;
    if (history[i].command == sim::flash_command::kErase) ++work.erased;
    if (history[i].command == sim::flash_command::kWrite) {
      ++work.written;
      if (!writtenAt.insert(history[i].offset).second) ++work.retries;
    }
  }
  return work;
}

size_t historySize(sim::Board& board) {
  const sim::FlashService* service = board.find<sim::FlashService>();
  return service == nullptr ? 0 : service->history().size();
}

int runCheckOrUpdate(const CommandLine& line) {
  std::vector<uint8_t> capsule = readExact(line.operands[0], kCapsuleSize, "capsule");
  const bool update = line.command == "update";
  const std::string print = fingerprint(capsule);
  if (update) {
    const std::string why = notThisBoard(capsule);
    if (!why.empty() && !line.force) {
      throw RefusedError(line.operands[0] + ": not written: " + why +
                         "; --force writes it all the same");
    }
    if (!why.empty()) {
      std::cerr << "flashctl: WARNING: --force: writing " << line.operands[0] << " although " << why
                << "; the board may not start again\n";
    }
    if (line.noCheck) {
      // The firmware verifies what the last check loaded; the write would take these bytes.
      std::ifstream in(checkedRecord(line.state));
      std::string checked;
      if (line.state.empty() || !(in >> checked) || checked != print) {
        throw RefusedError(line.operands[0] +
                           ": --no-check writes only the capsule last checked on this --state; "
                           "run flashctl check on it first");
      }
    }
  }
  Session session(line);
  UpdateLibrary& lib = *session.library;
  json out;

  uint32_t status = 0;
  uint32_t total = 0;
  const uint32_t checkOptions = line.options | (line.verify ? 0x10u : 0u);
  if (!update || !line.noCheck) {
    status = lib.checkImage(capsule.data(), progressCallback(), checkOptions);
    if (status == 0 && !line.state.empty()) writeAtomically(checkedRecord(line.state), print);
    total = *lib.blockCount;
    json check;
    check["status"] = status;
    check["meaning"] = flashctl::statusMeaning(status);
    check["message"] = lib.lastMessage();
    check["block_count"] = total;
    // A validation pass without FULL_VERIFY only loads the capsule.
    const bool verified = status == 0 && (checkOptions & 0x10u) != 0;
    check["signature_verified"] = verified;
    if (!update) {
      out = check;
      if (!line.json) {
        std::cout << "blocks   " << total << " (the write would take this many 4 KiB steps)\n"
                  << "signature "
                  << (verified ? "verified by the firmware"
                               : "not verified (loaded only; --verify asks the firmware)")
                  << '\n';
      }
      report(line, out, status, lib.lastMessage());
    } else {
      out["check"] = check;
      if (!line.json) {
        std::cout << "check    " << hex8(status) << " (" << flashctl::statusMeaning(status) << ") "
                  << lib.lastMessage() << "\n";
      }
    }
  }

  bool poweredOff = false;
  if (update && status == 0) {
    const size_t first = historySize(*session.board);
    std::cout << std::flush;
    g_progress.start(lib.blockCount, total, !line.json);
    g_progress.board = session.board.get();
    const auto started = std::chrono::steady_clock::now();
    status = lib.updateFirmware(capsule.data(), progressCallback(), line.options);
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    g_progress.finish();
    const FlashWork work = flashWorkSince(*session.board, first);
    const uint64_t compared =
        g_progress.stepped > g_progress.returned ? g_progress.stepped - g_progress.returned : 0;
    out["block_count"] = *lib.blockCount;
    out["compared"] = compared;
    out["erased"] = work.erased;
    out["written"] = work.written;
    out["retries"] = work.retries;
    out["seconds"] = seconds;
    poweredOff = session.board->poweredOff();
    out["powered_off"] = poweredOff;
    out["outcome"] = poweredOff ? "interrupted" : status == 0 ? "written" : "failed";
    if (!line.json) {
      char time[32];
      std::snprintf(time, sizeof time, "%.2f s", seconds);
      if (poweredOff) {
        // What the library counted after the cut never reached the flash.
        std::cout << "outcome  INTERRUPTED: the board lost power during the write; the update "
                     "is unfinished. Run it again to complete it.\n";
      } else {
        std::cout << "blocks   " << compared << " compared, " << work.erased << " erased, "
                  << work.written << " written, " << work.retries << " retries\n"
                  << "time     " << time << '\n';
      }
    }
    report(line, out, status, lib.lastMessage());
  } else if (update) {
    report(line, out, status, lib.lastMessage());
  }
  if (line.json) std::cout << out.dump(1) << '\n';
  if (!line.state.empty()) session.board->saveState(line.state);
  if (poweredOff) return kExitPowerCut;
  return exitFor(status);
}

int runMakeImage(const CommandLine& line) {
  std::vector<uint8_t> installed;
  if (!line.from.empty()) {
    installed = readExact(line.from, kImageSize, "flash image");
  } else {
    const auto board = sim::openBoard(line.board, line.state);
    const auto flash = board->get<sim::SpiFlash>().contents();
    installed.assign(flash.begin(), flash.end());
  }
  std::vector<uint8_t> release;
  try {
    release = sim::image::deriveRelease(installed);
  } catch (const std::invalid_argument& error) {
    throw FileError(std::string("cannot derive a release: ") + error.what());
  }
  writeFile(line.operands[0], release.data(), release.size());
  if (line.json) {
    std::cout << json{{"file", line.operands[0]}, {"size", release.size()}}.dump(1) << '\n';
  } else {
    std::cout << "wrote release image 10.65 (" << release.size() << " bytes) to "
              << line.operands[0] << '\n';
  }
  return 0;
}

int runMakeCapsule(const CommandLine& line) {
  const std::vector<uint8_t> image = readExact(line.operands[0], kImageSize, "flash image");
  const std::string keyPath =
      line.key.empty() ? (programDir() / "demo-signing.key").string() : line.key;
  sim::capsule::SigningKey key;
  try {
    key = sim::capsule::readKeyFile(keyPath);
  } catch (const std::runtime_error& error) {
    throw FileError(error.what());
  }
  const std::vector<uint8_t> capsule = sim::capsule::makeCapsule(image, key);
  writeFile(line.operands[1], capsule.data(), capsule.size());
  const std::string publicKey = sim::capsule::toHex(key.publicKey);
  if (line.json) {
    std::cout << json{{"file", line.operands[1]},
                      {"size", capsule.size()},
                      {"public_key", publicKey}}
                     .dump(1)
              << '\n';
  } else {
    std::cout << "wrote capsule (" << capsule.size() << " bytes) to " << line.operands[1]
              << ", signed by " << publicKey << '\n';
  }
  return 0;
}

int runCommand(const CommandLine& line) {
  if (line.command == "info") return runInfo(line);
  if (line.command == "dump") return runDump(line);
  if (line.command == "precheck") return runPreCheck(line);
  if (line.command == "check" || line.command == "update") return runCheckOrUpdate(line);
  if (line.command == "make-image") return runMakeImage(line);
  if (line.command == "make-capsule") return runMakeCapsule(line);
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  CommandLine line;
  try {
    line = flashctl::parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  } catch (const flashctl::UsageError& error) {
    std::cerr << "flashctl: " << error.what() << "\n\n" << flashctl::kUsage;
    return kExitUsage;
  }
  std::unique_ptr<sim::JsonLinesSink> accessLog;
  try {
    if (line.command == "help") {
      std::cout << flashctl::kUsage;
      return 0;
    }
    if (!line.accessLog.empty()) {
      try {
        accessLog = std::make_unique<sim::JsonLinesSink>(line.accessLog);
      } catch (const std::runtime_error& error) {
        throw FileError(error.what());
      }
      g_accessLog = accessLog.get();
    }
    const int code = runCommand(line);
    if (accessLog && !accessLog->close()) {
      std::cerr << "flashctl: " << line.accessLog
                << ": the access log could not be written completely\n";
      return code == 0 ? kExitUsage : code;
    }
    return code;
  } catch (const RefusedError& error) {
    std::cerr << "flashctl: " << error.what() << '\n';
    return kExitFailure;
  } catch (const FileError& error) {
    std::cerr << "flashctl: " << error.what() << '\n';
    return kExitUsage;
  } catch (const flashctl::LibraryError& error) {
    std::cerr << "flashctl: " << error.what() << '\n';
    return kExitUsage;
  } catch (const sim::BoardFileError& error) {
    std::cerr << "flashctl: board file: " << error.what() << '\n';
    return kExitUsage;
  } catch (const std::exception& error) {
    std::cerr << "flashctl: " << error.what() << '\n';
    return kExitFailure;
  }
}
