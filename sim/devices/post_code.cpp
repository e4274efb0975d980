/*
 * Records each byte written to two one-byte ports in a list per port; the write hooks append and
 * the lists are not trimmed.
 */
#include "sim/devices/post_code.h"

namespace sim {

namespace {

constexpr uint16_t kPostPort = 0x80;
constexpr uint16_t kDebugPort = 0xE0;
constexpr RegisterDef kPost[] = {{"POST_CODE", 0}};
constexpr RegisterDef kDebug[] = {{"DEBUG_CODE", 0}};

}  // namespace

PostCodes::PostCodes(Board& board) : RegisterDevice(board) {
  RegisterFile& post = addBank("post", kPost);
  // The display latches the last byte; the debug port reads back nothing.
  post.onRead(0, [this](uint32_t) { return post_.empty() ? 0xFFu : post_.back(); });
  post.onWrite(0, [this](const RegisterWrite& write) {
    post_.push_back(static_cast<uint8_t>(write.data));
    return write.after;
  });
  post.exposePorts(kPostPort, 1);
  RegisterFile& debug = addBank("debug", kDebug);
  // Reads ignore the register's stored value, which the write hook still updates.
  debug.onRead(0, [](uint32_t) { return 0xFFu; });
  debug.onWrite(0, [this](const RegisterWrite& write) {
    debug_.push_back(static_cast<uint8_t>(write.data));
    return write.after;
  });
  debug.exposePorts(kDebugPort, 1);
}

}  // namespace sim
