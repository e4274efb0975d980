#include "chips/smu.h"

#include "firmware/variables.h"
#include "platform/os.h"
#include "platform/primitives.h"
#include "platform/wait.h"
#include "trace/trace.h"

namespace quellan {

namespace {

constexpr uint32_t kAutoDetectOverclockByte = 70;

const SmuCommandAddress* SelectRow(uint32_t kind, CpuType cpuType) {
  const SmuCommandAddress* row = FindSmuCommandAddress(kind, cpuType);
  if (row == nullptr) Trace("ZorvNbioSmuServiceRequest SmuCommandAddress CpuType not match!!\n");
  return row;
}

void TraceArguments(const SmuArguments& arguments) {
  Trace("  Service Request Argument 0x%x, 0x%x, 0x%x, 0x%x, 0x%x, 0x%x\n", arguments[0],
        arguments[1], arguments[2], arguments[3], arguments[4], arguments[5]);
}

// 0 also when a read of the response was skipped: the lock was not had, and waiting on for it
// would pay the lock's wait again on every poll. Only a wait that ran out counts as silence.
uint32_t WaitForResponse(FirmwareChannel& firmware, const SmuCommandAddress& row, uint8_t lock) {
  platform::Silence& silence = firmware.smuSilence();
  const uint32_t startMs = os::TickCount();
  uint32_t response = 0;
  for (uint32_t read = 0; read < kSmuResponseSpinReads; ++read) {
    if (!SmnRead(firmware, row.responseRegister, &response, lock)) return 0;
    if (response != 0) return response;
  }
  const platform::WaitClock clock;
  for (uint32_t waited = 0; waited < kSmuResponseWaitMs; ++waited) {
    if (clock.passed(kSmuResponseWaitMs + platform::kWaitSlackMs)) break;
    os::Sleep(1);
    if (!SmnRead(firmware, row.responseRegister, &response, lock)) return 0;
    if (response != 0) return response;
  }
  silence.unanswered(startMs, row.responseRegister);
  return 0;
}

// Once given up on, the SMU is not sent a request it may carry out long after the caller was
// told it failed: one read shows whether it has since answered the request it left.
bool SmuMayAnswer(FirmwareChannel& firmware, uint8_t lock) {
  platform::Silence& silence = firmware.smuSilence();
  if (!silence.givenUp(kSmuPatienceMs, kSmuRetryAfterMs)) return true;
  uint32_t late = 0;
  if (!SmnRead(firmware, silence.where(), &late, lock) || late == 0) return false;
  silence.answered();
  return true;
}

const SmuHwMonitorReading* FindHwMonitorReading(CpuType cpuType) {
  for (const SmuHwMonitorReading& reading : kSmuHwMonitorReadings) {
    if ((reading.cpuTypes & cpuType) != 0) return &reading;
  }
  return nullptr;
}

}  // namespace

bool SmnRead(FirmwareChannel& firmware, uint32_t address, uint32_t* value, uint8_t lock) {
  if (lock != 0 && !firmware.AcquireGlobalLock(smn_layout::kGlobalLockTries)) return false;
  platform::WritePhysical32(smn_layout::kSmnIndex, address);
  platform::ReadPhysical32(smn_layout::kSmnData, value);
  if (lock != 0) firmware.ReleaseGlobalLock();
  return true;
}

bool SmnWrite(FirmwareChannel& firmware, uint32_t address, uint32_t value, uint8_t lock) {
  if (lock != 0 && !firmware.AcquireGlobalLock(smn_layout::kGlobalLockTries)) return false;
  platform::WritePhysical32(smn_layout::kSmnIndex, address);
  platform::WritePhysical32(smn_layout::kSmnData, value);
  if (lock != 0) firmware.ReleaseGlobalLock();
  return true;
}

uint32_t ZorvNbioSmuServiceRequest(FirmwareChannel& firmware, uint32_t kind, CpuType cpuType,
                                   uint32_t message, SmuArguments& arguments, uint8_t lock) {
  Trace("ZorvNbioSmuServiceRequest Enter (%x)\n", cpuType);
  const SmuCommandAddress* row = SelectRow(kind, cpuType);
  if (row == nullptr) return kSmuResponseNone;
  if (message > row->SmuMessageCount) {
    Trace("ZorvNbioSmuServiceRequest SmuMessageCount INVALID!!\n");
    return kSmuResponseNone;
  }
  Trace("  Service Request 0x%x\n", message);
  TraceArguments(arguments);
  if (!SmuMayAnswer(firmware, lock)) {
    Trace("ZorvNbioSmuServiceRequest no response to 0x%x, request failed\n", message);
    return kSmuResponseNone;
  }
  // A skipped write leaves a stale response word or a request the SMU never saw (or carries
  // out with another's arguments): no answer to wait for.
  bool sent = SmnWrite(firmware, row->responseRegister, 0, lock);
  for (uint32_t i = 0; sent && i < kSmuArgumentCount; ++i) {
    sent = SmnWrite(firmware, row->argumentRegisters[i], arguments[i], lock);
  }
  if (sent) sent = SmnWrite(firmware, row->messageRegister, message, lock);
  const uint32_t response = sent ? WaitForResponse(firmware, *row, lock) : 0;
  if (response != 0) firmware.smuSilence().answered();
  if (response == 0) {
    // What the argument registers hold now is not an answer: leave the caller's values.
    Trace("ZorvNbioSmuServiceRequest no response to 0x%x, request failed\n", message);
    return kSmuResponseNone;
  }
  SmuArguments answer = arguments;
  for (uint32_t i = 0; i < kSmuArgumentCount; ++i) {
    // Half an answer is none: the caller keeps what it sent.
    if (!SmnRead(firmware, row->argumentRegisters[i], &answer[i], lock)) {
      Trace("ZorvNbioSmuServiceRequest no response to 0x%x, request failed\n", message);
      return kSmuResponseNone;
    }
  }
  arguments = answer;
  TraceArguments(arguments);
  Trace("ZorvNbioSmuServiceRequestV12 Exit (%x)\n", response);
  return response;
}

bool ZorvGetCpuTDP(FirmwareChannel& firmware, CpuType cpuType, uint32_t* tdp, uint32_t* maxTdp,
                   uint32_t* powerSavingTdp) {
  Trace("ZorvGetCpuTDP Enter (%x)\n", cpuType);
  const SmuCommandAddress* row = SelectRow(kSmuMailboxPower, cpuType);
  if (row == nullptr) return true;  // nothing to ask
  SmuArguments arguments{};
  const bool answered = ZorvNbioSmuServiceRequest(firmware, kSmuMailboxPower, cpuType,
                                                  row->tdpMessage, arguments, 1) == kSmuResponseOk;
  *tdp = arguments[0] >> 16;
  const CpuInfrastructureGroup* found = nullptr;
  for (const CpuInfrastructureGroup& group : kCpuInfrastructureGroup) {
    if (group.cpuTypes == 0xFFFF) break;
    if ((group.cpuTypes & cpuType) != 0 && group.tdp == *tdp) {
      found = &group;
      break;
    }
  }
  if (found != nullptr) {
    *maxTdp = found->CpuDefaultMaxTDP;
    *powerSavingTdp = found->ZorvPowerSavingTDP;
  } else {
    *maxTdp = 0;
    *powerSavingTdp = 0;
    Trace("ZorvGetCpuTDP CpuInfrastructureGroup CpuType not match!!\n");
  }
  Trace("ZorvGetCpuTDP End (%x,%x,%x)\n", *tdp, *maxTdp, *powerSavingTdp);
  return answered;
}

bool ZorvSetCpuPpt(FirmwareChannel& firmware, CpuType cpuType, uint16_t watts) {
  Trace("ZorvSetCpuPpt Enter (%x)\n", cpuType);
  const SmuCommandAddress* row = SelectRow(kSmuMailboxPower, cpuType);
  if (row == nullptr) return false;
  SmuArguments arguments{};
  arguments[0] = uint32_t{watts} * 1000;
  const uint32_t response =
      ZorvNbioSmuServiceRequest(firmware, kSmuMailboxPower, cpuType, row->pptMessage, arguments, 1);
  Trace("ZorvSetCpuPpt End\n");
  return response == kSmuResponseOk;
}

bool ZorvGetOverclockCap(FirmwareChannel& firmware, CpuType cpuType, uint32_t* caps) {
  Trace("ZorvGetOverclockCap Enter (%x)\n", cpuType);
  const SmuCommandAddress* row = SelectRow(kSmuMailboxPower, cpuType);
  if (row == nullptr) return true;  // nothing to ask
  const uint32_t detected =
      firmware.ReadFirmwareVariable(kAutoDetectDataVariable.name, *kAutoDetectDataVariable.guid,
                                    kAutoDetectOverclockByte, 1) &
      0xFF;
  SmuArguments arguments{};
  const bool answered =
      ZorvNbioSmuServiceRequest(firmware, kSmuMailboxPower, cpuType, row->overclockCapMessage,
                                arguments, 1) == kSmuResponseOk;
  uint32_t result = arguments[0];
  if ((cpuType & kCpuType19h6x) != 0) {
    result |= 0x02;
  } else if ((cpuType & (kCpuType19h7x | kCpuType19h78)) != 0) {
    result |= 0x60;
    if (detected != 0) {
      if ((cpuType & kCpuType19h7x) != 0) result |= 0x01;
      result |= 0x06;
    }
  } else if ((cpuType & kCpuType1Ah4x) != 0) {
    result |= 0x02;
  }
  *caps = result;
  Trace("ZorvGetOverclockCap End (%x)\n", result);
  return answered;
}

bool SetCpuTargetRatio(FirmwareChannel& firmware, CpuType cpuType, uint32_t ratio) {
  Trace("dwTargetRatio (%x)\n", ratio);
  if (ratio == 0 || ratio == 0xFFFFFFFF) return false;
  const SmuCommandAddress* row = SelectRow(kSmuMailboxPower, cpuType);
  if (row == nullptr) return false;
  SmuArguments arguments{};
  const uint32_t prepared = ZorvNbioSmuServiceRequest(firmware, kSmuMailboxPower, cpuType,
                                                      row->targetRatioPrepareMessage, arguments, 1);
  // An SMU that refused, or never answered, the prepare may still carry out the ratio: the
  // cores would change while the caller is told they did not.
  if (prepared != kSmuResponseOk) return false;
  arguments[0] = ratio;
  const uint32_t set = ZorvNbioSmuServiceRequest(firmware, kSmuMailboxPower, cpuType,
                                                 row->targetRatioMessage, arguments, 1);
  return set == kSmuResponseOk;
}

bool SmuHwMonitorFigure(FirmwareChannel& firmware, uint8_t selector, CpuType cpuType,
                        uint32_t tableAddressHigh, uint32_t tableAddressLow, uint32_t offset,
                        uint8_t lock, int32_t* figure) {
  *figure = 0;
  Trace("Zorv AmdToolSmuHwMonitor smu Cpu Type(%d, %d) - Start\n", selector, cpuType);
  const SmuHwMonitorReading* reading = FindHwMonitorReading(cpuType);
  if (reading == nullptr) return false;
  SmuArguments arguments{};
  // A table the SMU did not refresh holds an older figure, or none.
  bool refreshed = true;
  for (uint8_t message : reading->messages) {
    if (ZorvNbioSmuServiceRequest(firmware, kSmuMailboxHwMonitor, cpuType, message, arguments,
                                  lock) != kSmuResponseOk) {
      refreshed = false;
    }
  }
  if (selector == 1) offset = reading->selector1Offset;
  if (selector == 2) offset = reading->selector2Offset;
  if (tableAddressHigh != 0) return false;
  // An offset that carries the word past 4 GB reaches a table above it: not read either.
  if (offset > 0xFFFFFFFCu - tableAddressLow) return false;
  uint32_t word = 0;
  const bool read =
      platform::ReadPhysical32(tableAddressLow + offset, &word) == platform::EFI_SUCCESS;
  *figure = static_cast<int32_t>(platform::FloatToThousandths(word));
  Trace("TX3 AmdSmuMemory64 = %x, Data32 = 0x%x, ReturnValue = 0x%x\n", tableAddressLow, word,
        static_cast<uint32_t>(*figure));
  // Address 0 is where no table was announced.
  return refreshed && read && tableAddressLow != 0;
}

int32_t AmdToolSmuHwMonitor(FirmwareChannel& firmware, uint8_t selector, CpuType cpuType,
                            uint32_t tableAddressHigh, uint32_t tableAddressLow, uint32_t offset,
                            uint8_t lock) {
  int32_t figure = 0;
  SmuHwMonitorFigure(firmware, selector, cpuType, tableAddressHigh, tableAddressLow, offset, lock,
                     &figure);
  return figure;
}

}  // namespace quellan
