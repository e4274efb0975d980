/*
 * Polls every item of the plug-in at a fixed interval and serves the results over HTTP as a page,
 * JSON, metrics and an event stream, along with single gets and sets. runServe registers the
 * handlers, starts a listener thread and then stays in Owner::run, so the plug-in is called from
 * the calling thread alone. Each poll is rendered to text once and published as a shared, constant
 * Poll that request threads pick up under a lock. A request that needs a call of its own queues it
 * and waits for the answer. At the end the owner stops first, which ends the event streams, then
 * the server.
 */
#include "tools/itemctl/serve.h"

// The server's own bounds, before the library sets its defaults.
#define CPPHTTPLIB_LISTEN_BACKLOG 128
// runServe gives set_payload_max_length the same number; change the two together.
#define CPPHTTPLIB_PAYLOAD_MAX_LENGTH 8192
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <thread>
#include <variant>

#include "sim/core/board.h"
#include "tools/itemctl/arguments.h"
#include "tools/itemctl/item_text.h"
#include "tools/itemctl/readings.h"

// The page and the chart library, made part of the program by the build.
extern const unsigned char kServeDashboardHtml[];
extern const std::size_t kServeDashboardHtmlSize;
extern const unsigned char kServeDashboardJs[];
extern const std::size_t kServeDashboardJsSize;
extern const unsigned char kServeChartJs[];
extern const std::size_t kServeChartJsSize;
extern const unsigned char kServeChartJsLicense[];
extern const std::size_t kServeChartJsLicenseSize;

namespace itemctl {

namespace {

using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// A token shorter than this is too easy to guess for a door to the CPU's voltages.
constexpr size_t kMinTokenLength = 16;
// Compared with the file's size, line end included, before any of it is read into memory.
constexpr uintmax_t kMaxTokenFileBytes = 4096;
// A request waits this long for the thread that owns the plug-in, then is answered 503.
constexpr auto kCallWait = std::chrono::seconds(15);
// Counts calls still waiting. Those the owner has already taken out to run are not among them.
constexpr size_t kMaxQueuedCalls = 32;
// The history the page's charts start from: ten minutes, at most this many polls.
constexpr uint64_t kHistoryMs = 10 * 60 * 1000;
// Matters for short intervals: at 100 ms, ten minutes would be 6000 polls, so the cap leaves the
// last 3600, which is six minutes.
constexpr size_t kMaxHistory = 3600;
// The longest an event stream stays silent before a comment line is sent on it.
constexpr auto kEventKeepAlive = std::chrono::seconds(15);

// Set by the signal handler and read by the keepGoing function that runServe hands to Owner::run.
std::atomic<bool> gInterrupted{false};

// Sets a flag and no more, since a condition variable may not be notified from a signal handler.
// The owner's wait is cut to 100 ms, so the flag is seen without a wake-up.
extern "C" void onInterrupt(int) {
  gInterrupted = true;
}

std::string idText(uint32_t id) {
  return "0x" + hex8(id);
}

// Empty for a group that kGroupNames does not list; dataDocument then writes a null name.
std::string_view groupNameOf(uint8_t group) {
  for (const GroupName& g : kGroupNames) {
    if (g.group == group) return g.name;
  }
  return {};
}

// ---- addresses and the headers that name them ----

struct Endpoint {
  std::string host;  // without brackets
  int port = 0;
};

// Splits ADDR:PORT, with an IPv6 address in brackets: "[::1]:8086" gives "::1" and 8086. The
// host's text is not looked up or judged here, and port 0 is accepted.
std::optional<Endpoint> parseListen(const std::string& text) {
  Endpoint endpoint;
  size_t colon = std::string::npos;
  if (!text.empty() && text[0] == '[') {
    const size_t close = text.find(']');
    if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::nullopt;
    }
    endpoint.host = text.substr(1, close - 1);
    colon = close + 1;
  } else {
    colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return std::nullopt;
    endpoint.host = text.substr(0, colon);
    // An IPv6 address without brackets is refused, as its last group cannot be told from a port:
    // "::1:8086" would split into "::1" and 8086.
    if (endpoint.host.find(':') != std::string::npos) return std::nullopt;
  }
  const std::string port = text.substr(colon + 1);
  // Five digits at most keep stoi within an int; 99999 gets past this and is refused by the range
  // check.
  if (port.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  endpoint.port = std::stoi(port);
  if (endpoint.port > 65535) return std::nullopt;
  return endpoint;
}

// Four decimal parts of 0 to 255 with dots between them. The loop runs while at <= size so that an
// empty last part is seen: in "1.2.3." the third dot leaves at on 6, the size, and the empty part
// there is refused.
bool isIpv4Literal(std::string_view text) {
  int parts = 0;
  size_t at = 0;
  while (at <= text.size()) {
    const size_t dot = std::min(text.find('.', at), text.size());
    const std::string_view part = text.substr(at, dot - at);
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    ++parts;
    // After the last part dot equals the size, so this steps past it and ends the loop.
    at = dot + 1;
  }
  return parts == 4;
}

bool isIpv6Literal(std::string_view text) {
  if (text.empty() || text.find(':') == std::string_view::npos) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
           c == '.';
  });
}

bool isLoopback(const std::string& host) {
  if (host == "localhost" || host == "::1") return true;
  // The literal test keeps out a name that merely starts with "127.", which could lead anywhere.
  return isIpv4Literal(host) && host.rfind("127.", 0) == 0;
}

