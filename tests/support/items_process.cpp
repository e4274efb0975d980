/*
 * Starts a program with its output and errors sent to temporary files, waits for it to end, and
 * reads the files back into the result. Files rather than pipes mean the child cannot block on a
 * full pipe while the parent waits. The captured error text is also handed to the violation notes
 * before the result is returned.
 */
#include "tests/support/items_process.h"

#include "tests/support/violations.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace testing_support {

std::string ReadOutputFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

ProgramRun RunProgram(const std::string& path, const std::vector<std::string>& args,
                      const std::optional<std::string>& input) {
  // mkstemp replaces the X characters in place, so these names must be writable arrays.
  char outName[] = "/tmp/items_run_out_XXXXXX";
  char errName[] = "/tmp/items_run_err_XXXXXX";
  char inName[] = "/tmp/items_run_in_XXXXXX";
  const int outFd = mkstemp(outName);
  const int errFd = mkstemp(errName);
  const int inFd = input ? mkstemp(inName) : -1;
  if (outFd < 0 || errFd < 0 || (input && inFd < 0)) {
    throw std::runtime_error("cannot make temporary files");
  }
  if (input) {
    std::ofstream(inName, std::ios::binary | std::ios::trunc) << *input;
    close(inFd);
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input) posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, inName, O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  std::vector<char*> argv;
  // These pointers borrow from path and args, which therefore have to stay unchanged until the
  // spawn call returns.
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(outFd);
  close(errFd);
  ProgramRun run;
  if (spawned == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A child ended by a signal fails this test and keeps the default exit code of -1.
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  }
  run.out = ReadOutputFile(outName);
  run.err = ReadOutputFile(errName);
  unlink(outName);
  unlink(errName);
  if (input) unlink(inName);
  // Thrown only after the unlinks, so a failed start leaves no temporary files behind.
  if (spawned != 0) throw std::runtime_error("cannot start " + path);
  NoteViolationsPrinted(path, run.err);
  return run;
}

}  // namespace testing_support
