// itemctl serve run in the background as a user starts it, on a port the system picks.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testing_support {

class ServeProcess {
 public:
  // Starts the built itemctl with args (which should include serve and --listen 127.0.0.1:0)
  // and waits for its first line, which names the port. Throws when it does not come.
  explicit ServeProcess(const std::vector<std::string>& args);
  ~ServeProcess();
  ServeProcess(const ServeProcess&) = delete;
  ServeProcess& operator=(const ServeProcess&) = delete;

  int port() const { return port_; }
  // Interrupts it as Ctrl-C does and waits: the exit code, -1 when it did not exit normally.
  int stop();
  std::string errors() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  std::string outPath_;
  std::string errPath_;
};

}  // namespace testing_support
