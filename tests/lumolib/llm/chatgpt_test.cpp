/*
 * Drives the ChatGPT provider from stored sign-in to parsed answer, against a fake server for both
 * the token and the Responses endpoint. A fixture test usually writes an auth file with a chosen
 * expiry, scripts the answers, makes a call, then inspects the recorded requests and the file left
 * behind. Environment variables and the endpoint override belong to the whole process, so SetUp
 * installs them and TearDown puts them back. The plain tests at the end call the body builder,
 * event handler, digest and record parser directly.
 */
#include "lumolib/llm/providers/chatgpt/provider.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "lumolib/llm/providers/chatgpt/auth.hpp"
#include "lumolib/llm/providers/chatgpt/events.hpp"
#include "lumolib/llm/providers/chatgpt/http.hpp"
#include "tests/support/http_fake.hpp"
#include "wendro/core/files.hpp"

namespace lumolib::llm {
namespace {

namespace fs = std::filesystem;
using wendro::testing::HttpFake;

// Expected word for word in front of the raw error when the plan limit is hit, both for an HTTP
// 429 and for a failure event inside a stream.
constexpr const char* kSharingExplanation =
    "ChatGPT plan usage limit reached for this app. It can be an app-specific limit while the account still has "
    "usage in ChatGPT or Codex, and signing in again does not clear it. Check ChatGPT settings \u2192 Usage for your "
    "limits and reset time, or use an API-key provider until then.";

uint64_t chatgpt_now() { return *unix_now_seconds(); }

std::string auth_file_text(const fs::path& path) { return *wendro::files::read_file(path); }

// Frames the events as server-sent events: a "data: " line, then the blank line that ends the
// event.
std::string sse_events(std::initializer_list<std::string> events) {
  std::string out;
  for (const auto& e : events) out += "data: " + e + "\n\n";
  return out;
}

// The text is pasted into the JSON unescaped, so it must not contain quotes, backslashes or line
// breaks.
std::string completed_event(const std::string& text = "hi") {
  return R"({"type":"response.completed","response":{"id":"resp_1","status":"completed","output":[{"type":"message","role":"assistant","content":[{"type":"output_text","text":")" +
         text + R"("}]}],"usage":{"input_tokens":3,"output_tokens":2,"total_tokens":5}}})";
}

// A temporary config folder, loopback endpoints for tokens and responses,
// and a scripted answer per Responses request.
class ChatGptTest : public ::testing::Test {
 protected:
  // The content type picks how the handler replies: an event stream goes out chunked, one write
  // per piece, while any other type is joined into a single body. The defaults describe a
  // successful stream.
  struct Answer {
    int status = 200;
    std::string content_type = "text/event-stream";
    std::vector<std::string> pieces;  // sent as separate chunks
    std::vector<std::pair<std::string, std::string>> headers;
  };

