// The update library on the simulated board, in host time (each pass alone, on one thread): a
// capsule that differs from the installed image everywhere (a full rewrite), one that differs in
// one 4 KiB block of FV_MAIN, and the validation pass, beside a plain 32 MiB compare-and-copy
// measured in the same run. The
// counters give the flash commands, driver calls, maps and SMIs of each pass beside the fewest
// the update sequence allows. After the benchmarks, a summary puts each goal as a ratio: the
// library's own CPU (the pass's time less the time spent inside driver calls, which is the
// simulator's) against the compare-and-copy, and a short command's whole process against a
// process that maps the 32 MiB flash and fills just the regions the command reads.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sim/boards/board_file.h"
#include "sim/boards/default_image.h"
#include "sim/devices/spi_flash.h"
#include "sim/firmware/capsule.h"
#include "sim/firmware/flash_service.h"
#include "tests/support/board_fixture.h"
#include "tests/support/test_paths.h"
#include "tests/support/update_loader.h"

extern char** environ;

namespace {

using Bytes = std::vector<uint8_t>;
constexpr uint32_t kBlock = 0x1000;

const Bytes& installed() {
  return sim::image::defaultImage();
}

Bytes differsEverywhere() {
  Bytes image = installed();
  for (uint8_t& b : image) b ^= 0xA5;
  return image;
}

Bytes differsInOneBlock() {
  Bytes image = installed();
  for (uint32_t i = 0; i < kBlock; ++i) image[0x1300000 + i] ^= 0x5A;  // inside FV_MAIN
  return image;
}

struct Minimum {
  uint64_t erases = 0;
  uint64_t writes = 0;
};

// The fewest commands the sequence can send for this image over the installed one: in each
// region it writes, the differing blocks and the span's last block; both NVRAM regions erased
// whole first, then their blocks that are not blank; the SICF block once merged; and the
// FV_US_MAIN signature, whose word the sequence blanks, so that block always differs.
Minimum minimumFor(const Bytes& image) {
  Minimum m;
  auto span = [&](uint32_t offset, uint32_t size, const Bytes& now, const Bytes& target) {
    if (std::memcmp(now.data() + offset, target.data() + offset, size) == 0) return;
    for (uint32_t b = offset; b < offset + size; b += kBlock) {
      const bool last = b + kBlock >= offset + size;
      if (last || std::memcmp(now.data() + b, target.data() + b, kBlock) != 0) {
        ++m.erases;
        ++m.writes;
      }
    }
  };
  Bytes target = image;
  std::memset(target.data() + 0x1B80000 + 40, 0xFF, 4);
  span(0x1B80000, 0x40000, installed(), target);
  Bytes erased = installed();
  std::memset(erased.data() + 0x1BC0000, 0xFF, 0x40000);
  m.erases += 2;
  for (const char* name : {"SECOND_FV_BB_AMD_FEATURE_FV", "FV_BB_AMD_FEATURE_FV", "NVRAM_BACKUP",
                           "NVRAM", "FV_MAIN", "FchFirmwareHeader", "PspData", "ZorvRomReserved"}) {
    const auto& r = sim::image::region(name);
    span(r.offset, r.size, erased, image);
  }
  const auto records = sim::image::readSicfRecords(image);
  const auto sicf = std::find_if(records.begin(), records.end(),
                                 [](const auto& r) { return r.tag == sim::image::kSicfTag; });
  if (sicf != records.end()) {
    std::vector<sim::image::SicfRecord> merged;
    for (const auto& r : sim::image::readSicfRecords(installed())) {
      if (r.tag != sim::image::kSicfTag) merged.push_back(r);
    }
    merged.push_back(*sicf);
    Bytes withMerge = image;
    sim::image::writeSicfBlock(
        withMerge,
        std::span<const uint8_t, 8>(installed().data() + sim::image::kSicfBlockOffset, 8), merged);
    span(sim::image::kSicfBlockOffset, sim::image::kSicfBlockSize, installed(), withMerge);
  }
  ++m.writes;  // the signature
  return m;
}

// --- driver calls per pass ---------------------------------------------------------------------

// The fewest driver calls, maps and SMIs a pass can make, from what each step must do, one
// term per step with its reason. Terms marked ours are this library's own additions for power
// cuts (not asked for by the update sequence); the minimum is printed with and without them.
struct Term {
  const char* why;
  uint64_t calls;
  uint64_t maps;
  uint64_t smis;
  bool ours = false;
};

// Every open of the variable channel scans the DSDT for "QMRZ" afresh: the 4 KiB table buffer
// allocated and mapped, the FACP fetched, the DSDT header and body mapped, the record mapped,
// the four buffers mapped; closing releases every one (19 calls, 8 maps). The first open of the
// process also binds kernel32's GetSystemFirmwareTable (2 calls).
constexpr uint64_t kVariableOpenCalls = 19;
constexpr uint64_t kVariableOpenMaps = 8;

std::vector<Term> validationTerms(bool sicf) {
  return {
      {"CMOS marker read: was an update cut short?", 2, 0, 0, true},
      {"identity window mapped and released", 2, 1, 0},
      {"variable channel for \"BiosUpdateFlag\" (first open: kernel32 bound), no write", 21,
       kVariableOpenMaps, 0},
      {"variable channel for the downgrade check: \"ImageRollbackSetting\", then \"Setup\"",
       kVariableOpenCalls + 2, kVariableOpenMaps, 2},
      {"flash access: full window; secure-flash channel's one scan, record and 4 buffers kept; "
       "data buffer, command block",
       17, 11, 0},
      {"secure-flash service info, asked once per process", 1, 0, 1},
      {"capsule loaded in 513 pieces of 64 KiB", 513, 0, 513},
      {"post codes and CMOS bytes of the counting pass", sicf ? 19u : 18u, 0, 0},
      {"SICF merge scratch buffer allocated, mapped, released", sicf ? 4u : 0u, sicf ? 1u : 0u, 0},
      {"flash access closed: window, data buffer, command block", 3, 0, 0},
  };
}

std::vector<Term> updateTerms(bool sicf, uint64_t commands) {
  return {
      {"CMOS marker read: was an update cut short?", 2, 0, 0, true},
      {"identity window mapped and released", 2, 1, 0},
      {"variable channel for \"BiosUpdateFlag\" (no write for this caller)", kVariableOpenCalls,
       kVariableOpenMaps, 0},
      {"variable channel for the downgrade check: \"ImageRollbackSetting\", then \"Setup\"",
       kVariableOpenCalls + 2, kVariableOpenMaps, 2},
      {"flash access: full window, data buffer, command block (secure flash stays open)", 3, 3, 0},
      {"capsule verified (mode 2)", 1, 0, 1},
      {"enable, disable, enable, disable", 4, 0, 4},
      {"erase and write commands (each a port 0xE0 byte and an SMI)", 2 * commands, 0, commands},
      {"post codes and CMOS bytes", sicf ? 19u : 18u, 0, 0},
      {"SICF merge scratch buffer allocated, mapped, released", sicf ? 4u : 0u, sicf ? 1u : 0u, 0},
      {"records kept in \"ZorvFlashKeep\": kept, rewritten after NVRAM, dropped (one open "
       "for the whole pass)",
       kVariableOpenCalls + 4, kVariableOpenMaps, 4, true},
      {"flash access closed: window, data buffer, command block", 3, 0, 0},
  };
}

bool holdsSicfRecord(const Bytes& image) {
  const auto records = sim::image::readSicfRecords(image);
  return std::any_of(records.begin(), records.end(),
                     [](const auto& r) { return r.tag == sim::image::kSicfTag; });
}

// What each timed driver call costs its caller in clock reads alone: the half of the reading
// that starts the stretch before the time is taken, and the half of the one that ends it after.
// Measured as the simulator brackets a call (two readings of the same clock, nothing between),
// the median of several rounds; this leaves the rest of the simulator's entry and exit on the
// library's side, so what is taken off is if anything too little.
double bracketOutsideNs() {
  static const double ns = [] {
    using Clock = std::chrono::steady_clock;
    constexpr int kBrackets = 20000;
    std::vector<double> rounds;
    for (int r = 0; r < 15; ++r) {
      uint64_t inside = 0;
      const auto start = Clock::now();
      for (int i = 0; i < kBrackets; ++i) {
        const auto from = Clock::now();
        const auto to = Clock::now();
        inside += static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(to - from).count());
      }
      const double wall = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
      rounds.push_back((wall - static_cast<double>(inside)) / kBrackets);
    }
    std::sort(rounds.begin(), rounds.end());
    return std::max(0.0, rounds[rounds.size() / 2]);
  }();
  return ns;
}

