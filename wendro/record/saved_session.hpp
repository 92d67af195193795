#pragma once
// The partial view of a saved session record that evidence checks of memory
// import need: the session's name and role, whether it was interactive, its
// project and all its messages. Everything else is scanned and passed over.
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "wendro/codec/codec.hpp"
#include "wendro/core/result.hpp"
#include "wendro/record/message.hpp"

namespace wendro::record {

struct SavedSessionInfo {
  std::string name;
  std::string role;
};

struct SavedSession {
  SavedSessionInfo info;
  std::optional<bool> interactive;
  std::string project;
  std::vector<Message> messages;
};

// Reads the stream to its end; only white space may follow the record.
Result<SavedSession> read_saved_session(std::istream& stream);

}  // namespace wendro::record

WENDRO_RECORD_CODEC(wendro::record::SavedSessionInfo);
WENDRO_RECORD_CODEC(wendro::record::SavedSession);
