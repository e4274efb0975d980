/*
 * Turns typed operands into 32-bit words and byte strings. The number parsers and the hex form of
 * a token rest on parseDigits, which refuses a string as a whole rather than stopping at the first
 * bad character; parsePayload applies parseValue to each part between commas. Failure is an empty
 * optional, and parseToken then also writes a message through error, which has to point at a
 * string.
 */
#include "tools/itemctl/arguments.h"

#include <cctype>
#include <utility>

#include "sim/core/state_files.h"

namespace itemctl {

namespace {

// The caller picks maxDigits so that value cannot overflow: 8 hex digits fit 32 bits, and 10
// decimal digits reach at most 9999999999, far inside 64. Empty input fails, so a lone 0x or - is
// no number.
std::optional<uint64_t> parseDigits(const std::string& digits, unsigned base, size_t maxDigits) {
  if (digits.empty() || digits.size() > maxDigits) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    // A character that is no hex digit becomes 99, above either base in use; a letter in a decimal
    // number fails the same test, since a gives 10.
    const int d = std::isdigit(static_cast<unsigned char>(c))
                      ? c - '0'
                      : (std::isxdigit(static_cast<unsigned char>(c))
                             ? std::tolower(static_cast<unsigned char>(c)) - 'a' + 10
                             : 99);
    if (d >= static_cast<int>(base)) return std::nullopt;
    value = value * base + static_cast<uint64_t>(d);
  }
  return value;
}

bool hasHexPrefix(const std::string& text) {
  return text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
}

}  // namespace

std::optional<uint32_t> parseItemId(const std::string& text) {
  const std::string digits = hasHexPrefix(text) ? text.substr(2) : text;
  const auto value = parseDigits(digits, 16, 8);
  if (!value) return std::nullopt;
  return static_cast<uint32_t>(*value);
}

std::optional<uint32_t> parseValue(const std::string& text) {
  if (hasHexPrefix(text)) {
    const auto value = parseDigits(text.substr(2), 16, 8);
    if (!value) return std::nullopt;
    return static_cast<uint32_t>(*value);
  }
  const bool negative = !text.empty() && text[0] == '-';
  const auto magnitude = parseDigits(negative ? text.substr(1) : text, 10, 10);
  if (!magnitude) return std::nullopt;
  if (negative) {
    // The magnitude may reach 2147483648, which gives 0x80000000; -1 becomes 0xFFFFFFFF.
    if (*magnitude > 0x80000000u) return std::nullopt;
    return static_cast<uint32_t>(0u - static_cast<uint32_t>(*magnitude));
  }
  if (*magnitude > 0xFFFFFFFFu) return std::nullopt;
  return static_cast<uint32_t>(*magnitude);
}

std::optional<std::vector<uint32_t>> parsePayload(const std::string& text) {
  std::vector<uint32_t> values;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    // Without a further comma, find gives npos and substr cuts the huge count to the rest of the
    // text. An empty part fails in parseValue, so 1,,2 and a trailing comma are refused.
    const auto value = parseValue(text.substr(start, comma - start));
    if (!value) return std::nullopt;
    values.push_back(*value);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return values;
}

std::optional<std::vector<uint8_t>> parseToken(const std::string& text, size_t maxBytes,
                                               std::string* error) {
  std::vector<uint8_t> bytes;
  if (!text.empty() && text[0] == '@') {
    const std::string path = text.substr(1);
    // Never more than a token can hold, and only a plain file: a FIFO would wait on a writer.
    sim::FileRead file = sim::readFileAtMost(path, maxBytes, true);
    if (!file.ok) {
      *error = "token file " + path + " cannot be read: " + file.why +
               (file.tooLarge ? "; at most " + std::to_string(maxBytes) + " fit" : "");
      return std::nullopt;
    }
    bytes = std::move(file.bytes);
  } else {
    std::string digits;
    for (char c : text) {
      if (c == ' ') continue;
      if (!std::isxdigit(static_cast<unsigned char>(c))) {
        *error = "token '" + text + "' is not hexadecimal";
        return std::nullopt;
      }
      digits += c;
    }
    if (digits.size() % 2 != 0) {
      *error = "token '" + text + "' has an odd number of hex digits";
      return std::nullopt;
    }
    for (size_t i = 0; i < digits.size(); i += 2) {
      // The characters were checked above and their count is even, so the optional holds a value
      // here: 0aff gives 0x0A and 0xFF.
      bytes.push_back(static_cast<uint8_t>(*parseDigits(digits.substr(i, 2), 16, 2)));
    }
  }
  if (bytes.size() > maxBytes) {
    *error = "token of " + std::to_string(bytes.size()) + " bytes; at most " +
             std::to_string(maxBytes) + " fit";
    return std::nullopt;
  }
  return bytes;
}

}  // namespace itemctl
