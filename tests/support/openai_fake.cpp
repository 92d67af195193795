/*
 * Serves scripted answers over HTTP and keeps what clients sent. Answers are queued with then();
 * for each POST the handler records the request, takes one answer and turns it into an error, a
 * plain document or an event stream, in the dialect the path's ending selects. The functions that
 * build documents and events are static and touch no server state, so a test can call them without
 * sending a request. The script, its position and the record are shared by test and server threads
 * under one mutex.
 */
#include "tests/support/openai_fake.hpp"

#include <mutex>
#include <thread>

#include "tests/support/http_fake.hpp"

namespace wendro::testing {

namespace {

using nlohmann::json;

bool same_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Explicit usage wins over the counts; the default counts of 10 and 5 give a total of 15. These
// are the chat completions names; response_document builds its own usage with input and output
// names.
json usage_of(const ChatAnswer& answer) {
  if (answer.usage) return *answer.usage;
  return {{"prompt_tokens", answer.prompt_tokens},
          {"completion_tokens", answer.completion_tokens},
          {"total_tokens", answer.prompt_tokens + answer.completion_tokens},
          {"completion_tokens_details", {{"reasoning_tokens", answer.reasoning_tokens}}}};
}

// An absent finish reason becomes JSON null, not a missing key.
json finish_of(const ChatAnswer& answer) { return answer.finish_reason ? json(*answer.finish_reason) : json(); }

// Pieces of about `size` bytes, never splitting a UTF-8 sequence.
std::vector<std::string> pieces_of(const std::string& text, std::size_t size) {
  std::vector<std::string> pieces;
  std::size_t at = 0;
  while (at < text.size()) {
    // A size of 0 counts as 1, so the loop always advances. With size 4, "abc" followed by a
    // two-byte letter would be cut inside the letter, so the end moves from 4 to 5 and the piece
    // has 5 bytes.
    std::size_t end = std::min(text.size(), at + std::max<std::size_t>(size, 1));
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
    pieces.push_back(text.substr(at, end - at));
    at = end;
  }
  return pieces;
}

json chunk(const std::string& model, json delta, json finish = nullptr) {
  return {{"id", "chatcmpl-fake"},
          {"object", "chat.completion.chunk"},
          {"created", 1765000000},
          {"model", model},
          {"choices", json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}})}};
}

std::string error_body(const ChatAnswer& answer) {
  if (answer.raw_body) return *answer.raw_body;
  return json{{"error", {{"message", answer.error_message}, {"type", "fake_error"}, {"code", answer.status}}}}.dump();
}

}  // namespace

std::string ChatExchange::header(std::string_view name) const {
  for (const auto& [key, value] : headers)
    if (same_ascii_case(key, name)) return value;
  return {};
}

// The mutex guards script, next and exchanges. It is held only while they are read or changed, not
// while an answer is delayed or sent, so a slow answer does not block requests() or then().
struct OpenAiFake::State {
  HttpFake http;
  mutable std::mutex mutex;
  std::vector<ChatAnswer> script;
  std::size_t next = 0;
  std::vector<ChatExchange> exchanges;

  ChatAnswer take() {
    std::lock_guard lock(mutex);
    if (script.empty()) {
      ChatAnswer missing;
      missing.status = 500;
      missing.error_message = "the fake has no scripted answer";
      return missing;
    }
    // With two answers, requests 1, 2 and 3 get indexes 0, 1 and 1. The position keeps counting
    // during repeats: after three requests against one answer, appending two more makes the next
    // request take index 2, the last one.
    ChatAnswer answer = script[std::min(next, script.size() - 1)];
    ++next;
    return answer;
  }

