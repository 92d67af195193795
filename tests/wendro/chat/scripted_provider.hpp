/*
 * Stands in for the model provider and the bookkeeping behind the chat code. A test fills a
 * Script, installs the services built by scripted_services, runs a call and then reads the Script
 * and the Books through its own pointers. Each lookup makes a new ScriptedProvider over the same
 * Script, so the queue of answers and the list of requests carry on from one lookup to the next.
 * Nothing here takes a lock, so a test that uses other threads should read the records after the
 * call has ended.
 */
#pragma once
// A provider for the chat tests: answers from a shared script, records every
// request, and reports what the call booked.
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lumolib/llm/traits.hpp"
#include "wendro/chat/completion.hpp"

namespace wendro::chat::testing {

namespace llm = lumolib::llm;

struct Script {
  std::string name = "fake";
  bool structured = true;
  bool strict = true;
  std::uint64_t max_input = 1000000;
  std::deque<Result<llm::ProviderResponse>> answers;  // an empty answer once they run out
  std::vector<llm::ChatRequest> requests;
  // Runs after the request is recorded and before an answer is taken, so a hook can look at
  // requests.back() or still add the answer.
  std::function<void()> on_call;
  // Counts lookups, including those refused for a missing colon.
  int resolved = 0;
};

class ScriptedProvider : public llm::LlmProvider {
 public:
  explicit ScriptedProvider(std::shared_ptr<Script> script) : script_(std::move(script)) {}
  std::string provider_name() const override { return script_->name; }
  // The method is const but still changes the script: the constness covers the pointer, not the
  // Script behind it.
  Result<llm::ProviderResponse> chat_completion(llm::ChatRequest request) const override {
    script_->requests.push_back(std::move(request));
    if (script_->on_call) script_->on_call();
    // Running out of answers counts as a success with an empty response, which also keeps front()
    // from being called on an empty deque.
    if (script_->answers.empty()) return llm::ProviderResponse{};
    auto next = std::move(script_->answers.front());
    script_->answers.pop_front();
    return next;
  }
  Result<std::string> api_key() const override { return std::string("key"); }
  std::uint64_t max_input_tokens(std::string_view) const override { return script_->max_input; }
  bool supports_structured_output(std::string_view) const override { return script_->structured; }
  bool supports_strict_schema(std::string_view) const override { return script_->strict; }

 private:
  std::shared_ptr<Script> script_;
};

struct Booked {
  CompletionPurpose purpose;
  std::string label;
  std::string model;
  llm::TokenUsage usage;
};

struct Failed {
  std::string label;
  std::string model;
  FailureKind kind;
};

struct Books {
  std::vector<Booked> booked;
  std::vector<Failed> failed;
  int flushes = 0;
  // Set by the test and handed to the chat code, unlike the other members, which are records.
  std::vector<SessionTool> tools;
};

// Services that resolve every model text to the scripted provider (the model
// part is what follows the first ':') and record the books.
inline ChatServices scripted_services(std::shared_ptr<Script> script, std::shared_ptr<Books> books) {
  // Every hook holds its shared_ptr by value, so the Script and Books live as long as the
  // installed services do.
  ChatServices services;
  services.resolve_provider = [script](std::string_view text) -> Result<llm::ProviderSelection> {
    ++script->resolved;
    auto colon = text.find(':');
    // "model-a" is refused here, while "fake:model-a" gives the model "model-a". The part before
    // the colon is not compared with anything.
    if (colon == std::string_view::npos) return fail("Invalid model format '" + std::string(text) + "'");
    return llm::ProviderSelection{std::make_unique<ScriptedProvider>(script), std::string(text.substr(colon + 1))};
  };
  services.list_session_tools = [books] { return books->tools; };
  services.book_model_call = [books](const BookedCall& call) {
    // Label, model and usage are copied, so the record does not depend on the BookedCall after the
    // hook returns.
    books->booked.push_back({call.purpose, std::string(call.label), std::string(call.model), *call.usage});
  };
  services.flush_task_detached_bank = [books] { ++books->flushes; };
  services.log_model_call = [books](std::string_view label, std::string_view model, std::uint64_t, FailureKind kind) {
    books->failed.push_back({std::string(label), std::string(model), kind});
  };
  return services;
}

// Pass std::nullopt as finish for an answer that carries no finish reason.
inline llm::ProviderResponse answer(std::string content, std::optional<std::string> finish = "stop") {
  llm::ProviderResponse response;
  response.content = std::move(content);
  response.finish_reason = std::move(finish);
  return response;
}

}  // namespace wendro::chat::testing
