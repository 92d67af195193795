#pragma once
// The `.env` files read at start-up: wendro's own in its configuration folder,
// then the sibling agent's. A variable already set in the environment is never
// replaced (unless its value is not valid UTF-8), so the shell wins over both
// files, the first file over the second, and within a file the first line.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wendro::cli {

// Reads both files into the process environment. Problems are warnings on
// standard error; it never fails. Run it before any thread exists.
void load_env_files();

// Why a `.env` text stopped being read.
struct EnvFileError {
  enum class Kind { io, parse };
  Kind kind = Kind::parse;
  std::string reason;  // the text of the warning: the I/O error, or "it does not parse"
};

// Reads a `.env` text, calling `assign(name, value)` for each assignment in
// file order, and stops at the first error. A `$NAME` or `${NAME}` in a value
// takes the environment's value at that moment, else the value the same text
// gave the name on an earlier line, else nothing.
std::optional<EnvFileError> read_env_text(std::string_view text,
                                          const std::function<void(const std::string&, const std::string&)>& assign);

}  // namespace wendro::cli
