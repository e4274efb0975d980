#include "sim/core/access_log.h"

#include <cstdio>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace sim {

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

void DriverCall::add(const char* key, uint64_t number, Format format) {
  if (fieldCount == fields.size()) return;
  fields[fieldCount++] = Field{key, number, nullptr, format};
}

void DriverCall::addText(const char* key, const char* text) {
  if (fieldCount == fields.size()) return;
  fields[fieldCount++] = Field{key, 0, text, Format::Text};
}

void AccessLog::add(const char* op, std::initializer_list<uint64_t> args) {
  if (!enabled) return;
  LogEntry entry;
  entry.op = op;
  for (uint64_t arg : args) {
    if (entry.argCount == entry.args.size()) break;
    entry.args[entry.argCount++] = arg;
  }
  entries_.push_back(entry);
}

size_t AccessLog::count(std::string_view op) const {
  size_t n = 0;
  for (const LogEntry& entry : entries_) n += (op == entry.op) ? 1 : 0;
  return n;
}

std::string AccessLog::format(const LogEntry& entry) {
  std::string text = entry.op;
  text += '(';
  for (uint8_t i = 0; i < entry.argCount; ++i) {
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "%s0x%llX", i == 0 ? "" : ", ",
                  static_cast<unsigned long long>(entry.args[i]));
    text += buffer;
  }
  text += ')';
  return text;
}

void AccessLog::beginCall(DriverCall* call) {
  open_.push_back(call);
}

void AccessLog::endCall() {
  if (open_.empty()) return;
  DriverCall* call = open_.back();
  open_.pop_back();
  if (sink_ != nullptr) sink_->call(*call);
}

void AccessLog::noteSmi(uint16_t port, uint8_t command, const std::array<uint32_t, 7>& registers) {
  if (open_.empty()) return;
  open_.back()->smi = DriverCall::Smi{port, command, registers};
}

void AccessLog::noteAccess(const RegisterAccess& access, uint64_t timeMs) {
  if (sink_ == nullptr) return;
  if (open_.empty()) {
    sink_->access(access, timeMs);
  } else {
    open_.back()->accesses.push_back(access);
  }
}

// ---- JSON lines ----

namespace {

using json = nlohmann::ordered_json;

std::string hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llX", static_cast<unsigned long long>(value));
  return text;
}

json accessJson(const RegisterAccess& access) {
  json out;
  out["device"] = access.device != nullptr ? *access.device : "";
  if (access.bank != nullptr && !access.bank->empty()) out["bank"] = *access.bank;
  if (access.name != nullptr) out["register"] = access.name;
  out["offset"] = hex(access.offset);
  out["width"] = access.width;
  out["access"] = access.write ? "write" : "read";
  out["value"] = hex(access.value);
  out["via"] = viaName(access.via);
  if (access.via == Via::Bus) {
    if (access.segment != nullptr) out["segment"] = *access.segment;
    out["address"] = hex(access.busAddress);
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

bool JsonLinesSink::close() {
  flush();
  if (file_ != nullptr) {
    good_ = std::fclose(file_) == 0 && good_;
    file_ = nullptr;
  }
  return good_;
}

void JsonLinesSink::line(const std::string& text) {
  if (!good_ || file_ == nullptr) return;
  good_ = std::fwrite(text.data(), 1, text.size(), file_) == text.size() &&
          std::fputc('\n', file_) != EOF;
}

void JsonLinesSink::call(const DriverCall& call) {
  json out;
  out["call"] = call.op;
  out["kind"] = callKindName(call.kind);
  for (uint8_t i = 0; i < call.fieldCount; ++i) {
    const DriverCall::Field& field = call.fields[i];
    switch (field.format) {
      case DriverCall::Format::Decimal:
        out[field.key] = field.number;
        break;
      case DriverCall::Format::Hex:
        out[field.key] = hex(field.number);
        break;
      case DriverCall::Format::Text:
        out[field.key] = field.text != nullptr ? json(field.text) : json();
        break;
    }
  }
  auto words = [](const std::array<uint32_t, 7>& block) {
    json list = json::array();
    for (uint32_t word : block) list.push_back(hex(word));
    return list;
  };
  if (call.smi) {
    out["smi"] = json{{"port", hex(call.smi->port)},
                      {"command", hex(call.smi->command)},
                      {"registers", words(call.smi->registers)}};
  } else if (call.registers) {
    out["registers"] = words(*call.registers);
  }
  if (!call.accesses.empty()) {
    json devices = json::array();
    for (const RegisterAccess& access : call.accesses) devices.push_back(accessJson(access));
    out["devices"] = devices;
  }
  std::string text = out.dump(-1, ' ', false, json::error_handler_t::replace);
  // The same call again (a poll, a wait of Sleep(1) calls): one line, counted.
  if (folded_ != 0 && text == foldedText_) {
    ++folded_;
    foldedLastMs_ = call.timeMs;
    return;
  }
  flush();
  foldedText_ = std::move(text);
  foldedFirstMs_ = foldedLastMs_ = call.timeMs;
  folded_ = 1;
}

void JsonLinesSink::flush() {
  if (folded_ == 0) return;
  // "t" leads the line as it always did; the call's own keys follow.
  std::string text = "{\"t\":" + std::to_string(foldedFirstMs_) + "," + foldedText_.substr(1);
  if (folded_ > 1) {
    text.pop_back();
    text += ",\"count\":" + std::to_string(folded_) +
            ",\"t_last\":" + std::to_string(foldedLastMs_) + "}";
  }
  folded_ = 0;
  foldedText_.clear();
  line(text);
}

void JsonLinesSink::access(const RegisterAccess& access, uint64_t timeMs) {
  flush();
  json out;
  out["t"] = timeMs;
  out["kind"] = "register";
  const json fields = accessJson(access);
  for (auto it = fields.begin(); it != fields.end(); ++it) out[it.key()] = it.value();
  line(out.dump(-1, ' ', false, json::error_handler_t::replace));
}

// ---- recorder ----

AccessRecorder::Access AccessRecorder::copy(const RegisterAccess& a) {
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

void AccessRecorder::call(const DriverCall& call) {
  Call kept{call.op, call.kind, call.timeMs, call.smi, {}};
  for (const RegisterAccess& access : call.accesses) {
    kept.accesses.push_back(copy(access));
    all.push_back(kept.accesses.back());
  }
  calls.push_back(std::move(kept));
}

void AccessRecorder::access(const RegisterAccess& access, uint64_t) {
  outside.push_back(copy(access));
  all.push_back(outside.back());
}

}  // namespace sim