std::string lower(std::string text) {
  // tolower is undefined for a negative char, hence the step through unsigned char.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A name a browser reached us by. An IP literal cannot be rebound to us by someone's DNS; a
// name must be ours: localhost, or one the user allowed.
class HostCheck {
 public:
  // Names are lowered once here and the header's host at each check, as host names are compared
  // without regard to case.
  HostCheck(int port, std::vector<std::string> names) : port_(port) {
    for (std::string& name : names) names_.push_back(lower(std::move(name)));
  }

  // "host[:port]" of a Host header or an origin.
  bool allowed(const std::string& authority) const {
    std::string host;
    std::string port;
    if (!authority.empty() && authority[0] == '[') {
      const size_t close = authority.find(']');
      if (close == std::string::npos) return false;
      host = authority.substr(1, close - 1);
      // After the bracket comes either the end or a colon and the port; anything else is refused.
      if (close + 1 < authority.size()) {
        if (authority[close + 1] != ':') return false;
        port = authority.substr(close + 2);
      }
      if (!isIpv6Literal(host)) return false;
    } else {
      const size_t colon = authority.find(':');
      host = lower(authority.substr(0, colon));
      if (colon != std::string::npos) port = authority.substr(colon + 1);
      if (host.empty()) return false;
      if (!isIpv4Literal(host) && host != "localhost" &&
          std::find(names_.begin(), names_.end(), host) == names_.end()) {
        return false;
      }
    }
    // A browser leaves the port out when it is HTTP's default. With port_ 8086, "localhost" alone
    // is therefore refused and "localhost:8086" passes.
    if (port.empty()) return port_ == 80;
    return port == std::to_string(port_);
  }

  bool originAllowed(const std::string& origin) const {
    constexpr std::string_view kScheme = "http://";
    if (origin.rfind(kScheme, 0) != 0) return false;
    return allowed(origin.substr(kScheme.size()));
  }

  // With port 0 the number is known only after binding. No lock guards port_, so this has to be
  // called before the listener thread starts.
  void setPort(int port) { port_ = port; }

 private:
  int port_;
  std::vector<std::string> names_;
};

// Runs over the longer of the two without leaving early, so the time taken does not show how many
// leading characters matched. A missing byte counts as 0; the sizes are compared first because
// "ab" and "ab" with a NUL after it would otherwise be equal.
bool equalInConstantTime(const std::string& a, const std::string& b) {
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    difference |= static_cast<unsigned char>(x ^ y);
  }
  return difference == 0;
}

// The set token: one line of a small regular file, never shown anywhere.
std::string readTokenFile(const std::string& path) {
  // The error_code overloads do not throw, so a missing file ends as a ServeError with the path in
  // it.
  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  // Directories, pipes and devices are turned away before the open, which on a pipe could block.
  if (error || !std::filesystem::is_regular_file(status)) {
    throw ServeError(path + ": the token file is not a readable regular file");
  }
  const uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size > kMaxTokenFileBytes) {
    throw ServeError(path + ": the token file is larger than " +
                     std::to_string(kMaxTokenFileBytes) + " bytes");
  }
  std::ifstream file(path, std::ios::binary);
  std::string token((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // The iterators leave the stream's state as it was, so this catches a file that could not be
  // opened.
  if (!file.good() && !file.eof()) throw ServeError(path + ": the token file cannot be read");
  // Most editors end a file with a newline, which is not part of the token. The length is measured
  // after this, so padding does not count towards it.
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r' || token.back() == ' ')) {
    token.pop_back();
  }
  if (token.size() < kMinTokenLength) {
    throw ServeError(path + ": the token must be at least " + std::to_string(kMinTokenLength) +
                     " characters");
  }
  for (char c : token) {
    // Leaves out the space and all control characters, so a second line is refused by the newline
    // before it. Where char is signed, bytes from 0x80 up are negative and fail the first test.
    if (c < 0x21 || c > 0x7E) {
      throw ServeError(path + ": the token must be one line of printable characters");
    }
  }
  return token;
}

// ---- what one poll saw ----

struct ItemState {
  // Not owned: points at an item the PluginHost holds.
  const RegisteredItem* item;
  CallResult result;
};

// Filled in by the owner's thread and constant once published, so request threads read it without
// a lock. The texts are made once a poll, however many clients ask for them.
struct Poll {
  // Starts at 1, which leaves 0 to mean "none seen yet" for an event stream.
  uint64_t number = 0;
  uint64_t boardMs = 0;
  double durationSeconds = 0;
  uint64_t itemCalls = 0;
  uint64_t driverCalls = 0;
  std::string dataJson;
  std::string metrics;
  std::string event;  // the poll as one server-sent event
};

// One item as data.json and the single calls give it. unit and reading are null rather than absent
// where they do not apply, while payload is there only when the call returned one.
json itemJson(const ItemState& state) {
  const quellan::ItemDescriptor& d = state.item->descriptor;
  const uint32_t status = state.result.record.status;
  json object{{"id", idText(d.id)},
              {"name", d.name != nullptr ? json(d.name) : json()},
              {"flags", idText(d.flags)},
              {"hidden", (d.flags & quellan::ITEM_FLAG_HIDDEN) != 0},
              {"status", status},
              {"statusText", statusText(status)},
              {"value", state.result.record.value}};
  const ReadingKind* kind = readingKindOf(d);
  object["unit"] = kind != nullptr ? json(std::string(kind->unit)) : json();
  // Stays empty after a failed get, so that a leftover value is not shown as a measurement; the
  // raw value and the status are written all the same.
  std::optional<double> figure;
  if (kind != nullptr && succeeded(status))
    figure = readingFigure(*kind, state.result.record.value);
  object["reading"] = figure ? json(*figure) : json();
  if (state.result.payload) object["payload"] = *state.result.payload;
  return object;
}

