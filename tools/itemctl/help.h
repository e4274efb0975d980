// itemctl's help, in the shape flashctl's has: the usage and the commands (what an unknown or
// missing command shows on stderr), then the options and the exit codes (help on stdout).
#pragma once

#include <string>

namespace itemctl {

// The usage lines and one line per command.
std::string usageText();
// usageText with the options and exit codes for "", the help of one command, or empty for a
// name that is no command.
std::string helpText(const std::string& command);
// "list, summary, ..., help": every command, as an unknown one is answered.
std::string commandNames();

}  // namespace itemctl
