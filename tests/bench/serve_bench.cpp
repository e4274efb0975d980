// itemctl serve under load: 50 clients on loopback for 30 s (SERVE_BENCH_SECONDS to change it),
// the latency of /metrics and /data.json, errors, and the plug-in calls per poll, which must not
// grow with the number of clients.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/serve_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// Minus one stands for a count that could not be had, because the scrape failed or its line was
// absent; a real count is never negative.
struct PollCalls {
  long plugin = -1;
  long driver = -1;
};

PollCalls pollCalls(httplib::Client& client) {
  PollCalls calls;
  const auto res = client.Get("/metrics");
  if (!res || res->status != 200) return calls;
  std::smatch match;
  // The leading newline ties the name to the start of a line, so text that mentions it further
  // along a line does not match. The matches point into res->body, which res keeps alive here.
  if (std::regex_search(res->body, match, std::regex("\nitemctl_poll_plugin_calls (\\d+)"))) {
    calls.plugin = std::stol(match[1]);
  }
  if (std::regex_search(res->body, match, std::regex("\nitemctl_poll_driver_calls (\\d+)"))) {
    calls.driver = std::stol(match[1]);
  }
  return calls;
}

// Takes a copy, so sorting leaves the caller's samples in their order.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // The index is cut to a whole number: 10 values at 0.50 give index 5, the sixth smallest. The
  // min keeps p = 1 from reading past the end.
  const size_t at = std::min(values.size() - 1, static_cast<size_t>(p * values.size()));
  return values[at];
}

}  // namespace

int main() {
  constexpr int kClients = 50;
  const char* seconds = std::getenv("SERVE_BENCH_SECONDS");
  // atoi yields 0 for text that is not a number, which max raises to one second.
  const int duration = seconds != nullptr ? std::max(1, std::atoi(seconds)) : 30;
  // Port 0 lets the system pick a free port, so clients must ask server.port(). The limit of 64
  // leaves room for the 50 clients and the probe.
  testing_support::ServeProcess server(
      {"serve", "--listen", "127.0.0.1:0", "--interval", "1000", "--max-clients", "64"});
  httplib::Client probe("127.0.0.1", server.port());
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // Must be read before the client threads start, as it is the baseline for the loaded figure.
  const PollCalls idle = pollCalls(probe);

  std::atomic<long> errors{0};
  // Each thread appends only to its own inner vector and the outer ones are never resized, so no
  // lock is needed; errors is shared and therefore atomic.
  std::vector<std::vector<double>> metricsMs(kClients), dataMs(kClients);
  const auto end = Clock::now() + std::chrono::seconds(duration);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, i] {
      httplib::Client client("127.0.0.1", server.port());
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      for (long n = 0; Clock::now() < end; ++n) {
        // Even and odd clients start on different endpoints and then alternate, so both are under
        // load at once.
        const bool metrics = (n + i) % 2 == 0;
        const auto started = Clock::now();
        const auto res = client.Get(metrics ? "/metrics" : "/data.json");
        const double ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        // A failed request counts as an error and its time is left out of the percentiles.
        if (!res || res->status != 200 || res->body.empty()) {
          ++errors;
          continue;
        }
        (metrics ? metricsMs : dataMs)[i].push_back(ms);
      }
    });
  }
  // Samples halfway, 15 s into a 30 s run, because the load is gone once the threads are joined.
  std::this_thread::sleep_for(std::chrono::seconds(duration) / 2);
  const PollCalls loaded = pollCalls(probe);
  // The merge below reads the threads' vectors, so every one must have ended first.
  for (std::thread& t : clients) t.join();

  std::vector<double> metrics, data;
  for (int i = 0; i < kClients; ++i) {
    metrics.insert(metrics.end(), metricsMs[i].begin(), metricsMs[i].end());
    data.insert(data.end(), dataMs[i].begin(), dataMs[i].end());
  }
  std::printf("itemctl serve: %d clients on loopback for %d s, %zu requests, %ld errors\n",
              kClients, duration, metrics.size() + data.size(), errors.load());
  std::printf("  %-11s %10s %10s %10s\n", "endpoint", "requests", "p50 ms", "p99 ms");
  std::printf("  %-11s %10zu %10.3f %10.3f\n", "/metrics", metrics.size(),
              percentile(metrics, 0.50), percentile(metrics, 0.99));
  std::printf("  %-11s %10zu %10.3f %10.3f\n", "/data.json", data.size(), percentile(data, 0.50),
              percentile(data, 0.99));
  std::printf("  plug-in calls per poll: %ld idle, %ld under load (driver calls %ld, %ld)\n",
              idle.plugin, loaded.plugin, idle.driver, loaded.driver);
  // The test above zero keeps two failed scrapes, both -1, from passing as equal.
  const bool steady = idle.plugin > 0 && idle.plugin == loaded.plugin && idle.driver == loaded.driver;
  std::printf("  goals: 0 errors %s; calls per poll independent of the clients %s\n",
              errors == 0 ? "met" : "NOT met", steady ? "met" : "NOT met");
  server.stop();
  return errors == 0 && steady ? 0 : 1;
}
