/*
 * Hands tests the locations the build compiles in as string macros, so nothing is searched for at
 * run time. The paths returned by reference are built on first call and stay valid until static
 * destruction at exit.
 */
#include "tests/support/test_paths.h"

#include "test_paths_config.h"

namespace test_paths {

std::string bin(std::string_view name) {
  return binDir() + "/" + std::string(name);
}

const std::string& binDir() {
  static const std::string dir = TEST_PATHS_BIN_DIR;
  return dir;
}

std::string source(std::string_view path) {
  return std::string(TEST_PATHS_SOURCE_DIR "/") + std::string(path);
}

const std::string& quellan32() {
  static const std::string path = TEST_PATHS_QUELLAN32;
  return path;
}

const std::string& lomvari() {
  static const std::string path = TEST_PATHS_LOMVARI;
  return path;
}

const std::string& probePlugin() {
  static const std::string path = TEST_PATHS_PROBE_PLUGIN;
  return path;
}

}  // namespace test_paths