// Label values escaped as the text exposition format asks.
std::string labelValue(std::string_view text) {
  // One pass over the input, so a backslash added for a quote is not itself escaped: a"b becomes
  // a\"b.
  std::string out;
  for (char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string number(double value) {
  char text[40];
  // Ten significant digits without trailing zeros: 42 gives "42" and 1.25 gives "1.25".
  std::snprintf(text, sizeof text, "%.10g", value);
  return text;
}

// The format wants a metric's samples together under its HELP and TYPE lines, so the outer loop
// goes over the kinds and each kind looks through all the items.
std::string metricsText(const std::vector<ItemState>& states, const Poll& poll) {
  std::string out;
  for (const ReadingKind& kind : kReadingKinds) {
    std::string samples;
    for (const ItemState& state : states) {
      const quellan::ItemDescriptor& d = state.item->descriptor;
      // Compares addresses, which relies on readingKindOf returning a pointer into kReadingKinds.
      // Hidden items are left out of these sensor metrics but do appear in quellan_item_value and
      // quellan_item_status below.
      if (readingKindOf(d) != &kind || (d.flags & quellan::ITEM_FLAG_HIDDEN) != 0) continue;
      // A failed get gives no sample at all, so a graph shows a gap instead of a false figure.
      if (!succeeded(state.result.record.status)) continue;
      const std::optional<double> figure = readingFigure(kind, state.result.record.value);
      if (!figure) continue;
      samples += std::string(kind.metric) + "{sensor=\"" +
                 labelValue(d.name != nullptr ? d.name : "") + "\",id=\"" + idText(d.id) + "\"} " +
                 number(*figure) + "\n";
    }
    out += "# HELP " + std::string(kind.metric) + " " + std::string(kind.heading) +
           " read by the plug-in, in " + std::string(kind.unit) + ".\n";
    out += "# TYPE " + std::string(kind.metric) + " gauge\n" + samples;
  }
  // Both metrics are gathered in one pass, in separate strings, so that each can be written out as
  // a block.
  std::string values;
  std::string statuses;
  for (const ItemState& state : states) {
    const quellan::ItemDescriptor& d = state.item->descriptor;
    if (d.name == nullptr) continue;  // a group's header
    const std::string labels = "{id=\"" + idText(d.id) + "\",name=\"" + labelValue(d.name) + "\"}";
    // Written for failures as well: the status line stays while the value line goes missing.
    statuses +=
        "quellan_item_status" + labels + " " + std::to_string(state.result.record.status) + "\n";
    // The value is written signed, so 0xFFFFFFFF appears as -1.
    if (succeeded(state.result.record.status)) {
      values += "quellan_item_value" + labels + " " +
                std::to_string(static_cast<int32_t>(state.result.record.value)) + "\n";
    }
  }
  out += "# HELP quellan_item_value The value of an item's last get, where it succeeded.\n";
  out += "# TYPE quellan_item_value gauge\n" + values;
  out += "# HELP quellan_item_status The status code of an item's last get (1: success).\n";
  out += "# TYPE quellan_item_status gauge\n" + statuses;
  out += "# HELP itemctl_poll_duration_seconds Real time the last poll of every item took.\n";
  out += "# TYPE itemctl_poll_duration_seconds gauge\n";
  out += "itemctl_poll_duration_seconds " + number(poll.durationSeconds) + "\n";
  out += "# HELP itemctl_poll_plugin_calls Calls into the plug-in the last poll made.\n";
  out += "# TYPE itemctl_poll_plugin_calls gauge\n";
  out += "itemctl_poll_plugin_calls " + std::to_string(poll.itemCalls) + "\n";
  out += "# HELP itemctl_poll_driver_calls Driver calls the plug-in made in the last poll.\n";
  out += "# TYPE itemctl_poll_driver_calls gauge\n";
  out += "itemctl_poll_driver_calls " + std::to_string(poll.driverCalls) + "\n";
  out += "# HELP itemctl_polls_total Polls made since the server started.\n";
  out += "# TYPE itemctl_polls_total counter\n";
  out += "itemctl_polls_total " + std::to_string(poll.number) + "\n";
  out += "# HELP itemctl_board_time_seconds The board's clock at the last poll.\n";
  out += "# TYPE itemctl_board_time_seconds gauge\n";
  out += "itemctl_board_time_seconds " + number(static_cast<double>(poll.boardMs) / 1000) + "\n";
  return out;
}

// Turns the flat list into groups by the id's top byte. A new group begins whenever the byte
// differs from the last group's, so items of one group have to be neighbours in the list; one that
// came back later would start a second entry.
json dataDocument(const std::vector<ItemState>& states, const Poll& poll) {
  json groups = json::array();
  for (const ItemState& state : states) {
    const uint8_t group = state.item->descriptor.id >> 24;
    // The last two of hex8's eight digits: an id of 0x02010000 has group 2, and "00000002" becomes
    // "0x02".
    const std::string key = "0x" + hex8(group).substr(6);
    if (groups.empty() || groups.back()["group"] != key) {
      const std::string_view name = groupNameOf(group);
      groups.push_back(json{{"group", key},
                            {"name", name.empty() ? json() : json(std::string(name))},
                            {"items", json::array()}});
    }
    groups.back()["items"].push_back(itemJson(state));
  }
  return json{{"time", poll.boardMs},
              {"poll",
               {{"number", poll.number},
                {"durationSeconds", poll.durationSeconds},
                {"pluginCalls", poll.itemCalls},
                {"driverCalls", poll.driverCalls}}},
              {"groups", groups}};
}

// Gives one line, with newlines inside strings escaped, which the data line of a server-sent event
// depends on. Bytes that are not UTF-8 are replaced instead of throwing.
std::string dump(const json& doc) {
  return doc.dump(-1, ' ', false, json::error_handler_t::replace);
}

// A get without a buffer; calls counts the calls made.
CallResult freshGet(const RegisteredItem& item, uint64_t* calls) {
  return getAskingPlain(item, nullptr, true, calls);
}

// ---- the thread that owns the plug-in and the board ----

// A call a request asked the owner for; the request may have given up waiting by the time it is
// done, so the answer is shared.
struct Call {
  // Runs on the owner's thread, perhaps after the request has returned, so it must hold what it
  // uses by value or point at something that outlives the request.
  std::function<json()> work;
  // Guards answer alone; work is run without it.
  std::mutex mutex;
  std::condition_variable done;
  // Empty until the work is done, which is what the waiting request checks for.
  std::optional<json> answer;
};

// Keeps the plug-in and the board to the thread inside run(), while other threads meet it through
// the queue and the last poll. mutex_ is not held during a plug-in call, so a slow one does not
// hold up requests that only read.
class Owner {
 public:
  Owner(const PluginHost& host, sim::Board& board, uint32_t intervalMs)
      : host_(host), board_(board), intervalMs_(intervalMs) {}

  // Null until the first poll.
  std::shared_ptr<const Poll> latest() const {
    // Only the pointer is copied under the lock. The poll stays alive as long as a request holds
    // it, even once the next one has taken its place.
    std::lock_guard lock(mutex_);
    return latest_;
  }
  std::string history() const {
    // Held while the points are copied and written out, since poll() adds and drops points from
    // the other thread.
    std::lock_guard lock(mutex_);
    json points = json::array();
    for (const json& point : history_) points.push_back(point);
    return dump(json{{"interval", intervalMs_}, {"points", points}});
  }

  // Waits for a poll after `after`, or the timeout, or the end.
  std::shared_ptr<const Poll> waitForPoll(uint64_t after, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // Compares numbers, so a poll that arrived while the caller was busy writing is noticed at
    // once. Only the newest is returned: a slow reader skips polls, and after a timeout gets one
    // it has already seen.
    polled_.wait_for(lock, timeout,
                     [&] { return stopping_ || (latest_ && latest_->number > after); });
    return latest_;
  }

  // Queued to the owner; null when the queue is full.
  std::shared_ptr<Call> submit(std::function<json()> work) {
    auto call = std::make_shared<Call>();
    call->work = std::move(work);
    {
      std::lock_guard lock(mutex_);
      // Also null once stop() was called, when run() takes no more work.
      if (stopping_ || calls_.size() >= kMaxQueuedCalls) return nullptr;
      calls_.push_back(call);
    }
    wake_.notify_one();
    return call;
  }

  // May be called more than once. The flag is set under the lock so that a thread between checking
  // it and going to sleep cannot miss the notification.
  void stop() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    polled_.notify_all();
  }
  bool stopping() const {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  // Runs on the thread that loaded the plug-in, until stop().
  void run(const std::function<bool()>& keepGoing) {
    // The two starting points are taken together; followRealTime measures the board's progress
    // against this pair.
    startReal_ = Clock::now();
    startBoardNs_ = board_.nowNs();
    // The first poll is due at once, so /data.json has something to give soon after the start.
    auto nextPoll = Clock::now();
    while (true) {
      std::deque<std::shared_ptr<Call>> calls;
      {
        std::unique_lock lock(mutex_);
        // Sleeps 100 ms at most, so keepGoing notices a signal or the end of the duration even
        // when the interval is an hour.
        const auto until = std::min(nextPoll, Clock::now() + std::chrono::milliseconds(100));
        wake_.wait_until(lock, until, [&] { return stopping_ || !calls_.empty(); });
        if (stopping_) break;
        // Takes the whole queue in one go, so the calls run without mutex_ and new ones can be
        // queued meanwhile.
        calls.swap(calls_);
      }
      if (!keepGoing()) break;
      for (const auto& call : calls) {
        // Brought up before each call, so that a later one in the batch also sees the time the
        // earlier ones took.
        followRealTime();
        json answer = call->work();
        // Taken only after the work is done: a request whose wait runs out in the meantime needs
        // this mutex to wake and reply.
        std::lock_guard lock(call->mutex);
        call->answer = std::move(answer);
        call->done.notify_all();
      }
      if (Clock::now() >= nextPoll) {
        poll();
        nextPoll += std::chrono::milliseconds(intervalMs_);
        // Polls keep to a steady grid, but a missed one is dropped, not caught up in a burst. With
        // 1000 ms and a poll due at 5000, ending at 5200 leaves the next at 6000, while ending at
        // 6300 moves it to 7300.
        if (nextPoll < Clock::now())
          nextPoll = Clock::now() + std::chrono::milliseconds(intervalMs_);
      }
    }
    // When keepGoing ended the loop, stopping_ is not set yet. Setting it before the queue is
    // emptied keeps new calls from being added behind it, and wakes the event streams.
    stop();
    // Calls still queued get an answer rather than a wait to the timeout.
    std::deque<std::shared_ptr<Call>> left;
    {
      std::lock_guard lock(mutex_);
      left.swap(calls_);
    }
    for (const auto& call : left) {
      std::lock_guard lock(call->mutex);
      call->answer = json{{"error", "the server is stopping"}};
      call->done.notify_all();
    }
  }

 private:
  // The board's clock runs with real time while serving, so the thermal model moves.
  void followRealTime() {
    const auto realNs =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - startReal_).count();
    // Counted from the start rather than from the last call, so rounding does not add up.
    const uint64_t target = startBoardNs_ + static_cast<uint64_t>(realNs);
    const uint64_t now = board_.nowNs();
    // The board's clock is only moved forward; if it is ahead, it is left until real time catches
    // up.
    if (target > now + sim::Board::kNsPerMs) {
      // Whole milliseconds only: 2.7 ms behind gives a sleep of 2, and the remaining 0.7 shows up
      // in the next difference. The cap keeps the count within 32 bits.
      board_.sleep(static_cast<uint32_t>(
          std::min<uint64_t>((target - now) / sim::Board::kNsPerMs, 0xFFFFFFFFu)));
    }
  }

  void poll() {
    followRealTime();
    // Taken after the clock was brought up, so the duration covers the gets and not the board's
    // sleep.
    const auto started = Clock::now();
    // The board's counter runs on without a reset; the difference from this reading is what the
    // poll caused.
    const uint64_t driverCalls = board_.counters().driverCalls;
    std::vector<ItemState> states;
    states.reserve(host_.items().size());
    uint64_t itemCalls = 0;
    for (const RegisteredItem& item : host_.items()) {
      CallResult result = freshGet(item, &itemCalls);
      // Kept whatever the status, so a failing item still appears in the documents with its code.
      states.push_back({&item, std::move(result)});
    }
    auto poll = std::make_shared<Poll>();
    poll->number = ++polls_;
    poll->boardMs = board_.nowMs();
    poll->durationSeconds = std::chrono::duration<double>(Clock::now() - started).count();
    poll->itemCalls = itemCalls;
    poll->driverCalls = board_.counters().driverCalls - driverCalls;
    // The number, times and counts have to be filled in above, because both documents read them.
    const json doc = dataDocument(states, *poll);
    poll->dataJson = dump(doc);
    poll->metrics = metricsText(states, *poll);
    // The blank line ends the event. The id is the poll's number.
    poll->event =
        "id: " + std::to_string(poll->number) + "\nevent: poll\ndata: " + poll->dataJson + "\n\n";
    // A chart's point: the figures by item id. An item without a usable reading is left out of it.
    json point{{"time", poll->boardMs}, {"readings", json::object()}};
    for (const ItemState& state : states) {
      const quellan::ItemDescriptor& d = state.item->descriptor;
      const ReadingKind* kind = readingKindOf(d);
      if (kind == nullptr || !succeeded(state.result.record.status)) continue;
      if (const auto figure = readingFigure(*kind, state.result.record.value)) {
        point["readings"][idText(d.id)] = *figure;
      }
    }
    {
      // The texts are already made, so readers wait only for a few moves. poll is null after the
      // first of them.
      std::lock_guard lock(mutex_);
      latest_ = std::move(poll);
      history_.push_back(std::move(point));
      // The number of polls in the history's span: 600 for 1000 ms. For an interval of an hour the
      // division gives 0, which is raised to 1 so that the newest point stays.
      const size_t keep =
          std::min<size_t>(kMaxHistory, std::max<uint64_t>(1, kHistoryMs / intervalMs_));
      while (history_.size() > keep) history_.pop_front();
    }
    polled_.notify_all();
  }

  const PluginHost& host_;
  sim::Board& board_;
  // Must not be 0, as poll() divides by it; serveOptionsError refuses anything under 100.
  const uint32_t intervalMs_;
  Clock::time_point startReal_;
  uint64_t startBoardNs_ = 0;
  // Used by the owner's thread alone, so it needs no lock; the same goes for the two starting
  // points.
  uint64_t polls_ = 0;

  // Guards the queue, the last poll, the history and stopping_.
  mutable std::mutex mutex_;
  // Wakes the owner, for a new call or the end.
  std::condition_variable wake_;
  // Wakes the event streams, for a new poll or the end.
  std::condition_variable polled_;
  std::deque<std::shared_ptr<Call>> calls_;
  std::shared_ptr<const Poll> latest_;
  std::deque<json> history_;
  bool stopping_ = false;
};

// At most `workers` connections are served at once, and as many wait; the accept loop waits
// beyond that, so the system's listen queue holds the rest. Nothing here can hold the poll,
// which runs on its own thread.
class BoundedPool : public httplib::TaskQueue {
 public:
  explicit BoundedPool(size_t workers) : limit_(workers) {
    // The threads are started in the body, when all members exist, since work() uses the mutex and
    // the queue straight away.
    for (size_t i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }
  ~BoundedPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::unique_lock lock(mutex_);
    // limit_ is measured against the jobs waiting, not those running, so with 8 workers up to 16
    // connections are in hand.
    room_.wait(lock, [&] { return stopping_ || jobs_.size() < limit_; });
    if (stopping_) return;
    jobs_.push_back(std::move(fn));
    ready_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      // The library shuts the pool down and the destructor does so again; the second time there
      // are no threads left to join.
      if (stopping_ && threads_.empty()) return;
      stopping_ = true;
    }
    ready_.notify_all();
    room_.notify_all();
    // Joined without the lock, which the workers need in order to see stopping_ and leave.
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  void work() {
    while (true) {
      std::function<void()> fn;
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
        // An empty queue here means the pool is stopping. Jobs still queued at that point are run
        // first.
        if (jobs_.empty()) return;
        fn = std::move(jobs_.front());
        jobs_.pop_front();
        room_.notify_one();
      }
      fn();
    }
  }

  const size_t limit_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable room_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  bool stopping_ = false;
};

