// Ordered record of every driver and OS call the deliverables make, and, for a sink that wants
// them, the calls with their results and what the devices saw during each.
#pragma once

#include <array>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct LogEntry {
  const char* op;  // static text: the driver operation's name
  std::array<uint64_t, 5> args{};
  uint8_t argCount = 0;
};

// How software reached a device register.
enum class Via : uint8_t {
  Port,      // an I/O port access
  Mapping,   // a load or store through a MapPhysToLin mapping
  Bus,       // an SMBus transaction
  Indirect,  // through another register of the device (an index/data pair)
};
const char* viaName(Via via);

// One register access as the device saw it.
struct RegisterAccess {
  const std::string* device = nullptr;  // the component's name
  const std::string* bank = nullptr;  // the device's register bank, null or empty for its only one
  const char* name = nullptr;         // the register's mnemonic; null for plain storage
  uint32_t offset = 0;
  uint8_t width = 1;
  bool write = false;
  uint32_t value = 0;  // written, or what the read saw
  Via via = Via::Port;
  // SMBus: the segment and the device's 8-bit address; a refused transaction is not acknowledged.
  const std::string* segment = nullptr;
  uint8_t busAddress = 0;
  bool acknowledged = true;
};

enum class CallKind : uint8_t {
  PortRead,
  PortWrite,
  Map,
  Unmap,
  Allocate,
  Free,
  MsrRead,
  MsrWrite,
  Callback,
  Os,
};
const char* callKindName(CallKind kind);

// One driver (or OS layer) call with what went in and what came back.
struct DriverCall {
  enum class Format : uint8_t { Decimal, Hex, Text };
  struct Field {
    const char* key;
    uint64_t number;
    const char* text;  // Format::Text; valid while the call runs
    Format format;
  };
  struct Smi {
    uint16_t port;
    uint8_t command;
    std::array<uint32_t, 7> registers;
  };

  const char* op = "";
  CallKind kind = CallKind::Os;
  uint64_t timeMs = 0;  // virtual time when the call began
  std::array<Field, 12> fields{};
  uint8_t fieldCount = 0;
  std::optional<std::array<uint32_t, 7>> registers;  // SetPortValReg's register block
  std::optional<Smi> smi;                            // the SMI the call raised, with the block
  std::vector<RegisterAccess> accesses;              // register accesses during the call, in order

  void add(const char* key, uint64_t number, Format format = Format::Hex);
  void addText(const char* key, const char* text);
};

// Where calls go when someone streams them (a file of JSON lines, a test's recorder).
class AccessSink {
 public:
  virtual ~AccessSink() = default;
  virtual void call(const DriverCall& call) = 0;
  // A register access outside any driver call: a load or store through a mapping, or a board's
  // own model reaching a device.
  virtual void access(const RegisterAccess& access, uint64_t timeMs) = 0;
};

class AccessLog {
 public:
  // The in-memory record grows with every call, so only whoever reads it switches it on (the
  // tests' boards); the tools stream through a sink instead.
  bool enabled = false;

  // The in-memory record: every call, by name and arguments, while enabled.
  void add(const char* op, std::initializer_list<uint64_t> args);
  const std::vector<LogEntry>& entries() const { return entries_; }
  void clear() { entries_.clear(); }
  size_t count(std::string_view op) const;
  static std::string format(const LogEntry& entry);

  // Streaming, apart from the in-memory record (which does not grow because of it). The sink is
  // not owned; null stops streaming.
  void setSink(AccessSink* sink) { sink_ = sink; }
  bool streaming() const { return sink_ != nullptr; }
  // A driver call brackets what happens during it; the sink gets it when it ends.
  void beginCall(DriverCall* call);
  void endCall();
  void noteSmi(uint16_t port, uint8_t command, const std::array<uint32_t, 7>& registers);
  void noteAccess(const RegisterAccess& access, uint64_t timeMs);

 private:
  std::vector<LogEntry> entries_;
  AccessSink* sink_ = nullptr;
  std::vector<DriverCall*> open_;
};

// Writes each call as one JSON line: "t" (virtual ms), "call", "kind", the call's fields (ports,
// addresses, handles and values as "0x" hex strings; widths, sizes and results as numbers),
// "smi" {"port", "command", "registers"} when the call raised one ("registers" alone for a
// SetPortValReg that raised none), and "devices", the register accesses the devices saw during
// it. Calls that repeat the one before in everything but their time are one line, with "count"
// (how many) and "t_last" (when the last began) at its end, so a log grows with what happened,
// not with how long a driver polled.
class JsonLinesSink : public AccessSink {
 public:
  // Throws std::runtime_error when the file cannot be written.
  explicit JsonLinesSink(const std::string& path);
  ~JsonLinesSink() override;
  JsonLinesSink(const JsonLinesSink&) = delete;
  JsonLinesSink& operator=(const JsonLinesSink&) = delete;

  void call(const DriverCall& call) override;
  void access(const RegisterAccess& access, uint64_t timeMs) override;
  // Writes out what is buffered and closes the file: false when a line could not be written (a
  // full disk). Lines that come after it are dropped.
  bool close();

 private:
  void line(const std::string& text);
  // The line of the call being folded, without its time, and how many calls it stands for.
  void flush();
  std::string foldedText_;
  uint64_t folded_ = 0;
  uint64_t foldedFirstMs_ = 0;
  uint64_t foldedLastMs_ = 0;
  std::FILE* file_ = nullptr;
  bool good_ = true;
};

// Keeps what it is sent, for tests.
class AccessRecorder : public AccessSink {
 public:
  struct Access {
    std::string device;
    std::string bank;
    std::string name;  // empty for plain storage
    uint32_t offset;
    uint8_t width;
    bool write;
    uint32_t value;
    Via via;
    std::string segment;
    uint8_t busAddress;
    bool acknowledged;
    bool operator==(const Access&) const = default;
  };
  struct Call {
    std::string op;
    CallKind kind;
    uint64_t timeMs;
    std::optional<DriverCall::Smi> smi;
    std::vector<Access> accesses;
  };
  static Access copy(const RegisterAccess& access);

  void call(const DriverCall& call) override;
  void access(const RegisterAccess& access, uint64_t timeMs) override;

  std::vector<Call> calls;
  std::vector<Access> outside;  // accesses outside any call
  // Every access, in order, inside calls or not.
  std::vector<Access> all;
};

}  // namespace sim
