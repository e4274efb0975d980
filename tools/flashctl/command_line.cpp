/*
 * Turns flashctl's arguments into a CommandLine and supplies the help texts and status meanings
 * shown to the user. parseCommandLine goes through the arguments once, filling in flags, command
 * and operands in whatever order they come, and only then settles version and help and checks the
 * operand count. The kCommandHelp table drives that check as well as helpText and commandNames, so
 * a command added there is accepted, counted and listed together. What the user got wrong is
 * thrown as UsageError, or as its subclass CommandError when the command itself is missing or
 * unknown.
 */
#include "tools/flashctl/command_line.h"

#include <cctype>

namespace flashctl {

namespace {

// Kept apart from the flags because usageText gives this part alone. The command list is written
// by hand, so a new entry in kCommandHelp needs a line here too.
constexpr const char* kUsageText = R"(usage: flashctl [flags] COMMAND [operands]
       flashctl help [COMMAND]
       flashctl --version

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
  help [COMMAND]               this text, or the help of one command
)";

// The raw string opens with a newline, which leaves a blank line between the commands and the
// flags when helpText joins the two. The option names repeat kOptionNames and the exit codes
// repeat ExitCode, so they have to be changed together; code 3 is left out because it is
// itemctl's.
constexpr const char* kFlagsText = R"(
flags, before or after the command:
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
  --json            one JSON object on standard output (errors too: {"error": {...}})
  --version         the version of flashctl and of the update library it loads
  --help            this text; COMMAND --help: that command's

exit codes: 0 ok, 1 failed (a failure status, or flashctl declined), 2 usage or a file that
cannot be used, 4 bad board file or --state, 5 board in use, 6 the board lost power
)";

struct CommandHelp {
  const char* name;
  // The exact number of operands, not a maximum. Flags and their values are not counted. The entry
  // for help is not held to it, as parseCommandLine handles help before it reaches the table.
  size_t operands;
  const char* synopsis;
  const char* text;
};

// The order here is the order commandNames lists. "version" has no entry: it becomes the command
// only through --version, and typed as a plain word it is an unknown command.
constexpr CommandHelp kCommandHelp[] = {
    {"info", 0, "info",
     "The identity data the update library exports, as loaded, and\n"
     "KVUP_check_bios_sw_version, beside the installed firmware's identity block.\n"},
    {"dump", 1, "dump FILE",
     "The installed 32 MiB image, read through KVUP_get_bios_image, written to FILE\n"
     "(\"-\": standard output, the report on standard error).\n"},
    {"precheck", 0, "precheck",
     "KVUP_platform_specific_update_pre_check, kind 3, with its result bits explained.\n"},
    {"check", 1, "check CAP [--verify]",
     "The validation pass (KVUP_check_bios_image) on a capsule file of exactly 0x2001000\n"
     "bytes. --verify adds FULL_VERIFY, so the firmware verifies the signature now. With\n"
     "--state DIR, a successful check is recorded for a later update --no-check.\n"},
    {"update", 1, "update CAP [--no-check] [--force] [--no-verify]",
     "The validation pass, then the write pass, with a progress bar on standard error, then\n"
     "the installed image verified against the capsule (--no-verify leaves that out).\n"
     "--no-check: the write pass alone, only for the capsule last checked on --state.\n"
     "--force: also a capsule whose image holds no identity block of this board.\n"},
    {"verify", 1, "verify CAP [--options HEX]",
     "The installed image read back and held against the capsule, region by region,\n"
     "allowing for what the update changes on purpose (carried board records, the signature\n"
     "toggle, NVRAM as live variables). Exits 1 when a region differs.\n"},
    {"make-image", 1, "make-image [--from FILE] OUT",
     "A new release (10.65) derived from an installed image (default: the board's flash).\n"},
    {"make-capsule", 2, "make-capsule IMAGE OUT [--key FILE]",
     "A signed capsule of a 32 MiB image (default key: demo-signing.key beside flashctl).\n"},
    {"help", 1, "help [COMMAND]",
     "The commands and flags, or the help of one command (also: COMMAND --help).\n"},
};

}  // namespace

std::optional<uint32_t> parseHex(const std::string& text) {
  std::string digits = text;
  // Only a prefix with something after it is cut off. A bare "0x" keeps its x and is turned down
  // by the digit test below.
  if (digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    digits = digits.substr(2);
  }
  // Eight digits fill 32 bits exactly, so value cannot overflow. Leading zeros count towards the
  // eight: "000000001" is refused.
  if (digits.empty() || digits.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : digits) {
    // A sign or a space is refused here as well. The cast is needed because isxdigit is undefined
    // for a negative char.
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::nullopt;
    // "1f" gives 1 after the first digit, then 1 * 16 + 15 = 31.
    value = value * 16 + static_cast<uint32_t>(std::isdigit(static_cast<unsigned char>(c))
                                                   ? c - '0'
                                                   : std::tolower(c) - 'a' + 10);
  }
  return value;
}

