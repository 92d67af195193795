#pragma once
// The OpenCode Zen and Go providers: the OpenAI-compatible engine with a
// per-process session header, Kimi adjustments, one model without strict
// schema on each endpoint, and their own cost settlement.
#include <string>
#include <string_view>

#include "lumolib/llm/traits.hpp"

namespace lumolib::llm {

inline constexpr std::string_view kOpenCodeZenDefaultUrl = "https://opencode.ai/zen/v1/chat/completions";
inline constexpr std::string_view kOpenCodeGoDefaultUrl = "https://opencode.ai/zen/go/v1/chat/completions";

class OpenCodeProvider : public LlmProvider {
 public:
  explicit OpenCodeProvider(bool go) : go_(go) {}
  std::string provider_name() const override { return go_ ? "opencode-go" : "opencode-zen"; }
  wendro::Result<ProviderResponse> chat_completion(ChatRequest request) const override;
  wendro::Result<ProviderResponse> chat_completion_with_tool_choice(ChatRequest request,
                                                                   ToolChoice choice) const override;
  wendro::Result<std::string> api_key() const override;
  bool supports_caching(std::string_view) const override { return go_; }
  bool supports_structured_output(std::string_view model) const override;
  bool supports_strict_schema(std::string_view model) const override;

 private:
  bool go_;
};

class OpenCodeZenProvider final : public OpenCodeProvider {
 public:
  OpenCodeZenProvider() : OpenCodeProvider(false) {}
};

class OpenCodeGoProvider final : public OpenCodeProvider {
 public:
  OpenCodeGoProvider() : OpenCodeProvider(true) {}
};

// The process's session id (a lower-case v4 UUID), made at the first use.
const std::string& opencode_session_id();
// Kimi adjustments: effort mapping and empty assistant turns removed.
void adjust_opencode_kimi_request(ChatRequest& request);

}  // namespace lumolib::llm
