// Running a built program as a user runs it: its output, its errors and its exit code.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct ProgramRun {
  int exitCode = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// With input, the program reads it on its standard input; without, it inherits this one's.
ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& args,
                      const std::optional<std::string>& input = std::nullopt);

// What a program wrote to a file (its output, its log); empty when there is none.
std::string ReadOutputFile(const std::string& path);

}  // namespace testing_support
