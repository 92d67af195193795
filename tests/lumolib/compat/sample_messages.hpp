#pragma once
// Messages the Anthropic conversion and compatibility tests build their
// conversations from.
#include <string>
#include <utility>

#include "lumolib/llm/chat_records.hpp"

namespace lumolib::llm::sample {

inline Message msg(std::string role, std::string content) {
  Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// The result of a `bash` call with the given id.
inline Message tool(std::string id, std::string content) {
  Message m = msg("tool", std::move(content));
  m.tool_call_id = std::move(id);
  m.name = "bash";
  return m;
}

}  // namespace lumolib::llm::sample
