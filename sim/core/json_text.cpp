#include "sim/core/json_text.h"

#include <utility>

#include <vector>
#include "sim/core/state_files.h"

namespace sim {

namespace {

using json = nlohmann::json;

// Builds the document from the reader's events; refuses what the library would take silently.
class Builder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  explicit Builder(JsonTextError* error) : error_(error) {}

  json& root() { return root_; }

  bool null() { return put(json(nullptr)); }
  bool boolean(bool value) { return put(json(value)); }
  bool number_integer(number_integer_t value) { return put(json(value)); }
  bool number_unsigned(number_unsigned_t value) { return put(json(value)); }
  bool number_float(number_float_t value, const string_t&) { return put(json(value)); }
  bool string(string_t& value) { return put(json(std::move(value))); }
  bool binary(binary_t&) { return fail("binary data"); }

  bool start_object(size_t) { return open(json::object()); }
  bool start_array(size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(string_t& name) {
    Frame& top = frames_.back();
    if (top.node->contains(name)) {
      top.key = name;
      return fail("a key given twice");
    }
    top.key = std::move(name);
    return true;
  }

  bool parse_error(size_t position, const std::string& token,
                   const nlohmann::detail::exception& cause) {
    position_ = position;
    // 406: a number past what a double holds, 1e400.
    if (cause.id == 406) return fail("a number too large to hold (" + token + ")");
    where_.clear();
    what_ = "not valid JSON";
    return false;
  }

  void report() const {
    if (error_ == nullptr) return;
    error_->key = where_;
    error_->what = what_;
    error_->line = 0;
  }
  size_t position() const { return position_; }
  bool atPosition() const { return position_ != kNoPosition; }

 private:
  static constexpr size_t kNoPosition = static_cast<size_t>(-1);
  // Past this many segments a path says nothing more a reader could use.
  static constexpr size_t kShownSegments = 8;

  struct Frame {
    json* node;
    std::string key;  // of the member being read, in an object
  };

  // Where the next value goes: the root, the end of an array, or the member just named.
  json* place(json value) {
    if (frames_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Frame& top = frames_.back();
    if (top.node->is_array()) {
      top.node->push_back(std::move(value));
      return &top.node->back();
    }
    json& member = (*top.node)[top.key];
    member = std::move(value);
    return &member;
  }

  bool put(json value) {
    place(std::move(value));
    return true;
  }

  bool open(json container) {
    if (frames_.size() >= kJsonDepthLimit) {
      return fail("nested deeper than " + std::to_string(kJsonDepthLimit) + " levels");
    }
    json* node = place(std::move(container));
    frames_.push_back({node, {}});
    return true;
  }

  bool close() {
    frames_.pop_back();
    return true;
  }

  // The key path of the value being read: "flash.powerCutAfterCommand", "rsdt[2]".
  std::string path() const {
    std::string out;
    size_t shown = 0;
    for (size_t i = 0; i < frames_.size(); ++i) {
      if (++shown > kShownSegments) return out + "...";
      const Frame& frame = frames_[i];
      if (frame.node->is_array()) {
        // Below the innermost array its element being read is already in it.
        const size_t size = frame.node->size();
        out += '[';
        out += std::to_string(i + 1 < frames_.size() ? size - 1 : size);
        out += ']';
      } else {
        if (!out.empty()) out += '.';
        out += frame.key;
      }
    }
    return out;
  }

  bool fail(std::string what) {
    where_ = path();
    what_ = std::move(what);
    return false;
  }

  JsonTextError* error_;
  json root_;
  std::vector<Frame> frames_;
  std::string where_;
  std::string what_;
  size_t position_ = kNoPosition;
};

size_t lineAt(std::string_view text, size_t byte) {
  size_t line = 1;
  for (size_t i = 0; i < byte && i < text.size(); ++i) line += text[i] == '\n' ? 1 : 0;
  return line;
}

}  // namespace

std::string JsonTextError::message() const {
  std::string out = line != 0 ? "line " + std::to_string(line) + ": " : "";
  if (!key.empty()) out += key + ": ";
  return out + what;
}

std::optional<nlohmann::json> parseJsonText(std::string_view text, JsonTextError* error) {
  Builder builder(error);
  if (json::sax_parse(text.begin(), text.end(), &builder)) return std::move(builder.root());
  builder.report();
  // Only the library's own refusals know where in the text they are.
  if (error != nullptr && builder.atPosition()) error->line = lineAt(text, builder.position());
  return std::nullopt;
}

nlohmann::json parseStateJson(const std::string& path, std::string_view text) {
  JsonTextError error;
  std::optional<nlohmann::json> doc = parseJsonText(text, &error);
  if (!doc) refuseStateFile(path, error.message());
  return std::move(*doc);
}

}  // namespace sim
