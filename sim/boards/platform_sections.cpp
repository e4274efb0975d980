// Builders of the firmware's ACPI tables, the FCH ACPI MMIO block, the PM1 block with the
// Global Lock's firmware owner, the request and token mailboxes, and PCI configuration space.
#include <stdexcept>

#include "sim/boards/sections.h"
#include "sim/devices/fch_mmio.h"
#include "sim/devices/pci_ecam.h"
#include "sim/devices/pm1.h"
#include "sim/firmware/acpi_tables.h"
#include "sim/firmware/global_lock.h"
#include "sim/firmware/request_mailbox.h"
#include "sim/firmware/token_mailbox.h"

namespace sim {

namespace {

bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Reads a 16-bit port number. A negative value wraps to a huge one in u64() and fails the same
// upper bound.
uint16_t port16(JsonReader& section, const std::string& key, uint16_t fallback) {
  const uint64_t value = section.u64(key, fallback);
  if (value > 0xFFFF) section.fail(key, "not an I/O port");
  return static_cast<uint16_t>(value);
}

// Checks the length only, in bytes, and leaves the characters as they are. The caller supplies the
// full path, since the value may be an array element that has no key of its own.
std::string signature(const nlohmann::json& value, const std::string& where) {
  if (!value.is_string() || value.get<std::string>().size() != 4) {
    throw BoardFileError(where + ": expected a four-character table signature");
  }
  return value.get<std::string>();
}

// Reads the entries of a root table in file order. An entry is either a bare signature, meaning
// that table once, or an object with "signature" or "address" and an optional "count".
std::vector<AcpiRootEntry> rootEntries(JsonReader& section, const std::string& key) {
  const nlohmann::json& list = section.raw(key);
  const std::string where = section.path() + "." + key;
  if (!list.is_array()) throw BoardFileError(where + ": expected an array of table entries");
  std::vector<AcpiRootEntry> entries;
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string at = where + "[" + std::to_string(i) + "]";
    if (list[i].is_string()) {
      entries.push_back({signature(list[i], at), 1, std::nullopt});
      continue;
    }
    if (!list[i].is_object()) throw BoardFileError(at + ": expected a signature or an object");
    JsonReader entry(list[i], at);
    AcpiRootEntry out;
    // An address takes the place of a signature. "signature" is not looked up in that case, so an
    // entry giving both is refused by finish() as having an unknown key.
    if (entry.has("address")) {
      out.address = entry.u64("address");
    } else {
      out.signature = signature(entry.raw("signature"), at + ".signature");
    }
    const uint64_t count = entry.count("count", 1);
    // The bound is checked in 64 bits, before the cast below could cut a large count down to one
    // that looks valid.
    if (count == 0 || count > 4096) entry.fail("count", "must be 1 to 4096");
    out.count = static_cast<uint32_t>(count);
    entry.finish();
    entries.push_back(out);
  }
  return entries;
}

// The caller has already limited the text through choice(), so only "present" reaches the last
// return.
FirmwareTableMode serviceMode(const std::string& text) {
  if (text == "absent") return FirmwareTableMode::Absent;
  if (text == "failing") return FirmwareTableMode::Failing;
  if (text == "noKernel32") return FirmwareTableMode::NoKernel32;
  return FirmwareTableMode::Present;
}

}  // namespace

