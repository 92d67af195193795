#pragma once
// A transcript message with only a role, a text and a timestamp, for tests
// that build conversations. Include only in test sources.
#include <cstdint>
#include <string>
#include <utility>

#include "wendro/record/message.hpp"

namespace wendro::testing {

inline record::Message text_message(std::string role, std::string content, std::uint64_t timestamp = 1) {
  record::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  m.timestamp = timestamp;
  return m;
}

}  // namespace wendro::testing
