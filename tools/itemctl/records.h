// How itemctl writes what a describe, get or set answered: the descriptor's numbers for people,
// the values, and the same as JSON records.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "item/item.h"
#include "tools/itemctl/item_host.h"

namespace itemctl {

using json = nlohmann::ordered_json;

// Descriptor numbers for people: -1 where a field has none, hex where the top byte is a tag.
std::string fieldText(uint32_t value);
// Signed decimal, with the hex beside a negative value.
std::string valueText(uint32_t value);
// The choice list; a list longer than kMaxLabels is taken for a descriptor gone wrong and cut.
std::vector<const char*> labelsOf(const quellan::ItemDescriptor& d);
std::string labelsText(const quellan::ItemDescriptor& d);
std::string payloadText(const std::vector<uint32_t>& payload);

json descriptorJson(const quellan::ItemDescriptor& d);
// status, value and, where there are, payload and overrun.
void addResult(json& object, const CallResult& result);

// A line of run's JSON record, written straight into out: {"line", "command", the descriptor's
// keys[, the result's keys]}, as descriptorJson and addResult give them, on one line.
void appendRunRecord(std::string& out, size_t line, const std::string& command,
                     const quellan::ItemDescriptor& d, const CallResult* result);

// One line for a run's describe record.
std::string descriptorLine(const quellan::ItemDescriptor& d);
// "ID  NAME  status N (NAME)  value V"
std::string callLine(const quellan::ItemDescriptor& d, const CallResult& result);

// Cells padded to their column's width, two spaces apart; the last one is not padded.
std::string tableRow(const std::vector<std::string>& cells, const std::vector<size_t>& widths);

}  // namespace itemctl
