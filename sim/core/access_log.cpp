/*
 * Keeps a log of driver and system calls together with the register accesses and SMIs they cause.
 * Each call is a compact record of 32-bit words, and the kShapes table, indexed by Op, says how
 * its values are packed, named and shown. AccessLog holds a stack of open calls: beginCall pushes,
 * noteAccess and noteSmi add to the innermost one, and endCall pops it and hands it to the sink.
 * One sink writes JSON lines and folds repeated calls into one, so its last line waits for a
 * flush; the other keeps copies in memory.
 */
#include "sim/core/access_log.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace sim {

// These strings are written to the log as "via", so changing one changes the log's format.
// Via::Bus appears as "smbus".
const char* viaName(Via via) {
  switch (via) {
    case Via::Port:
      return "port";
    case Via::Mapping:
      return "mapping";
    case Via::Bus:
      return "smbus";
    case Via::Indirect:
      return "indirect";
  }
  return "?";
}

// Written to the log as "kind". Several operations can share one: SetPortVal and SetPortValReg
// both appear as "port-write".
const char* callKindName(CallKind kind) {
  switch (kind) {
    case CallKind::PortRead:
      return "port-read";
    case CallKind::PortWrite:
      return "port-write";
    case CallKind::Map:
      return "map";
    case CallKind::Unmap:
      return "unmap";
    case CallKind::Allocate:
      return "allocate";
    case CallKind::Free:
      return "free";
    case CallKind::MsrRead:
      return "msr-read";
    case CallKind::MsrWrite:
      return "msr-write";
    case CallKind::Callback:
      return "callback";
    case CallKind::Os:
      return "os";
  }
  return "?";
}

namespace {

constexpr CallValue hexValue(const char* key) {
  return {key, Format::Hex, false};
}
// Wide values take two 32-bit words of the record, the others one.
constexpr CallValue wideHexValue(const char* key) {
  return {key, Format::Hex, true};
}
constexpr CallValue decimalValue(const char* key) {
  return {key, Format::Decimal, false};
}
// Hidden values are stored and returned by args() like the rest, but JsonLinesSink leaves them out
// of its lines.
constexpr CallValue hiddenValue(const char* key, bool wide = false) {
  return {key, Format::Hidden, wide};
}

// In Op's order. The values a line shows come in this order; the arguments first.
constexpr CallShape kShapes[] = {
    {"GetSystemFirmwareTable",
     CallKind::Os,
     3,
     4,
     {hexValue("provider"), hexValue("table"), decimalValue("size"), decimalValue("result")},
     nullptr},
    {"GetPortVal",
     CallKind::PortRead,
     2,
     4,
     {hexValue("port"), decimalValue("width"), hexValue("value"), decimalValue("result")},
     nullptr},
    // The value as the driver got it, and as the port got it (cut to the width).
    {"SetPortVal",
     CallKind::PortWrite,
     3,
     5,
     {hexValue("port"), hiddenValue("value"), decimalValue("width"), hexValue("value"),
      decimalValue("result")},
     nullptr},
    {"SetPortValReg",
     CallKind::PortWrite,
     5,
     7,
     {hexValue("port"), hiddenValue("value"), decimalValue("width"), hiddenValue("word1"),
      hiddenValue("word4"), hexValue("value"), decimalValue("result")},
     nullptr},
    {"MapPhysToLin",
     CallKind::Map,
     2,
     4,
     {wideHexValue("address"), decimalValue("size"), wideHexValue("handle"),
      decimalValue("result")},
     nullptr},
    {"UnmapPhysicalMemory",
     CallKind::Unmap,
     1,
     4,
     {wideHexValue("handle"), wideHexValue("address"), decimalValue("size"),
      decimalValue("result")},
     nullptr},
    {"AllocatePhysMemory",
     CallKind::Allocate,
     1,
     3,
     {decimalValue("size"), wideHexValue("address"), wideHexValue("handle")},
     nullptr},
    {"FreePhysMemory",
     CallKind::Free,
     1,
     2,
     {wideHexValue("handle"), decimalValue("result")},
     nullptr},
    {"TARMO_ReadMSR",
     CallKind::MsrRead,
     1,
     3,
     {hexValue("index"), wideHexValue("value"), decimalValue("result")},
     nullptr},
    // The value written shows only when there was one to read.
    {"TARMO_WriteMSR",
     CallKind::MsrWrite,
     2,
     4,
     {hexValue("index"), hiddenValue("value", true), wideHexValue("value"), decimalValue("result")},
     nullptr},
    {"SEG32_CALLBACK",
     CallKind::Callback,
     4,
     7,
     {hiddenValue("callback", true), hexValue("command"), hexValue("offset"),
      decimalValue("length"), hexValue("buffer"), hexValue("checksum"), decimalValue("result")},
     nullptr},
    {"LoadLibraryA", CallKind::Os, 0, 0, {}, "name"},
    {"GetProcAddress", CallKind::Os, 0, 0, {}, "name"},
    {"Sleep", CallKind::Os, 1, 1, {decimalValue("ms")}, nullptr},
    {"SetThreadAffinityMask",
     CallKind::Os,
     1,
     2,
     {wideHexValue("mask"), {"result", Format::Decimal, true}},
     nullptr},
    {"Cpuid",
     CallKind::Os,
     2,
     6,
     {hexValue("leaf"), hexValue("subleaf"), hexValue("eax"), hexValue("ebx"), hexValue("ecx"),
      hexValue("edx")},
     nullptr},
};

// Checked at compile time because DriverCall::put writes its words without a bounds check.
// SEG32_CALLBACK, for example, needs 8 words: two for the wide callback and one for each of its
// six other values. The limit of 5 inputs matches the array that args() returns.
constexpr bool shapesFit() {
  for (const CallShape& shape : kShapes) {
    size_t words = 0;
    for (size_t i = 0; i < shape.count; ++i) words += shape.values[i].wide ? 2 : 1;
    if (words > DriverCall::kWords || shape.inputs > 5 || shape.inputs > shape.count) return false;
  }
  // Op::Cpuid has to stay the last Op for this count to hold. Only the number of rows is checked,
  // not their order, so a new Op needs its row at the same position.
  return sizeof kShapes / sizeof kShapes[0] == static_cast<size_t>(Op::Cpuid) + 1;
}
static_assert(shapesFit(), "every call's values fit its record, and every Op has its shape");

}  // namespace