// The match is exact and case-sensitive: "full_verify" is no option.
std::optional<uint32_t> optionBit(const std::string& name) {
  for (const OptionName& option : kOptionNames) {
    if (name == option.name) return option.bit;
  }
  return std::nullopt;
}

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine line;
  bool help = false;
  bool version = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Takes the next argument and moves i past it, so the loop does not read it again as a flag or
    // operand. Whatever comes next is taken, even with a leading dash: "--key --json" sets key to
    // "--json" and leaves json false.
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
      // A repeated --caller replaces the earlier one, unlike the option flags, which add up.
      line.caller = *id;
    } else if (arg == "--options") {
      const auto word = parseHex(value());
      if (!word) throw UsageError("--options takes a hexadecimal word, such as 0x100");
      // Bits are added to those already given, so --options and --option can be mixed in either
      // order: "--options 0x100 --option FULL_VERIFY" gives 0x110.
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
      help = true;
    } else if (arg == "--version") {
      version = true;
    } else if (arg.size() > 1 && arg[0] == '-') {
      // A lone "-" is too short to get here and counts as a word, which is how "dump -" names
      // standard output.
      throw UsageError("unknown flag " + arg);
    } else if (line.command.empty()) {
      // The first word that is neither a flag nor a flag's value is the command; later ones are
      // operands.
      line.command = arg;
    } else {
      line.operands.push_back(arg);
    }
  }
  // Settled before help and before the command is looked at, so --version wins over both and needs
  // no command. A bad flag anywhere on the line has already thrown by now.
  if (version) {
    line.command = "version";
    return line;
  }
  if (help) {
    // "--help" alone, or "COMMAND --help": the help of that command.
    if (!line.command.empty() && line.command != "help") line.operands = {line.command};
    line.command = "help";
  }
  if (line.command.empty()) throw CommandError("no command given");
  if (line.command == "help") {
    // Help may stand alone or name one command, which the exact count in the table could not
    // express. Whether the name is a command is not checked here; helpText returns an empty string
    // for one that is not.
    if (line.operands.size() > 1) throw UsageError("help takes at most 1 operand");
    return line;
  }
  for (const CommandHelp& c : kCommandHelp) {
    if (line.command != c.name) continue;
    // "check" without a file gives "check takes 1 operand: flashctl check CAP [--verify]". Only
    // operands are held against the command; a flag meant for another command is accepted here.
    if (line.operands.size() != c.operands) {
      throw UsageError(line.command + " takes " + std::to_string(c.operands) + " operand" +
                       (c.operands == 1 ? "" : "s") + ": flashctl " + c.synopsis);
    }
    return line;
  }
  // CommandError is also a UsageError, so a handler that treats it differently has to come before
  // the one for UsageError.
  throw CommandError("unknown command " + line.command + " (commands: " + commandNames() + ")");
}

std::string usageText() {
  return kUsageText;
}

std::string commandNames() {
  std::string names;
  for (const CommandHelp& c : kCommandHelp) {
    // names is empty only on the first pass, so the separator goes between names and not in front.
    names += std::string(names.empty() ? "" : ", ") + c.name;
  }
  return names;
}

std::string helpText(const std::string& command) {
  if (command.empty()) return std::string(kUsageText) + kFlagsText;
  for (const CommandHelp& c : kCommandHelp) {
    if (command == c.name)
      return std::string("usage: flashctl [flags] ") + c.synopsis + "\n\n" + c.text;
  }
  // An empty string tells the caller that the name is no command; "version" ends here too.
  return {};
}

// The status is compared as a whole and not as a set of bits: 0x80000005 has its own meaning and
// is not 0x80000001 and 0x80000004 together.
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
      // This status and the next leave an update unfinished, whereas 0x80000032 reports an image
      // that was written.
      return "flash blocks did not take; the update is unfinished";
    case 0x80000031:
      return "the board's records could not be kept; their blocks were left, the update is "
             "unfinished";
    case 0x80000032:
      return "the image is written, but the board's records were already lost";
    case 0x80001000:
      return "the capsule header is not the expected one";
    case 0x80001001:
      return "capsule size wrong, or loading it into the firmware failed";
    case 0x80001002:
      return "security verification failed, secure flash missing, or downgrade refused";
    case 0xFFFFFFFF:
      return "pre-check kind not supported";
    // A status added to the library reads as unknown until it gets a case here.
    default:
      return "unknown status";
  }
}

}  // namespace flashctl
