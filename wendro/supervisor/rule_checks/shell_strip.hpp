#pragma once
// What a command check reads of a shell command: the code the shell would
// run, without the data it works on (the contents of quoted strings,
// comments, here-document bodies). Scripts handed to another shell on its
// command line, through `eval`, as a command substitution inside double
// quotes or as a here-document fed to a shell are code, and stay.
#include <string>
#include <string_view>

namespace wendro::supervisor::rule_checks {

// A pure function of its input that never fails; the result is never longer
// than the input and keeps the line structure of the code.
std::string strip_shell_noise(std::string_view command);

}  // namespace wendro::supervisor::rule_checks
