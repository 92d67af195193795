// The OpenAI-compatible engine's own overhead: one 20-message request with a
// 2 KB answer streamed in small events from a loopback server, through
// `run_openai_compat_chat` (body, conversion, stream folding, answer reading),
// side by side with a bare libcurl read of the same stream. The difference of
// the two medians is what the engine adds to a call.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "lumolib/llm/providers/openai_compat.hpp"
#include "lumolib/llm/sse.hpp"

namespace {

using nlohmann::json;
namespace llm = lumolib::llm;

// The event stream of a 2 KB answer cut into 8-byte pieces, then the finish
// reason, the usage and [DONE].
std::string answer_stream() {
  // The sentence has 43 characters, so 48 copies give 2,064 and the resize cuts them to exactly
  // 2,048, the length BM_EngineStreamedCall checks for. The text is plain ASCII, so no cut can
  // split a character.
  std::string text;
  while (text.size() < 2048) text += "The tests pass and the change is complete. ";
  text.resize(2048);
  // Builds one event's JSON. A nullptr finish becomes a JSON null, which marks an answer that is
  // still going on.
  auto chunk = [](json delta, json finish) {
    return json{{"id", "c"}, {"object", "chat.completion.chunk"}, {"model", "m"},
                {"choices", json::array({{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", finish}}})}};
  };
  std::string out = "data: " + chunk({{"role", "assistant"}, {"content", ""}}, nullptr).dump() + "\n\n";
  // 2,048 / 8 makes 256 content events. With the role, stop, usage and [DONE] events the stream
  // holds 260.
  for (size_t at = 0; at < text.size(); at += 8)
    out += "data: " + chunk({{"content", text.substr(at, 8)}}, nullptr).dump() + "\n\n";
  out += "data: " + chunk(json::object(), "stop").dump() + "\n\n";
  // The usage event has an empty choices array, so a reader must not expect a first choice in
  // every event.
  out += "data: " + json{{"id", "c"}, {"choices", json::array()},
                         {"usage", {{"prompt_tokens", 900}, {"completion_tokens", 512}, {"total_tokens", 1412}}}}.dump() +
         "\n\n";
  out += "data: [DONE]\n\n";
  return out;
}

// A keep-alive HTTP/1.1 server on the loopback that answers every POST with
// the same event stream.
class StreamServer {
 public:
  StreamServer() : body_(answer_stream()) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays zero, which lets the system choose a free one; getsockname then reads back
    // which it was, for url().
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Started last, once the listener, port and body are set. The socket is already listening, so
    // a client that connects before the first accept waits in the queue.
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~StreamServer() {
    // The flag is set before shutdown wakes the blocked accept, so the loop ends either way. The
    // join is required, since destroying a std::thread that is still joinable ends the program.
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/chat/completions"; }

 private:
  void accept_loop() {
    while (!stopping_) {
      int client = ::accept(listener_, nullptr, nullptr);
      // A failed accept is also how the loop learns of the shutdown.
      if (client < 0) return;
      // One thread for each connection, because a client may hold its connection open between
      // requests and would otherwise block the next one.
      std::thread([this, client] { serve(client); }).detach();
    }
  }
  // Answers requests on one connection until the client closes it or a read or write fails. Bytes
  // read beyond the current request stay in pending for the next round.
  void serve(int client) {
    std::string pending;
    char buffer[65536];
    while (true) {
      size_t head_end;
      while ((head_end = pending.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) return (void)::close(client);
        pending.append(buffer, static_cast<size_t>(n));
      }
      size_t length = 0;
      // The match has to lie before the end of the head, so the same words inside a body do not
      // count. 16 is the length of "Content-Length: ", and stoul stops at the carriage return.
      // Without the header the body counts as empty.
      if (size_t at = pending.find("Content-Length: "); at != std::string::npos && at < head_end)
        length = std::stoul(pending.substr(at + 16));
      // The 4 is the blank line's "\r\n\r\n". With the head ending at 150 and a body of 1,000, it
      // reads until 1,154 bytes are there. Replying earlier would leave the rest of the body to be
      // taken for the next request.
      while (pending.size() < head_end + 4 + length) {
        ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) return (void)::close(client);
        pending.append(buffer, static_cast<size_t>(n));
      }
      pending.erase(0, head_end + 4 + length);
      // The length tells the client where the answer ends, so the connection can stay open for the
      // next call.
      std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nContent-Length: " +
                           std::to_string(body_.size()) + "\r\n\r\n" + body_;
      // A write may take only part of the answer, so it goes on from where the last one stopped.
      for (size_t sent = 0; sent < answer.size();) {
        ssize_t n = ::write(client, answer.data() + sent, answer.size() - sent);
        if (n <= 0) return (void)::close(client);
        sent += static_cast<size_t>(n);
      }
    }
  }
  // Not changed after construction, so the connection threads read it without a lock.
  std::string body_;
  int listener_ = -1;
  uint16_t port_ = 0;
  // Atomic because the destructor sets it while the accept thread reads it.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Started on first use and shared by the benchmarks, so both sides of the comparison talk to the
// same server.
StreamServer& server() {
  static StreamServer instance;
  return instance;
}

llm::ChatRequest twenty_messages() {
  std::vector<llm::Message> messages;
  std::string turn;
  while (turn.size() < 600) turn += "Please look at the failing test in src/parser.cpp and explain it. ";
  for (int i = 0; i < 20; ++i) {
    llm::Message m;
    // Message 0 is the system prompt, then odd ones are the user's and even ones the assistant's,
    // so the last, 19, is the user's. Each holds 660 characters, ten copies of a 66-character
    // sentence.
    m.role = i == 0 ? "system" : (i % 2 ? "user" : "assistant");
    m.content = turn;
    messages.push_back(std::move(m));
  }
  llm::ChatRequest request = llm::new_chat_request(messages, "m", 1024);
  // Without retries a failed call shows as an error instead of hiding in a longer time.
  request.max_retries = 0;
  request.reasoning_effort = llm::ReasoningEffort::Medium;
  return request;
}

void BM_EngineStreamedCall(benchmark::State& state) {
  const llm::ChatRequest request = twenty_messages();
  llm::OpenAiCompatConfig config;
  config.provider_name = "fireworks";
  config.api_key = "bench-key";
  config.api_url = server().url();
  for (auto _ : state) {
    auto answer = llm::run_openai_compat_chat(config, request);
    if (!answer || answer->content.size() != 2048) state.SkipWithError("the engine's answer is wrong");
    benchmark::DoNotOptimize(answer);
  }
}

// libcurl's write callback. Returning anything but the full byte count makes libcurl abort the
// transfer.
size_t append_bytes(char* data, size_t size, size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// The same POST (the body the engine sends) and a read of the whole stream,
// with nothing parsed.
void BM_BareCurlRead(benchmark::State& state) {
  // Built before the loop, with the same provider name and messages as the engine's run, so the
  // loop times only the transfer. The key is not in this config; it goes into the header below.
  auto body = llm::build_compat_chat_body(
      [] {
        llm::OpenAiCompatConfig c;
        c.provider_name = "fireworks";
        c.api_url = server().url();
        return c;
      }(),
      twenty_messages(), std::nullopt);
  const std::string text = body->dump();
  const std::string url = server().url();
  // One handle serves every iteration, so libcurl can reuse the open connection instead of
  // connecting each time.
  CURL* curl = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  headers = curl_slist_append(headers, "Authorization: Bearer bench-key");
  std::string received;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_bytes);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
  for (auto _ : state) {
    received.clear();
    // libcurl keeps the pointer and does not copy the body, so text must outlive the transfers.
    // The size is cast because the option is read as a long from variadic arguments.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(text.size()));
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("curl failed");
    benchmark::DoNotOptimize(received);
  }
  // The header list is still in use by the handle during the transfers, so it is freed only after
  // the loop.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
}

}  // namespace

BENCHMARK(BM_BareCurlRead)->Unit(benchmark::kMicrosecond)->Repetitions(15)->ReportAggregatesOnly(true);
BENCHMARK(BM_EngineStreamedCall)->Unit(benchmark::kMicrosecond)->Repetitions(15)->ReportAggregatesOnly(true);

namespace {

// The engine's pieces without the network: folding the stream text alone.
void BM_FoldStreamOnly(benchmark::State& state) {
  const std::string stream = answer_stream();
  for (auto _ : state) {
    // A new decoder for each round, since the last one has already taken in the end of its stream.
    llm::SseDecoder decoder(llm::StreamDialect::Chat);
    auto folded = decoder.feed(stream);
    // The whole stream goes in with one feed, so the folded answer must be there when it returns;
    // an empty inner value counts as a failure too.
    if (!folded || !*folded) state.SkipWithError("fold failed");
    benchmark::DoNotOptimize(folded);
  }
}

// Times the building of the request body and its dump to text. Nothing is sent, although asking
// for the address starts the server.
void BM_BodyOnly(benchmark::State& state) {
  const llm::ChatRequest request = twenty_messages();
  llm::OpenAiCompatConfig config;
  config.provider_name = "fireworks";
  config.api_url = server().url();
  for (auto _ : state) {
    auto body = llm::build_compat_chat_body(config, request, std::nullopt);
    benchmark::DoNotOptimize(body->dump());
  }
}

}  // namespace

BENCHMARK(BM_FoldStreamOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BodyOnly)->Unit(benchmark::kMicrosecond);
