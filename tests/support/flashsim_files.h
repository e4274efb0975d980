// Files for tests that run flashctl: a temporary directory per test, whole-file reads and
// writes, and flashctl itself.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/support/items_process.h"

namespace testing_support {

// A fresh directory, removed with everything in it at the end of the scope.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  const std::filesystem::path& dir() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

std::vector<uint8_t> ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes);
void WriteText(const std::string& path, const std::string& text);

ProgramRun Flashctl(const std::vector<std::string>& args);

// The run's standard output as one JSON value; a test failure (and null) when it is not JSON.
template <class Json = nlohmann::json>
Json ParseOutput(const ProgramRun& run) {
  try {
    return Json::parse(run.out);
  } catch (const typename Json::parse_error& error) {
    ADD_FAILURE() << "not JSON: " << error.what() << "\n" << run.out << run.err;
    return Json();
  }
}

// Suites whose tests share one release made by flashctl: its image and its signed capsule.
class ReleaseSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  static std::string releaseImage() { return files_->path("new.bin"); }
  static std::string capsule() { return files_->path("new.cap"); }

 private:
  static TempDir* files_;
};

}  // namespace testing_support