  void SetUp() override {
    // The process id and test name keep test processes that run side by side out of each other's
    // folders.
    root_ = fs::temp_directory_path() / ("chatgpt_test_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_);
    // Kept as an optional so that TearDown can tell a variable that was unset from one that was
    // empty.
    old_xdg_ = std::getenv("XDG_CONFIG_HOME") ? std::optional<std::string>(std::getenv("XDG_CONFIG_HOME")) : std::nullopt;
    old_home_ = std::getenv("HOME") ? std::optional<std::string>(std::getenv("HOME")) : std::nullopt;
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    // Has to match the place where the provider looks below XDG_CONFIG_HOME, as the tests plant
    // and inspect the file here.
    auth_path_ = root_ / "lumolib" / "chatgpt" / "auth.json";

    fake_.server().Post("/api/accounts/oauth/token", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mutex_);
        bodies_["/api/accounts/oauth/token"].push_back(req.body);
      }
      // Runs in the middle of a refresh: the provider has already read the old tokens and has yet
      // to save the new ones. That way the read works and just the write-back fails.
      if (block_write_back_) {
        fs::remove(auth_path_);
        fs::create_directory(auth_path_);  // the rename over it now fails
      }
      res.status = token_status_;
      if (cut_token_body_) {
        // The head promises more than the body brings before the connection ends.
        res.set_content_provider(token_body_.size(), "application/json",
                                 [this](size_t, size_t, httplib::DataSink& sink) {
                                   // Half of the promised bytes are written, then returning false
                                   // drops the connection, so the client has a 200 status but an
                                   // incomplete body.
                                   sink.write(token_body_.data(), token_body_.size() / 2);
                                   return false;
                                 });
        return;
      }
      res.set_content(token_body_, "application/json");
    });
    fake_.server().Post("/v1/responses", [this](const httplib::Request& req, httplib::Response& res) {
      Answer answer;
      {
        std::lock_guard lock(mutex_);
        bodies_["/v1/responses"].push_back(req.body);
        // Counted under the lock. Once the script runs out its last answer repeats, so answers_
        // must not be empty.
        size_t n = served_++;
        answer = n < answers_.size() ? answers_[n] : answers_.back();
      }
      res.status = answer.status;
      for (auto& [name, value] : answer.headers) res.set_header(name, value);
      if (answer.content_type != "text/event-stream") {
        std::string body;
        for (auto& p : answer.pieces) body += p;
        res.set_content(body, answer.content_type);
        return;
      }
      // The chunk provider runs after this handler has returned, when the local answer is gone;
      // the shared pointer keeps the pieces alive until then.
      auto pieces = std::make_shared<std::vector<std::string>>(answer.pieces);
      res.set_chunked_content_provider("text/event-stream", [pieces](size_t, httplib::DataSink& sink) {
        for (auto& p : *pieces) sink.write(p.data(), p.size());
        sink.done();
        return true;
      });
    });
    fake_.server().set_keep_alive_max_count(1);  // no pooled connection holds up the shutdown
    fake_.start();
    // Done after start(), so the addresses belong to a running server. Both kinds of traffic go to
    // the same fake and are told apart by path.
    set_chatgpt_endpoints(ChatGptEndpoints{fake_.url() + "/v1/responses", fake_.url() + "/api/accounts/oauth/token"});
  }

  void TearDown() override {
    // The override would otherwise still point at this server when a later test in the same
    // process runs.
    set_chatgpt_endpoints(std::nullopt);
    fake_.stop();
    if (old_xdg_) ::setenv("XDG_CONFIG_HOME", old_xdg_->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
    fs::remove_all(root_);
  }

  // Writes a sign-in with recognisable old tokens, so a test can tell from the Authorization
  // header whether a refresh took place. expires_at is in Unix seconds. Without an email the key
  // is left out rather than written as null.
  void write_auth(uint64_t expires_at, bool with_email = true) {
    fs::create_directories(auth_path_.parent_path());
    nlohmann::ordered_json record;
    record["client_id"] = "app_1";
    record["subject"] = "user-1";
    if (with_email) record["email"] = "a@example.com";
    record["id_token"] = "idt-secret";
    record["access_token"] = "at-old";
    record["refresh_token"] = "rt-old";
    record["expires_at"] = expires_at;
    record["scope"] = "openid offline_access";
    std::ofstream(auth_path_) << record.dump();
  }

  // Does not rewind served_. A test that swaps the script halfway sets served_ to 0 itself, or the
  // new answers would be entered partway through.
  void answer_with(std::vector<Answer> answers) { answers_ = std::move(answers); }

  // Gives the recorded method, path and headers in order of arrival; the bodies are in bodies_
  // instead.
  std::vector<wendro::testing::RecordedRequest> requests_to(const std::string& path) const {
    std::vector<wendro::testing::RecordedRequest> out;
    for (auto& r : fake_.requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

  // Three retries with a 1 ms base: a failure that is wrongly repeated shows up as extra requests
  // without slowing the test.
  ChatRequest request(std::vector<Message> messages = {{"user", "hello"}}) {
    ChatRequest r;
    r.messages = std::move(messages);
    r.model = "gpt-5.4";
    r.max_retries = 3;
    r.retry_base_delay = std::chrono::milliseconds(1);
    return r;
  }

  static Message msg(std::string role, std::string content) {
    Message m;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
  }

  fs::path root_;
  fs::path auth_path_;
  HttpFake fake_;
  // Guards bodies_ and served_ in the handlers, which run on server threads.
  std::mutex mutex_;
  std::map<std::string, std::vector<std::string>> bodies_;  // the recorder sees no bodies
  // Used by tests that script nothing: one completed response whose text is "hi".
  std::vector<Answer> answers_{{200, "text/event-stream", {sse_events({completed_event()})}, {}}};
  size_t served_ = 0;
  int token_status_ = 200;
  bool block_write_back_ = false;
  bool cut_token_body_ = false;
  // The new tokens differ from those of write_auth, and 3600 s is the lifetime that the saved
  // expiry is checked against.
  std::string token_body_ = R"({"access_token":"at-new","refresh_token":"rt-new","expires_in":3600})";
  std::optional<std::string> old_xdg_, old_home_;
};

TEST_F(ChatGptTest, NoStoredSignInFailsWithoutNetworkEvenWithRetries) {
  ChatGptProvider provider;
  auto r = request();
  // Retries are allowed here, yet none may happen: a missing sign-in is not a passing fault.
  r.max_retries = 3;
  auto result = provider.chat_completion(r);
  ASSERT_FALSE(result);
  const std::string expected = "Not signed in with ChatGPT (no credentials at " + auth_path_.string() + ")";
  EXPECT_EQ(result.error().to_string(), expected);
  EXPECT_TRUE(fake_.requests().empty());
  ASSERT_FALSE(provider.api_key());
  EXPECT_EQ(provider.api_key().error().to_string(), expected);

  ::unsetenv("XDG_CONFIG_HOME");
  ::unsetenv("HOME");
  // With neither variable set there is no folder to look in, so the message changes from a missing
  // file to a missing config directory. TearDown restores both variables if they had been set.
  ASSERT_FALSE(provider.api_key());
  EXPECT_EQ(provider.api_key().error().to_string(), "Could not determine config directory");
}

TEST_F(ChatGptTest, PerCallKeyIsRefusedEvenWhenSignedIn) {
  // The stored token is good for more than an hour, so the refusal below can be due only to the
  // per-call key.
  write_auth(chatgpt_now() + 4000);
  auto r = request();
  r.per_call_api_key = "sk-call";
  auto result = ChatGptProvider().chat_completion(r);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().outermost(), "Unsupported operation for provider chatgpt: per-call API key authentication");
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(ChatGptTest, ExpiringTokenIsRefreshedAndWrittenBack) {
  // With 200 s left the token is refreshed before use, while the 400 s of a later test is enough
  // to use it as is; the threshold lies between the two. The missing email must come back as null
  // in the rewritten file.
  write_auth(chatgpt_now() + 200, /*with_email=*/false);
  ::chmod(auth_path_.c_str(), 0644);
  const uint64_t before = chatgpt_now();
  auto result = ChatGptProvider().chat_completion(request());
  ASSERT_TRUE(result) << result.error().to_string();

  auto tokens = requests_to("/api/accounts/oauth/token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].header("Content-Type"), "application/x-www-form-urlencoded");
  // The form names the client and refresh token from the file. The resource value is
  // percent-encoded, since a form body cannot carry its colon and slashes as they are in this
  // encoding.
  EXPECT_EQ(bodies_["/api/accounts/oauth/token"].at(0),
            "grant_type=refresh_token&client_id=app_1&refresh_token=rt-old&resource=https%3A%2F%2Fapi.openai.com%2Fv1");
  auto posts = requests_to("/v1/responses");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer at-new");

  const std::string text = auth_file_text(auth_path_);
  auto stored = parse_chatgpt_registration(text);
  ASSERT_TRUE(stored);
  // The expiry is the time of the refresh plus expires_in, so it must lie between the clock
  // readings before and after the call, each plus 3600.
  EXPECT_GE(stored->expires_at, before + 3600);
  EXPECT_LE(stored->expires_at, chatgpt_now() + 3600);
  // Compared as whole text: field order, two-space indent, null email and no newline at the end.
  // Just the two tokens and the expiry differ from what was stored.
  const std::string expected = "{\n  \"client_id\": \"app_1\",\n  \"subject\": \"user-1\",\n  \"email\": null,\n"
                               "  \"id_token\": \"idt-secret\",\n  \"access_token\": \"at-new\",\n"
                               "  \"refresh_token\": \"rt-new\",\n  \"expires_at\": " +
                               std::to_string(stored->expires_at) + ",\n  \"scope\": \"openid offline_access\"\n}";
  EXPECT_EQ(text, expected);
  struct stat st {};
  ASSERT_EQ(::stat(auth_path_.c_str(), &st), 0);
  // The file was opened up to 0644 before the call, so 0600 shows that the rewrite sets the mode
  // itself instead of keeping the old one.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(auth_path_.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The lock is a separate file next to the record, and it stays there after the refresh.
  ASSERT_EQ(::stat((auth_path_.parent_path() / ".auth.json.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ChatGptTest, FailedWriteBackStillUsesTheNewToken) {
  write_auth(chatgpt_now() + 100);
  block_write_back_ = true;
  ::testing::internal::CaptureStderr();
  auto result = ChatGptProvider().chat_completion(request());
  const std::string printed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(result) << result.error().to_string();
  // The server has already issued new tokens, so the call goes on with them and the failed save
  // becomes a warning.
  EXPECT_EQ(requests_to("/v1/responses").at(0).header("Authorization"), "Bearer at-new");
  EXPECT_NE(printed.find("Saving the renewed ChatGPT sign-in to " + auth_path_.string() + " failed: "),
            std::string::npos)
      << printed;
  // The warning must be a single line, and it may name the path and the reason but none of the
  // tokens.
  EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1);
  for (const char* secret : {"at-new", "rt-new", "rt-old", "idt-secret"}) EXPECT_EQ(printed.find(secret), std::string::npos);
}

TEST_F(ChatGptTest, TokenFarFromExpiryIsUsedAsIs) {
  // 400 s left is beyond the refresh margin, so no token request is made and the old token is
  // sent.
  write_auth(chatgpt_now() + 400);
  auto result = ChatGptProvider().chat_completion(request());
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_TRUE(requests_to("/api/accounts/oauth/token").empty());
  EXPECT_EQ(requests_to("/v1/responses").at(0).header("Authorization"), "Bearer at-old");
}

TEST_F(ChatGptTest, RejectedRefreshKeepsFileAndHidesTokens) {
  write_auth(chatgpt_now() + 10);
  const std::string before = auth_file_text(auth_path_);
  token_status_ = 400;
  // The answer repeats the refresh token, which gives redaction something to remove.
  token_body_ = R"({"error":"invalid_grant","echo":"rt-old"})";
  auto result = ChatGptProvider().chat_completion(request());
  ASSERT_FALSE(result);
  const std::string text = result.error().to_string();
  // The outermost message tells the user what to do; the endpoint's status and body sit further
  // down the chain.
  EXPECT_EQ(result.error().outermost(),
            "Refreshing the ChatGPT session failed; sign in again with `sentrel login chatgpt --force`");
  EXPECT_NE(text.find("ChatGPT token endpoint error 400 Bad Request: {\"error\":\"invalid_grant\",\"echo\":\"[redacted]\"}"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("rt-old"), std::string::npos);
  // A refused refresh leaves the stored record byte for byte as it was.
  EXPECT_EQ(auth_file_text(auth_path_), before);
  EXPECT_EQ(requests_to("/api/accounts/oauth/token").size(), 1u);  // final: not retried
  EXPECT_TRUE(requests_to("/v1/responses").empty());
}

// An answer whose body breaks off is told apart from one that never came.
TEST_F(ChatGptTest, TokenAnswerWhoseBodyCannotBeReadNamesTheStatus) {
  write_auth(chatgpt_now() + 10);
  const std::string before = auth_file_text(auth_path_);
  cut_token_body_ = true;
  // Called directly rather than through the provider, so the error is seen without anything a chat
  // request might add.
  auto token = ensure_chatgpt_access_token(auth_path_, fake_.url() + "/api/accounts/oauth/token", std::nullopt);
  ASSERT_FALSE(token);
  // Stops before the server address, whose port differs between runs.
  const std::string prefix =
      "Refreshing the ChatGPT session failed; sign in again with `sentrel login chatgpt --force`: "
      "Reading ChatGPT token endpoint response body (HTTP 200 OK): reading the answer from ";
  EXPECT_EQ(token.error().to_string().rfind(prefix, 0), 0u) << token.error().to_string();
  EXPECT_EQ(auth_file_text(auth_path_), before);

  // With the server gone the same address yields no answer at all, so the message speaks of a
  // failed request and has no HTTP status to report.
  fake_.stop();
  auto unreachable = ensure_chatgpt_access_token(auth_path_, fake_.url() + "/api/accounts/oauth/token", std::nullopt);
  ASSERT_FALSE(unreachable);
  EXPECT_NE(unreachable.error().to_string().find("`: ChatGPT token request failed: "), std::string::npos)
      << unreachable.error().to_string();
}

TEST_F(ChatGptTest, UnauthorizedAnswerRefreshesOnceAndReplays) {
  write_auth(chatgpt_now() + 4000);
  // The clock says that the token is good for another 4000 s, so it is the 401 that forces the
  // refresh. The same request is then sent again with the new token.
  answer_with({{401, "application/json", {R"({"error":{"message":"expired at-old"}})"}, {}},
               {200, "text/event-stream", {sse_events({completed_event("ok")})}, {}}});
  auto result = ChatGptProvider().chat_completion(request());
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->content, "ok");
  auto posts = requests_to("/v1/responses");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer at-old");
  EXPECT_EQ(posts[1].header("Authorization"), "Bearer at-new");
  EXPECT_EQ(requests_to("/api/accounts/oauth/token").size(), 1u);

  // A second 401 is final, and the refused tokens do not show.
  answer_with({{401, "application/json", {R"({"error":"bad at-new"})"}, {}}});
  served_ = 0;
  // The file now holds at-new with about an hour left, so this call starts with that token. The
  // script has one entry, so a replay meets the same 401 and the error is returned with the token
  // removed.
  result = ChatGptProvider().chat_completion(request());
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().outermost(), "ChatGPT API error 401 Unauthorized: {\"error\":\"bad [redacted]\"}");
}

TEST_F(ChatGptTest, StreamIsReadAcrossPiecesAndItemsComeOutInIndexOrder) {
  write_auth(chatgpt_now() + 4000);
  auto item = [](int i) {
    return R"({"type":"response.output_item.done","output_index":)" + std::to_string(i) +
           R"(,"item":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"p)" +
           std::to_string(i) + R"("}]}})";
  };
  // Mixes what an event stream may contain: a byte order mark, a comment line, an event field,
  // data with and without the space, and lines ended by CRLF, CR or LF. The items arrive in the
  // order 2, 0, 1.
  std::string stream = "\xEF\xBB\xBF: comment\r\nevent: response.output_item.done\r\ndata:" + item(2) + "\r\n\r\n" +
                       "data: " + item(0) + "\r\r" + "data:" + item(1) + "\n\n" + "data: " + completed_event() + "\r\n\r\n";
  // Cut the stream mid-line and between CR and LF.
  std::vector<std::string> pieces;
  // Cuts of 37 bytes pay no heed to line or event borders, so the reader has to carry partial
  // lines from one piece to the next.
  for (size_t at = 0; at < stream.size(); at += 37) pieces.push_back(stream.substr(at, 37));
  answer_with({{200, "text/event-stream", pieces, {}}});
  auto r = request({msg("system", "be brief"), msg("user", "hello")});
  r.session_id = "sess-1";
  // Keeps the request on the HTTP path, which is the one that the fake serves.
  r.chatgpt_websocket = false;
  auto result = ChatGptProvider().chat_completion(r);
  ASSERT_TRUE(result) << result.error().to_string();
  // The collected items replace the output inside the completed event, so its "hi" does not
  // appear. They are sorted by output_index and their texts joined with line breaks.
  EXPECT_EQ(result->content, "p0\np1\np2");
  const Json& output = result->exchange.response["output"];
  ASSERT_EQ(output.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(output[i]["content"][0]["text"], "p" + std::to_string(i));

  auto posts = requests_to("/v1/responses");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("Accept"), "text/event-stream");
  // The session id is used twice: as this header, and as prompt_cache_key in the body checked
  // below.
  EXPECT_EQ(posts[0].header("session-id"), "sess-1");
  EXPECT_NE(bodies_["/v1/responses"].at(0).find(R"("include":["reasoning.encrypted_content"])"), std::string::npos);
  EXPECT_NE(bodies_["/v1/responses"].at(0).find(R"("stream":true)"), std::string::npos);
  EXPECT_NE(bodies_["/v1/responses"].at(0).find(R"("store":false)"), std::string::npos);
  EXPECT_NE(bodies_["/v1/responses"].at(0).find(R"("prompt_cache_key":"sess-1")"), std::string::npos);
  Json body = Json::parse(bodies_["/v1/responses"].at(0));
  // The system message went in with the role "system"; this backend is sent "developer" instead.
  EXPECT_EQ(body["input"][0]["role"], "developer");
  EXPECT_FALSE(body.contains("type"));
  EXPECT_FALSE(body.contains("tools"));
}