struct StaticFile {
  std::string_view path;
  std::string_view type;
  const unsigned char* data;
  // A pointer, because the size is defined in another translation unit: its value is no constant
  // here, but its address is.
  const std::size_t* size;
};

const StaticFile kStaticFiles[] = {
    {"/", "text/html; charset=utf-8", kServeDashboardHtml, &kServeDashboardHtmlSize},
    {"/dashboard.js", "text/javascript; charset=utf-8", kServeDashboardJs, &kServeDashboardJsSize},
    {"/chart.js", "text/javascript; charset=utf-8", kServeChartJs, &kServeChartJsSize},
    {"/chart.js.LICENSE.txt", "text/plain; charset=utf-8", kServeChartJsLicense,
     &kServeChartJsLicenseSize},
};

void answer(httplib::Response& res, int status, const json& body) {
  res.status = status;
  res.set_content(dump(body), "application/json");
}

// Returns nothing, so a handler can write "return refuse(...)" and be done in one step.
void refuse(httplib::Response& res, int status, const std::string& message) {
  answer(res, status, json{{"error", message}});
}

// The body of a set: {"value": V, "store": bool, "apply": bool, "payload": [...], "token": hex}.
struct SetRequest {
  uint32_t value = 0;
  uint32_t mode = 0;
  std::vector<uint32_t> payload;
  std::optional<std::vector<uint8_t>> token;
};

