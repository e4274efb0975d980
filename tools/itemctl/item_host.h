// Loading the plug-in as the host application does, and calling its items' entry points.
#pragma once

#include <memory>

#include "tools/host/host_os.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "item/item.h"
#include "item/vimbel.h"

namespace itemctl {

class HostError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The plug-in file itself cannot be loaded.
class PluginLoadError : public HostError {
 public:
  using HostError::HostError;
};

struct RegisteredItem {
  quellan::DescribeEntry describe;
  quellan::GetEntry get;
  quellan::SetEntry set;
  quellan::ItemDescriptor descriptor;  // as describe gave it right after loading
};

// The size of the caller's buffer and the token length written at its start.
struct BufferShape {
  uint32_t size = 4096;
  uint32_t tokenLength = quellan::kTokenLength;
};

// The caller's buffer of a get or set: the token buffer (tokenLength, token, payload from
// 4 + tokenLength, 0xFFFFFFFF) or a plain payload (values, 0xFFFFFFFF). What does not fit the
// shape's size is cut. A guard region follows the buffer, so a write past its end is seen.
class CallBuffer {
 public:
  static constexpr uint32_t kSize = 4096;
  static constexpr uint32_t kMaxSize = 0x10000;
  static constexpr uint32_t kGuardSize = 4096;
  static constexpr uint32_t kPayloadOffsetWithToken = 4 + quellan::kTokenLength;
  static constexpr size_t kMaxPayloadValues = (kSize - kPayloadOffsetWithToken) / 4 - 1;

  CallBuffer(bool withToken, const std::vector<uint8_t>& token,
             const std::vector<uint32_t>& payload, BufferShape shape = {});
  // Null for a buffer of size 0: the caller passes none.
  uint8_t* data() { return shape_.size == 0 ? nullptr : bytes_.data(); }
  uint32_t size() const { return shape_.size; }
  // The values before the terminator, as the item left them, within the buffer's size.
  std::vector<uint32_t> payload() const;
  // The first byte past the buffer's end that the item changed, counted from its start.
  std::optional<size_t> overrun() const;

 private:
  uint64_t payloadOffset() const { return withToken_ ? 4 + uint64_t{shape_.tokenLength} : 0; }
  static uint8_t guardByte(size_t at) { return static_cast<uint8_t>(0xA5 ^ (at * 7)); }
  bool withToken_;
  BufferShape shape_;
  std::vector<uint8_t> bytes_;
};

class PluginHost {
 public:
  // dlopen's the plug-in; its load registers the items through the stand-in VIMBEL.
  explicit PluginHost(const std::string& path);
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  const std::vector<RegisteredItem>& items() const { return items_; }
  const RegisteredItem* find(quellan::ItemId id) const;

 private:
  std::unique_ptr<host::SharedLibrary> library_;
  std::vector<RegisteredItem> items_;
};

struct CallResult {
  quellan::ItemStatus record{};
  std::optional<std::vector<uint32_t>> payload;  // when a buffer went with the call
  std::optional<size_t> overrun;                 // CallBuffer::overrun after the call
  uint32_t bufferSize = 0;                       // the size the call was given
};

// One get or set through the item's entry; buffer may be null.
CallResult callGet(const RegisteredItem& item, CallBuffer* buffer);
CallResult callSet(const RegisteredItem& item, uint32_t value, uint32_t mode, CallBuffer* buffer);
// A get with the buffer given (may be null). An item that answers a get without a buffer with
// STS_INVALID_BUFFER takes its values in a plain payload buffer ("CPU Voltage Downgrade"): when
// askAgain, it is asked once more with one. calls, when given, counts the calls made.
CallResult getAskingPlain(const RegisteredItem& item, CallBuffer* buffer, bool askAgain,
                          uint64_t* calls = nullptr);

}  // namespace itemctl