TEST_F(ChatGptTest, FailureClassesDecideRetries) {
  write_auth(chatgpt_now() + 4000);
  // A 429 is normally worth repeating. This code in the body marks a plan limit that a short wait
  // will not lift, so it is made final.
  const std::string sharing = R"({"error":{"code":"subscription_sharing_usage_limit_exceeded","message":"limit"}})";
  struct Case {
    std::string name;
    std::vector<Answer> answers;
    size_t posts;
    std::optional<std::string> error;  // none: success
  };
  // Delivers an item but no response.completed event, so the stream counts as cut off even though
  // the connection ended normally.
  const std::string cut = sse_events({R"({"type":"response.output_item.done","output_index":0,"item":{"type":"message"}})"});
  // posts counts the Responses requests of one case: 2 for a failure followed by a good retry, 1
  // for a final one. The expected error event has "error" ahead of "type", although it was sent
  // the other way round, because the text is printed from the parsed value.
  std::vector<Case> cases = {
      {"cut-off stream is retried", {{200, "text/event-stream", {cut}, {}}, {200, "text/event-stream", {sse_events({completed_event()})}, {}}}, 2, std::nullopt},
      {"[DONE] is final", {{200, "text/event-stream", {"data: [DONE]\n\n"}, {}}}, 1, "Malformed ChatGPT SSE event"},
      {"plan usage 429 is final",
       {{429, "application/json", {sharing}, {}}},
       1,
       std::string(kSharingExplanation) + "\nChatGPT API error 429 Too Many Requests: " + sharing},
      {"plain 503 is retried", {{503, "text/plain", {"busy"}, {}}, {200, "text/event-stream", {sse_events({completed_event()})}, {}}}, 2, std::nullopt},
      {"transient error event is retried",
       {{200, "text/event-stream", {sse_events({R"({"type":"error","error":{"code":"rate_limit_exceeded"}})"})}, {}},
        {200, "text/event-stream", {sse_events({completed_event()})}, {}}},
       2,
       std::nullopt},
      {"other error event is final",
       {{200, "text/event-stream", {sse_events({R"({"type":"error","error":{"code":"bad_input"}})"})}, {}}},
       1,
       R"(ChatGPT stream error: {"error":{"code":"bad_input"},"type":"error"})"},
      {"400 is final", {{400, "application/json", {"nope"}, {}}}, 1, "ChatGPT API error 400 Bad Request: nope"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_with(c.answers);
    served_ = 0;
    // The recorder keeps the requests of earlier cases, so the difference is what counts.
    size_t before = requests_to("/v1/responses").size();
    auto result = ChatGptProvider().chat_completion(request());
    EXPECT_EQ(requests_to("/v1/responses").size() - before, c.posts);
    if (!c.error) {
      EXPECT_TRUE(result) << result.error().to_string();
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().outermost(), *c.error);
    }
  }
}

