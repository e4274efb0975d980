/*
 * Starts itemctl in the background with its output in temporary files, then polls the output until
 * a listening address appears and takes the port from it. pid_ tells the rest of the class whether
 * there is still a child to end: it goes back to -1 once the child has been waited for. The files
 * stay until destruction, so the errors can still be read after a stop.
 */
#include "tests/support/serve_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <stdexcept>
#include <thread>

#include "tests/support/items_process.h"
#include "tests/support/test_paths.h"

extern char** environ;

namespace testing_support {

ServeProcess::ServeProcess(const std::vector<std::string>& args) {
  char outName[] = "/tmp/serve_out_XXXXXX";
  char errName[] = "/tmp/serve_err_XXXXXX";
  const int outFd = mkstemp(outName);
  const int errFd = mkstemp(errName);
  if (outFd < 0 || errFd < 0) throw std::runtime_error("cannot make temporary files");
  outPath_ = outName;
  errPath_ = errName;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errFd, STDERR_FILENO);
  const std::string path = test_paths::bin("itemctl");
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const int spawned = posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(outFd);
  close(errFd);
  if (spawned != 0) throw std::runtime_error("cannot start itemctl");
  // The slash after the digits is required, so a partly written address cannot yield a shortened
  // port number.
  const std::regex listening(R"(http://[^ ]*:([0-9]+)/)");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::smatch match;
    const std::string out = ReadOutputFile(outPath_);
    if (std::regex_search(out, match, listening)) {
      port_ = std::stoi(match[1]);
      return;
    }
    int status = 0;
    // With WNOHANG this returns 0 while the child runs. Getting the pid back means the child has
    // ended and been reaped, so its number must not be signalled again.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("itemctl serve ended before listening: " + ReadOutputFile(errPath_));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A constructor that throws gets no destructor call, so the child has to be killed and reaped
  // here.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  throw std::runtime_error("itemctl serve did not start listening: " + ReadOutputFile(errPath_));
}

int ServeProcess::stop() {
  // A second call ends here with -1, as the first one cleared pid_.
  if (pid_ < 0) return -1;
  kill(pid_, SIGINT);
  int status = 0;
  waitpid(pid_, &status, 0);
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ServeProcess::errors() const {
  return ReadOutputFile(errPath_);
}

ServeProcess::~ServeProcess() {
  // Still running means stop() was not called; the wait after the kill keeps the child from
  // staying a zombie.
  if (pid_ >= 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  unlink(outPath_.c_str());
  unlink(errPath_.c_str());
}

}  // namespace testing_support
