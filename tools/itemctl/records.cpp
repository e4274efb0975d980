/*
 * Turns item descriptors and call results into text for people or JSON for scripts, and carries a
 * command's output to standard output. The JSON exists in two forms: descriptorJson and addResult
 * build library objects, while appendRunRecord writes the same keys in the same order straight
 * into a string, so a change to one belongs in the other too. Label tables are read through
 * labelsOf, which bounds them. Report either writes text at once or holds it until release.
 */
#include "tools/itemctl/records.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <utility>

#include "tools/itemctl/commands.h"
#include "tools/itemctl/item_text.h"

namespace itemctl {

namespace {

// The count comes from the plug-in's descriptor; this cap keeps a huge one, such as 0xFFFFFFFF,
// from driving the loop in labelsOf far beyond the table.
constexpr uint32_t kMaxLabels = 256;

void appendNumber(std::string& out, uint64_t value) {
  char digits[24];
  // The largest 64-bit number has 20 digits, so 24 bytes suffice and the error code needs no
  // check. to_chars writes no terminator, hence the append up to end.
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

// A string as the JSON library writes it: plain printable ASCII as it is, anything else (escapes,
// bytes that are not UTF-8) by the library itself.
void appendString(std::string& out, const char* text) {
  if (text == nullptr) {
    out += "null";
    return;
  }
  for (const char* at = text; *at != '\0'; ++at) {
    const auto c = static_cast<unsigned char>(*at);
    if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
      // Nothing has been appended yet at this point, so the library can write the whole string,
      // quotes included. The replace handler substitutes bytes that are not UTF-8, where the
      // default would throw.
      out += json(text).dump(-1, ' ', false, json::error_handler_t::replace);
      return;
    }
  }
  out += '"';
  out += text;
  out += '"';
}

// The leading comma means a member must already stand before this one. The key is not escaped, so
// it has to be plain text.
void appendKey(std::string& out, const char* key) {
  out += ",\"";
  out += key;
  out += "\":";
}

}  // namespace

// Appends one object without a line break and leaves what out already holds. A null result leaves
// out the status, value, payload and overrun, as for a call that only describes.
void appendRunRecord(std::string& out, size_t line, const std::string& command,
                     const quellan::ItemDescriptor& d, const CallResult* result) {
  out += "{\"line\":";
  appendNumber(out, line);
  appendKey(out, "command");
  appendString(out, command.c_str());
  appendKey(out, "id");
  out += "\"0x" + hex8(d.id) + "\"";
  appendKey(out, "name");
  appendString(out, d.name);
  appendKey(out, "flags");
  out += "\"0x" + hex8(d.flags) + "\"";
  const std::pair<const char*, uint32_t> numbers[] = {{"defaultValue", d.defaultValue},
                                                      {"minimum", d.minimum},
                                                      {"step", d.step},
                                                      {"count", d.count}};
  for (const auto& [key, value] : numbers) {
    appendKey(out, key);
    appendNumber(out, value);
  }
  appendKey(out, "labels");
  // A missing table is null, while a table with a count of 0 becomes an empty array.
  if (d.labels == nullptr) {
    out += "null";
  } else {
    out += '[';
    bool first = true;
    for (const char* label : labelsOf(d)) {
      if (!first) out += ',';
      first = false;
      appendString(out, label);
    }
    out += ']';
  }
  appendKey(out, "lowerLimit");
  appendNumber(out, d.lowerLimit);
  appendKey(out, "upperLimit");
  appendNumber(out, d.upperLimit);
  if (result != nullptr) {
    appendKey(out, "status");
    appendNumber(out, result->record.status);
    appendKey(out, "value");
    appendNumber(out, result->record.value);
    // The key is present whenever a buffer went with the call, even if no values came back; then
    // the array is empty.
    if (result->payload) {
      appendKey(out, "payload");
      out += '[';
      for (size_t i = 0; i < result->payload->size(); ++i) {
        if (i != 0) out += ',';
        appendNumber(out, (*result->payload)[i]);
      }
      out += ']';
    }
    if (result->overrun) {
      appendKey(out, "overrun");
      appendNumber(out, *result->overrun);
    }
  }
  out += '}';
}

// All bits set reads as -1, other values with the top bit as hex, the rest as decimal: 0x80000000
// stays 0x80000000, and 0x7FFFFFFF becomes 2147483647.
std::string fieldText(uint32_t value) {
  if (value == 0xFFFFFFFF) return "-1";
  if (value >= 0x80000000u) return "0x" + hex8(value);
  return std::to_string(value);
}

// Negative readings show both forms: 0xFFFFFFF6 becomes "-10 (0xFFFFFFF6)".
std::string valueText(uint32_t value) {
  const auto signedValue = static_cast<int32_t>(value);
  if (signedValue >= 0) return std::to_string(value);
  return std::to_string(signedValue) + " (0x" + hex8(value) + ")";
}

// Returns the descriptor's own pointers, not copies, so they last only as long as its table does.
// Single entries may be null, and callers have to test for that.
std::vector<const char*> labelsOf(const quellan::ItemDescriptor& d) {
  std::vector<const char*> labels;
  if (d.labels == nullptr) return labels;
  for (uint32_t i = 0; i < d.count && i < kMaxLabels; ++i) labels.push_back(d.labels[i]);
  return labels;
}

std::string labelsText(const quellan::ItemDescriptor& d) {
  if (d.labels == nullptr) return "-";
  std::string text;
  for (const char* label : labelsOf(d)) {
    if (!text.empty()) text += "|";
    text += label != nullptr ? label : "(none)";
  }
  return text;
}

std::string payloadText(const std::vector<uint32_t>& payload) {
  std::string text;
  for (uint32_t value : payload) {
    if (!text.empty()) text += ",";
    text += valueText(value);
  }
  // Every value yields at least one character, so an empty text can only mean an empty payload.
  return text.empty() ? "(empty)" : text;
}

json descriptorJson(const quellan::ItemDescriptor& d) {
  // Starts as JSON null and becomes an array only if there is a table.
  json labels = nullptr;
  if (d.labels != nullptr) {
    labels = json::array();
    for (const char* label : labelsOf(d)) labels.push_back(label != nullptr ? json(label) : json());
  }
  return json{{"id", "0x" + hex8(d.id)},
              {"name", d.name != nullptr ? json(d.name) : json()},
              {"flags", "0x" + hex8(d.flags)},
              {"defaultValue", d.defaultValue},
              {"minimum", d.minimum},
              {"step", d.step},
              {"count", d.count},
              {"labels", labels},
              {"lowerLimit", d.lowerLimit},
              {"upperLimit", d.upperLimit}};
}

void addResult(json& object, const CallResult& result) {
  object["status"] = result.record.status;
  object["value"] = result.record.value;
  // Absent values get no key at all, so a script tests for the key and not for null.
  if (result.payload) object["payload"] = *result.payload;
  if (result.overrun) object["overrun"] = *result.overrun;
}

std::string descriptorLine(const quellan::ItemDescriptor& d) {
  return hex8(d.id) + "  " + (d.name != nullptr ? d.name : "(none)") + "  flags 0x" +
         hex8(d.flags) + "  default " + fieldText(d.defaultValue) + "  minimum " +
         fieldText(d.minimum) + "  step " + fieldText(d.step) + "  count " + fieldText(d.count) +
         "  labels " + labelsText(d) + "  lower " + fieldText(d.lowerLimit) + "  upper " +
         fieldText(d.upperLimit);
}

std::string callLine(const quellan::ItemDescriptor& d, const CallResult& result) {
  return hex8(d.id) + "  " + (d.name != nullptr ? d.name : "(none)") + "  status " +
         std::to_string(result.record.status) + " (" + statusText(result.record.status) +
         ")  value " + valueText(result.record.value);
}

std::string tableRow(const std::vector<std::string>& cells, const std::vector<size_t>& widths) {
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    std::string cell = cells[i];
    // Taking the larger size means a cell is padded but never cut. The last cell stays unpadded,
    // which avoids trailing blanks: widths 8 and 4 with "ID" and "X" give "ID", eight blanks, "X".
    if (i + 1 < cells.size()) cell.resize(std::max(cell.size(), widths[i]), ' ');
    line += cell;
    if (i + 1 < cells.size()) line += "  ";
  }
  return line;
}

void Report::put(std::string_view text) {
  if (hold_) {
    held_ += text;
  } else {
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
}

void Report::flush() {
  // While text is held there is nothing of this report to push out.
  if (!hold_) std::fflush(stdout);
}

void Report::release() {
  // Cleared first, because put would otherwise append the held text to itself instead of writing
  // it. Later puts go straight to standard output, and a second release prints nothing again.
  hold_ = false;
  put(held_);
  held_.clear();
  std::fflush(stdout);
}

}  // namespace itemctl
