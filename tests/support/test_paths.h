// Where the built programs of this configuration are. The test programs' own objects are shared
// by the configurations of one word size (the checked build links the native build's), so the
// places come from the support library each configuration builds for itself.
#pragma once

#include <string>
#include <string_view>

namespace test_paths {

// A program or library of this configuration's bin folder, by file name.
std::string bin(std::string_view name);
const std::string& binDir();
// A file of the source tree, by its path there.
std::string source(std::string_view path);
// Empty where this configuration does not build it.
const std::string& quellan32();
const std::string& lomvari();
const std::string& probePlugin();

}  // namespace test_paths
