// Why an item's get answered a failing status, in a few words, for summary.
#pragma once

#include <cstdint>
#include <string>

#include "item/item.h"

namespace itemctl {

// Empty for a status that succeeded. tokenGiven: the call carried a token of the user's.
std::string failureReason(const quellan::ItemDescriptor& d, uint32_t status, bool tokenGiven);

}  // namespace itemctl
