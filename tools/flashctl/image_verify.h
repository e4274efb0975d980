// flashctl verify: the installed image read back, held region by region against the capsule's
// image, allowing for what an update with these options changes on purpose.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace flashctl {

struct RegionVerdict {
  std::string name;
  uint32_t offset = 0;
  uint32_t size = 0;
  // "same", "differs", or "not written" (the update leaves the region as it was).
  std::string verdict;
  uint32_t firstDifference = 0;  // image offset, for "differs"
  uint32_t differences = 0;      // bytes, or variables and records where those are compared
  std::string note;              // what was allowed for, or why it differs
};

struct Verification {
  std::vector<RegionVerdict> regions;
  bool passed = true;
};

// Both spans hold a 32 MiB image; options is the option word the update ran with.
Verification verifyImage(std::span<const uint8_t> installed, std::span<const uint8_t> image,
                         uint32_t options);

// The installed firmware as its identity block "$BOOTEFI$" describes it.
struct InstalledIdentity {
  bool found = false;
  uint8_t compatibility = 0;
  uint8_t major = 0;
  uint8_t minor = 0;
  std::string model;
  std::string brand;
  std::string project;
};
// From the top 16 MiB of the flash, where the block is searched for.
InstalledIdentity installedIdentity(std::span<const uint8_t> topPage);

}  // namespace flashctl
