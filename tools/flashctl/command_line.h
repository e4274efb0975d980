// flashctl's command line: a subcommand, its operands and the flags, which may stand before or
// after the subcommand. Also the names a user gives to options and the meanings of statuses.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace flashctl {

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// No command, or a word that is none: answered with the usage and the commands.
class CommandError : public UsageError {
 public:
  using UsageError::UsageError;
};

struct CommandLine {
  std::string command;
  std::vector<std::string> operands;
  std::string board;
  std::string state;
  std::string library;
  std::string accessLog;
  std::string key;
  std::string from;
  uint32_t caller = 0x0100;
  uint32_t options = 0;
  bool json = false;
  bool noCheck = false;
  bool force = false;     // update: also a capsule whose image is not this board's
  bool verify = false;    // check: ask the firmware to verify the signature (FULL_VERIFY)
  bool noVerify = false;  // update: leave out the read-back comparison at the end
};

// Throws UsageError with a message for the user. "--version" makes the command "version";
// "help" keeps the command asked about as its operand.
CommandLine parseCommandLine(const std::vector<std::string>& args);

// The usage lines and the commands, what a missing or unknown command is answered with.
std::string usageText();
// usageText with the flags and exit codes for "", the help of one command, or empty for a name
// that is no command.
std::string helpText(const std::string& command);
// Every command, help too, as an unknown one is answered.
std::string commandNames();

// "0x1F", "1f" (hexadecimal, the way options and caller ids are written).
std::optional<uint32_t> parseHex(const std::string& text);

struct OptionName {
  const char* name;
  uint32_t bit;
};
// The update library's option bits.
inline constexpr OptionName kOptionNames[] = {
    {"NO_BOARD_CHECK", 0x00000008},  {"FULL_VERIFY", 0x00000010},
    {"PARTIAL_UPDATE", 0x00000100},  {"WRITE_FV_BACKUP", 0x00000400},
    {"CLEAR_NVRAM", 0x00000800},     {"WRITE_FV_US_MAIN", 0x00001000},
    {"NO_LAYOUT_CHECK", 0x00002000}, {"MARK_MB_SW_VAR", 0x00008000},
    {"NO_COMPAT_CHECK", 0x00010000}, {"VALIDATE_ONLY", 0x80000000},
};
std::optional<uint32_t> optionBit(const std::string& name);

// What a status of the update library means, in a few words.
std::string statusMeaning(uint32_t status);

}  // namespace flashctl