  void handle(const httplib::Request& req, httplib::Response& res) {
    ChatExchange exchange;
    exchange.path = req.path;
    exchange.received = std::chrono::steady_clock::now();
    for (const auto& [key, value] : req.headers) exchange.headers.emplace_back(key, value);
    exchange.raw_body = req.body;
    // Parsed without exceptions: a malformed body is recorded as null and then treated as a
    // non-streaming request with an empty model name.
    exchange.body = json::parse(req.body, nullptr, false);
    if (exchange.body.is_discarded()) exchange.body = nullptr;
    const bool stream = exchange.body.is_object() && exchange.body.value("stream", false);
    const bool responses = req.path.ends_with("/responses");
    const std::string model = exchange.body.is_object() ? exchange.body.value("model", std::string("fake-model")) : "";
    {
      // The stream flag and model are read above because the move empties the exchange. Recording
      // comes before the delay, so requests() already shows a request whose answer is still
      // pending.
      std::lock_guard lock(mutex);
      exchanges.push_back(std::move(exchange));
    }
    ChatAnswer answer = take();
    if (answer.delay.count()) std::this_thread::sleep_for(answer.delay);
    res.status = answer.status;
    for (const auto& [key, value] : answer.headers) res.set_header(key, value);
    // An error status is answered in plain JSON whatever the stream flag or dialect.
    if (answer.status < 200 || answer.status > 299) {
      res.set_content(error_body(answer), "application/json");
      return;
    }
    // For a streamed request raw_body counts only under /responses, where it turns the answer into
    // one plain body; a streamed chat completion ignores it.
    if (!stream || (responses && answer.raw_body)) {
      json document = responses ? response_document(answer, model) : completion_document(answer, model);
      res.set_content(answer.raw_body ? *answer.raw_body : document.dump(), "application/json");
      return;
    }
    // Shared ownership, because the provider runs after this function has returned and its locals
    // are gone.
    auto events = std::make_shared<std::vector<std::string>>(responses ? response_stream_events(answer, model)
                                                                       : stream_events(answer, model));
    const auto pause = answer.chunk_pause;
    // One call writes the whole list, so the offset goes unused. A failed write returns false and
    // ends the transfer. A cut stream still reaches done(), so the client gets a complete HTTP
    // body that merely lacks its closing events.
    res.set_chunked_content_provider("text/event-stream", [events, pause](std::size_t, httplib::DataSink& sink) {
      for (const std::string& event : *events) {
        if (pause.count()) std::this_thread::sleep_for(pause);
        std::string frame = "data: " + event + "\n\n";
        if (!sink.write(frame.data(), frame.size())) return false;
      }
      sink.done();
      return true;
    });
  }
};

OpenAiFake::OpenAiFake() : state_(std::make_unique<State>()) {
  state_->http.server().set_keep_alive_timeout(1);
  // The handler captures this, so the object must stay at its address; copying is deleted.
  state_->http.server().Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    state_->handle(req, res);
  });
}

// Stopped explicitly first: http is declared first in State and so destroyed last, after the
// mutex, script and record that its handlers use.
OpenAiFake::~OpenAiFake() { state_->http.stop(); }

OpenAiFake& OpenAiFake::then(ChatAnswer answer) {
  std::lock_guard lock(state_->mutex);
  state_->script.push_back(std::move(answer));
  return *this;
}

void OpenAiFake::start() { state_->http.start(); }

std::string OpenAiFake::base_url() const { return state_->http.url() + "/v1"; }

std::string OpenAiFake::root_url() const { return state_->http.url(); }

// Returns a copy made under the lock, so the caller can walk it while more requests arrive.
std::vector<ChatExchange> OpenAiFake::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->exchanges;
}

json OpenAiFake::completion_document(const ChatAnswer& answer, const std::string& model) {
  json message = {{"role", "assistant"}, {"content", answer.content}};
  if (answer.reasoning) message["reasoning_content"] = *answer.reasoning;
  if (answer.tool_calls) message["tool_calls"] = *answer.tool_calls;
  json document = {{"id", "chatcmpl-fake"},
                   {"object", "chat.completion"},
                   {"created", 1765000000},
                   {"model", model},
                   {"choices", json::array({{{"index", 0}, {"message", std::move(message)}, {"finish_reason", finish_of(answer)}}})},
                   {"usage", usage_of(answer)}};
  // Merged last and only at the top level: a "usage" member here replaces the whole usage object,
  // not single counts.
  document.update(answer.top_level);
  return document;
}

