#pragma once
// Standard output as every command writes it: C stdio (`stdout`, fwrite,
// fmt::print) and std::cout go into one stream that remembers why a write
// failed, so a command whose output was lost ends with that reason instead of
// a success status.
#include "wendro/core/result.hpp"

namespace wendro::cli {

// Keeps the numbers 0, 1 and 2 taken when the process starts with one of
// them closed: each is opened on /dev/null in the direction it is not used
// in, so using it still fails as a closed descriptor does, and no file the
// program opens later gets its number (and protocol lines or hook events).
void keep_standard_descriptors();

// Routes `stdout` and std::cout through the recording stream. Called once at
// process start, before anything is written.
void capture_standard_output();

// Flushes standard output; success when everything written since the start
// reached it, else "failed to write to standard output: <reason>" with the
// first failure's system reason.
Status finish_standard_output();

}  // namespace wendro::cli
