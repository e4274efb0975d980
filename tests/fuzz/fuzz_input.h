// Reading a fuzz input as a stream of fields; past its end every field reads as zero bytes, so a
// target never needs to check lengths before it asks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string_view>

namespace fuzzing {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ >= size_; }
  size_t remaining() const { return size_ - at_; }

  template <class T>
  T take() {
    T value{};
    const size_t n = remaining() < sizeof(T) ? remaining() : sizeof(T);
    if (n != 0) std::memcpy(&value, data_ + at_, n);
    at_ += n;
    return value;
  }
  // Up to count bytes, fewer at the end.
  std::span<const uint8_t> bytes(size_t count) {
    const size_t n = remaining() < count ? remaining() : count;
    std::span<const uint8_t> out(data_ + at_, n);
    at_ += n;
    return out;
  }
  std::span<const uint8_t> rest() { return bytes(remaining()); }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// The runner's own check that a crashing input fails the replay: with FUZZ_PLANTED_FINDING set,
// the input "crash" aborts the target. Never set outside that check.
inline void plantedFinding(const uint8_t* data, size_t size) {
  static const bool armed = std::getenv("FUZZ_PLANTED_FINDING") != nullptr;
  if (armed && std::string_view(reinterpret_cast<const char*>(data), size) == "crash") std::abort();
}

}  // namespace fuzzing
