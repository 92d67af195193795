/*
 * Lets a test run code that needs an LlmProvider without a network. Queued results are handed out
 * in order, and the calls that arrived are kept for inspection; public fields set the key and the
 * reported capabilities. A second, simpler provider only counts its calls.
 */
#pragma once
// A scripted provider for tests: records every request and answers from a queue.
#include <deque>
#include <mutex>
#include <vector>

#include "lumolib/llm/traits.hpp"

namespace lumolib::llm::testing {

class FakeProvider : public LlmProvider {
 public:
  std::string name = "fake";
  // Reset it to make api_key() fail with the missing-key error.
  std::optional<std::string> key = "env-key-1";
  bool strict = false;
  bool reasoning = false;
  // Mutable because the interface methods are const but still have to record calls and use up
  // answers.
  mutable std::vector<ChatRequest> requests;
  mutable std::vector<std::optional<ToolChoice>> choices;
  mutable std::deque<wendro::Result<ProviderResponse>> answers;

  std::string provider_name() const override { return name; }
  wendro::Result<ProviderResponse> chat_completion(ChatRequest request) const override {
    return answer(std::move(request), std::nullopt);
  }
  wendro::Result<ProviderResponse> chat_completion_with_tool_choice(ChatRequest request,
                                                                   ToolChoice choice) const override {
    return answer(std::move(request), choice);
  }
  wendro::Result<std::string> api_key() const override {
    if (!key) return tl::unexpected(provider_failure(api_key_not_found_error(name, "FAKE_API_KEY")));
    return *key;
  }
  bool supports_reasoning_effort(std::string_view) const override { return reasoning; }
  bool supports_strict_schema(std::string_view) const override { return strict; }

 private:
  wendro::Result<ProviderResponse> answer(ChatRequest request, std::optional<ToolChoice> choice) const {
    // Both lists grow together, so the same index describes one call; an empty choice marks a
    // plain chat_completion.
    requests.push_back(std::move(request));
    choices.push_back(choice);
    // An unscripted call succeeds with a default response instead of failing, so a test that cares
    // must check the number of requests.
    if (answers.empty()) return ProviderResponse{};
    auto next = std::move(answers.front());
    answers.pop_front();
    return next;
  }
};

// A provider that keeps every default of the interface.
class BareProvider : public LlmProvider {
 public:
  mutable int calls = 0;
  std::string provider_name() const override { return "anthropic"; }
  wendro::Result<ProviderResponse> chat_completion(ChatRequest) const override {
    ++calls;
    return ProviderResponse{};
  }
  wendro::Result<std::string> api_key() const override { return std::string("k"); }
};

}  // namespace lumolib::llm::testing