TEST_F(ChatGptTest, TurnStateLastsForOneUserTurn) {
  write_auth(chatgpt_now() + 4000);
  const std::string session = "turn-session";
  // Builds a successful answer whose header offers the given turn state to the client.
  auto with_state = [&](const char* value) {
    return Answer{200, "text/event-stream", {sse_events({completed_event()})}, {{"x-codex-turn-state", value}}};
  };
  std::vector<Message> history = {msg("user", "run it")};
  Message tool = msg("tool", "result");
  tool.tool_call_id = "call_1";
  struct Step {
    std::vector<Message> messages;
    const char* returned;
    std::string sent;  // "" : no header
  };
  // The first answer of a turn sets its state: T1 is stored and sent in steps 2 and 3, and the T2
  // and T3 returned meanwhile are not taken up. Step 4 ends with a user message, which opens a new
  // turn, so no header goes out and T4 is stored.
  std::vector<Step> steps = {
      {{msg("user", "run it")}, "T1", ""},
      {{msg("user", "run it"), tool}, "T2", "T1"},
      {{msg("user", "run it"), tool, msg("assistant", "ok"), tool}, "T3", "T1"},
      {{msg("user", "run it"), tool, msg("user", "next")}, "T4", ""},
  };
  size_t index = 0;
  for (auto& step : steps) {
    SCOPED_TRACE(index++);
    answer_with({with_state(step.returned)});
    served_ = 0;
    auto r = request(step.messages);
    r.session_id = session;
    // A caller's own value for this header must not get through, even when spelled in a different
    // case; in steps 1 and 4 the header is expected to be missing.
    auto extra = std::map<std::string, std::string>{{"X-Codex-Turn-State", "user-given"}};
    r.extra_headers = extra;
    // Each step uses a new provider object, so the state has to live outside the provider, keyed
    // by session id.
    auto result = ChatGptProvider().chat_completion(r);
    ASSERT_TRUE(result) << result.error().to_string();
    auto post = requests_to("/v1/responses").back();
    EXPECT_EQ(post.header("x-codex-turn-state"), step.sent);
  }
  EXPECT_EQ(stored_chatgpt_turn_state(session), "T4");
}