const CallShape& callShape(Op op) {
  return kShapes[static_cast<size_t>(op)];
}

// Arguments fill the shape's inputs in order. Surplus ones are ignored, and inputs that get no
// argument are not marked as given.
DriverCall::DriverCall(Op op, uint64_t timeMs, std::initializer_list<uint64_t> args)
    : timeMs_(timeMs), op_(op) {
  size_t i = 0;
  for (uint64_t arg : args) {
    if (i == shape().inputs) break;
    put(i++, arg);
  }
}

// Adds up the widths of the values before i. In MapPhysToLin the wide address takes words 0 and 1
// and the size word 2, so the handle starts at word 3 and the result is at word 5.
size_t DriverCall::word(size_t i) const {
  size_t at = 0;
  for (size_t k = 0; k < i; ++k) at += shape().values[k].wide ? 2 : 1;
  return at;
}

// A value that was never given reads as 0, the same as a real 0; callers that need the difference
// ask has(i) first, as JsonLinesSink::call does.
uint64_t DriverCall::value(size_t i) const {
  if (!has(i)) return 0;
  const size_t at = word(i);
  uint64_t number = words_[at];
  // The high word is widened before the shift, since shifting a 32-bit value by 32 is undefined.
  if (shape().values[i].wide) number |= uint64_t{words_[at + 1]} << 32;
  return number;
}

// A value that is not wide is cut to its low 32 bits: 0x1122334455 is kept as 0x22334455.
void DriverCall::put(size_t i, uint64_t number) {
  const size_t at = word(i);
  words_[at] = static_cast<uint32_t>(number);
  if (shape().values[i].wide) words_[at + 1] = static_cast<uint32_t>(number >> 32);
  // One bit per value in a uint8_t allows for 8 values in a shape; the longest shapes in the table
  // have 7.
  given_ = static_cast<uint8_t>(given_ | 1u << i);
}

// The search starts after the inputs because a key can occur twice. For SetPortVal, "value" must
// reach the shown result at index 3, not the hidden argument at index 1. A key that no result has
// is ignored.
void DriverCall::set(const char* key, uint64_t number) {
  const CallShape& s = shape();
  for (size_t i = s.inputs; i < s.count; ++i) {
    if (std::strcmp(s.values[i].key, key) == 0) return put(i, number);
  }
}

// Slots past the call's own arguments stay 0.
std::array<uint64_t, 5> DriverCall::args() const {
  std::array<uint64_t, 5> out{};
  for (size_t i = 0; i < argCount(); ++i) out[i] = value(i);
  return out;
}

// Counts by name among the kept entries, so calls begun while the log was disabled are not
// included.
size_t AccessLog::count(std::string_view op) const {
  size_t n = 0;
  for (const DriverCall& entry : entries_) n += (op == entry.op()) ? 1 : 0;
  return n;
}

