// The built-in board: a TALON Z770Q-B NETX as it leaves the factory.
#include "sim/boards/board_file.h"

namespace sim {

namespace {

constexpr const char* kBuiltinBoard = R"json(
{
  "memory": {
    "ram": [
      {"name": "low memory", "base": "0x0", "size": "0x100000"},
      {"name": "system memory", "base": "0x10000000", "size": "0x4000000"},
      {"name": "firmware reserved", "base": "0x7A000000", "size": "0x1000000"}
    ],
    "allocationPool": {"base": "0x10000000", "size": "0x4000000"}
  },
  "plant": {"temperature.motherboard": 33, "temperature.ambient": 25, "power.package": 45},
  "cpus": {
    "count": 16
  },
  "cmos": {
    "bytes": {}
  },
  "variables": {
  },
  "acpi": {
    "rsdp": {"address": "0xF0A53"},
    "tablesBase": "0x7A000000",
    "fadt": {"signature": "FACP", "smiCommandPort": "0xB0", "pm1aEventBlock": "0x800"},
    "rsdt": ["FACP", "APIC", "HPET", "MCFG", "SSDT"],
    "dsdt": {
      "names": {"RAMB": "0x7A100000", "QTKZ": "0x7A110000", "QFLZ": "0x7A200000",
                "QMRZ": "0x7A300000"}
    },
    "service": {"mode": "present"}
  },
  "fch": {},
  "globalLock": {"owner": "none", "gblEn": true},
  "requestMailbox": {"enabled": true},
  "tokenMailbox": {"acceptedTokenText": "TALON Z770Q-B NETX API TOKEN"},
  "pci": {
    "functions": [
      {"bus": 0, "device": 0, "function": 0, "registers": {"0x00": "0x14801022"}},
      {"bus": 0, "device": 24, "function": 3, "registers": {"0x00": "0x14E31022"}}
    ]
  },
  "smbus": {
    "port0": {"devices": {}},
    "port1": {"devices": {}}
  },
  "superIo": {
    "present": true
  },
  "flash": {
    "romPage": 1
  },
  "secureFlash": {
    "present": true,
    "publicKey": "883fde48ea846cff3a5c52ce82103b197b4e3ff3262c589571568683ff3dfa70"
  },
  "variableService": {
    "present": true
  },
  "faults": {
    "failMapAt": 0,
    "failAllocationAt": 0
  }
}
)json";

}  // namespace

const nlohmann::json& builtinBoardDocument() {
  static const nlohmann::json doc = nlohmann::json::parse(kBuiltinBoard);
  return doc;
}

}  // namespace sim
