// itemctl serve against a real client on loopback: the documents it serves, the checks of the
// Host and Origin headers and of sets, its bounds, and a client that stalls.
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/flashsim_files.h"
#include "tests/support/items_process.h"
#include "tests/support/serve_process.h"
#include "tests/support/test_paths.h"

namespace {

using json = nlohmann::json;
using testing_support::ServeProcess;
using testing_support::TempDir;

constexpr const char* kToken = "serve-test-token-0123456789";

json Parse(const std::string& text) {
  const json doc = json::parse(text, nullptr, false);
  EXPECT_FALSE(doc.is_discarded()) << text.substr(0, 400);
  return doc;
}

std::vector<json> ItemsOf(const json& data) {
  std::vector<json> items;
  for (const json& group : data["groups"]) {
    for (const json& item : group["items"]) items.push_back(item);
  }
  return items;
}

std::string TokenFile(const TempDir& dir, const std::string& token = kToken) {
  const std::string path = dir.path("token");
  testing_support::WriteText(path, token + "\n");
  return path;
}

// Polls until the server has made a poll after `after`; the new document.
json DataAfter(httplib::Client& client, uint64_t after) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    const auto res = client.Get("/data.json");
    if (res && res->status == 200) {
      const json doc = Parse(res->body);
      if (doc["poll"]["number"].get<uint64_t>() > after) return doc;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ADD_FAILURE() << "no poll after " << after;
  return json();
}

TEST(ItemctlServe, DataJsonHoldsEveryRegisteredItemByGroup) {
  const auto listed = testing_support::RunProgram(test_paths::bin("itemctl"), {"list", "--json"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  const json registered = Parse(listed.out);
  ASSERT_EQ(registered.size(), 86u);

  ServeProcess server({"serve", "--listen", "127.0.0.1:0", "--interval", "60000"});
  httplib::Client client("127.0.0.1", server.port());
  const json data = DataAfter(client, 0);
  const std::vector<json> items = ItemsOf(data);
  ASSERT_EQ(items.size(), registered.size());
  for (size_t i = 0; i < items.size(); ++i) {
    SCOPED_TRACE(items[i].dump());
    EXPECT_EQ(items[i]["id"], registered[i]["id"]);
    EXPECT_EQ(items[i]["name"], registered[i]["name"]);
    EXPECT_EQ(items[i]["flags"], registered[i]["flags"]);
    for (const char* key : {"value", "status", "statusText", "unit", "reading"}) {
      EXPECT_TRUE(items[i].contains(key)) << key;
    }
  }
  // The groups are the ids' top bytes, in registration order.
  for (const json& group : data["groups"]) {
    for (const json& item : group["items"]) {
      EXPECT_EQ(item["id"].get<std::string>().substr(0, 4), group["group"].get<std::string>());
    }
  }
  // A reading carries its figure in its unit: a CPU temperature in °C, a fan in RPM.
  size_t temperatures = 0;
  for (const json& item : items) {
    if (item["unit"] == "°C" && item["reading"].is_number()) {
      ++temperatures;
      EXPECT_DOUBLE_EQ(item["reading"].get<double>(), item["value"].get<int32_t>() / 10.0);
    }
  }
  EXPECT_GT(temperatures, 0u);
  EXPECT_GT(data["poll"]["pluginCalls"].get<uint64_t>(), 0u);
  EXPECT_EQ(server.stop(), 0) << server.errors();
}

TEST(ItemctlServe, MetricsPassPromtoolAndAgreeWithTheData) {
  ServeProcess server({"serve", "--listen", "127.0.0.1:0", "--interval", "60000"});
  httplib::Client client("127.0.0.1", server.port());
  const json data = DataAfter(client, 0);
  const auto res = client.Get("/metrics");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Content-Type").rfind("text/plain; version=0.0.4", 0), 0u);

  TempDir dir;
  testing_support::WriteText(dir.path("metrics.txt"), res->body);
  const auto checked = testing_support::RunProgram(
      "/bin/sh", {"-c", "promtool check metrics < " + dir.path("metrics.txt") + " 2>&1"});
  EXPECT_EQ(checked.exitCode, 0) << checked.out;
  EXPECT_EQ(checked.out, "") << "promtool's lint";

  // Every temperature, fan and voltage of the data is a sample with its figure.
  std::map<std::string, double> samples;
  const std::regex sample(R"re(^(quellan_\w+)\{sensor="[^"]*",id="(0x[0-9A-F]{8})"\} (\S+)$)re");
  std::istringstream lines(res->body);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (std::regex_match(line, match, sample)) {
      samples[match[1].str() + " " + match[2].str()] = std::stod(match[3]);
    }
  }
  const std::map<std::string, std::string> metricOfUnit{{"°C", "quellan_temperature_celsius"},
                                                        {"RPM", "quellan_fan_speed_rpm"},
                                                        {"V", "quellan_voltage_volts"}};
  size_t compared = 0;
  for (const json& item : ItemsOf(data)) {
    if (!item["reading"].is_number() || item["hidden"].get<bool>()) continue;
    const std::string key =
        metricOfUnit.at(item["unit"].get<std::string>()) + " " + item["id"].get<std::string>();
    ASSERT_TRUE(samples.count(key)) << key;
    EXPECT_NEAR(samples[key], item["reading"].get<double>(), 1e-9) << key;
    ++compared;
  }
  EXPECT_EQ(compared, samples.size());
  for (const char* name : {"itemctl_poll_duration_seconds ", "itemctl_poll_plugin_calls ",
                           "itemctl_poll_driver_calls ", "itemctl_polls_total 1\n"}) {
    EXPECT_NE(res->body.find(std::string("\n") + name), std::string::npos) << name;
  }
}

TEST(ItemctlServe, SetsTakeTheTokenAndShowInTheNextPoll) {
  TempDir dir;
  ServeProcess closed({"serve", "--listen", "127.0.0.1:0", "--interval", "200"});
  httplib::Client refusing("127.0.0.1", closed.port());
  const httplib::Headers bearer{{"Authorization", std::string("Bearer ") + kToken}};
  auto res = refusing.Post("/api/items/0B060001", bearer, R"({"value": 1})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);

  ServeProcess server({"serve", "--listen", "127.0.0.1:0", "--interval", "200", "--allow-set",
                       "--token-file", TokenFile(dir)});
  httplib::Client client("127.0.0.1", server.port());
  struct Refused {
    const char* what;
    httplib::Headers headers;
    std::string body;
    const char* type;
    int status;
  };
  const Refused refusals[] = {
      {"no token", {}, R"({"value": 1})", "application/json", 401},
      {"a wrong token",
       {{"Authorization", "Bearer serve-test-token-0123456788"}},
       R"({"value": 1})",
       "application/json",
       401},
      {"a prefix of the token",
       {{"Authorization", "Bearer serve-test"}},
       R"({"value": 1})",
       "application/json",
       401},
      {"a form instead of JSON", bearer, "value=1", "application/x-www-form-urlencoded", 415},
      {"not JSON", bearer, "{value", "application/json", 400},
      {"no value", bearer, R"({"store": true})", "application/json", 400},
      {"a value past 32 bits", bearer, R"({"value": 4294967296})", "application/json", 400},
      {"a token naming a file", bearer, R"({"value": 1, "token": "@/etc/passwd"})",
       "application/json", 400},
      {"an unknown field", bearer, R"({"value": 1, "mode": 3})", "application/json", 400},
      {"a foreign origin",
       {{"Authorization", std::string("Bearer ") + kToken}, {"Origin", "http://evil.example"}},
       R"({"value": 1})",
       "application/json",
       403},
  };
  for (const Refused& r : refusals) {
    SCOPED_TRACE(r.what);
    res = client.Post("/api/items/0B060001", r.headers, r.body, r.type);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, r.status) << res->body;
  }
  res = client.Get("/api/items/0B060001");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
  EXPECT_EQ(Parse(res->body)["value"], 0) << "no refused set took";

  res = client.Post("/api/items/0B060001", bearer, R"({"value": 1})", "application/json");
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  const json answer = Parse(res->body);
  EXPECT_EQ(answer["id"], "0x0B060001");
  EXPECT_EQ(answer["status"], 1);
  const uint64_t after = Parse(client.Get("/data.json")->body)["poll"]["number"];
  for (const json& item : ItemsOf(DataAfter(client, after))) {
    if (item["id"] == "0x0B060001") {
      EXPECT_EQ(item["value"], 1);
    }
  }
  res = client.Post("/api/items/0BFFFFFF", bearer, R"({"value": 1})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST(ItemctlServe, ForeignHostsAndOriginsAreRefused) {
  ServeProcess server({"serve", "--listen", "127.0.0.1:0", "--interval", "60000"});
  const std::string port = std::to_string(server.port());
  const std::string other = std::to_string(server.port() == 65535 ? 1 : server.port() + 1);
  struct Case {
    const char* header;
    std::string value;
    int status;
  };
  const Case cases[] = {
      {"Host", "127.0.0.1:" + port, 200},
      {"Host", "localhost:" + port, 200},
      {"Host", "LOCALHOST:" + port, 200},
      {"Host", "[::1]:" + port, 200},
      {"Host", "evil.example:" + port, 403},  // a name rebound to 127.0.0.1
      {"Host", "localhost.evil.example:" + port, 403},
      {"Host", "127.0.0.1:" + other, 403},
      {"Host", "127.0.0.1", 403},  // port 80
      {"Origin", "http://127.0.0.1:" + port, 200},
      {"Origin", "http://localhost:" + port, 200},
      {"Origin", "http://evil.example", 403},
      {"Origin", "https://127.0.0.1:" + port, 403},
      {"Origin", "null", 403},
  };
  httplib::Client client("127.0.0.1", server.port());
  DataAfter(client, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.header) + ": " + c.value);
    const auto res = client.Get("/data.json", httplib::Headers{{c.header, c.value}});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
  }
}

TEST(ItemctlServe, ServesItsOwnFilesOnly) {
  ServeProcess server({"serve", "--listen", "127.0.0.1:0", "--interval", "60000"});
  httplib::Client client("127.0.0.1", server.port());
  struct Case {
    const char* path;
    int status;
    const char* holds;
  };
  const Case cases[] = {
      {"/", 200, "<canvas id=\"chart-temperatures\">"},
      {"/dashboard.js", 200, "new EventSource(\"/events\")"},
      {"/chart.js", 200, "Chart.js v"},
      {"/chart.js.LICENSE.txt", 200, "Permission is hereby granted"},
      {"/../../etc/passwd", 404, ""},
      {"/web/dashboard.html", 404, ""},
      {"/chart.js/../dashboard.js", 404, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto res = client.Get(c.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status);
    EXPECT_NE(res->body.find(c.holds), std::string::npos);
    if (c.status == 200) {
      EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(ItemctlServe, EventsStreamEveryPoll) {
  ServeProcess server({"serve", "--listen", "127.0.0.1:0", "--interval", "100"});
  httplib::Client client("127.0.0.1", server.port());
  std::string received;
  const auto res = client.Get("/events", [&](const char* data, size_t size) {
    received.append(data, size);
    return std::count(received.begin(), received.end(), '\n') < 9;  // three events
  });
  std::vector<uint64_t> numbers;
  const std::regex event("id: ([0-9]+)\nevent: poll\ndata: (\\{[^\n]*\\})\n\n");
  for (auto it = std::sregex_iterator(received.begin(), received.end(), event);
       it != std::sregex_iterator(); ++it) {
    numbers.push_back(std::stoull((*it)[1]));
    EXPECT_EQ(Parse((*it)[2])["poll"]["number"].get<uint64_t>(), numbers.back());
  }
  ASSERT_GE(numbers.size(), 2u) << received.substr(0, 300);
  for (size_t i = 1; i < numbers.size(); ++i) EXPECT_GT(numbers[i], numbers[i - 1]);
}

// Connections that send half a request and wait: the poll goes on, and so do other clients.
TEST(ItemctlServe, StalledClientsHoldNeitherThePollNorOtherClients) {
  ServeProcess server(
      {"serve", "--listen", "127.0.0.1:0", "--interval", "100", "--max-clients", "4"});
  std::vector<int> stalled;
  for (int i = 0; i < 2; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(server.port()));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    const std::string half = "GET /data.json HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    ASSERT_EQ(send(fd, half.data(), half.size(), 0), static_cast<ssize_t>(half.size()));
    stalled.push_back(fd);
  }
  // While both connections hang, this client is answered and the polls go on.
  httplib::Client client("127.0.0.1", server.port());
  const uint64_t first = DataAfter(client, 0)["poll"]["number"];
  const uint64_t second = DataAfter(client, first)["poll"]["number"];
  EXPECT_GT(DataAfter(client, second)["poll"]["number"].get<uint64_t>(), second);
  for (int fd : stalled) {
    char byte = 0;
    // Nothing to read, or closed by the read timeout: never an answer.
    EXPECT_LE(recv(fd, &byte, 1, MSG_DONTWAIT), 0) << "a half-sent request was answered";
    close(fd);
  }
}

TEST(ItemctlServe, RefusesOptionsItCannotServeSafely) {
  TempDir dir;
  testing_support::WriteText(dir.path("short"), "short\n");
  struct Case {
    std::vector<std::string> args;
    const char* says;
  };
  const Case cases[] = {
      {{"--listen", "0.0.0.0:0"}, "--allow-remote"},
      {{"--listen", "localhost"}, "is not ADDR:PORT"},
      {{"--listen", "127.0.0.1:70000"}, "is not ADDR:PORT"},
      {{"--allow-set"}, "--allow-set needs --token-file"},
      {{"--token-file", dir.path("short")}, "--token-file goes with --allow-set"},
      {{"--allow-set", "--token-file", dir.path("short")}, "at least 16 characters"},
      {{"--allow-set", "--token-file", dir.path("")}, "not a readable regular file"},
      {{"--allow-set", "--token-file", dir.path("missing")}, "not a readable regular file"},
      {{"--allow-set", "--token-file", "/dev/zero"}, "not a readable regular file"},
      {{"--interval", "10"}, "--interval must be"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args{"serve", "--duration", "1"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const auto run = testing_support::RunProgram(test_paths::bin("itemctl"), args);
    SCOPED_TRACE(c.says);
    EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
}

}  // namespace