// Shows the arguments without the results, all in hex, even those the table marks as decimal or
// hidden: GetPortVal(0x2E, 0x1).
std::string AccessLog::format(const DriverCall& entry) {
  std::string text = entry.op();
  text += '(';
  for (size_t i = 0; i < entry.argCount(); ++i) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%s0x%llX", i == 0 ? "" : ", ",
                  static_cast<unsigned long long>(entry.arg(i)));
    text += buffer;
  }
  text += ')';
  return text;
}

// Returns the entry's index for endCall, or SIZE_MAX when the log is disabled. The details are
// pushed in both cases, so a sink still gets the call. Only the pointer is kept: the details must
// live until the matching endCall.
size_t AccessLog::beginCall(const DriverCall& call, CallDetails* details) {
  if (details != nullptr) open_.push_back(details);
  if (!enabled) return SIZE_MAX;
  entries_.push_back(call);
  return entries_.size() - 1;
}

// SIZE_MAX is never below the size, so a call begun while disabled replaces nothing. Otherwise the
// entry is overwritten with the finished call and its results. Calls must end in reverse order,
// with details passed here exactly when beginCall got them, or the wrong one is popped. A nested
// call therefore reaches the sink before the outer one.
void AccessLog::endCall(size_t kept, const DriverCall& call, CallDetails* details) {
  if (kept < entries_.size()) entries_[kept] = call;
  if (details == nullptr || open_.empty()) return;
  open_.pop_back();
  if (sink_ != nullptr) sink_->call(call, *details);
}

// Goes to the innermost open call. A second SMI in the same call replaces the first, and one
// outside a call is dropped.
void AccessLog::noteSmi(uint16_t port, uint8_t command, const std::array<uint32_t, 7>& registers) {
  if (open_.empty()) return;
  open_.back()->smi = CallDetails::Smi{port, command, registers};
}

// Nothing is collected without a sink. Within a call the access joins the innermost call's details
// and its own time is dropped; only an access outside any call is passed on with timeMs.
void AccessLog::noteAccess(const RegisterAccess& access, uint64_t timeMs) {
  if (sink_ == nullptr) return;
  if (open_.empty()) {
    sink_->access(access, timeMs);
  } else {
    open_.back()->accesses.push_back(access);
  }
}

// ---- JSON lines ----

