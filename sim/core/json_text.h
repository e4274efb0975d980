// JSON text from outside (board files, state files) read into a document with the checks the
// JSON library leaves out: a bounded depth, no key twice in one object, no number too large to
// hold. The library's own reader would take a duplicate key's last value silently and throw its
// own text for 1e400.
#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace sim {

// Deeper than any real board or state file (they nest fewer than ten), shallow enough that no
// recursive walk of the document (a merge, a copy) can exhaust the stack.
inline constexpr size_t kJsonDepthLimit = 64;

struct JsonTextError {
  size_t line = 0;
  std::string key;  // where it went wrong, "flash.powerCutAfterCommand"; empty at the top
  std::string what;
  // "line 3: flash.powerCutAfterCommand: a number too large to hold"
  std::string message() const;
};

// The document, or nullopt with the error set.
std::optional<nlohmann::json> parseJsonText(std::string_view text, JsonTextError* error);

// A JSON state file's text, or a StateError that names the file and what is wrong in it.
nlohmann::json parseStateJson(const std::string& path, std::string_view text);

}  // namespace sim
