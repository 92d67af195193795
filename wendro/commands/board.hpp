#pragma once
// The /board command: the boards of the working folder's project, one page
// of a board, or chosen entries, as one JSON answer. Reads only.
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace wendro::commands {

// `workdir` names the folder whose project is meant; `words` are the words
// after /board. Never fails: a failure is the "error" answer.
nlohmann::json board_slash_command(const std::string& workdir, const std::vector<std::string>& words);

}  // namespace wendro::commands
