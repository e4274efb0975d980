// Prints a board file whose processors answer CPUID as this machine's do, with as many
// processors as are online. Under Wine the plug-in executes CPUID itself and counts the
// processors Wine reports, which are the online ones whatever this process's affinity (a shell
// pinned to some of them made the two runs differ), so the Linux run must see the same machine.
#include <cpuid.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>

namespace {

struct Leaf {
  uint32_t leaf;
  uint32_t subleaf;
};

// Every leaf the plug-in asks for.
constexpr Leaf kLeaves[] = {
    {0x80000001, 0}, {0x80000008, 0}, {0x8000001E, 0}, {0x0B, 0}, {0x0B, 1}};

}  // namespace

int main() {
  const long online = sysconf(_SC_NPROCESSORS_ONLN);
  if (online < 1) return 1;
  const int count = static_cast<int>(online);
  uint32_t eax = 0, ebx = 0, ecx = 0, edx = 0;
  __cpuid_count(0x8000001E, 0, eax, ebx, ecx, edx);
  const uint32_t threadsPerCore = ((ebx >> 8) & 0xFF) + 1;
  std::printf(
      "{\n  \"cpus\": {\n    \"count\": %d,\n    \"threadsPerCore\": %u,\n    \"cpuid\": [\n",
      count, count % threadsPerCore == 0 ? threadsPerCore : 1);
  for (size_t i = 0; i < sizeof kLeaves / sizeof kLeaves[0]; ++i) {
    __cpuid_count(kLeaves[i].leaf, kLeaves[i].subleaf, eax, ebx, ecx, edx);
    std::printf(
        "      {\"leaf\": \"0x%X\", \"subleaf\": %u, \"eax\": \"0x%X\", \"ebx\": \"0x%X\", "
        "\"ecx\": \"0x%X\", \"edx\": \"0x%X\"}%s\n",
        kLeaves[i].leaf, kLeaves[i].subleaf, eax, ebx, ecx, edx,
        i + 1 < sizeof kLeaves / sizeof kLeaves[0] ? "," : "");
  }
  std::printf("    ]\n  }\n}\n");
  return 0;
}