struct Figures {
  uint64_t calls = 0;
  uint64_t maps = 0;
  uint64_t smis = 0;
  uint64_t erases = 0;
  uint64_t writes = 0;
  double ownMs = 0;    // the pass less the time inside driver calls and their clock reads
  double clockMs = 0;  // the clock reads' share outside the timed calls, taken off ownMs
  double totalMs = 0;  // the pass, simulator included
  std::map<std::string, uint64_t> ops;
};

enum class Pass { Validation, Update };

// perf record --control: with PERF_CTL_FIFO and PERF_ACK_FIFO set, the profiler samples only
// while a pass runs (perf record -D -1 --control fifo:ctl,ack), so that the board's set-up, the
// validation before an update and the summary's yardsticks stay out of the profile.
class PerfGate {
 public:
  PerfGate() {
    const char* ctl = std::getenv("PERF_CTL_FIFO");
    const char* ack = std::getenv("PERF_ACK_FIFO");
    if (ctl == nullptr || ack == nullptr) return;
    ctl_ = open(ctl, O_WRONLY | O_CLOEXEC);
    ack_ = open(ack, O_RDONLY | O_CLOEXEC);
  }
  void send(const char* command) {
    if (ctl_ < 0 || ack_ < 0) return;
    if (write(ctl_, command, std::strlen(command)) < 0) return;
    char reply[8];
    if (read(ack_, reply, sizeof reply) < 0) return;
  }

