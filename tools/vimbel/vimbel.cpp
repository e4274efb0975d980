/*
 * Keeps the describe, get and set entries that plug-ins pass to Register, and lets the host count
 * them, read them back by index and clear them. All of it is one process-wide list, and each
 * function holds the same mutex while touching it. Indexes follow registration order and start
 * again from 0 after a reset.
 */
#include <mutex>
#include <vector>

#include "tools/vimbel/vimbel_host.h"

namespace {

struct Registration {
  quellan::DescribeEntry describe;
  quellan::GetEntry get;
  quellan::SetEntry set;
};

std::mutex g_mutex;
std::vector<Registration> g_registrations;

}  // namespace

extern "C" {

uint32_t VIMBEL_CALL Register(quellan::DescribeEntry describe, quellan::GetEntry get,
                              quellan::SetEntry set) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_registrations.push_back({describe, get, set});
  return 1;
}

size_t vimbel_registration_count() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_registrations.size();
}

bool vimbel_registration(size_t index, quellan::DescribeEntry* describe, quellan::GetEntry* get,
                         quellan::SetEntry* set) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (index >= g_registrations.size()) return false;
  const Registration& r = g_registrations[index];
  // A null output is skipped, so a caller can ask for just one of the three entries.
  if (describe != nullptr) *describe = r.describe;
  if (get != nullptr) *get = r.get;
  if (set != nullptr) *set = r.set;
  return true;
}

void vimbel_reset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_registrations.clear();
}

}  // extern "C"
