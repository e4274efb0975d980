/*
 * Wraps one JSON object and hands out its members as checked C++ values, reporting bad input as a
 * BoardFileError that starts with the dotted path of the key. The getters look a key up through
 * has() or raw(), which both record it in used_, and the numeric and byte getters then pass the
 * value to the static parse functions. Nested objects get readers of their own, with a longer path
 * and a separate used_ set. finish() compares the object's keys with used_, so it has to come
 * after the last lookup, once for each reader.
 */
#include "sim/boards/json_reader.h"

#include <cctype>
#include <cmath>
#include <optional>

namespace sim {

// The reader keeps a reference to the JSON value, not a copy, so the parsed document must outlive
// it and the readers made from it.
JsonReader::JsonReader(const nlohmann::json& value, std::string path)
    : value_(value), path_(std::move(path)) {
  if (!value_.is_object()) throw BoardFileError(path_ + ": expected an object");
}

// An empty path marks the outermost object, whose keys are reported bare; otherwise path "acpi"
// and key "rsdp" give "acpi.rsdp".
std::string JsonReader::keyPath(const std::string& key) const {
  return path_.empty() ? key : path_ + "." + key;
}

void JsonReader::fail(const std::string& key, const std::string& message) const {
  throw BoardFileError(keyPath(key) + ": " + message);
}

// Asking counts as understanding: the key is marked even if its value is never fetched, so
// finish() will not report it. Marking an absent key is harmless, since finish() looks only at
// keys that are present.
bool JsonReader::has(const std::string& key) const {
  used_.insert(key);
  return value_.contains(key);
}

// The reference returned points into the document. fail() does not return, so the iterator is
// valid when dereferenced.
const nlohmann::json& JsonReader::raw(const std::string& key) {
  used_.insert(key);
  auto it = value_.find(key);
  if (it == value_.end()) fail(key, "missing");
  return *it;
}

namespace {

[[noreturn]] void tooLarge(const std::string& where) {
  throw BoardFileError(where + ": too large (does not fit 64 bits)");
}

// Digits of one base, all of them, into 64 bits; nullopt for anything else.
std::optional<uint64_t> digitsValue(const std::string& digits, unsigned base, bool* overflow) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : digits) {
    const auto u = static_cast<unsigned char>(c);
    // 99 is above either base, so a character that is no digit is refused by the range check
    // below, as are the letters A to F in base 10.
    unsigned d = 99;
    if (std::isdigit(u)) d = static_cast<unsigned>(c - '0');
    if (base == 16 && std::isxdigit(u) && !std::isdigit(u)) {
      d = static_cast<unsigned>(std::tolower(u) - 'a' + 10);
    }
    if (d >= base) return std::nullopt;
    // Tests before multiplying whether value * base + d would pass UINT64_MAX. In base 10 with
    // value 1844674407370955161, a digit 5 still fits and a digit 6 overflows. The loop carries on
    // after an overflow, so a bad character further along still makes the text "not a number"
    // rather than "too large".
    if (value > (UINT64_MAX - d) / base) *overflow = true;
    value = value * base + d;
  }
  return value;
}

}  // namespace

// Returns signed and unsigned numbers alike in 64 bits, negatives as two's complement: -1 comes
// back as 0xFFFFFFFFFFFFFFFF. Callers that need a narrower range check it themselves.
uint64_t JsonReader::parseNumber(const nlohmann::json& value, const std::string& where) {
  // The unsigned test has to come first, because is_number_integer() is also true for unsigned
  // values, and those above INT64_MAX would not survive get<int64_t>().
  if (value.is_number_unsigned()) return value.get<uint64_t>();
  if (value.is_number_integer()) return static_cast<uint64_t>(value.get<int64_t>());
  if (value.is_number_float()) {
    // The JSON library reads an integer past 64 bits as a floating-point number.
    const double v = value.get<double>();
    // Past int64 the library gives a negative integer as a double too; -2^63 itself as a
    // double is only ever a rounded one from beyond it.
    if (v == std::floor(v) && (v >= 18446744073709551616.0 || v <= -9223372036854775808.0)) {
      tooLarge(where);
    }
    // Reached by 1.5 and also by 1e3, which is whole but is parsed as floating point because of
    // its exponent.
    throw BoardFileError(where + ": expected a whole number, without a fraction or an exponent");
  }
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    const bool negative = !text.empty() && text[0] == '-';
    const std::string digits = negative ? text.substr(1) : text;
    // The sign is already off, so "-0x10" is hex too and yields -16. A bare "0x" is too short to
    // count as hex and is then refused as decimal because of the x.
    const bool hex =
        digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X');
    bool overflow = false;
    const auto magnitude = digitsValue(hex ? digits.substr(2) : digits, hex ? 16 : 10, &overflow);
    if (!magnitude) throw BoardFileError(where + ": \"" + text + "\" is not a number");
    // A negative magnitude may reach 2^63 exactly, the size of INT64_MIN; one more has no 64-bit
    // signed form.
    if (overflow || (negative && *magnitude > (uint64_t{1} << 63))) tooLarge(where);
    return negative ? 0 - *magnitude : *magnitude;
  }
  throw BoardFileError(where + ": expected a number");
}

uint8_t JsonReader::parseByte(const nlohmann::json& value, const std::string& where) {
  // A negative number arrives here wrapped to a huge one, so the upper bound alone refuses it as
  // well.
  const uint64_t number = parseNumber(value, where);
  if (number > 0xFF) throw BoardFileError(where + ": not a byte");
  return static_cast<uint8_t>(number);
}