// A negative number keeps its 32-bit pattern: -1 becomes 4294967295. A string is read by
// parseValue as on the command line, which allows hexadecimal where JSON has none; 1.5, true and
// null give no value.
std::optional<uint32_t> valueOf(const json& v) {
  if (v.is_number_integer()) {
    const auto n = v.get<int64_t>();
    if (n < INT32_MIN || n > static_cast<int64_t>(UINT32_MAX)) return std::nullopt;
    return static_cast<uint32_t>(n);
  }
  if (v.is_number_unsigned()) {
    const auto n = v.get<uint64_t>();
    if (n > UINT32_MAX) return std::nullopt;
    return static_cast<uint32_t>(n);
  }
  if (v.is_string()) return parseValue(v.get<std::string>());
  return std::nullopt;
}

// Gives the request or, as a string, the message for a 400. An unknown field is an error, so a
// misspelt "store" does not pass as a set without it.
std::variant<SetRequest, std::string> parseSet(const std::string& body) {
  // With false for exceptions, bad JSON comes back as a discarded value instead of a throw.
  const json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::string("the body is not a JSON object");
  SetRequest set;
  for (const auto& [key, v] : doc.items()) {
    if (key == "value") {
      const auto value = valueOf(v);
      if (!value) return std::string("value: not a 32-bit value");
      set.value = *value;
    } else if (key == "store" || key == "apply") {
      if (!v.is_boolean()) return key + ": not true or false";
      // false leaves the bit off, the same as leaving the field out.
      if (v.get<bool>()) set.mode |= key == "store" ? quellan::MODE_STORE : quellan::MODE_APPLY;
    } else if (key == "payload") {
      if (!v.is_array() || v.size() > CallBuffer::kMaxPayloadValues) {
        return std::string("payload: not a list of at most ") +
               std::to_string(CallBuffer::kMaxPayloadValues) + " values";
      }
      for (const json& element : v) {
        const auto value = valueOf(element);
        if (!value) return std::string("payload: not a list of 32-bit values");
        set.payload.push_back(*value);
      }
    } else if (key == "token") {
      // Hex digits only: a request never names a file.
      if (!v.is_string() || v.get<std::string>().find('@') != std::string::npos) {
        return std::string("token: not hex digits");
      }
      std::string error;
      set.token = parseToken(v.get<std::string>(), quellan::kTokenLength, &error);
      if (!set.token) return "token: " + error;
    } else {
      return "unknown field " + key;
    }
  }
  // Asked of the document, since 0 is a proper value and set.value cannot show whether it was
  // given.
  if (!doc.contains("value")) return std::string("value: missing");
  return set;
}