// Fills an AcpiLayout from the section and hands it to AcpiTables in one go. Keys left out keep
// the layout's defaults. Each nested object is finished here as soon as its keys are read, so a
// misspelt key is reported with its full path.
void buildAcpi(Board& board, JsonReader& section) {
  AcpiLayout layout;
  // The presence of the key is itself the setting: an empty "rsdp" object asks for an RSDP at the
  // default address, and leaving the key out asks for none.
  layout.rsdp = section.has("rsdp");
  if (layout.rsdp) {
    JsonReader rsdp = section.object("rsdp");
    layout.rsdpAddress = rsdp.u64("address", layout.rsdpAddress);
    // The upper limit leaves room for the 36 bytes of the structure: at 0xFFFDC its last byte is
    // 0xFFFFF, the end of the BIOS area that is searched for it.
    if (layout.rsdpAddress < 0xE0000 || layout.rsdpAddress > 0x100000 - 36) {
      rsdp.fail("address", "the RSDP must lie within 0xE0000-0xFFFFF");
    }
    rsdp.finish();
  }
  layout.tablesBase = section.u64("tablesBase", layout.tablesBase);
  if (section.has("fadt")) {
    JsonReader fadt = section.object("fadt");
    if (fadt.has("signature")) {
      layout.fadtSignature = signature(fadt.raw("signature"), fadt.path() + ".signature");
    }
    layout.smiCommandPort = port16(fadt, "smiCommandPort", layout.smiCommandPort);
    layout.pm1aEventBlock = port16(fadt, "pm1aEventBlock", layout.pm1aEventBlock);
    fadt.finish();
  }
  if (section.has("rsdt")) layout.rsdt = rootEntries(section, "rsdt");
  if (section.has("xsdt")) layout.xsdt = rootEntries(section, "xsdt");
  if (section.has("dsdt")) {
    JsonReader dsdt = section.object("dsdt");
    if (dsdt.has("names")) {
      const nlohmann::json& names = dsdt.raw("names");
      const std::string where = dsdt.path() + ".names";
      if (!names.is_object()) throw BoardFileError(where + ": expected an object of name: value");
      for (auto it = names.begin(); it != names.end(); ++it) {
        const std::string& name = it.key();
        // The size test comes first, so name[0] is not read from an empty key. A digit is allowed
        // in the later positions but not in the first: "GP07" passes, "7GP0" does not, and lower
        // case fails in the loop below.
        bool valid = name.size() == 4 && !(name[0] >= '0' && name[0] <= '9');
        for (char c : name) valid = valid && isNameChar(c);
        if (!valid) throw BoardFileError(where + "." + name + ": not a four-character AML name");
        // The value may be a JSON number or a string such as "0x7FFE0000". A negative one wraps
        // and is refused by the DWord check.
        const uint64_t value = JsonReader::parseNumber(*it, where + "." + name);
        if (value > 0xFFFFFFFFu) throw BoardFileError(where + "." + name + ": not a DWord");
        layout.names.push_back({name, static_cast<uint32_t>(value)});
      }
    }
    const uint64_t padding = dsdt.size("padding", 0);
    if (padding > 0x80000) dsdt.fail("padding", "too large");
    layout.dsdtPadding = static_cast<uint32_t>(padding);
    dsdt.finish();
  }
  if (section.has("service")) {
    JsonReader service = section.object("service");
    layout.service = serviceMode(
        service.choice("mode", {"present", "absent", "failing", "noKernel32"}, "present"));
    if (service.has("hides")) {
      const nlohmann::json& hides = service.raw("hides");
      const std::string where = service.path() + ".hides";
      if (!hides.is_array()) throw BoardFileError(where + ": expected an array of signatures");
      for (size_t i = 0; i < hides.size(); ++i) {
        layout.serviceHides.push_back(signature(hides[i], where + "[" + std::to_string(i) + "]"));
      }
    }
    service.finish();
  }
  // The constructor's std::invalid_argument is turned into an error that names "tablesBase". A
  // BoardFileError is a runtime_error and would pass through this handler unchanged.
  try {
    board.add<AcpiTables>("acpi", board, std::move(layout));
  } catch (const std::invalid_argument& error) {
    section.fail("tablesBase", error.what());
  }
}

// Takes no settings, so the reader is left unnamed.
void buildFch(Board& board, JsonReader&) {
  board.add<FchMmio>("fch-mmio", board);
}

// Adds the PM1 event block and the firmware side of the Global Lock. AcpiTables must already be on
// the board when this runs, because the PM1 port comes from its layout.
void buildGlobalLock(Board& board, JsonReader& section) {
  const std::string owner = section.choice("owner", {"none", "firmware"}, "none");
  GlobalLockFirmware::Behaviour behaviour;
  behaviour.held = owner == "firmware";
  if (section.has("holdMs")) {
    if (!behaviour.held) section.fail("holdMs", "only a firmware owner holds the lock");
    behaviour.holdMs = section.time("holdMs");
  }
  if (section.has("requestAtMs")) behaviour.requestAtMs = section.time("requestAtMs");
  if (section.has("requestHoldMs")) {
    // A hold time makes sense only for a scheduled request, so it is refused unless requestAtMs
    // was set just above.
    if (!behaviour.requestAtMs) section.fail("requestHoldMs", "needs requestAtMs");
    behaviour.requestHoldMs = section.time("requestHoldMs");
  }
  const bool gblEn = section.boolean("gblEn", true);
  std::optional<uint64_t> gblEnAfterMs;
  if (section.has("gblEnAfterMs")) gblEnAfterMs = section.time("gblEnAfterMs");
  AcpiTables* acpi = board.find<AcpiTables>();
  if (acpi == nullptr) {
    // Without ACPI tables there is no FACS to hold the lock. A section that asks for a firmware
    // owner is an error then, while any other adds nothing and returns.
    if (owner == "firmware") section.fail("owner", "the lock lives in the FACS: needs \"acpi\"");
    return;
  }
  // Collects the status bits of the named events. They are ORed together, so naming an event twice
  // changes nothing, and with no names the block starts with no bits raised.
  uint16_t events = 0;
  if (section.has("pm1Events")) {
    const nlohmann::json& names = section.raw("pm1Events");
    if (!names.is_array()) section.fail("pm1Events", "expected an array of event names");
    for (const nlohmann::json& name : names) {
      const Pm1EventBlock::Event* found = nullptr;
      for (const Pm1EventBlock::Event& event : Pm1EventBlock::kEvents) {
        // The type is tested before get(), which would throw the JSON library's own error for a
        // non-string. Such an entry matches no event and is reported below, printed by dump().
        if (name.is_string() && name.get<std::string>() == event.name) found = &event;
      }
      if (found == nullptr) {
        section.fail("pm1Events", "unknown event " + name.dump() +
                                      " (timer, busMaster, powerButton, sleepButton, rtc, "
                                      "pciExpressWake, wake)");
      }
      events |= found->bit;
    }
  }
  // The port is the one the FADT was given, so the block answers where the tables tell the
  // operating system to look.
  board.add<Pm1EventBlock>("pm1", board, acpi->layout().pm1aEventBlock, gblEn, gblEnAfterMs)
      .raiseStatus(events);
  board.add<GlobalLockFirmware>("global-lock", board, behaviour);
}