// Whitespace is dropped before the digits are paired, so "5F 46" and "5F46" both give 0x5F, 0x46.
// An empty array or string gives an empty vector.
std::vector<uint8_t> JsonReader::parseBytes(const nlohmann::json& value, const std::string& where) {
  std::vector<uint8_t> out;
  if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      out.push_back(parseByte(value[i], where + "[" + std::to_string(i) + "]"));
    }
    return out;
  }
  if (!value.is_string()) throw BoardFileError(where + ": expected hex bytes or an array");
  std::string digits;
  for (char c : value.get<std::string>()) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) {
      throw BoardFileError(where + ": '" + std::string(1, c) + "' is not a hex digit");
    }
    digits += c;
  }
  if (digits.size() % 2 != 0) throw BoardFileError(where + ": odd number of hex digits");
  for (size_t i = 0; i < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

uint64_t JsonReader::u64(const std::string& key, uint64_t fallback) {
  return has(key) ? parseNumber(value_.at(key), keyPath(key)) : fallback;
}

uint64_t JsonReader::u64(const std::string& key) {
  return parseNumber(raw(key), keyPath(key));
}

// The fallback goes through uint64_t and back, which keeps negative values intact.
int64_t JsonReader::i64(const std::string& key, int64_t fallback) {
  return static_cast<int64_t>(u64(key, static_cast<uint64_t>(fallback)));
}

uint32_t JsonReader::u32(const std::string& key, uint32_t fallback) {
  const uint64_t v = u64(key, fallback);
  const auto s = static_cast<int64_t>(v);
  // Accepts 0 to 0xFFFFFFFF, and negatives down to -0x80000000 as their 32-bit pattern: -1 becomes
  // 0xFFFFFFFF. 0x100000000 is refused because it is positive as a signed number, and -0x80000001
  // because it is too low.
  if (v > 0xFFFFFFFFu && (s >= 0 || s < -0x80000000ll)) fail(key, "does not fit 32 bits");
  return static_cast<uint32_t>(v);
}

uint64_t JsonReader::parseNatural(const nlohmann::json& value, const std::string& where,
                                  const char* what) {
  // Read as it comes, a negative number would wrap round to one beyond any real figure.
  const bool negative =
      (value.is_number_integer() && !value.is_number_unsigned() && value.get<int64_t>() < 0) ||
      (value.is_string() && value.get<std::string>().rfind('-', 0) == 0);
  if (negative) throw BoardFileError(where + ": a " + what + ", must not be negative");
  return parseNumber(value, where);
}

// The fallback is returned unchecked; only a value from the file goes through parseNatural().
uint64_t JsonReader::count(const std::string& key, uint64_t fallback) {
  return has(key) ? count(key) : fallback;
}

uint64_t JsonReader::count(const std::string& key) {
  return parseNatural(raw(key), keyPath(key), "count");
}

uint64_t JsonReader::time(const std::string& key, uint64_t fallback) {
  return has(key) ? time(key) : fallback;
}

uint64_t JsonReader::time(const std::string& key) {
  return parseNatural(raw(key), keyPath(key), "time");
}

uint64_t JsonReader::size(const std::string& key, uint64_t fallback) {
  return has(key) ? size(key) : fallback;
}

uint64_t JsonReader::size(const std::string& key) {
  return parseNatural(raw(key), keyPath(key), "size");
}

bool JsonReader::boolean(const std::string& key, bool fallback) {
  if (!has(key)) return fallback;
  const nlohmann::json& v = value_.at(key);
  if (!v.is_boolean()) fail(key, "expected true or false");
  return v.get<bool>();
}

std::string JsonReader::string(const std::string& key, const std::string& fallback) {
  if (!has(key)) return fallback;
  return string(key);
}

std::string JsonReader::string(const std::string& key) {
  const nlohmann::json& v = raw(key);
  if (!v.is_string()) fail(key, "expected a string");
  return v.get<std::string>();
}

// The fallback is compared with the choices as well, so it must be one of them or an absent key
// fails.
std::string JsonReader::choice(const std::string& key, const std::vector<std::string>& choices,
                               const std::string& fallback) {
  const std::string v = string(key, fallback);
  for (const std::string& c : choices) {
    if (c == v) return v;
  }
  std::string list;
  for (const std::string& c : choices) list += (list.empty() ? "" : ", ") + c;
  fail(key, "\"" + v + "\" is not one of " + list);
}

std::vector<uint8_t> JsonReader::bytes(const std::string& key) {
  return parseBytes(raw(key), keyPath(key));
}

JsonReader JsonReader::object(const std::string& key) {
  const nlohmann::json& v = raw(key);
  if (!v.is_object()) fail(key, "expected an object");
  return JsonReader(v, keyPath(key));
}

// An absent key gives an empty list, not an error. The elements must be objects, and their paths
// carry the index, as in "pci.functions[2]"; each returned reader needs its own finish().
std::vector<JsonReader> JsonReader::array(const std::string& key) {
  std::vector<JsonReader> out;
  if (!has(key)) return out;
  const nlohmann::json& v = value_.at(key);
  if (!v.is_array()) fail(key, "expected an array");
  for (size_t i = 0; i < v.size(); ++i) {
    if (!v[i].is_object()) fail(key + "[" + std::to_string(i) + "]", "expected an object");
    out.emplace_back(v[i], keyPath(key) + "[" + std::to_string(i) + "]");
  }
  return out;
}

void JsonReader::finish() const {
  for (auto it = value_.begin(); it != value_.end(); ++it) {
    if (used_.count(it.key()) == 0) fail(it.key(), "unknown key");
  }
}

}  // namespace sim