TEST(ChatGptTurnState, LeastRecentlyUsedSessionLeavesAtCapacity) {
  ChatRequest r;
  // A tool message at the end marks a turn still in progress, the situation in which a stored
  // state is sent.
  r.messages = {Message{"tool", "x"}};
  for (size_t i = 0; i < kChatGptTurnStateCapacity; ++i) {
    r.session_id = "lru-" + std::to_string(i);
    record_chatgpt_turn_state(r, "v" + std::to_string(i));
  }
  r.session_id = "lru-0";
  // Filling the store made lru-0 the oldest entry. Preparing headers counts as a use and moves it
  // to the front, so the next insertion drops lru-1 instead.
  auto headers = prepare_chatgpt_http_headers(r);  // touching protects it
  ASSERT_TRUE(headers);
  EXPECT_EQ(headers->at("x-codex-turn-state"), "v0");
  r.session_id = "lru-new";
  record_chatgpt_turn_state(r, "fresh");
  EXPECT_EQ(stored_chatgpt_turn_state("lru-0"), "v0");
  EXPECT_FALSE(stored_chatgpt_turn_state("lru-1"));
  EXPECT_EQ(stored_chatgpt_turn_state("lru-new"), "fresh");
}

TEST(ChatGptBody, TransportsDifferOnlyInStreamAndType) {
  ChatRequest r;
  r.model = "gpt-5.4";
  r.messages = {Message{"user", "hi"}};
  ToolDefinition tool;
  tool.name = "look";
  tool.description = "look around";
  tool.parameters = Json{{"type", "object"}};
  r.tools = std::vector<ToolDefinition>{tool};
  auto http = build_chatgpt_request_body(r, false);
  auto ws = build_chatgpt_request_body(r, true);
  ASSERT_TRUE(http && ws);
  EXPECT_EQ(ws->at("type"), "response.create");
  EXPECT_FALSE(ws->contains("stream"));
  // Works on copies, because the original HTTP body is examined again below. Once each transport's
  // own key is erased, the rest must be equal.
  Json a = *http, b = *ws;
  a.erase("stream");
  b.erase("type");
  EXPECT_EQ(a, b);
  ASSERT_EQ(http->at("tools").size(), 1u);
  // The tools are not listed at the top level but wrapped in a single namespace entry called
  // "tools".
  const Json& space = http->at("tools")[0];
  EXPECT_EQ(space["type"], "namespace");
  EXPECT_EQ(space["name"], "tools");
  EXPECT_EQ(space["description"], "Tools available in this session.");
  EXPECT_EQ(space["tools"][0]["name"], "look");
  EXPECT_FALSE(http->contains("prompt_cache_key"));
  // An empty list is treated like no list: the key is left out rather than sent as an empty array.
  r.tools = std::vector<ToolDefinition>{};
  EXPECT_FALSE(build_chatgpt_request_body(r, false)->contains("tools"));
}

