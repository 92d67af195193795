#pragma once
// Providers that the factory can name and check models against before their
// chat clients exist. Each knows its name and its `supports_model` rule; every
// call fails with "Provider '<name>' is not available yet in this build".
#include <string>
#include <string_view>

#include "lumolib/llm/factory.hpp"
#include "lumolib/llm/traits.hpp"

namespace lumolib::llm {

using ModelRule = bool (*)(std::string_view model);

class PendingProvider : public LlmProvider {
 public:
  PendingProvider(std::string name, ModelRule rule) : name_(std::move(name)), rule_(rule) {}
  std::string provider_name() const override { return name_; }
  bool supports_model(std::string_view model) const override { return rule_(model); }
  wendro::Result<ProviderResponse> chat_completion(ChatRequest request) const override;
  wendro::Result<std::string> api_key() const override;

 private:
  std::string name_;
  ModelRule rule_;
};

// The `supports_model` rule of a provider the factory names, or null for an
// unknown name.
ModelRule pending_model_rule(std::string_view provider_name);

}  // namespace lumolib::llm
