// The built-in board: a TALON Z770Q-B NETX as it leaves the factory.
#include "sim/boards/board_file.h"

namespace sim {

namespace {

// Its variables are the firmware's factory settings: every fan on its detected mode with a
// 200 RPM low limit (the pump none) and profile 2, the CPU and pump headers detected as PWM, the
// chassis ones as DC, every chassis header fitted, a 95 °C CPU limit, the automatic overclocking
// profile with memory profiles available but not chosen, and the S0 lighting on.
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
  "plant": {"load.vcore": 0.0625, "temperature.motherboard": 33, "temperature.ambient": 25,
            "power.package": 45},
  "cpus": {
    "count": 16,
    "model": "19h-74h",
    "threadsPerCore": 2
  },
  "cmos": {
    "bytes": {"0x64": "0x12", "0x65": "0x5C"}
  },
  "variables": {
    "AutoDetectData": {
      "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9",
      "size": 80,
      "set": {"18": 1, "26": 1, "42": "0xFF", "58": "0x00", "59": "0x00", "60": "0x40",
              "61": "0x7A", "70": 1}
    },
    "CpuTempMaxLimit": {"guid": "4034591C-48EA-4CDC-864F-E7CB61CFD0F2", "hex": "5F"},
    "SetupLedData": {"guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9", "hex": "00 00 00 00 02 00 00 00"},
    "VARSTORE_OCMR_SETTINGS_NAME": {
      "guid": "A3A3B874-7636-4182-BA1E-F52C584494E3",
      "size": 1024,
      "set": {"10": 1, "17": 2}
    },
    "ZorvFanSetupFeatures": {"guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9",
                             "hex": "01 02 02 02 00 00 01 00"},
    "ZorvHwmDeviceStatus": {
      "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9",
      "size": 28,
      "set": {"0": 1, "4": 1, "8": 1, "12": 1, "16": 1, "20": 1, "24": 1}
    },
    "ZorvWispSetupData": {
      "guid": "EC87D643-EBA4-4BB5-A1E5-3F3E36B20DA9",
      "size": 240,
      "set": {"7": 1, "8": 2, "55": 1, "56": 2, "103": 1, "104": 2, "151": 1, "152": 2,
              "200": 2}
    }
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
  "smu": {"tdpWatts": 170, "overclockCapability": 0},
  "cpuClock": {},
  "smbus": {
    "port0": {
      "controller": {},
      "devices": {
        "dimm-a1-pmic": {"model": "pmic", "module": "dimm-a1", "address": "0x90", "registers": {"0x1C": "0x2C", "0x1E": "0x2C",
          "0x1F": "0x2C", "0x21": "0x78", "0x25": "0x78", "0x27": "0x78", "0x29": "0x10",
          "0x2A": "0x11", "0x2B": "0x42"}},
        "dimm-b1-pmic": {"model": "pmic", "module": "dimm-b1", "address": "0x94", "registers": {"0x1C": "0x2C", "0x1E": "0x2C",
          "0x1F": "0x2C", "0x21": "0x78", "0x25": "0x78", "0x27": "0x78", "0x29": "0x10",
          "0x2A": "0x11", "0x2B": "0x42"}}
      }
    },
    "port1": {
      "controller": {},
      "devices": {
        "vr-controller": {"model": "vrController", "address": "0x80",
          "registers": {"0xEF": "0x00",
            "2:0x43": "0x0D", "2:0x44": "0x0D", "2:0x45": "0x15", "2:0x46": "0x15",
            "2:0x47": "0x15", "2:0x48": "0x15", "2:0x49": "0x15",
            "3:0x0B": "0x01", "3:0x0C": "0xBF", "3:0x0D": "0x00", "3:0x12": "0x00",
            "3:0x13": "0x0A",
            "4:0x0B": "0x01", "4:0x0C": "0xA1", "4:0x0D": "0x00"}},
        "board-regulator-a": {"model": "regulator", "address": "0x26", "outputs": {
          "0x02": {"rail": "vddio_mc", "nominalMv": 1100, "stepUv": 10000, "bit7": "below"},
          "0x03": {"rail": "misc_alw", "nominalMv": 750, "stepUv": 5000, "bit7": "above"}}},
        "board-regulator-b": {"model": "regulator", "address": "0x20", "outputs": {
          "0x01": {"rail": "pll_1v8", "nominalMv": 1800, "stepUv": 5000, "bit7": "below"},
          "0x02": {"rail": "standby_1v8", "nominalMv": 1800, "stepUv": 5000, "bit7": "below"},
          "0x03": {"rail": "chipset_1v05", "nominalMv": 1050, "stepUv": 5000, "bit7": "below"}}}
      }
    }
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

// Parses the JSON text above and hands out one shared document. buildBoard reads it in place when
// there are no overrides, and otherwise copies it and merges the overrides in;
// image::builtinVariables reads its "variables" for the default flash image. A changed variable
// therefore changes both the board and the NVRAM regions of that image. An override of {"smu":
// {"tdpWatts": 120}} keeps overclockCapability at 0, while a new "ram" array replaces all three
// blocks.
const nlohmann::json& builtinBoardDocument() {
  // A function-local static is parsed on the first call, and C++ makes that safe when several
  // threads arrive together. If parsing throws, the static stays uninitialised and the next call
  // parses again, so a slip in the text above shows up at run time, not when compiling. Empty
  // sections such as "fch" and "cpuClock" still matter: buildBoard runs a builder when its key is
  // present, so deleting an empty object would leave that builder out.
  static const nlohmann::json doc = nlohmann::json::parse(kBuiltinBoard);
  // The reference stays good until the statics are destroyed at exit, so a caller may hold it
  // across calls. It is const because the callers share the one document; whoever wants a
  // variation must copy it first, as buildBoard does before merge_patch. nlohmann::json keeps
  // object keys sorted, so loops over a section such as "variables" go by key and not by the order
  // written above: AutoDetectData comes first, ZorvWispSetupData last.
  return doc;
}

}  // namespace sim
