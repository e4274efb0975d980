// A program with one undefined-behaviour finding and nothing else wrong: it ends with 0 unless
// the sanitizers stop it. Its test passes only when they do, so a build that lets sanitizer
// reports recover fails it.
#include <cstdint>
#include <cstdio>
#include <cstring>

int main() {
  alignas(4) unsigned char bytes[8];
  std::memset(bytes, 0x5A, sizeof bytes);
  volatile uintptr_t odd = reinterpret_cast<uintptr_t>(bytes) + 1;
  const uint32_t& misaligned = *reinterpret_cast<const uint32_t*>(odd);
  std::printf("read 0x%08X\n", static_cast<unsigned>(misaligned));
  return 0;
}