 private:
  int ctl_ = -1;
  int ack_ = -1;
};

PerfGate& perfGate() {
  static PerfGate gate;
  return gate;
}

// One pass on a fresh board with a freshly loaded library, as a new flashing run has them. The
// update pass follows a validation pass, as flashctl runs them. Page faults are excluded: the
// flash window and the capsule buffer are touched before the pass.
Figures runPass(const Bytes& capsule, Pass pass, bool withOps) {
  testing_support::ScopedBoard board;
  board->log().enabled = withOps;
  update_testing::LoadedLomvari library;
  library.callerId() = 0x0100;
  Bytes buffer = capsule;
  if (pass == Pass::Update && library.check(buffer.data(), 0, 0) != 0) std::abort();
  {
    const uint8_t* window = board->memory().pointer(sim::kFlashFullWindow, sim::kFlashSize);
    volatile uint8_t sink = 0;
    for (uint32_t at = 0; at < sim::kFlashSize; at += kBlock) sink = sink + window[at];
  }
  board->log().clear();
  const sim::Counters before = board->counters();
  const size_t commandsBefore = board->get<sim::FlashService>().history().size();
  board->counters().timeDriverCalls = true;
  board->counters().driverNs = 0;
  board->counters().timedCalls = 0;
  const double outsideNs = bracketOutsideNs();
  perfGate().send("enable\n");
  const auto start = std::chrono::steady_clock::now();
  const uint32_t status = pass == Pass::Update ? library.update(buffer.data(), 0, 0)
                                               : library.check(buffer.data(), 0, 0);
  const auto end = std::chrono::steady_clock::now();
  perfGate().send("disable\n");
  board->counters().timeDriverCalls = false;
  if (status != 0) std::abort();
  const sim::Counters& after = board->counters();
  Figures f;
  f.calls = after.driverCalls - before.driverCalls;
  f.maps = after.maps - before.maps;
  f.smis = after.smis - before.smis;
  // The commands the library sent, not the firmware's own programs of its variables.
  const auto& history = board->get<sim::FlashService>().history();
  for (size_t i = commandsBefore; i < history.size(); ++i) {
    if (history[i].status != sim::FlashStatus::kDone) continue;
    if (history[i].command == sim::flash_command::kErase) ++f.erases;
    if (history[i].command == sim::flash_command::kWrite) ++f.writes;
  }
  f.totalMs = std::chrono::duration<double, std::milli>(end - start).count();
  f.clockMs = static_cast<double>(after.timedCalls) * outsideNs / 1e6;
  f.ownMs = f.totalMs - static_cast<double>(after.driverNs) / 1e6 - f.clockMs;
  for (const sim::DriverCall& entry : board->log().entries()) ++f.ops[entry.op()];
  return f;
}