TEST(ChatGptEvents, HandlingRules) {
  CollectedOutputItems items;
  auto done = [](int index) {
    return Json{{"type", "response.output_item.done"}, {"output_index", index}, {"item", Json::object({{"id", index}})}};
  };
  ASSERT_TRUE(handle_chatgpt_event(items, done(0)));
  ASSERT_TRUE(handle_chatgpt_event(items, done(2)));
  // An index that was already collected is refused, and the earlier item stays. With 0 and 2
  // present, the completed event then fails on the missing 1 instead of returning a shortened
  // answer.
  auto duplicate = handle_chatgpt_event(items, done(2));
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().to_string(), "Duplicate ChatGPT output_index 2");
  auto gap = handle_chatgpt_event(items, Json{{"type", "response.completed"}, {"response", Json::object()}});
  ASSERT_FALSE(gap);
  EXPECT_EQ(gap.error().to_string(), "ChatGPT response is missing output_index 1");

  CollectedOutputItems none;
  // Nothing was collected here, so the output that came inside the completed response is kept.
  auto own = handle_chatgpt_event(none, Json{{"type", "response.completed"}, {"response", {{"output", {1}}}}});
  ASSERT_TRUE(own);
  EXPECT_EQ(std::get<Json>(*own)["output"], Json({1}));

  struct Case {
    Json event;
    std::string text;
    bool transient;
  };
  // An overloaded server is transient, while the plan limit is not, although both arrive as
  // response.failed. A missing reason prints as null, and a negative output_index is reported like
  // an absent one.
  std::vector<Case> cases = {
      {Json{{"type", "response.incomplete"}, {"response", Json::object()}}, "ChatGPT response incomplete: null", false},
      {Json{{"type", "response.failed"}, {"response", {{"error", {{"code", "server_is_overloaded"}}}}}},
       R"(ChatGPT response failed: {"code":"server_is_overloaded"})", true},
      {Json{{"type", "response.failed"},
            {"response", {{"error", {{"code", "subscription_sharing_usage_limit_exceeded"}}}}}},
       std::string(kSharingExplanation) + "\nChatGPT response failed: {\"code\":\"subscription_sharing_usage_limit_exceeded\"}",
       false},
      {Json{{"output_index", 1}}, "ChatGPT event is missing type", false},
      {Json{{"type", "response.output_item.done"}, {"output_index", -1}, {"item", Json::object()}},
       "ChatGPT output item is missing output_index", false},
      {Json{{"type", "response.output_item.done"}, {"output_index", 5}}, "ChatGPT output event is missing item", false},
  };
  for (auto& c : cases) {
    // A new collection per case keeps items of one event from affecting the next.
    CollectedOutputItems fresh;
    auto result = handle_chatgpt_event(fresh, c.event);
    ASSERT_FALSE(result) << c.event.dump();
    EXPECT_EQ(result.error().outermost(), c.text);
    // The ChatGptStreamError detail is what marks a failure as transient, so it must be absent
    // from the final ones.
    EXPECT_EQ(result.error().find_detail<ChatGptStreamError>() != nullptr, c.transient) << c.text;
  }
  // An event type that needs no handling is accepted without error, so progress events do not
  // break the stream.
  EXPECT_TRUE(handle_chatgpt_event(none, Json{{"type", "response.created"}}));
}

