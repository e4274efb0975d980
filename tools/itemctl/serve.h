// itemctl serve: the plug-in's items over HTTP (JSON, Prometheus metrics, server-sent events and a
// dashboard page), from one load of the plug-in that one thread owns.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/itemctl/item_host.h"

namespace sim {
class Board;
}

namespace itemctl {

struct ServeOptions {
  std::string listen = "127.0.0.1:8086";
  bool allowRemote = false;             // a non-loopback address is asked for explicitly
  std::vector<std::string> allowHosts;  // Host names accepted besides IP literals and localhost
  uint32_t intervalMs = 1000;
  bool allowSet = false;
  std::string tokenFile;
  uint32_t maxClients = 64;  // connections served at once; more wait in the system's queue
  uint64_t durationMs = 0;   // real time to serve for; 0: until interrupted
  bool json = false;
};

// A serve option that cannot be used (exit 2).
class ServeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What can be checked before the board is built; empty when all is well.
std::string serveOptionsError(const ServeOptions& options);

// Serves until interrupted (SIGINT, SIGTERM) or the duration has passed; the exit code.
int runServe(const PluginHost& host, sim::Board& board, const ServeOptions& options);

}  // namespace itemctl