void writePass(benchmark::State& state, const Bytes& image, Pass pass) {
  const auto key = sim::capsule::readKeyFile(test_paths::source("tools/flashctl/demo-signing.key"));
  const Bytes capsule = sim::capsule::makeCapsule(image, key);
  const Minimum minimum = minimumFor(image);
  Figures f;
  std::vector<double> own;
  for (auto _ : state) {
    // The pass alone is timed (wall time, one thread): the fresh board, the library and the
    // validation before an update are not.
    f = runPass(capsule, pass, false);
    state.SetIterationTime(f.totalMs / 1000);
    own.push_back(f.ownMs);
  }
  std::sort(own.begin(), own.end());
  state.counters["own_ms"] = own.empty() ? 0 : own[own.size() / 2];
  state.counters["calls"] = static_cast<double>(f.calls);
  state.counters["maps"] = static_cast<double>(f.maps);
  state.counters["smis"] = static_cast<double>(f.smis);
  if (pass == Pass::Update) {
    state.counters["erases"] = static_cast<double>(f.erases);
    state.counters["erases_min"] = static_cast<double>(minimum.erases);
    state.counters["writes"] = static_cast<double>(f.writes);
    state.counters["writes_min"] = static_cast<double>(minimum.writes);
  }
}

void BM_WritePassDiffersEverywhere(benchmark::State& state) {
  static const Bytes image = differsEverywhere();
  writePass(state, image, Pass::Update);
}

void BM_WritePassDiffersInOneBlock(benchmark::State& state) {
  static const Bytes image = differsInOneBlock();
  writePass(state, image, Pass::Update);
}

void BM_ValidationPass(benchmark::State& state) {
  static const Bytes image = differsInOneBlock();
  writePass(state, image, Pass::Validation);
}

// What the write pass is up against: compare 32 MiB in 4 KiB blocks and copy the differing ones.
double compareAndCopyMs(const Bytes& source, Bytes& target) {
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t b = 0; b < source.size(); b += kBlock) {
    if (std::memcmp(source.data() + b, target.data() + b, kBlock) != 0) {
      std::memcpy(target.data() + b, source.data() + b, kBlock);
    }
  }
  benchmark::DoNotOptimize(target.data());
  benchmark::ClobberMemory();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// The unit of a pass's least memory traffic: one read of 32 MiB from memory (a sum in vector
