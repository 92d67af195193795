#pragma once
// Shared pieces of the DeepSeek, Moonshot and Z.ai provider tests: the
// environment of one case, a plain chat-completions answer and a request.
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "lumolib/llm/chat_records.hpp"

namespace lumolib::llm::fixtures {

using Env = std::vector<std::pair<const char*, std::string>>;

// Unsets every variable of `names`, then sets those of `env`.
inline void set_only(const std::vector<const char*>& names, const Env& env) {
  for (const char* name : names) unsetenv(name);
  for (const auto& [name, value] : env) setenv(name, value.c_str(), 1);
}

inline Message text_message(std::string role, std::string content) {
  Message message;
  message.role = std::move(role);
  message.content = std::move(content);
  return message;
}

inline ChatRequest user_request(std::string model, uint32_t max_tokens = 0) {
  ChatRequest request = new_chat_request({text_message("user", "hi")}, model, max_tokens);
  request.max_retries = 0;
  request.retry_base_delay = std::chrono::milliseconds(1);
  return request;
}

// A chat-completions answer with one choice.
inline nlohmann::json completion(nlohmann::json message, nlohmann::json usage = nullptr,
                                 std::string model = "m") {
  nlohmann::json out = {{"id", "cmpl-1"},
                        {"object", "chat.completion"},
                        {"created", 1},
                        {"model", std::move(model)},
                        {"choices", nlohmann::json::array({{{"index", 0}, {"message", std::move(message)},
                                                            {"finish_reason", "stop"}}})}};
  if (!usage.is_null()) out["usage"] = std::move(usage);
  return out;
}

inline std::string error_text(const wendro::Result<ProviderResponse>& result) {
  return result ? std::string("(answered)") : result.error().to_string();
}

}  // namespace lumolib::llm::fixtures
