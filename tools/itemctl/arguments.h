// What a user types for ids, values, tokens and payloads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace itemctl {

// Hexadecimal, with or without 0x, at most eight digits.
std::optional<uint32_t> parseItemId(const std::string& text);
// Decimal (negative too, as two's complement) or hexadecimal with 0x; must fit 32 bits.
std::optional<uint32_t> parseValue(const std::string& text);
// "v1,v2,..." of values as parseValue takes them.
std::optional<std::vector<uint32_t>> parsePayload(const std::string& text);
// Hex digits (spaces allowed) or @FILE; at most maxBytes. Sets error when it fails.
std::optional<std::vector<uint8_t>> parseToken(const std::string& text, size_t maxBytes,
                                               std::string* error);

}  // namespace itemctl