// Has no "error" key, which awaitCall relies on to tell an answer from a failure.
json callJson(const RegisteredItem& item, const CallResult& result) {
  return itemJson({&item, result});
}

}  // namespace

// Empty when the options can be served. Neither the network nor the token file is touched;
// runServe finds trouble with those later.
std::string serveOptionsError(const ServeOptions& options) {
  const auto endpoint = parseListen(options.listen);
  if (!endpoint) return "'" + options.listen + "' is not ADDR:PORT (for example 127.0.0.1:8086)";
  if (!isLoopback(endpoint->host) && !options.allowRemote) {
    return endpoint->host +
           " is not a loopback address: serving to other machines needs --allow-remote";
  }
  if (options.intervalMs < 100 || options.intervalMs > 3600000) {
    return "--interval must be 100 to 3600000 ms";
  }
  // At least 2, because half of the connections may be held by event streams and one has to remain
  // for other requests.
  if (options.maxClients < 2 || options.maxClients > 1024) {
    return "--max-clients must be 2 to 1024";
  }
  // This and the next check tie the two options together, so sets are not turned on with an empty
  // token.
  if (options.allowSet && options.tokenFile.empty()) {
    return "--allow-set needs --token-file: sets are taken only with its token";
  }
  if (!options.allowSet && !options.tokenFile.empty()) return "--token-file goes with --allow-set";
  return "";
}

