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

// The caller's buffer of a get or set: the token buffer (tokenLength 260, token, payload,
// 0xFFFFFFFF) or a plain payload (values, 0xFFFFFFFF).
class CallBuffer {
 public:
  static constexpr uint32_t kSize = 4096;
  static constexpr uint32_t kPayloadOffsetWithToken = 4 + quellan::kTokenLength;
  static constexpr size_t kMaxPayloadValues = (kSize - kPayloadOffsetWithToken) / 4 - 1;

  CallBuffer(bool withToken, const std::vector<uint8_t>& token,
             const std::vector<uint32_t>& payload);
  uint8_t* data() { return bytes_.data(); }
  // The values before the terminator, as the item left them.
  std::vector<uint32_t> payload() const;

 private:
  uint32_t payloadOffset() const { return withToken_ ? kPayloadOffsetWithToken : 0; }
  bool withToken_;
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
};

// One get or set through the item's entry; buffer may be null.
CallResult callGet(const RegisteredItem& item, CallBuffer* buffer);
CallResult callSet(const RegisteredItem& item, uint32_t value, uint32_t mode, CallBuffer* buffer);

}  // namespace itemctl