void buildRequestMailbox(Board& board, JsonReader& section) {
  board.add<RequestMailbox>("request-mailbox", section.boolean("enabled", true));
}

void buildTokenMailbox(Board& board, JsonReader& section) {
  // Value-initialised, so a token shorter than the field is followed by zeros.
  TokenMailbox::Token accepted{};
  if (section.has("acceptedToken") && section.has("acceptedTokenText")) {
    section.fail("acceptedTokenText", "give the token as hex or as text, not both");
  }
  std::vector<uint8_t> bytes;
  if (section.has("acceptedToken")) bytes = section.bytes("acceptedToken");
  if (section.has("acceptedTokenText")) {
    const std::string text = section.string("acceptedTokenText");
    // Takes the characters as they stand, without a terminator: "ABC" becomes 0x41, 0x42, 0x43.
    bytes.assign(text.begin(), text.end());
  }
  // Must come before the copy below, which writes as many bytes as were given and would run past
  // the array.
  if (bytes.size() > accepted.size()) {
    // At most one of the two keys is present by now, so the error can name the one that supplied
    // the bytes.
    section.fail(section.has("acceptedToken") ? "acceptedToken" : "acceptedTokenText",
                 "longer than the 260-byte token");
  }
  std::copy(bytes.begin(), bytes.end(), accepted.begin());
  board.add<TokenMailbox>("token-mailbox", section.boolean("enabled", true), accepted);
}

// The configuration space is added even when no functions are listed; the functions are then
// entered one by one, each followed by its registers.
void buildPci(Board& board, JsonReader& section) {
  PciEcam& ecam = board.add<PciEcam>("pci-ecam", board);
  for (JsonReader& function : section.array("functions")) {
    const uint64_t bus = function.u64("bus");
    const uint64_t device = function.u64("device");
    const uint64_t number = function.u64("function", 0);
    // The limits are those of PCI addressing: 8 bits of bus, 5 of device and 3 of function. They
    // are checked in 64 bits before the casts, so 256 cannot turn into bus 0 and a wrapped
    // negative is refused.
    if (bus > 255) function.fail("bus", "must be 0 to 255");
    if (device > 31) function.fail("device", "must be 0 to 31");
    if (number > 7) function.fail("function", "must be 0 to 7");
    const auto b = static_cast<uint32_t>(bus), d = static_cast<uint32_t>(device),
               f = static_cast<uint32_t>(number);
    ecam.addFunction(b, d, f);
    if (function.has("registers")) {
      const nlohmann::json& registers = function.raw("registers");
      const std::string where = function.path() + ".registers";
      if (!registers.is_object()) {
        throw BoardFileError(where + ": expected an object of register: dword");
      }
      for (auto it = registers.begin(); it != registers.end(); ++it) {
        const std::string at = where + "." + it.key();
        // JSON keys are strings, so the register number goes through the string form of
        // parseNumber(): "0x10" and "16" name the same register.
        const uint64_t reg = JsonReader::parseNumber(it.key(), at);
        // 0xFFC is the last dword of a function's 4 KiB configuration space. "0x2C" is accepted;
        // "0x2E" is refused because 46 leaves a remainder of 2.
        if (reg > 0xFFC || reg % 4 != 0) throw BoardFileError(at + ": not a dword register");
        const uint64_t value = JsonReader::parseNumber(*it, at);
        if (value > 0xFFFFFFFFu) throw BoardFileError(at + ": not a dword");
        ecam.setRegister32(b, d, f, static_cast<uint32_t>(reg), static_cast<uint32_t>(value));
      }
    }
    // Runs after the last lookup on this function, so a misspelt key is reported with its index,
    // as in "functions[1]".
    function.finish();
  }
}

}  // namespace sim