// Blocks until a signal, the end of the duration or a ServeError. It must be called on the thread
// that loaded the plug-in, since the owner runs here. The handlers hold references to locals, so
// the listener has to be joined before returning.
int runServe(const PluginHost& host, sim::Board& board, const ServeOptions& options) {
  if (const std::string error = serveOptionsError(options); !error.empty()) {
    throw ServeError(error);
  }
  const Endpoint endpoint = *parseListen(options.listen);
  const std::string token = options.allowSet ? readTokenFile(options.tokenFile) : "";

  // The owner, the host check and the stream count are declared before the server, so they are
  // destroyed after it and its handlers.
  Owner owner(host, board, options.intervalMs);
  HostCheck hosts(endpoint.port, options.allowHosts);
  std::atomic<size_t> streams{0};
  // An open event stream occupies a worker until it ends, so they get half of them: 8 clients
  // leave 4 for pages and calls.
  const size_t maxStreams = std::max<size_t>(1, options.maxClients / 2);

  httplib::Server server;
  const size_t workers = options.maxClients;
  // The library takes ownership of the pool and deletes it.
  server.new_task_queue = [workers] { return new BoundedPool(workers); };
  // These timeouts bound how long a slow or idle client can keep a worker to itself.
  server.set_read_timeout(5, 0);
  server.set_write_timeout(5, 0);
  server.set_keep_alive_timeout(5);
  server.set_keep_alive_max_count(1000);
  server.set_payload_max_length(8192);
  // Small answers: without this each waits for the client's delayed acknowledgement.
  server.set_tcp_nodelay(true);

  // Runs ahead of the routes, so the checks cover static files and calls alike. The headers are
  // set first, which puts them on refusals too.
  server.set_pre_routing_handler([&](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Cache-Control", "no-store");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; script-src 'self'; connect-src 'self'; "
                   "style-src 'self' 'unsafe-inline'; frame-ancestors 'none'");
    if (!req.has_header("Host") || !hosts.allowed(req.get_header_value("Host"))) {
      refuse(res, 403, "this server answers to its own address only (Host)");
      return httplib::Server::HandlerResponse::Handled;
    }
    // Checked only where present: command-line clients and plain page loads send no Origin.
    if (req.has_header("Origin") && !hosts.originAllowed(req.get_header_value("Origin"))) {
      refuse(res, 403, "requests from other sites are refused (Origin)");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  for (const StaticFile& file : kStaticFiles) {
    // The reference is to the entry in the static table, which outlives the server.
    server.Get(std::string(file.path), [&file](const httplib::Request&, httplib::Response& res) {
      res.set_content(reinterpret_cast<const char*>(file.data), *file.size,
                      std::string(file.type).c_str());
    });
  }
  // Makes a handler for one of the poll's texts, chosen by the pointer to member. part and type
  // are captured by value because they are gone once this call returns.
  const auto fromLatest = [&](std::string Poll::*part, const char* type) {
    return [&owner, part, type](const httplib::Request&, httplib::Response& res) {
      const auto poll = owner.latest();
      // Possible only between the start of listening and the end of the first poll.
      if (!poll) return refuse(res, 503, "no poll has been made yet");
      res.set_content((*poll).*part, type);
    };
  };
  server.Get("/data.json", fromLatest(&Poll::dataJson, "application/json"));
  server.Get("/metrics", fromLatest(&Poll::metrics, "text/plain; version=0.0.4; charset=utf-8"));
  server.Get("/history.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(owner.history(), "application/json");
  });

  server.Get("/events", [&](const httplib::Request&, httplib::Response& res) {
    // Counts first and compares after, so two requests at once cannot both take the last place; a
    // refused one gives its count back.
    if (streams.fetch_add(1) >= maxStreams) {
      streams.fetch_sub(1);
      return refuse(res, 503, "too many event streams");
    }
    // Lasts from one call of the provider to the next. Starting at 0, it makes a new client get
    // the latest poll straight away.
    auto seen = std::make_shared<uint64_t>(0);
    res.set_header("X-Accel-Buffering", "no");
    // The library calls the provider again and again until it returns false or a write fails. The
    // last function given here runs when the stream ends and frees its place.
    res.set_chunked_content_provider(
        "text/event-stream",
        [&owner, seen](size_t, httplib::DataSink& sink) {
          const auto poll = owner.waitForPoll(*seen, kEventKeepAlive);
          // stop() ends the wait early, and returning false closes the stream; otherwise the
          // worker could not be joined.
          if (owner.stopping()) return false;
          if (!poll || poll->number <= *seen) {
            // A line that starts with a colon is ignored by the browser's event reader. Writing it
            // keeps the connection in use and shows when the client has gone.
            constexpr std::string_view kComment = ": still here\n\n";
            return sink.write(kComment.data(), kComment.size());
          }
          *seen = poll->number;
          return sink.write(poll->event.data(), poll->event.size());
        },
        [&streams](bool) { streams.fetch_sub(1); });
  });

  // Holds the request's worker until the owner has done the work or the time is up.
  const auto awaitCall = [&](httplib::Response& res, std::function<json()> work) {
    const auto call = owner.submit(std::move(work));
    if (!call) return refuse(res, 503, "too many calls waiting for the plug-in");
    std::unique_lock lock(call->mutex);
    // The owner may have answered before this wait begins; the condition is checked first, so that
    // is not missed. Giving up does not withdraw the call: a set can still take effect after its
    // 503.
    if (!call->done.wait_for(lock, kCallWait, [&] { return call->answer.has_value(); })) {
      return refuse(res, 503, "the plug-in did not answer in time");
    }
    const json& result = *call->answer;
    answer(res, result.contains("error") ? 503 : 200, result);
  };
  // Null both for text that is no id and for an id the host does not know, so either becomes a
  // 404. The route's pattern is loose enough to admit "xx", which is left to parseItemId.
  const auto itemOf = [&](const httplib::Request& req) -> const RegisteredItem* {
    const auto id = parseItemId(req.matches[1]);
    return id ? host.find(*id) : nullptr;
  };

  server.Get(R"(/api/items/([0-9A-Fa-fxX]{1,10}))",
             [&](const httplib::Request& req, httplib::Response& res) {
               const RegisteredItem* item = itemOf(req);
               if (item == nullptr) return refuse(res, 404, "no such item");
               // Asks the item anew instead of answering from the last poll. The count is needed
               // by freshGet but goes into no poll's figures.
               awaitCall(res, [item] {
                 uint64_t calls = 0;
                 return callJson(*item, freshGet(*item, &calls));
               });
             });

  server.Post(R"(/api/items/([0-9A-Fa-fxX]{1,10}))", [&](const httplib::Request& req,
                                                         httplib::Response& res) {
    // The checks run in a fixed order, 403, 401, 415, 404, 400, and nothing is queued until all
    // have passed.
    if (!options.allowSet)
      return refuse(res, 403, "sets are off: start the server with --allow-set");
    const std::string authorization = req.get_header_value("Authorization");
    constexpr std::string_view kBearer = "Bearer ";
    // A missing header reads as an empty string and fails the prefix test. The scheme has to be
    // written exactly "Bearer ".
    if (authorization.rfind(kBearer, 0) != 0 ||
        !equalInConstantTime(authorization.substr(kBearer.size()), token)) {
      res.set_header("WWW-Authenticate", "Bearer");
      return refuse(res, 401, "a set needs the server's token (Authorization: Bearer TOKEN)");
    }
    // A plain HTML form cannot send this type. Only the start is compared, so "; charset=utf-8"
    // may follow.
    if (req.get_header_value("Content-Type").rfind("application/json", 0) != 0) {
      return refuse(res, 415, "a set's body is JSON (Content-Type: application/json)");
    }
    const RegisteredItem* item = itemOf(req);
    if (item == nullptr) return refuse(res, 404, "no such item");
    auto parsed = parseSet(req.body);
    if (auto* error = std::get_if<std::string>(&parsed)) return refuse(res, 400, *error);
    const SetRequest set = std::get<SetRequest>(parsed);
    // The item's pointer and the request are captured by value, as the work may outlast this
    // handler.
    awaitCall(res, [item, set] {
      // This is the item's own token from the body, not the server's. An item whose flags ask for
      // one gets a token buffer even when the request sent none.
      const bool withToken =
          (item->descriptor.flags & quellan::ITEM_FLAG_TOKEN_BUFFER) != 0 || set.token.has_value();
      std::optional<CallBuffer> buffer;
      // With neither token nor payload the item is called without a buffer, by a null pointer.
      if (withToken || !set.payload.empty()) {
        buffer.emplace(withToken, set.token.value_or(std::vector<uint8_t>{}), set.payload);
      }
      return callJson(*item, callSet(*item, set.value, set.mode, buffer ? &*buffer : nullptr));
    });
  });

  server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    // Statuses the library sets itself, such as a 404 for an unknown path, come without a body and
    // get one here; what refuse() wrote is kept.
    if (res.body.empty()) {
      refuse(res, res.status, res.status == 404 ? "no such page" : "the request was refused");
    }
  });

  // Port 0: the system picks one, shown in the first line.
  const int port = endpoint.port == 0
                       ? server.bind_to_any_port(endpoint.host)
                       : (server.bind_to_port(endpoint.host, endpoint.port) ? endpoint.port : -1);
  // Both ways of binding come down to -1 on failure.
  if (port <= 0) throw ServeError("cannot listen on " + options.listen);
  hosts.setPort(port);
  // parseListen took the brackets off an IPv6 address, and a URL needs them back.
  const std::string shownHost =
      endpoint.host.find(':') != std::string::npos ? "[" + endpoint.host + "]" : endpoint.host;
  const std::string url = "http://" + shownHost + ":" + std::to_string(port) + "/";
  if (options.json) {
    std::printf(
        "%s\n",
        dump(json{{"listening", url}, {"interval", options.intervalMs}, {"sets", options.allowSet}})
            .c_str());
  } else {
    std::printf("itemctl serve: listening on %s (polls every %u ms; sets %s)\n", url.c_str(),
                options.intervalMs, options.allowSet ? "on, with the token" : "off");
  }
  if (!isLoopback(endpoint.host)) {
    std::fprintf(stderr, "itemctl: serving on %s, which other machines can reach; sets %s\n",
                 endpoint.host.c_str(), options.allowSet ? "need the token" : "are off");
  }
  // Into a pipe or a file stdout is buffered, and a program waiting to read the address would not
  // get it.
  std::fflush(stdout);

  // On a thread of its own, since this one is about to be taken up by the owner.
  std::thread listener([&server] { server.listen_after_bind(); });
  // Cleared before the handlers are in place, so that a signal arriving after them is not wiped
  // out.
  gInterrupted = false;
  std::signal(SIGINT, onInterrupt);
  std::signal(SIGTERM, onInterrupt);
  const auto started = Clock::now();
  owner.run([&] {
    if (gInterrupted) return false;
    // A duration of 0 means no limit.
    if (options.durationMs != 0 &&
        Clock::now() - started >= std::chrono::milliseconds(options.durationMs)) {
      return false;
    }
    return true;
  });
  // By now run() has called stop() on the owner, so the event streams are ending and the
  // listener's workers can finish.
  server.stop();
  listener.join();
  // From here on a signal ends the program in the usual way again.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  return 0;
}

}  // namespace itemctl