std::string hexText(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

namespace {

using OrderedJson = nlohmann::ordered_json;

// The ordered JSON type keeps keys in the order they are set here. Bank and register name are left
// out when absent, while a missing device is written as an empty string.
OrderedJson accessJson(const RegisterAccess& access) {
  OrderedJson out;
  out["device"] = access.device != nullptr ? *access.device : "";
  if (access.bank != nullptr && !access.bank->empty()) out["bank"] = *access.bank;
  if (access.name != nullptr) out["register"] = access.name;
  out["offset"] = hexText(access.offset);
  out["width"] = access.width;
  out["access"] = access.write ? "write" : "read";
  out["value"] = hexText(access.value);
  out["via"] = viaName(access.via);
  if (access.via == Via::Bus) {
    if (access.segment != nullptr) out["segment"] = *access.segment;
    out["address"] = hexText(access.busAddress);
    out["ack"] = access.acknowledged;
  }
  return out;
}

}  // namespace

JsonLinesSink::JsonLinesSink(const std::string& path) : file_(std::fopen(path.c_str(), "w")) {
  if (file_ == nullptr) throw std::runtime_error(path + ": cannot write the access log");
}

JsonLinesSink::~JsonLinesSink() {
  close();
}

// Can be called again, as the destructor does after an explicit close: the file is null by then.
// The held line is flushed first. fclose stands on the left of && so that it runs even after a
// failed write, and its result counts because buffered data may fail to reach the disk only there.
bool JsonLinesSink::close() {
  flush();
  if (file_ != nullptr) {
    good_ = std::fclose(file_) == 0 && good_;
    file_ = nullptr;
  }
  return good_;
}

// After one failed write good_ stays false and later lines are dropped; close() reports it.
void JsonLinesSink::line(const std::string& text) {
  if (!good_ || file_ == nullptr) return;
  good_ = std::fwrite(text.data(), 1, text.size(), file_) == text.size() &&
          std::fputc('\n', file_) != EOF;
}

// The text is built without the time, so that two equal calls at different times compare equal and
// can be folded. Values that were not given are left out, and a call with a text key but no text
// gets null.
void JsonLinesSink::call(const DriverCall& call, const CallDetails& details) {
  OrderedJson out;
  out["call"] = call.op();
  out["kind"] = callKindName(call.kind());
  const CallShape& shape = call.shape();
  if (shape.textKey != nullptr) {
    out[shape.textKey] = details.text != nullptr ? OrderedJson(details.text) : OrderedJson();
  }
  for (size_t i = 0; i < shape.count; ++i) {
    if (!call.has(i)) continue;
    switch (shape.values[i].format) {
      case Format::Decimal:
        out[shape.values[i].key] = call.value(i);
        break;
      case Format::Hex:
        out[shape.values[i].key] = hexText(call.value(i));
        break;
      // Skipping these also keeps keys unique: SetPortVal has a hidden and a shown "value", and
      // only the shown one is written.
      case Format::Hidden:
        break;
    }
  }
  auto words = [](const std::array<uint32_t, 7>& block) {
    OrderedJson list = OrderedJson::array();
    for (uint32_t word : block) list.push_back(hexText(word));
    return list;
  };
  // An SMI brings its own registers, so the call's registers are written only when there was no
  // SMI.
  if (details.smi) {
    out["smi"] = OrderedJson{{"port", hexText(details.smi->port)},
                             {"command", hexText(details.smi->command)},
                             {"registers", words(details.smi->registers)}};
  } else if (details.registers) {
    out["registers"] = words(*details.registers);
  }
  if (!details.accesses.empty()) {
    OrderedJson devices = OrderedJson::array();
    for (const RegisterAccess& access : details.accesses) devices.push_back(accessJson(access));
    out["devices"] = devices;
  }
  // Invalid UTF-8 in a name is replaced; the default handler would throw.
  std::string text = out.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  // The same call again (a poll, a wait of Sleep(1) calls): one line, counted.
  if (folded_ != 0 && text == foldedText_) {
    ++folded_;
    foldedLastMs_ = call.timeMs();
    return;
  }
  flush();
  // The new call is only held here. It is written when a different call, an access outside a call,
  // or close() brings the next flush.
  foldedText_ = std::move(text);
  foldedFirstMs_ = foldedLastMs_ = call.timeMs();
  folded_ = 1;
}

void JsonLinesSink::flush() {
  // Writes the held call, if there is one. Three Sleep(1) calls at 10, 11 and 12 ms give
  // {"t":10,"call":"Sleep","kind":"os","ms":1,"count":3,"t_last":12}. substr(1) drops the opening
  // brace that the new prefix supplies.
  if (folded_ == 0) return;
  // "t" leads the line as it always did; the call's own keys follow.
  std::string text = "{\"t\":" + std::to_string(foldedFirstMs_) + "," + foldedText_.substr(1);
  if (folded_ > 1) {
    // Takes off the closing brace so that the two counters can be added inside the object.
    text.pop_back();
    text += ",\"count\":" + std::to_string(folded_) +
            ",\"t_last\":" + std::to_string(foldedLastMs_) + "}";
  }
  folded_ = 0;
  foldedText_.clear();
  line(text);
}

// The held call is older than this access, so it is flushed first to keep the file in time order.
// Accesses are never folded.
void JsonLinesSink::access(const RegisterAccess& access, uint64_t timeMs) {
  flush();
  OrderedJson out;
  out["t"] = timeMs;
  out["kind"] = "register";
  const OrderedJson fields = accessJson(access);
  for (auto it = fields.begin(); it != fields.end(); ++it) out[it.key()] = it.value();
  line(out.dump(-1, ' ', false, OrderedJson::error_handler_t::replace));
}

// ---- recorder ----

AccessRecorder::Access AccessRecorder::copy(const RegisterAccess& a) {
  // A RegisterAccess only points to its names, so they are copied into strings that outlive the
  // device. The values must follow the order in which Access declares its fields.
  return Access{a.device != nullptr ? *a.device : "",
                a.bank != nullptr ? *a.bank : "",
                a.name != nullptr ? a.name : "",
                a.offset,
                a.width,
                a.write,
                a.value,
                a.via,
                a.segment != nullptr ? *a.segment : "",
                a.busAddress,
                a.acknowledged};
}

// Accesses made within a call enter "all" when the call ends, not when they happen. With nested
// calls, the inner call's accesses come before the outer's.
void AccessRecorder::call(const DriverCall& call, const CallDetails& details) {
  Call kept{call.op(), call, details.smi, {}};
  for (const RegisterAccess& access : details.accesses) {
    kept.accesses.push_back(copy(access));
    all.push_back(kept.accesses.back());
  }
  calls.push_back(std::move(kept));
}

// An access outside any call goes into both lists at once; its time is not kept.
void AccessRecorder::access(const RegisterAccess& access, uint64_t) {
  outside.push_back(copy(access));
  all.push_back(outside.back());
}

}  // namespace sim
