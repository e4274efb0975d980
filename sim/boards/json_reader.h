// Reading one section of a board file: typed getters that name the key at fault, and a check
// that every key given was understood.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace sim {

class BoardFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class JsonReader {
 public:
  JsonReader(const nlohmann::json& value, std::string path);

  const std::string& path() const { return path_; }
  const nlohmann::json& value() const { return value_; }
  bool has(const std::string& key) const;

  // Numbers may be written as JSON numbers or as strings ("0x7FFE0000", "42", "-1").
  uint64_t u64(const std::string& key, uint64_t fallback);
  uint64_t u64(const std::string& key);
  int64_t i64(const std::string& key, int64_t fallback);
  uint32_t u32(const std::string& key, uint32_t fallback);
  // A number of commands, calls or answers (a fault's "after k"): never negative.
  uint64_t count(const std::string& key, uint64_t fallback);
  uint64_t count(const std::string& key);
  // A time (a virtual-clock moment or a duration) and a size in bytes: never negative either.
  uint64_t time(const std::string& key, uint64_t fallback);
  uint64_t time(const std::string& key);
  uint64_t size(const std::string& key, uint64_t fallback);
  uint64_t size(const std::string& key);
  bool boolean(const std::string& key, bool fallback);
  std::string string(const std::string& key, const std::string& fallback);
  std::string string(const std::string& key);
  // A string out of a fixed set.
  std::string choice(const std::string& key, const std::vector<std::string>& choices,
                     const std::string& fallback);
  // Bytes written as a hex string ("5F 46 56 48" or "5F465648") or an array of numbers.
  std::vector<uint8_t> bytes(const std::string& key);

  JsonReader object(const std::string& key);
  std::vector<JsonReader> array(const std::string& key);
  const nlohmann::json& raw(const std::string& key);

  // Throws for keys that were never read.
  void finish() const;

  [[noreturn]] void fail(const std::string& key, const std::string& message) const;

  static uint64_t parseNumber(const nlohmann::json& value, const std::string& where);
  // As parseNumber, refusing a negative number as a `what` ("count", "time", "size").
  static uint64_t parseNatural(const nlohmann::json& value, const std::string& where,
                               const char* what);
  static std::vector<uint8_t> parseBytes(const nlohmann::json& value, const std::string& where);
  // A number of at most 0xFF.
  static uint8_t parseByte(const nlohmann::json& value, const std::string& where);

 private:
  std::string keyPath(const std::string& key) const;
  const nlohmann::json& value_;
  std::string path_;
  mutable std::set<std::string> used_;
};

}  // namespace sim
