// The update library's write pass on the simulated board, in host CPU time: a capsule that
// differs from the installed image everywhere, and one that differs in one 4 KiB block of
// FV_MAIN, beside a plain 32 MiB compare-and-copy measured in the same run. The counters give
// the erase and write commands each pass sent, beside the fewest the update sequence allows.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

#include "sim/boards/board_file.h"
#include "sim/boards/default_image.h"
#include "sim/firmware/capsule.h"
#include "test_paths.h"
#include "tests/support/board_fixture.h"
#include "tests/support/update_loader.h"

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

void writePass(benchmark::State& state, const Bytes& image) {
  const auto key = sim::capsule::readKeyFile(SOURCE_DIR "/tools/flashctl/demo-signing.key");
  Bytes capsule = sim::capsule::makeCapsule(image, key);
  const Minimum minimum = minimumFor(image);
  uint64_t erases = 0, writes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // A fresh board and a freshly loaded library each time, as a new flashing run has them.
    auto board = std::make_unique<testing_support::ScopedBoard>();
    auto library = std::make_unique<update_testing::LoadedLomvari>();
    library->callerId() = 0x0100;
    Bytes buffer = capsule;
    if (library->check(buffer.data(), 0, 0) != 0) state.SkipWithError("validation refused");
    const auto before = (*board)->counters();
    state.ResumeTiming();
    const uint32_t status = library->update(buffer.data(), 0, 0);
    state.PauseTiming();
    if (status != 0) state.SkipWithError("update refused");
    erases = (*board)->counters().flashErases - before.flashErases;
    writes = (*board)->counters().flashWrites - before.flashWrites;
    library.reset();
    board.reset();
    state.ResumeTiming();
  }
  state.counters["erases"] = static_cast<double>(erases);
  state.counters["erases_min"] = static_cast<double>(minimum.erases);
  state.counters["writes"] = static_cast<double>(writes);
  state.counters["writes_min"] = static_cast<double>(minimum.writes);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 0x2000000);
}

void BM_WritePassDiffersEverywhere(benchmark::State& state) {
  static const Bytes image = differsEverywhere();
  writePass(state, image);
}

void BM_WritePassDiffersInOneBlock(benchmark::State& state) {
  static const Bytes image = differsInOneBlock();
  writePass(state, image);
}

// What the write pass is up against: compare 32 MiB in 4 KiB blocks and copy the differing ones.
void BM_CompareAndCopy32MiB(benchmark::State& state) {
  const Bytes source = differsEverywhere();
  Bytes target = installed();
  for (auto _ : state) {
    state.PauseTiming();
    target = installed();
    state.ResumeTiming();
    for (uint32_t b = 0; b < source.size(); b += kBlock) {
      if (std::memcmp(source.data() + b, target.data() + b, kBlock) != 0) {
        std::memcpy(target.data() + b, source.data() + b, kBlock);
      }
    }
    benchmark::DoNotOptimize(target.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 0x2000000);
}

BENCHMARK(BM_WritePassDiffersEverywhere)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_WritePassDiffersInOneBlock)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_CompareAndCopy32MiB)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
