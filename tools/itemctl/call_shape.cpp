/*
 * Declares two options as plain strings and later turns them into the shape of a call's buffer. An
 * empty string means the option was not given, so the default in BufferShape stands, while 0 is a
 * real request.
 */
#include "tools/itemctl/call_shape.h"

#include <CLI/CLI.hpp>

#include "tools/itemctl/arguments.h"

namespace itemctl {

// CLI11 keeps references to the two strings and fills them while parsing, so args has to live
// until that is done.
void addShapeOptions(CLI::App* command, ShapeArgs& args) {
  command->add_option("--buffer-size", args.bufferSize,
                      "bufferSize of the record: a buffer of N bytes (0: none), at most 65536");
  command->add_option("--token-length", args.tokenLength,
                      "tokenLength written at the start of the token buffer (default 260)");
}

std::optional<BufferShape> parseShape(const ShapeArgs& args, std::string* error) {
  BufferShape shape;
  if (!args.bufferSize.empty()) {
    const std::optional<uint32_t> size = parseValue(args.bufferSize);
    // parseValue takes negatives as two's complement: -1 arrives as 4294967295, and this limit
    // turns it away.
    if (!size || *size > CallBuffer::kMaxSize) {
      *error = "buffer size '" + args.bufferSize + "' is not a number of bytes from 0 to " +
               std::to_string(CallBuffer::kMaxSize);
      return std::nullopt;
    }
    shape.size = *size;
  }
  if (!args.tokenLength.empty()) {
    // Any 32-bit word: a host may write whatever it likes there.
    const std::optional<uint32_t> length = parseValue(args.tokenLength);
    if (!length) {
      *error = "token length '" + args.tokenLength + "' is not a 32-bit value";
      return std::nullopt;
    }
    shape.tokenLength = *length;
  }
  return shape;
}

std::string overrunText(const CallResult& result) {
  if (!result.overrun) return "";
  return "the item wrote past the end of its " + std::to_string(result.bufferSize) +
         "-byte buffer (byte " + std::to_string(*result.overrun) + ")";
}

}  // namespace itemctl
