#pragma once
// A loopback vendor speaking the OpenAI-compatible chat completions protocol
// (POST <base>/chat/completions, and any other POST path such as a local
// server's /api/chat), for driving chat providers end to end.
//
// Each request takes the next scripted answer (the last one repeats once the
// script runs out). A request with "stream": true gets a `text/event-stream`
// of `data: {chunk}` events (the role, the text in small pieces, the tool
// calls, the finish reason, the usage) ending with `data: [DONE]`; any other
// request gets one plain JSON completion. A POST to a path ending in
// /responses is answered in the Responses dialect instead: a response object,
// or with "stream": true an event stream of text deltas that ends with
// `response.completed` carrying the whole object. Every request is recorded.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace wendro::testing {

struct ChatAnswer {
  // Non-2xx: the body is {"error": {"message": error_message, ...}} (or `raw_body`).
  int status = 200;
  std::string content;
  std::optional<std::string> reasoning;  // "reasoning_content"
  std::optional<nlohmann::json> tool_calls;  // the message's "tool_calls" array
  std::optional<std::string> finish_reason = "stop";
  std::uint64_t prompt_tokens = 10;
  std::uint64_t completion_tokens = 5;
  std::uint64_t reasoning_tokens = 0;
  std::string error_message = "scripted failure";
  std::optional<std::string> raw_body;  // sent as is, in place of the body above (plain answers only)
  std::optional<nlohmann::json> usage;  // sent in place of the usage the counts above make
  nlohmann::json top_level = nlohmann::json::object();  // members added to the document (streamed: to the usage event)
  std::vector<std::pair<std::string, std::string>> headers;  // extra answer headers (e.g. Retry-After)
  std::chrono::milliseconds delay{0};        // before the answer head
  std::chrono::milliseconds chunk_pause{0};  // between stream events
  std::size_t piece_bytes = 4;               // stream text cut into pieces of about this many bytes
  bool cut_stream = false;                   // stop the stream before [DONE] (or response.completed)
  // Responses dialect: the "output" items, in place of those made from the
  // content, reasoning and tool calls above.
  std::optional<nlohmann::json> output;
};

struct ChatExchange {
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string raw_body;  // the bytes as received (key order is checked on these)
  nlohmann::json body;   // null when the body was not JSON
  std::chrono::steady_clock::time_point received;
  std::string header(std::string_view name) const;  // first value, any ASCII case
};

class OpenAiFake {
 public:
  OpenAiFake();
  ~OpenAiFake();
  OpenAiFake(const OpenAiFake&) = delete;
  OpenAiFake& operator=(const OpenAiFake&) = delete;

  OpenAiFake& then(ChatAnswer answer);
  void start();
  // "http://127.0.0.1:<port>/v1"
  std::string base_url() const;
  // "http://127.0.0.1:<port>"
  std::string root_url() const;
  std::vector<ChatExchange> requests() const;

  // The plain completion document of an answer, as the fake sends it.
  static nlohmann::json completion_document(const ChatAnswer& answer, const std::string& model);
  // The stream events of an answer (data texts, without "data: "), then "[DONE]" unless cut.
  static std::vector<std::string> stream_events(const ChatAnswer& answer, const std::string& model);
  // The Responses dialect's response object, and its stream events (data texts).
  static nlohmann::json response_document(const ChatAnswer& answer, const std::string& model);
  static std::vector<std::string> response_stream_events(const ChatAnswer& answer, const std::string& model);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace wendro::testing
