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

// How software reached a device register.
enum class Via : uint8_t {
  Port,      // an I/O port access
  Mapping,   // a load or store through a MapPhysToLin mapping
  Bus,       // an SMBus transaction
  Indirect,  // through another register of the device (an index/data pair)
};
const char* viaName(Via via);
// A number as the access log and the state files write it: 0x and upper-case hex digits.
std::string hexText(uint64_t value);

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

// The driver and OS calls the stand-in answers, each with its shape below.
enum class Op : uint8_t {
  GetSystemFirmwareTable,
  GetPortVal,
  SetPortVal,
  SetPortValReg,
  MapPhysToLin,
  UnmapPhysicalMemory,
  AllocatePhysMemory,
  FreePhysMemory,
  ReadMsr,
  WriteMsr,
  FlashCallback,
  LoadLibraryA,
  GetProcAddress,
  Sleep,
  SetThreadAffinityMask,
  Cpuid,
};

// What a call's values are called in the JSON log and how they are written there.
enum class Format : uint8_t { Decimal, Hex, Hidden };  // Hidden: an argument the line leaves out
struct CallValue {
  const char* key = nullptr;
  Format format = Format::Hex;
  bool wide = false;  // 64 bits (a pointer-sized value or an MSR): two of the record's words
};
struct CallShape {
  const char* op;
  CallKind kind;
  uint8_t inputs;  // the first values are the call's arguments, in the driver's order
  uint8_t count;
  std::array<CallValue, 7> values;
  const char* textKey;  // the call names something by text (CallDetails::text), or null
};
const CallShape& callShape(Op op);

// The one record of a driver (or OS layer) call: which call, when, its arguments and what came
// back. Compact, since a test's board keeps every call of an update in memory.
class DriverCall {
 public:
  static constexpr size_t kWords = 8;
  DriverCall() = default;
  DriverCall(Op op, uint64_t timeMs, std::initializer_list<uint64_t> args);

  const char* op() const { return shape().op; }
  Op call() const { return op_; }
  CallKind kind() const { return shape().kind; }
  const CallShape& shape() const { return callShape(op_); }
  uint64_t timeMs() const { return timeMs_; }

  // Value i of the shape; 0 when it was not given.
  bool has(size_t i) const { return i < 8 && (given_ >> i & 1) != 0; }
  uint64_t value(size_t i) const;
  // The arguments, in the driver's order (as many as the shape's inputs).
  uint64_t arg(size_t i) const { return i < shape().inputs ? value(i) : 0; }
  std::array<uint64_t, 5> args() const;
  size_t argCount() const { return shape().inputs; }
  // The result value of that key (after the arguments); a key the shape lacks is ignored.
  void set(const char* key, uint64_t number);

 private:
  void put(size_t i, uint64_t number);
  size_t word(size_t i) const;

  uint64_t timeMs_ = 0;  // virtual time when the call began
  std::array<uint32_t, kWords> words_{};
  Op op_ = Op::Sleep;
  uint8_t given_ = 0;  // bit i: value i was given
};

// How software reached a device register, and the SMI a call raised: what the devices saw during
// a call, handed to a sink beside the call's record.
struct CallDetails {
  struct Smi {
    uint16_t port;
    uint8_t command;
    std::array<uint32_t, 7> registers;
  };
  const char* text = nullptr;  // the name a call asked for; valid while the call runs
  std::optional<std::array<uint32_t, 7>> registers;  // SetPortValReg's register block
  std::optional<Smi> smi;                            // the SMI the call raised, with the block
  std::vector<RegisterAccess> accesses;              // register accesses during the call, in order
};

// Where calls go when someone streams them (a file of JSON lines, a test's recorder).
class AccessSink {
 public:
  virtual ~AccessSink() = default;
  virtual void call(const DriverCall& call, const CallDetails& details) = 0;
  // A register access outside any driver call: a load or store through a mapping, or a board's
  // own model reaching a device.
  virtual void access(const RegisterAccess& access, uint64_t timeMs) = 0;
};

class AccessLog {
 public:
  // The in-memory record grows with every call, so only whoever reads it switches it on (the
  // tests' boards); the tools stream through a sink instead.
  bool enabled = false;

  // The in-memory record: every call, while enabled, in the order the calls began.
  const std::vector<DriverCall>& entries() const { return entries_; }
  void clear() { entries_.clear(); }
  size_t count(std::string_view op) const;
  static std::string format(const DriverCall& entry);

  // Streaming, apart from the in-memory record (which does not grow because of it). The sink is
  // not owned; null stops streaming.
  void setSink(AccessSink* sink) { sink_ = sink; }
  bool streaming() const { return sink_ != nullptr; }
  // A call is kept when it begins (so a call made inside it comes after it) and completed when
  // it ends; the sink gets it then, with what happened during it. details may be null when
  // nothing streams.
  size_t beginCall(const DriverCall& call, CallDetails* details);
  void endCall(size_t kept, const DriverCall& call, CallDetails* details);
  void noteSmi(uint16_t port, uint8_t command, const std::array<uint32_t, 7>& registers);
  void noteAccess(const RegisterAccess& access, uint64_t timeMs);

 private:
  std::vector<DriverCall> entries_;
  AccessSink* sink_ = nullptr;
  std::vector<CallDetails*> open_;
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

  void call(const DriverCall& call, const CallDetails& details) override;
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
    DriverCall record;
    std::optional<CallDetails::Smi> smi;
    std::vector<Access> accesses;
  };
  static Access copy(const RegisterAccess& access);

  void call(const DriverCall& call, const CallDetails& details) override;
  void access(const RegisterAccess& access, uint64_t timeMs) override;

  std::vector<Call> calls;
  std::vector<Access> outside;  // accesses outside any call
  // Every access, in order, inside calls or not.
  std::vector<Access> all;
};

}  // namespace sim
