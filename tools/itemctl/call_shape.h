// --buffer-size and --token-length: the record fields a host fills, as a scenario chooses them.
#pragma once

#include <optional>
#include <string>

#include "tools/itemctl/item_host.h"

// The command-line library's classes are named only: its header costs seconds in every source
// that includes it.
namespace CLI {
class App;
}  // namespace CLI

namespace itemctl {

struct ShapeArgs {
  std::string bufferSize;
  std::string tokenLength;

  bool given() const { return !bufferSize.empty() || !tokenLength.empty(); }
};

void addShapeOptions(CLI::App* command, ShapeArgs& args);
// The shape the options ask for; sets error when one is not a number that fits.
std::optional<BufferShape> parseShape(const ShapeArgs& args, std::string* error);
// What a call that wrote past its buffer did, for people; empty when it did not.
std::string overrunText(const CallResult& result);

}  // namespace itemctl
