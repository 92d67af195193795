#pragma once
// A loopback stand-in for Anthropic's own API: the shared Messages fake for
// the Messages endpoint and a Models API answering GET /v1/models/{model}.
#include <nlohmann/json.hpp>

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/anthropic_fake.hpp"
#include "tests/support/http_fake.hpp"

namespace lumolib::llm::testing {

using nlohmann::json;
using wendro::testing::AnthropicFake;

// A Messages answer with one text block (none when `text` is empty).
inline json messages_answer(const std::string& text, const std::string& stop_reason = "end_turn",
                            json usage = {{"input_tokens", 10}, {"output_tokens", 5}},
                            const std::string& id = "msg_1") {
  json content = json::array();
  if (!text.empty()) content.push_back({{"type", "text"}, {"text", text}});
  json answer = AnthropicFake::message(content, std::move(usage), stop_reason);
  answer["id"] = id;
  return answer;
}

class OwnApiFake {
 public:
  OwnApiFake() {
    models_.server().set_keep_alive_max_count(1);
    models_.server().Get(R"(/v1/models/(.+))", [this](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(models_delay);
      std::lock_guard lock(mutex_);
      if (!model_answers_.empty()) {
        last_model_ = model_answers_.front();
        model_answers_.pop_front();
      }
      res.status = last_model_.first;
      res.set_content(last_model_.second, "application/json");
    });
    models_.start();
  }

  // Messages answers in order, as event streams; once used up the last one
  // keeps answering (a plain "ok" before any is given).
  void answer(const json& message, httplib::Headers headers = {}) {
    AnthropicFake::Reply reply = AnthropicFake::stream(message);
    reply.headers = std::move(headers);
    messages.push(std::move(reply));
  }
  void answer_plain(const json& message) { messages.push(AnthropicFake::plain(message)); }
  void answer_text(int status, std::string body) { messages.push(AnthropicFake::error(status, std::move(body))); }
  // Models API answers in order; the last one served repeats.
  void models_answer(int status, std::string body) {
    std::lock_guard lock(mutex_);
    model_answers_.emplace_back(status, std::move(body));
  }

  std::string messages_url() const { return messages.url(); }
  std::string models_url() const { return models_.url() + "/v1/models"; }

  std::vector<wendro::testing::RecordedRequest> posts() const { return messages.requests(); }
  json body(size_t i) const { return messages.body(i); }
  std::vector<wendro::testing::RecordedRequest> model_lookups() const { return models_.requests(); }

  std::chrono::milliseconds models_delay{0};
  AnthropicFake messages;

 private:
  std::mutex mutex_;
  std::deque<std::pair<int, std::string>> model_answers_;
  std::pair<int, std::string> last_model_{200, R"({"id":"m"})"};
  wendro::testing::HttpFake models_;  // last: stopped before the queue goes
};

}  // namespace lumolib::llm::testing