// lanes), the caches cleared before by reading 64 MiB of other memory. A full rewrite must read
// the capsule whole for its fingerprint before any command and then each block of the image
// again to copy it (capsule and flash do not fit the caches together); a one-block update reads
// the capsule and compares the whole flash. Both: two such reads.
double read32MiBMs(const Bytes& bytes) {
  static const Bytes other(0x4000000, 1);
  using Pair = uint64_t __attribute__((vector_size(16)));
  auto sum = [](const uint8_t* at, size_t size) {
    Pair lanes0{}, lanes1{};
    for (size_t i = 0; i + 32 <= size; i += 32) {
      Pair a, b;
      std::memcpy(&a, at + i, 16);
      std::memcpy(&b, at + i + 16, 16);
      lanes0 += a;
      lanes1 += b;
    }
    lanes0 += lanes1;
    return lanes0[0] + lanes0[1];
  };
  benchmark::DoNotOptimize(sum(other.data(), other.size()));
  const auto start = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(sum(bytes.data(), 0x2000000));
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// What a one-block update must do at least: compare the image with the flash, 32 MiB that are
// equal nearly everywhere.
double compareEqualMs(const Bytes& a, const Bytes& b) {
  const auto start = std::chrono::steady_clock::now();
  size_t differing = 0;
  for (uint32_t block = 0; block < a.size(); block += kBlock) {
    differing += std::memcmp(a.data() + block, b.data() + block, kBlock) != 0;
  }
  benchmark::DoNotOptimize(differing);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

// What a check pass must do at least: bring 32 MiB of capsule into memory it owns.
double memcpy32MiBMs(const Bytes& source, Bytes& target) {
  const auto start = std::chrono::steady_clock::now();
  std::memcpy(target.data(), source.data(), 0x2000000);
  benchmark::DoNotOptimize(target.data());
  benchmark::ClobberMemory();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void BM_CompareAndCopy32MiB(benchmark::State& state) {
  const Bytes source = differsEverywhere();
  Bytes target = installed();
  for (auto _ : state) {
    state.PauseTiming();
    target = installed();
    state.ResumeTiming();
    compareAndCopyMs(source, target);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 0x2000000);
}

BENCHMARK(BM_WritePassDiffersEverywhere)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(7);
BENCHMARK(BM_WritePassDiffersInOneBlock)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(7);
BENCHMARK(BM_ValidationPass)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(7);
BENCHMARK(BM_CompareAndCopy32MiB)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// --- the summary -------------------------------------------------------------------------------

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// CPU (user and system) of one run of a program, in milliseconds; its output is dropped.
double processMs(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) return -1;
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return -1;
  }
  auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// The yardsticks of a short command: a process that maps a 32 MiB flash (a memfd and its
// mapping) and fills [offset, offset + size) of it: nothing for a command that reads none of the
// flash, the regions a command reads, or all of it.
int mapFlash(uint32_t offset, uint32_t size) {
  if (offset > sim::kFlashSize || size > sim::kFlashSize - offset) return 1;
  const int fd = memfd_create("flash", MFD_CLOEXEC);
  if (fd < 0 || ftruncate(fd, sim::kFlashSize) != 0) return 1;
  void* p = mmap(nullptr, sim::kFlashSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return 1;
  std::memset(static_cast<uint8_t*>(p) + offset, 0xFF, size);
  munmap(p, sim::kFlashSize);
  close(fd);
  return 0;
}

void printPass(const char* name, const Figures& f, const std::vector<Term>& terms) {
  Term parts{"", 0, 0, 0}, all{"", 0, 0, 0};
  for (const Term& t : terms) {
    for (Term* sum : {&all, t.ours ? nullptr : &parts}) {
      if (sum == nullptr) continue;
      sum->calls += t.calls;
      sum->maps += t.maps;
      sum->smis += t.smis;
    }
  }
  auto u = [](uint64_t v) { return static_cast<unsigned long long>(v); };
  std::printf("%-17s made: calls %5llu  maps %2llu  SMIs %5llu\n", name, u(f.calls), u(f.maps),
              u(f.smis));
  std::printf("%-17s minimum: calls %5llu  maps %2llu  SMIs %5llu (with ours: %llu, %llu, %llu)\n",
              "", u(parts.calls), u(parts.maps), u(parts.smis), u(all.calls), u(all.maps),
              u(all.smis));
  for (const Term& t : terms) {
    if (t.calls == 0) continue;
    std::printf("    %5llu calls %2llu maps %5llu SMIs  %s%s\n", u(t.calls), u(t.maps), u(t.smis),
                t.ours ? "(ours) " : "", t.why);
  }
  std::string ops;
  for (const auto& [op, n] : f.ops) ops += " " + op + " " + std::to_string(n);
  std::printf("    made by name:%s\n", ops.c_str());
}

void summary(const std::string& self) {
  const auto key = sim::capsule::readKeyFile(test_paths::source("tools/flashctl/demo-signing.key"));
  const Bytes oneBlock = sim::capsule::makeCapsule(differsInOneBlock(), key);
  const Bytes everywhere = sim::capsule::makeCapsule(differsEverywhere(), key);
  constexpr int kRounds = 21;

  // The machine may be shared: each round times a baseline right before and right after its
  // subject, and the subject's ratio to the mean of the two is that round's figure. Load that
  // comes and goes then weighs on both sides of a ratio alike; the median of the ratios is the
  // figure, the quartiles show how much the rounds agreed.
  struct Paired {
    std::vector<double> subject, baseline, ratio;
    void add(double before, double ms, double after) {
      const double base = (before + after) / 2;
      subject.push_back(ms);
      baseline.push_back(base);
      ratio.push_back(ms / base);
    }
  };
  Paired one, all, check;
  std::vector<double> clockOne, clockAll, passOne, passAll;
  const Bytes source = differsEverywhere();
  const Bytes same = installed();
  Bytes flash = installed();
  Bytes copyTarget(0x2000000, 0);
  auto copyOnce = [&] {
    flash = installed();
    return compareAndCopyMs(source, flash);
  };
  auto equalOnce = [&] {
    flash = installed();
    return compareEqualMs(same, flash);
  };
  double loads[3] = {};
  const int loadsRead = getloadavg(loads, 3);
  for (int i = 0; i < kRounds; ++i) {
    const double equalBefore = equalOnce();
    const Figures o = runPass(oneBlock, Pass::Update, false);
    one.add(equalBefore, o.ownMs, equalOnce());
    const double copyBefore = copyOnce();
    const Figures a = runPass(everywhere, Pass::Update, false);
    all.add(copyBefore, a.ownMs, copyOnce());
    const double memcpyBefore = memcpy32MiBMs(source, copyTarget);
    const Figures c = runPass(oneBlock, Pass::Validation, false);
    check.add(memcpyBefore, c.ownMs, memcpy32MiBMs(source, copyTarget));
    clockOne.push_back(o.clockMs);
    clockAll.push_back(a.clockMs);
    passOne.push_back(o.totalMs);
    passAll.push_back(a.totalMs);
  }
  double loadsAfter[3] = {};
  const int loadsAfterRead = getloadavg(loadsAfter, 3);
  const double base = median(all.baseline);
  std::printf(
      "\n== goals, medians of %d rounds. The library's own CPU: the pass's time less the "
      "time inside driver calls and less the clock reads that time them (%.1f ns a call "
      "outside its timed stretch, measured in this run), with the flash window and the "
      "capsule buffer touched before the pass (page faults excluded). A process: its user "
      "and system CPU. A goal's ratio is that of the fastest round of the pass to the fastest "
      "of its baseline, each timed right before and after the pass in the same round; beside "
      "it the median of the rounds' own ratios (quartiles in brackets).\n",
      kRounds, bracketOutsideNs());
  cpu_set_t pinned;
  CPU_ZERO(&pinned);
  const bool onOne = sched_getaffinity(0, sizeof pinned, &pinned) == 0 && CPU_COUNT(&pinned) == 1;
  std::printf("%-44s %s; load average %.2f %.2f %.2f before, %.2f after, on %ld cores\n", "machine",
              onOne ? "pinned to one core" : "not pinned", loadsRead == 3 ? loads[0] : -1.0,
              loadsRead == 3 ? loads[1] : -1.0, loadsRead == 3 ? loads[2] : -1.0,
              loadsAfterRead == 3 ? loadsAfter[0] : -1.0, sysconf(_SC_NPROCESSORS_ONLN));
  const double equalBase = median(one.baseline);
  const double copyBase = median(check.baseline);
  std::printf("%-44s %7.2f ms  (the full rewrite's baseline)\n", "compare-and-copy of 32 MiB",
              base);
  std::printf("%-44s %7.2f ms  (the one-block update's baseline)\n",
              "compare of two equal 32 MiB buffers", equalBase);
  std::printf("%-44s %7.2f ms  (the check pass's baseline)\n", "memcpy of 32 MiB", copyBase);
  std::printf("%-44s %7.2f ms and %.2f ms (pass, simulator included: %.2f ms and %.2f ms)\n",
              "  clock reads taken off: one block, full", median(clockOne), median(clockAll),
              median(passOne), median(passAll));
  auto quartile = [](std::vector<double> values, size_t q) {
    std::sort(values.begin(), values.end());
    return values[(values.size() - 1) * q / 4];
  };
  // Load only ever adds time: the fastest round of each side is the least disturbed, and their
  // ratio the figure the goal is held to. The median of the rounds' own ratios is beside it.
  auto goal = [&](const char* what, const Paired& p, const char* target, const char* before) {
    const double fastest = *std::min_element(p.subject.begin(), p.subject.end());
    const double fastestBase = *std::min_element(p.baseline.begin(), p.baseline.end());
    std::printf(
        "%-44s %7.2f ms  ratio %5.2fx (fastest rounds; paired median %.2fx [%.2f-%.2f])  goal "
        "%s  (%s)\n",
        what, fastest, fastest / fastestBase, median(p.ratio), quartile(p.ratio, 1),
        quartile(p.ratio, 3), target, before);
  };
  goal("one-block update, library's own CPU", one, "<= 1.15x (equal compare)",
       "against compare-and-copy before: 1.1x");
  goal("full rewrite, library's own CPU", all, "<= 1.4x (compare-and-copy)",
       "review 2.1x; main before 3.97x");
  goal("check pass, library's own CPU", check, "<= 1.3x (memcpy)",
       "review 1.6-2.3x: the capsule read three times; 1.07-1.35x read twice");
  std::vector<double> reads;
  for (int i = 0; i < kRounds; ++i) reads.push_back(read32MiBMs(source));
  std::printf("%-44s %7.2f ms  ratio %5.2fx (a pass reads 32 MiB twice at least)\n",
              "  one read of 32 MiB from memory", median(reads), median(reads) / base);

  // The flash each command reads. flashctl info: the update library maps the ROM page window
  // (16 MiB, the top page) to find the identity block, which also holds NVRAM. itemctl get: the
  // plug-in's variables, in NVRAM.
  const sim::image::Region& nvram = sim::image::region("NVRAM");
  static_assert(sim::image::kTopPageStart <= sim::nvram::kRegionOffset);
  auto yardstick = [&](uint32_t offset, uint32_t size) {
    return std::vector<std::string>{self, "--map-flash", std::to_string(offset),
                                    std::to_string(size)};
  };
  std::vector<double> mapOnly, mapFill, infoNeeds, getNeeds, info, get;
  for (int i = 0; i < kRounds; ++i) {
    mapOnly.push_back(processMs(yardstick(0, 0)));
    mapFill.push_back(processMs(yardstick(0, sim::kFlashSize)));
    infoNeeds.push_back(processMs(
        yardstick(sim::image::kTopPageStart, sim::kFlashSize - sim::image::kTopPageStart)));
    getNeeds.push_back(processMs(yardstick(nvram.offset, nvram.size)));
    info.push_back(processMs({test_paths::bin("flashctl"), "info"}));
    get.push_back(processMs({test_paths::bin("itemctl"), "get", "00060001"}));
  }
  const double mapped = median(mapOnly);
  std::printf("%-44s %7.2f ms\n", "process mapping a 32 MiB flash", mapped);
  std::printf("%-44s %7.2f ms  (for reference)\n", "process mapping and filling a 32 MiB flash",
              median(mapFill));
  std::printf("%-44s %7.2f ms\n", "  and filling the top page (16 MiB)", median(infoNeeds));
  std::printf("%-44s %7.2f ms\n", "  and filling NVRAM (128 KiB)", median(getNeeds));
  auto process = [](const char* what, double ms, double ratio, const char* target,
                    const char* before) {
    std::printf("%-44s %7.2f ms  ratio %5.2fx  goal %s  (%s)\n", what, ms, ratio, target, before);
  };
  process("flashctl info, whole process", median(info), median(info) / median(infoNeeds),
          "<= 2x (mapping the flash, filling the top page)", "review 0.10 s; main before 85.9 ms");
  process("itemctl get 00060001, whole process", median(get), median(get) / median(getNeeds),
          "<= 2x (mapping the flash, filling NVRAM)", "review 0.10 s; main before 88.2 ms");
  std::printf("%-44s %7.2fx and %.2fx of a process that only maps the flash\n", "  (for reference)",
              median(info) / mapped, median(get) / mapped);

  std::printf(
      "\n== driver calls per pass beside the fewest the sequence allows (callback 0, "
      "options 0, the update after its validation pass)\n");
  const Bytes oneBlockImage = differsInOneBlock();
  const Bytes everywhereImage = differsEverywhere();
  auto commands = [](const Bytes& image) {
    const Minimum m = minimumFor(image);
    return m.erases + m.writes;
  };
  printPass("validation pass", runPass(oneBlock, Pass::Validation, true),
            validationTerms(holdsSicfRecord(oneBlockImage)));
  printPass("one-block update", runPass(oneBlock, Pass::Update, true),
            updateTerms(holdsSicfRecord(oneBlockImage), commands(oneBlockImage)));
  printPass("full rewrite", runPass(everywhere, Pass::Update, true),
            updateTerms(holdsSicfRecord(everywhereImage), commands(everywhereImage)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--map-flash") == 0) {
    return mapFlash(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0)),
                    static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0)));
  }
  // --profile full|one|check [rounds]: only that pass, for a profiler (see PerfGate).
  if ((argc == 3 || argc == 4) && std::strcmp(argv[1], "--profile") == 0) {
    const auto key =
        sim::capsule::readKeyFile(test_paths::source("tools/flashctl/demo-signing.key"));
    const bool full = std::strcmp(argv[2], "full") == 0;
    const Bytes capsule =
        sim::capsule::makeCapsule(full ? differsEverywhere() : differsInOneBlock(), key);
    const Pass pass = std::strcmp(argv[2], "check") == 0 ? Pass::Validation : Pass::Update;
    const int rounds = argc == 4 ? std::atoi(argv[3]) : 7;
    for (int i = 0; i < rounds; ++i) {
      const Figures f = runPass(capsule, pass, false);
      std::printf("pass %.2f ms, own %.2f ms (clock reads %.2f ms taken off)\n", f.totalMs, f.ownMs,
                  f.clockMs);
    }
    return 0;
  }
  // One core, the one it started on, for the benchmarks and the summary alike (and the
  // processes they start): no migration between a baseline and its subject.
  if (const int cpu = sched_getcpu(); cpu >= 0) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    if (sched_setaffinity(0, sizeof one, &one) != 0) {
      std::fprintf(stderr, "update_bench: not pinned to core %d (%s)\n", cpu, std::strerror(errno));
    }
  }
  const bool summaryOnly = argc == 2 && std::strcmp(argv[1], "--summary-only") == 0;
  if (!summaryOnly) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
  }
  char self[4096] = {};
  if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) return 1;
  summary(self);
  return 0;
}
