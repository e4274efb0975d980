// The host's side of the stand-in VIMBEL library: what the loaded plug-in registered.
#pragma once

#include <cstddef>

#include "item/vimbel.h"

extern "C" {
// Registrations since the last reset, in the order Register was called.
size_t vimbel_registration_count();
// False when index is out of range; the outputs are left alone then.
bool vimbel_registration(size_t index, quellan::DescribeEntry* describe, quellan::GetEntry* get,
                         quellan::SetEntry* set);
void vimbel_reset();
}
