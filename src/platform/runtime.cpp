// The few run-time routines the compiler may emit calls to. Windows builds link no C run-time,
// so they come from here; the loops must not be turned back into calls to themselves.
#include <cstddef>
#include <cstdint>

#define NO_LIBCALL __attribute__((optimize("no-tree-loop-distribute-patterns"), used))

extern "C" {

NO_LIBCALL void* memcpy(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  while (n-- != 0) *d++ = *s++;
  return dst;
}

NO_LIBCALL void* memmove(void* dst, const void* src, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  if (d < s) {
    while (n-- != 0) *d++ = *s++;
  } else {
    while (n-- != 0) d[n] = s[n];
  }
  return dst;
}

NO_LIBCALL void* memset(void* dst, int value, size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  while (n-- != 0) *d++ = static_cast<unsigned char>(value);
  return dst;
}

NO_LIBCALL int memcmp(const void* a, const void* b, size_t n) {
  const auto* x = static_cast<const unsigned char*>(a);
  const auto* y = static_cast<const unsigned char*>(b);
  for (; n != 0; --n, ++x, ++y) {
    if (*x != *y) return *x < *y ? -1 : 1;
  }
  return 0;
}

// GCC on mingw calls __main from any function named main to run static constructors;
// there are none.
NO_LIBCALL void __main() {}
}
