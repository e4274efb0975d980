/*
 * Gives flashctl tests their own directories, strict reads and simple writes, and makes one
 * release per suite. ReleaseSuite keeps its directory in a static pointer that is set before the
 * suite's first test and cleared after its last.
 */
#include "tests/support/flashsim_files.h"

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <stdexcept>

#include "tests/support/test_paths.h"

namespace testing_support {

TempDir::TempDir() {
  static std::atomic<int> next{0};
  // The process id separates test programs running at once; the counter separates directories
  // within one.
  dir_ = std::filesystem::temp_directory_path() /
         ("flashsim-" + std::to_string(::getpid()) + "-" + std::to_string(next++));
  // Clears what an earlier process with the same id may have left.
  std::filesystem::remove_all(dir_);
  std::filesystem::create_directories(dir_);
}

TempDir::~TempDir() {
  std::error_code ignored;
  // The error_code form keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(dir_, ignored);
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  // Opening at the end makes tellg the file size; seekg then rewinds.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error(path + ": cannot be read");
  std::vector<uint8_t> bytes(static_cast<size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in) throw std::runtime_error(path + ": cannot be read");
  return bytes;
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
}

void WriteText(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
}

ProgramRun Flashctl(const std::vector<std::string>& args) {
  return RunProgram(test_paths::bin("flashctl"), args);
}

TempDir* ReleaseSuite::files_ = nullptr;

void ReleaseSuite::SetUpTestSuite() {
  files_ = new TempDir;
  // The capsule is made from this image, and a failed ASSERT returns before that step.
  ASSERT_EQ(Flashctl({"make-image", releaseImage()}).exitCode, 0);
  ASSERT_EQ(Flashctl({"make-capsule", releaseImage(), capsule()}).exitCode, 0);
}

void ReleaseSuite::TearDownTestSuite() {
  delete files_;
  files_ = nullptr;
}

}  // namespace testing_support