TEST(ChatGptEvents, InputRewriteAndDigest) {
  // Only the exact lower-case "system" is rewritten; "System" passes through unchanged.
  EXPECT_EQ(adapt_chatgpt_input_item(Json{{"role", "system"}})["role"], "developer");
  EXPECT_EQ(adapt_chatgpt_input_item(Json{{"role", "System"}})["role"], "System");
  // The namespace of an earlier call is overwritten to match the one under which the request body
  // lists its tools. Call outputs get no namespace.
  EXPECT_EQ(adapt_chatgpt_input_item(Json{{"type", "function_call"}, {"namespace", "x"}})["namespace"], "tools");
  EXPECT_FALSE(adapt_chatgpt_input_item(Json{{"type", "function_call_output"}}).contains("namespace"));

  // Feeds the values one after another into a single SHA-256 context, so the result also depends
  // on where one value ends and the next begins.
  auto digest = [](std::vector<Json> values) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    for (auto& v : values) digest_json_item(ctx, v);
    unsigned char out[32];
    unsigned int size = 0;
    EVP_DigestFinal_ex(ctx, out, &size);
    EVP_MD_CTX_free(ctx);
    return std::string(reinterpret_cast<char*>(out), size);
  };
  // "ab" then "c" against "a" then "bc": the lengths keep them apart.
  EXPECT_NE(digest({Json("ab"), Json("c")}), digest({Json("a"), Json("bc")}));
  EXPECT_EQ(digest({Json("ab")}), digest({Json("ab")}));
}