std::vector<std::string> OpenAiFake::stream_events(const ChatAnswer& answer, const std::string& model) {
  std::vector<std::string> events;
  events.push_back(chunk(model, {{"role", "assistant"}, {"content", ""}}).dump());
  if (answer.reasoning)
    for (const std::string& piece : pieces_of(*answer.reasoning, answer.piece_bytes))
      events.push_back(chunk(model, {{"reasoning_content", piece}}).dump());
  for (const std::string& piece : pieces_of(answer.content, answer.piece_bytes))
    events.push_back(chunk(model, {{"content", piece}}).dump());
  if (answer.tool_calls) {
    json calls = *answer.tool_calls;
    // Streamed tool calls carry their position as "index", which the plain document leaves out.
    // They are sent whole in one delta, not in pieces.
    for (std::size_t i = 0; i < calls.size(); ++i) calls[i]["index"] = i;
    events.push_back(chunk(model, {{"tool_calls", calls}}).dump());
  }
  // A cut stream keeps its text and tool calls but loses the finish reason, the usage and [DONE].
  if (answer.cut_stream) return events;
  events.push_back(chunk(model, json::object(), finish_of(answer)).dump());
  // The usage event has an empty choices array, so a reader must not assume a first choice in each
  // event.
  json usage = {{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"}, {"created", 1765000000},
                {"model", model}, {"choices", json::array()}, {"usage", usage_of(answer)}};
  usage.update(answer.top_level);
  events.push_back(usage.dump());
  events.push_back("[DONE]");
  return events;
}

json OpenAiFake::response_document(const ChatAnswer& answer, const std::string& model) {
  json output = json::array();
  // A given output replaces all items; content, reasoning and tool calls are then ignored here,
  // though the stream's text deltas still come from content.
  if (answer.output) {
    output = *answer.output;
  } else {
    if (answer.reasoning)
      output.push_back({{"type", "reasoning"}, {"id", "rs_fake"},
                        {"content", json::array({{{"type", "output_text"}, {"text", *answer.reasoning}}})}});
    if (!answer.content.empty())
      output.push_back({{"type", "message"}, {"id", "msg_fake"}, {"role", "assistant"},
                        {"content", json::array({{{"type", "output_text"}, {"text", answer.content}}})}});
    // Each call must hold a "function" object, because a const json lookup of a missing key is
    // undefined. The call's "id" becomes "call_id".
    if (answer.tool_calls)
      for (const json& call : *answer.tool_calls)
        output.push_back({{"type", "function_call"}, {"call_id", call.value("id", "")},
                          {"name", call["function"].value("name", "")},
                          {"arguments", call["function"].value("arguments", "")}});
  }
  // Explicit usage is sent unchanged in this dialect too, so the test must give it the input and
  // output names itself.
  json usage = answer.usage ? *answer.usage
                            : json{{"input_tokens", answer.prompt_tokens},
                                   {"output_tokens", answer.completion_tokens},
                                   {"total_tokens", answer.prompt_tokens + answer.completion_tokens},
                                   {"output_tokens_details", {{"reasoning_tokens", answer.reasoning_tokens}}}};
  json document = {{"id", "resp_fake"}, {"object", "response"}, {"status", "completed"},
                   {"model", model},   {"output", std::move(output)}, {"usage", std::move(usage)}};
  document.update(answer.top_level);
  return document;
}

std::vector<std::string> OpenAiFake::response_stream_events(const ChatAnswer& answer, const std::string& model) {
  std::vector<std::string> events;
  events.push_back(json{{"type", "response.created"},
                        {"response", {{"id", "resp_fake"}, {"object", "response"}, {"status", "in_progress"}}}}
                       .dump());
  // Only content is streamed as deltas; reasoning and tool calls reach the client in the final
  // response object.
  for (const std::string& piece : pieces_of(answer.content, answer.piece_bytes))
    events.push_back(json{{"type", "response.output_text.delta"}, {"output_index", 0}, {"delta", piece}}.dump());
  if (answer.cut_stream) return events;
  events.push_back(json{{"type", "response.completed"}, {"response", response_document(answer, model)}}.dump());
  return events;
}

}  // namespace wendro::testing
