// Running a built program as a user runs it: its output, its errors and its exit code.
#pragma once

#include <string>
#include <vector>

namespace testing_support {

struct ProgramRun {
  int exitCode = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& args);

}  // namespace testing_support
