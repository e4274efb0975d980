#include "tools/flashctl/command_line.h"

#include <cctype>

namespace flashctl {

const char* const kUsage = R"(usage: flashctl [flags] COMMAND [operands]

commands:
  info                         the identity data the update library exports, beside the
                               installed firmware's identity block
  dump FILE                    the installed 32 MiB image, read through the library ("-":
                               standard output)
  precheck                     the platform pre-check (kind 3)
  check CAP                    the validation pass on a capsule file
  update CAP                   validation pass, write pass with a progress bar, then verify
  verify CAP                   the installed image read back and compared with the capsule,
                               region by region (--options: those the update ran with)
  make-image [--from FILE] OUT a new release (10.65) derived from an installed image
  make-capsule IMAGE OUT       a signed capsule of a 32 MiB image

flags:
  --board FILE      board file (default: the built-in board)
  --state DIR       keep the board's flash, variables and CMOS in DIR between runs
  --library PATH    the update library (default: beside this program)
  --access-log FILE write every driver call to FILE, one JSON line each
  --caller ID       caller id written to KVUP_caller_id, hexadecimal (default 0x0100)
  --options HEX     the option word
  --option NAME     an option bit by name, repeatable: NO_BOARD_CHECK FULL_VERIFY
                    PARTIAL_UPDATE WRITE_FV_BACKUP CLEAR_NVRAM WRITE_FV_US_MAIN
                    NO_LAYOUT_CHECK MARK_MB_SW_VAR NO_COMPAT_CHECK VALIDATE_ONLY
  --no-check        update: the write pass alone, for the capsule last checked on --state
  --force           update: also a capsule whose image holds no identity block of this board
  --verify          check: have the firmware verify the signature too (FULL_VERIFY)
  --no-verify       update: leave out the read-back verification at the end
  --key FILE        make-capsule: signing key (default: demo-signing.key beside this program)
  --from FILE       make-image: the installed image (default: the board's flash)
  --json            one JSON object on standard output
)";

std::optional<uint32_t> parseHex(const std::string& text) {
  std::string digits = text;
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits = digits.substr(2);
  }
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : digits) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    value = value * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c))
                                                   ? c - '0'
                                                   : std::tolower(c) - 'a' + 10);
  }
  return value;
}

std::optional<uint32_t> optionBit(const std::string& name) {
  for (const OptionName& option : kOptionNames) {
    if (name == option.name) return option.bit;
  }
  return std::nullopt;
}

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) throw UsageError(arg + " needs a value");
      return args[++i];
    };
    if (arg == "--board") {
      line.board = value();
    } else if (arg == "--state") {
      line.state = value();
    } else if (arg == "--library") {
      line.library = value();
    } else if (arg == "--access-log") {
      line.accessLog = value();
    } else if (arg == "--key") {
      line.key = value();
    } else if (arg == "--from") {
      line.from = value();
    } else if (arg == "--caller") {
      const auto id = parseHex(value());
      if (!id) throw UsageError("--caller takes a hexadecimal id, such as 0x0100");
      line.caller = *id;
    } else if (arg == "--options") {
      const auto word = parseHex(value());
      if (!word) throw UsageError("--options takes a hexadecimal word, such as 0x100");
      line.options |= *word;
    } else if (arg == "--option") {
      const std::string& name = value();
      const auto bit = optionBit(name);
      if (!bit) throw UsageError("unknown option " + name + " (see flashctl --help)");
      line.options |= *bit;
    } else if (arg == "--json") {
      line.json = true;
    } else if (arg == "--no-check") {
      line.noCheck = true;
    } else if (arg == "--force") {
      line.force = true;
    } else if (arg == "--verify") {
      line.verify = true;
    } else if (arg == "--no-verify") {
      line.noVerify = true;
    } else if (arg == "--help" || arg == "-h") {
      line.command = "help";
    } else if (arg.size() > 1 && arg[0] == '-') {
      throw UsageError("unknown flag " + arg);
    } else if (line.command.empty()) {
      line.command = arg;
    } else {
      line.operands.push_back(arg);
    }
  }
  struct Arity {
    const char* command;
    size_t operands;
  };
  static constexpr Arity kCommands[] = {{"info", 0},       {"dump", 1},         {"precheck", 0},
                                        {"check", 1},      {"update", 1},       {"verify", 1},
                                        {"make-image", 1}, {"make-capsule", 2}, {"help", 0}};
  if (line.command.empty()) throw UsageError("no command given");
  for (const Arity& a : kCommands) {
    if (line.command != a.command) continue;
    if (line.command != "help" && line.operands.size() != a.operands) {
      throw UsageError(line.command + " takes " + std::to_string(a.operands) + " operand" +
                       (a.operands == 1 ? "" : "s"));
    }
    return line;
  }
  throw UsageError("unknown command " + line.command);
}

std::string statusMeaning(uint32_t status) {
  switch (status) {
    case 0x00000000:
      return "success";
    case 0x80000001:
      return "the installed firmware's project code is not this board's";
    case 0x80000002:
      return "the installed firmware's model name is not this board's";
    case 0x80000004:
      return "the installed firmware's brand is not this board's";
    case 0x80000005:
      return "the installed firmware's compatibility level is too high";
    case 0x80000007:
      return "this caller may not write with FULL_VERIFY";
    case 0x80000009:
      return "a volume of the installed image lacks its signature";
    case 0x80000010:
      return "the installed firmware's identity block was not found";
    case 0x80000020:
      return "driver mapping or allocation failed";
    case 0x80000021:
      return "the buffer is smaller than the flash image";
    case 0x80000022:
      return "caller not accepted";
    case 0x80000030:
      return "flash blocks did not take; the update is unfinished";
    case 0x80001000:
      return "the capsule header is not the expected one";
    case 0x80001001:
      return "capsule size wrong, or loading it into the firmware failed";
    case 0x80001002:
      return "security verification failed, secure flash missing, or downgrade refused";
    case 0xFFFFFFFF:
      return "pre-check kind not supported";
    default:
      return "unknown status";
  }
}

}  // namespace flashctl
