// The board's five fan headers as the fan items see them: the constant fan records, the
// temperature-source selectors, the software-temperature registers and the profile bytes.
#pragma once

#include <cstdint>

#include "item/item.h"

namespace quellan {

inline constexpr uint8_t kControllerSioGpio = 2;
inline constexpr uint8_t kControllerSenseBlock = 0;
inline constexpr uint8_t kControllerNone = 3;

// One 228-byte record; the unread bytes hold configuration no item reads.
struct FanRecord {
  uint8_t unread0 = 0x6A;
  uint8_t unread1 = 0;
  uint8_t index;
  char name[30];
  uint8_t NameId;
  uint8_t Bank;  // 0 marks an unused record
  uint8_t SwitchKey;
  uint8_t unread2[6] = {};
  uint8_t ModePinController;
  uint8_t unread3[4] = {};
  uint8_t ModePin;
  uint8_t unread4[5] = {};
  uint8_t SensePinController;
  uint8_t unread5[4] = {};
  uint8_t SensePin;
  uint8_t unread6[4] = {};
  uint8_t SwitchSupported;
  uint8_t SwitchPinController;
  uint8_t unread7[4] = {};
  uint8_t SwitchPin;
  uint8_t unread8[19] = {};
  uint8_t PresetCurves[8][16] = {};  // eight curves of eight (°C, duty %) pairs
  uint8_t unread9[11] = {};
};
static_assert(sizeof(FanRecord) == 228);

inline constexpr FanRecord kFanRecordTable[] = {
    {.index = 0,
     .name = "CPU Fan",
     .NameId = 0,
     .Bank = 2,
     .SwitchKey = 0,
     .ModePinController = 0,
     .ModePin = 0,
     .SensePinController = 0,
     .SensePin = 0,
     .SwitchSupported = 0,
     .SwitchPinController = 0,
     .SwitchPin = 0},
    {.index = 1,
     .name = "Chassis Fan 1",
     .NameId = 3,
     .Bank = 1,
     .SwitchKey = 1,
     .ModePinController = 2,
     .ModePin = 50,
     .SensePinController = 0,
     .SensePin = 8,
     .SwitchSupported = 2,
     .SwitchPinController = 2,
     .SwitchPin = 52},
    {.index = 2,
     .name = "Chassis Fan 2",
     .NameId = 4,
     .Bank = 3,
     .SwitchKey = 2,
     .ModePinController = 2,
     .ModePin = 17,
     .SensePinController = 0,
     .SensePin = 14,
     .SwitchSupported = 2,
     .SwitchPinController = 2,
     .SwitchPin = 16},
    {.index = 3,
     .name = "Chassis Fan 3",
     .NameId = 5,
     .Bank = 8,
     .SwitchKey = 3,
     .ModePinController = 2,
     .ModePin = 34,
     .SensePinController = 0,
     .SensePin = 15,
     .SwitchSupported = 2,
     .SwitchPinController = 2,
     .SwitchPin = 46},
    {.index = 4,
     .name = "AIO Pump",
     .NameId = 18,
     .Bank = 11,
     .SwitchKey = 6,
     .ModePinController = 2,
     .ModePin = 77,
     .SensePinController = 0,
     .SensePin = 17,
     .SwitchSupported = 0,
     .SwitchPinController = 0,
     .SwitchPin = 0},
};
inline constexpr uint8_t kFanRecordCount = 5;
static_assert(sizeof(kFanRecordTable) / sizeof(kFanRecordTable[0]) == kFanRecordCount);

inline constexpr uint8_t kUnknownBank = 0xFF;

// Bank of record index, or kUnknownBank beyond the table.
constexpr uint8_t BankOfFan(uint32_t index) {
  return index < kFanRecordCount ? kFanRecordTable[index].Bank : kUnknownBank;
}

// A temperature item named as a fan controller's source.
struct FanSource {
  ItemId item;
  uint8_t selector;
};
inline constexpr uint8_t kSoftwareTemperatureSelector = 11;
inline constexpr uint8_t kNoSourceSelector = 31;
inline constexpr FanSource kFanSourceMap[] = {
    {0x0406002C, kSoftwareTemperatureSelector},  // "GPU Temperature"
    {0x0406002D, kSoftwareTemperatureSelector},  // "DRAM Temperature"
    {0x0406002F, kSoftwareTemperatureSelector},  // "M.2 Gen5 Temperature"
    {0x06030012, 28},                            // "CPU"
    {0x06030015, 16},                            // "CPU Package"
    {0x06030020, 1},                             // "Motherboard"
};

constexpr uint8_t MapFanSource(ItemId item) {
  for (const FanSource& source : kFanSourceMap) {
    if (source.item == item) return source.selector;
  }
  return kNoSourceSelector;
}

// Per fan-controller bank: its software-temperature register in bank 12 and its profile byte in
// "ZorvWispSetupData".
struct FanBank {
  uint8_t bank;
  uint8_t softwareTemperature;
  uint8_t profileOffset;
};
inline constexpr uint8_t kSoftwareTemperatureBank = 12;
inline constexpr FanBank kFanBanks[] = {
    {1, 0x2F, 56}, {2, 0x31, 8}, {3, 0x33, 104}, {8, 0x35, 152}, {11, 0x3C, 200},
};

inline constexpr int kNoFanBank = -1;

// Position of the bank's row, or kNoFanBank. (Indexes, not pointers, so that the checks below
// stay constant expressions under the sanitizers.)
constexpr int FanBankIndex(uint8_t bank) {
  for (int i = 0; i < static_cast<int>(sizeof(kFanBanks) / sizeof(kFanBanks[0])); ++i) {
    if (kFanBanks[i].bank == bank) return i;
  }
  return kNoFanBank;
}

inline const FanBank* FindFanBank(uint8_t bank) {
  const int index = FanBankIndex(bank);
  return index == kNoFanBank ? nullptr : &kFanBanks[index];
}

constexpr bool EveryRecordHasItsBank() {
  for (const FanRecord& record : kFanRecordTable) {
    const int index = FanBankIndex(record.Bank);
    if (index == kNoFanBank) return false;
    if (kFanBanks[index].profileOffset != record.index * 48 + 8) return false;
  }
  return true;
}
static_assert(EveryRecordHasItsBank(), "fan records and bank rows disagree");

// Fan-controller registers in each fan bank.
inline constexpr uint8_t kFanSourceFirst = 0x00;
inline constexpr uint8_t kFanSourceSecond = 0x1D;
inline constexpr uint8_t kFanSourceThird = 0x1E;
inline constexpr uint8_t kFanMultiSource = 0x1F;  // bit 0
inline constexpr uint8_t kSourceKeep = 0xE0;

// Configuration register 0x28 of logical device 0x07, bit 4: cleared while fan-control
// registers are rewritten.
inline constexpr uint8_t kFanControlDevice = 0x07;
inline constexpr uint8_t kFanControlRegister = 0x28;
inline constexpr uint8_t kFanControlBit = 0x10;

// The low-speed switches: logical device 0x0D, register 0xE1.
inline constexpr uint8_t kSwitchDevice = 0x0D;
inline constexpr uint8_t kSwitchRegister = 0xE1;

}  // namespace quellan