TEST(ChatGptAuth, RecordReadingRules) {
  // Has no email and one unknown key: the first is optional and the second is ignored.
  const std::string full =
      R"({"client_id":"c","subject":"s","id_token":"i","access_token":"a","refresh_token":"r","expires_at":5,"scope":"x","extra":1})";
  auto parsed = parse_chatgpt_registration(full);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  EXPECT_FALSE(parsed->email);
  EXPECT_EQ(parsed->expires_at, 5u);
  // The array form gives the fields by position, with null in third place for the email, and must
  // parse to the same record as the object.
  auto array = parse_chatgpt_registration(R"(["c","s",null,"i","a","r",5,"x"])");
  ASSERT_TRUE(array);
  EXPECT_EQ(*array, *parsed);
  // In order: scope missing, client_id given twice, a negative expiry, a fractional expiry, an
  // array one element short, and text that is not JSON. A partly usable record is refused as a
  // whole.
  for (const char* bad : {R"({"client_id":"c","subject":"s","id_token":"i","access_token":"a","refresh_token":"r","expires_at":5})",
                          R"({"client_id":"c","client_id":"d","subject":"s","id_token":"i","access_token":"a","refresh_token":"r","expires_at":5,"scope":"x"})",
                          R"({"client_id":"c","subject":"s","id_token":"i","access_token":"a","refresh_token":"r","expires_at":-5,"scope":"x"})",
                          R"({"client_id":"c","subject":"s","id_token":"i","access_token":"a","refresh_token":"r","expires_at":5.5,"scope":"x"})",
                          R"(["c","s",null,"i","a","r",5])", "{not json"})
    EXPECT_FALSE(parse_chatgpt_registration(bad)) << bad;
}

}  // namespace
}  // namespace lumolib::llm
