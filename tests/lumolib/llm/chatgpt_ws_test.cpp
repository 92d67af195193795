// The ChatGPT provider over its pooled WebSocket, against a loopback server
// that speaks `response.create` and answers with Responses events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "lumolib/llm/providers/chatgpt/auth.hpp"
#include "lumolib/llm/providers/chatgpt/provider.hpp"
#include "lumolib/llm/providers/chatgpt/websocket.hpp"
#include "tests/support/http_fake.hpp"
#include "tests/support/ws_fake.hpp"
#include "wendro/core/log.hpp"

namespace lumolib::llm {
namespace {

namespace fs = std::filesystem;
using wendro::testing::FakePeer;
using wendro::testing::HttpFake;
using wendro::testing::WsFake;

// How the server meets an upgrade request.
struct Upgrade {
  // The default means "accept", so serve() falls back to a default-constructed Upgrade when the
  // script is empty. Any other status is sent as a refusal made from the body and headers below.
  int status = 101;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// How the server answers one request frame; false ends the connection.
using Reply = std::function<bool(FakePeer&, const nlohmann::json& frame)>;

nlohmann::json assistant_item(const std::string& text) {
  return {{"type", "message"},
          {"role", "assistant"},
          {"content", nlohmann::json::array({{{"type", "output_text"}, {"text", text}}})}};
}

// The output array stays empty on purpose: the answer text reaches the client only through the
// item events, so a test that reads content back also checks that those items were collected.
std::string completed(const std::string& id) {
  nlohmann::json event = {{"type", "response.completed"},
                          {"response",
                           {{"status", "completed"},
                            {"output", nlohmann::json::array()},
                            {"usage", {{"input_tokens", 3}, {"output_tokens", 2}, {"total_tokens", 5}}}}}};
  // An empty id leaves the key out altogether, which is how the "no id" case gets a completed
  // event without one.
  if (!id.empty()) event["response"]["id"] = id;
  return event.dump();
}

std::string item_done(uint64_t index, const nlohmann::json& item) {
  return nlohmann::json{{"type", "response.output_item.done"}, {"output_index", index}, {"item", item}}.dump();
}

// The item and id are moved into the closure because it runs later on the server side, after these
// arguments are gone. The && chain stops at the first failed send, and the resulting false makes
// serve() end the connection.
Reply answer(nlohmann::json item, std::string id) {
  return [item = std::move(item), id = std::move(id)](FakePeer& peer, const nlohmann::json&) {
    return peer.send_text(R"({"type":"response.created"})") && peer.send_text(item_done(0, item)) &&
           peer.send_text(completed(id));
  };
}

// Sends the strings as they are, so a script can hold text that is not valid JSON. Returning true
// after the last one keeps the connection open, and the client has to decide what to do if no
// completed event came.
Reply texts(std::vector<std::string> events) {
  return [events = std::move(events)](FakePeer& peer, const nlohmann::json&) {
    for (const auto& e : events)
      if (!peer.send_text(e)) return false;
    return true;
  };
}

// Takes the request and sends no event for it, so the client's own timeouts have to end the
// attempt. The false then makes serve() let go of the connection.
Reply withhold() {
  return [](FakePeer& peer, const nlohmann::json&) {
    peer.idle();
    return false;
  };
}

// Fixture with a scripted server. A test queues upgrade and reply scripts, calls the provider, and
// then reads back the heads and frames that serve() recorded. serve() runs while the test is
// blocked in chat_completion, so the scripts and records are guarded by mutex_ and the counters
// are atomic.
class ChatGptWebSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The test name goes into both the directory and the session id, so a connection parked by one
    // test is not picked up by another in the same process. The process id keeps parallel runs
    // apart.
    const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    root_ = fs::temp_directory_path() / ("chatgpt_ws_test_" + std::to_string(::getpid()) + "_" + name);
    session_ = "session-" + name;
    fs::remove_all(root_);
    fs::create_directories(root_ / "lumolib" / "chatgpt");
    // The old value is copied into a string before setenv, which may invalidate the pointer from
    // getenv. If the variable was unset, old_xdg_ stays empty and TearDown unsets it again rather
    // than leaving an empty value.
    if (const char* old = std::getenv("XDG_CONFIG_HOME")) old_xdg_ = old;
    ::setenv("XDG_CONFIG_HOME", root_.c_str(), 1);
    write_auth();

    // The renewed access token differs from the one in write_auth(), so the authorization header
    // of an upgrade shows which of the two was used. The handler is registered before the server
    // starts.
    token_fake_.server().Post("/api/accounts/oauth/token", [this](const httplib::Request&, httplib::Response& res) {
      ++token_requests_;
      res.set_content(R"({"access_token":"at-new","refresh_token":"rt-new","id_token":"idt-new","expires_in":3600})",
                      "application/json");
    });
    // One request per connection, so no idle keep-alive connection holds up the token server.
    token_fake_.server().set_keep_alive_max_count(1);
    token_fake_.start();
    // Both ports must be known here: ws_ is built with the fixture, and the token server has just
    // been started. The override outlives the fixture object unless TearDown clears it.
    set_chatgpt_endpoints(
        ChatGptEndpoints{"http://127.0.0.1:" + std::to_string(ws_.port()) + "/v1/responses",
                         token_fake_.url() + "/api/accounts/oauth/token"});
  }

  void TearDown() override {
    set_chatgpt_endpoints(std::nullopt);
    wendro::log::set_level(wendro::log::Level::none);
    if (old_xdg_) ::setenv("XDG_CONFIG_HOME", old_xdg_->c_str(), 1);
    else ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(root_);
  }

  // The expiry lies 4000 seconds ahead, so the tests expect the first upgrade to carry this access
  // token and a renewal to follow only from a refusal. The refusal test calls this again to go
  // back to the old token halfway through.
  void write_auth() {
    nlohmann::ordered_json record;
    record["client_id"] = "app_1";
    record["subject"] = "user-1";
    record["email"] = nullptr;
    record["id_token"] = "idt-secret";
    record["access_token"] = "at-old";
    record["refresh_token"] = "rt-old";
    record["expires_at"] = *unix_now_seconds() + 4000;
    record["scope"] = "openid offline_access";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the provider reads it.
    std::ofstream(root_ / "lumolib" / "chatgpt" / "auth.json") << record.dump();
  }

  // Retries are off by default, so a failure shows after a single attempt; tests of retrying raise
  // max_retries themselves. The 1 ms base delay keeps those retries quick.
  ChatRequest request(std::vector<Message> messages, bool with_session = true) {
    ChatRequest r;
    r.messages = std::move(messages);
    r.model = "gpt-5.4";
    r.max_retries = 0;
    r.retry_base_delay = std::chrono::milliseconds(1);
    r.chatgpt_websocket = true;
    if (with_session) r.session_id = session_;
    return r;
  }

  static Message msg(std::string role, std::string content) {
    Message m;
    m.role = std::move(role);
    m.content = std::move(content);
    return m;
  }

  // Replaces whatever is left of the previous script instead of adding to it. Tests rely on this:
  // a refusal that is not retried leaves its second entry unused, and the next call clears it.
  void upgrades(std::vector<Upgrade> script) {
    std::lock_guard lock(mutex_);
    upgrade_script_.assign(script.begin(), script.end());
  }
  void replies(std::vector<Reply> script) {
    std::lock_guard lock(mutex_);
    reply_script_.assign(script.begin(), script.end());
  }
  // Returns a copy made under the lock, so the caller can index it while serve() may still be
  // appending.
  std::vector<nlohmann::json> frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::vector<std::string> heads() {
    std::lock_guard lock(mutex_);
    return heads_;
  }
  // The name must be given in lower case, since it is searched in a lower-cased copy of the head.
  // The value is cut from the original, so its case survives; offsets agree because the copy is
  // changed byte by byte.
  static std::string header_of(const std::string& head, const std::string& name) {
    std::string lower_head = head;
    for (auto& c : lower_head) c = char(std::tolower(uint8_t(c)));
    // The leading line break ties the match to the start of a header line, so "session-id" does
    // not match inside a longer name such as "x-session-id".
    std::string key = "\r\n" + name + ":";
    size_t at = lower_head.find(key);
    // A marker rather than an empty string, so a missing header can be told from one with an empty
    // value.
    if (at == std::string::npos) return "<none>";
    size_t start = at + key.size();
    while (head[start] == ' ') ++start;
    return head.substr(start, head.find("\r\n", start) - start);
  }

  fs::path root_;
  std::string session_;
  std::optional<std::string> old_xdg_;
  std::atomic<int> token_requests_{0};
  std::atomic<int> opened_{0};
  std::atomic<int> closed_{0};  // close frames from the client
  std::mutex mutex_;
  std::deque<Upgrade> upgrade_script_;
  std::deque<Reply> reply_script_;
  std::vector<nlohmann::json> frames_;
  std::vector<std::string> heads_;
  HttpFake token_fake_;
  // Declared after the state its handler uses. Members are built in order and destroyed in
  // reverse, so the server starts once the mutex and scripts exist and is gone before they are. In
  // raw mode the handler reads the head and completes the upgrade itself, which is what lets
  // serve() refuse one.
  WsFake ws_{[this](FakePeer& peer) { serve(peer); }, /*raw=*/true};

 private:
  // Handles one connection from the upgrade head to its end. Returning from here is how the server
  // gives up the connection.
  void serve(FakePeer& peer) {
    auto head = peer.read_head();
    if (!head) return;
    Upgrade upgrade;
    {
      // The lock covers only the record and the script, not the sending that follows. Heads are
      // stored before the decision, so refused upgrades count in heads() while opened_ counts
      // accepted ones only.
      std::lock_guard lock(mutex_);
      heads_.push_back(*head);
      if (!upgrade_script_.empty()) {
        upgrade = upgrade_script_.front();
        upgrade_script_.pop_front();
      }
    }
    if (upgrade.status != 101) {
      // The reason phrase is always "Refused", yet the tests expect texts such as "503 Service
      // Unavailable", so the client must word the status from its number.
      std::string out = "HTTP/1.1 " + std::to_string(upgrade.status) + " Refused\r\n";
      for (const auto& [n, v] : upgrade.headers) out += n + ": " + v + "\r\n";
      out += "Content-Length: " + std::to_string(upgrade.body.size()) + "\r\nConnection: close\r\n\r\n" + upgrade.body;
      peer.send_raw(out);
      return;
    }
    if (!peer.complete_upgrade(*head)) return;
    ++opened_;
    // The loop keeps taking requests on the same socket, which is what makes parking and reuse
    // visible. It ends when no frame arrives within a minute or the read fails.
    while (auto frame = peer.read_frame(std::chrono::milliseconds(60'000))) {
      // Opcode 9 is a ping, and the protocol wants its payload back in the pong.
      if (frame->opcode == 9) {
        peer.send_pong(frame->payload);
      } else if (frame->opcode == 8) {
        ++closed_;
        // Opcode 8 is a close. The first two payload bytes are the status code, which is echoed;
        // an empty payload gives an empty echo.
        peer.send_frame(8, frame->payload.substr(0, 2));
        return;
      } else if (frame->opcode == 1) {
        nlohmann::json parsed = nlohmann::json::parse(frame->payload);
        Reply reply;
        {
          // The reply is taken from the queue under the lock but run after it is released, because
          // a reply may sleep or idle, and the test would otherwise block in frames().
          std::lock_guard lock(mutex_);
          frames_.push_back(parsed);
          if (!reply_script_.empty()) {
            reply = reply_script_.front();
            reply_script_.pop_front();
          }
        }
        // Requests beyond the script get a plain successful answer, so a test needs to script only
        // the turns it cares about.
        if (!reply) reply = answer(assistant_item("hi"), "resp_default");
        if (!reply(peer, parsed)) return;
      }
    }
  }
};

// Three turns on one socket: the first goes out in full, the second sends only what is new after
// resp_1, and the third goes out in full again because its history was edited.
TEST_F(ChatGptWebSocketTest, ContinuesOnTheParkedConnectionWithOnlyTheNewItems) {
  ChatGptProvider provider;
  replies({answer(assistant_item("hi there"), "resp_1"), answer(assistant_item("fine"), "resp_2"),
           answer(assistant_item("again"), "resp_3")});
  std::vector<Message> history = {msg("system", "Be brief."), msg("user", "hello")};
  auto first = request(history);

  // The trace lines asserted below appear at debug level. All three calls run before the first
  // ASSERT, since a failing ASSERT returns from the test and would leave stderr captured.
  wendro::log::set_level(wendro::log::Level::debug);
  ::testing::internal::CaptureStderr();
  auto a = provider.chat_completion(first);
  // Starts as an error, so if the first call fails the later check on b reports a failure instead
  // of reading a result that was never set.
  wendro::Result<ProviderResponse> b = tl::unexpected(wendro::Error("not run"));
  ChatRequest second;
  if (a) {
    // The answer joins the history with the items it came with.
    Message reply = msg("assistant", a->content);
    // These are the items the server sent, not a rebuilt message. Passing them back is what lets
    // the next request be recognised as an extension of the earlier exchange.
    reply.provider_items = a->exchange.response.value("output_items", Json());
    history.push_back(reply);
    history.push_back(msg("user", "and now?"));
    second = request(history);
    b = provider.chat_completion(second);
  }
  // The same conversation one turn on, but with its first question edited.
  std::vector<Message> edited = history;
  // Index 1 is the first user message, after the system message. Changing it breaks the shared
  // prefix although everything after it stays the same.
  edited.at(1) = msg("user", "hello, edited");
  if (b) {
    Message reply = msg("assistant", b->content);
    reply.provider_items = b->exchange.response.value("output_items", Json());
    edited.push_back(reply);
  }
  edited.push_back(msg("user", "more"));
  auto c = provider.chat_completion(request(edited));
  const std::string log = ::testing::internal::GetCapturedStderr();
  wendro::log::set_level(wendro::log::Level::none);
  ASSERT_TRUE(a) << a.error().to_string();
  ASSERT_TRUE(b) << b.error().to_string();
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(a->content, "hi there");
  EXPECT_EQ(b->content, "fine");
  EXPECT_EQ(opened_.load(), 1);

  auto sent = frames();
  ASSERT_EQ(sent.size(), 3u);
  const nlohmann::json full = *build_chatgpt_request_body(first, true);
  EXPECT_EQ(sent[0], full);
  EXPECT_EQ(sent[0]["type"], "response.create");
  EXPECT_EQ(sent[0]["input"][0]["role"], "developer");
  EXPECT_EQ(sent[0]["prompt_cache_key"], session_);
  EXPECT_FALSE(sent[0].contains("stream"));
  EXPECT_FALSE(sent[0].contains("previous_response_id"));
  EXPECT_EQ(sent[1]["previous_response_id"], "resp_1");
  // The full input would be the developer message, "hello", the answer and "and now?". Only index
  // 3 is sent, because the server already holds the first three under resp_1.
  EXPECT_EQ(sent[1]["input"], nlohmann::json::array({(*build_chatgpt_request_body(second, true))["input"][3]}));
  // The exchange record holds the request as it went out.
  EXPECT_EQ(b->exchange.request["previous_response_id"], "resp_1");
  // A history that differs from what the connection has seen goes in full.
  EXPECT_FALSE(sent[2].contains("previous_response_id"));
  // Six items: the system message, the edited question, the first answer, "and now?", the second
  // answer and "more".
  EXPECT_EQ(sent[2]["input"].size(), 6u);

  EXPECT_NE(log.find("ChatGPT WebSocket response: full request on a new connection"), std::string::npos) << log;
  EXPECT_NE(log.find("ChatGPT WebSocket response: continued request on a reused connection"), std::string::npos);
  EXPECT_NE(log.find("events: response.completed=1 response.created=1 response.output_item.done=1"),
            std::string::npos);
  EXPECT_NE(log.find("succeeded=true"), std::string::npos);
  // The upgrade carried the sign-in and the header map; no line shows a token.
  auto upgrade = heads().at(0);
  EXPECT_EQ(header_of(upgrade, "authorization"), "Bearer at-old");
  EXPECT_EQ(header_of(upgrade, "session-id"), session_);
  EXPECT_EQ(header_of(upgrade, "user-agent"), "lumolib/0.60.1");
  // Searching backwards from position 0 can match only at the start, so this is a prefix check on
  // the request line.
  EXPECT_EQ(upgrade.rfind("GET /v1/responses ", 0), 0u);
  for (const char* secret : {"at-old", "rt-old", "idt-secret"}) EXPECT_EQ(log.find(secret), std::string::npos);
}

TEST_F(ChatGptWebSocketTest, ConnectionsAreParkedPerSessionAndReplacedWhenGone) {
  ChatGptProvider provider;
  // Two requests of one session at once run one after the other on one socket.
  replies({[](FakePeer& peer, const nlohmann::json& f) {
             // Holds the first answer back for 150 ms so that the other thread's request arrives
             // while the socket is busy. A second connection opened in that time would show in
             // opened_.
             std::this_thread::sleep_for(std::chrono::milliseconds(150));
             return answer(assistant_item("one"), "resp_a")(peer, f);
           },
           answer(assistant_item("two"), "resp_b")});
  // Which thread goes first is not fixed, so the test checks only that both succeed and not which
  // answer each one got.
  wendro::Result<ProviderResponse> x, y;
  std::thread t1([&] { x = provider.chat_completion(request({msg("user", "x")})); });
  std::thread t2([&] { y = provider.chat_completion(request({msg("user", "y")})); });
  t1.join();
  t2.join();
  ASSERT_TRUE(x) << x.error().to_string();
  ASSERT_TRUE(y) << y.error().to_string();
  EXPECT_EQ(opened_.load(), 1);

  // The server drops the parked socket: the next request opens a new one
  // within the same attempt, without failing.
  ws_.peer(0)->shutdown_tcp();
  // Gives the shutdown time to reach the client's end, so that the socket is already seen as gone
  // when the next request looks at it.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  wendro::log::set_level(wendro::log::Level::debug);
  ::testing::internal::CaptureStderr();
  auto z = provider.chat_completion(request({msg("user", "z")}));
  const std::string log = ::testing::internal::GetCapturedStderr();
  wendro::log::set_level(wendro::log::Level::none);
  ASSERT_TRUE(z) << z.error().to_string();
  EXPECT_EQ(opened_.load(), 2);
  EXPECT_NE(log.find("Discarding unavailable idle WebSocket"), std::string::npos) << log;
  EXPECT_NE(log.find("provider=chatgpt"), std::string::npos);

  // Without a session id nothing is pooled: the socket is closed at once.
  const size_t pooled = chatgpt_websocket_pool_size();
  auto once = provider.chat_completion(request({msg("user", "alone")}, /*with_session=*/false));
  ASSERT_TRUE(once) << once.error().to_string();
  // Compared with the count taken before the call, because the connection parked for this session
  // is still in the pool.
  EXPECT_EQ(chatgpt_websocket_pool_size(), pooled);
  EXPECT_EQ(header_of(heads().back(), "session-id"), "<none>");
  EXPECT_EQ(closed_.load(), 1);
  auto again = provider.chat_completion(request({msg("user", "alone again")}, false));
  ASSERT_TRUE(again);
  // Four in total: the shared one, its replacement, and one for each of the two calls without a
  // session.
  EXPECT_EQ(opened_.load(), 4);
}

// A 401 is answered by renewing the token and trying once more; a second 401 ends the call.
TEST_F(ChatGptWebSocketTest, RefusedUpgradeSignsInAgainOnce) {
  ChatGptProvider provider;
  upgrades({{401, "", {}}, {401, R"({"detail":"bad token"})", {}}});
  auto r = request({msg("user", "hello")});
  // Three retries are allowed, yet only two upgrades are expected, which shows that a repeated 401
  // does not use up the ordinary retry budget.
  r.max_retries = 3;
  auto refused = provider.chat_completion(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "ChatGPT WebSocket authentication rejected; sign in again");
  EXPECT_EQ(token_requests_.load(), 1);
  auto seen = heads();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(header_of(seen[0], "authorization"), "Bearer at-old");
  EXPECT_EQ(header_of(seen[1], "authorization"), "Bearer at-new");

  // One refusal, then the renewed token is accepted.
  write_auth();
  upgrades({{401, "", {}}});
  auto accepted = provider.chat_completion(r);
  ASSERT_TRUE(accepted) << accepted.error().to_string();
  // The counter runs on from the first half: one renewal there and one here.
  EXPECT_EQ(token_requests_.load(), 2);
}

TEST_F(ChatGptWebSocketTest, UpgradeRefusalsAreWordedAndSorted) {
  const std::string sharing =
      "ChatGPT plan usage limit reached for this app. It can be an app-specific limit while the account still has "
      "usage in ChatGPT or Codex, and signing in again does not clear it. Check ChatGPT settings \u2192 Usage for "
      "your limits and reset time, or use an API-key provider until then.";
  struct Case {
    Upgrade upgrade;
    std::string error;
    size_t upgrades;  // with one retry allowed
  };
  const std::string overloaded = R"({"error":{"code":"server_is_overloaded"}})";
  const std::string limit = R"({"error":{"code":"subscription_sharing_usage_limit_exceeded"}})";
  // With one retry allowed, only the overloaded 503 is tried twice. The 429 for the plan limit is
  // final and has the long explanation placed before the plain upgrade error.
  const std::vector<Case> cases = {
      {{503, overloaded, {}}, "ChatGPT WebSocket upgrade failed: 503 Service Unavailable: " + overloaded, 2},
      {{429, limit, {}}, sharing + "\nChatGPT WebSocket upgrade failed: 429 Too Many Requests: " + limit, 1},
      {{400, "no such model", {}}, "ChatGPT WebSocket upgrade failed: 400 Bad Request: no such model", 1},
      {{404, "", {}}, "ChatGPT WebSocket upgrade failed: 404 Not Found: ", 1},
      // A body that echoes the bearer token never shows it.
      {{403, "Bearer at-old refused", {}}, "ChatGPT WebSocket upgrade failed: 403 Forbidden: Bearer [redacted] refused",
       1},
  };
  ChatGptProvider provider;
  for (const auto& c : cases) {
    const size_t before = heads().size();
    // The refusal is queued twice because an empty script means acceptance: a retried 503 would
    // otherwise succeed on its second attempt.
    upgrades({c.upgrade, c.upgrade});
    auto r = request({msg("user", "hello")});
    r.max_retries = 1;
    auto result = provider.chat_completion(r);
    ASSERT_FALSE(result) << c.error;
    EXPECT_EQ(result.error().to_string(), c.error);
    EXPECT_EQ(heads().size() - before, c.upgrades) << c.error;
  }
  EXPECT_EQ(opened_.load(), 0);
}

TEST_F(ChatGptWebSocketTest, BrokenResponsesFailOrRetryAndDropTheSocket) {
  struct Case {
    std::string name;
    Reply reply;
    std::string error;
    bool retried;
  };
  // The "close" case has no error text here, as the loop checks its message separately. The
  // "transient" case sends "type" first but expects "error" first: nlohmann::json keeps keys
  // sorted, so the message holds the event as parsed and written out again.
  const std::vector<Case> cases = {
      {"close", texts({item_done(0, assistant_item("a"))}), "", true},
      {"binary", [](FakePeer& p, const nlohmann::json&) { return p.send_binary("\x01"); },
       "ChatGPT WebSocket returned a binary event; expected JSON text", false},
      {"malformed", texts({"{not json"}), "Malformed ChatGPT WebSocket event", false},
      {"no id", texts({completed("")}), "ChatGPT response is missing id", false},
      {"transient", texts({R"({"type":"error","error":{"code":"rate_limit_exceeded"}})"}),
       R"(ChatGPT stream error: {"error":{"code":"rate_limit_exceeded"},"type":"error"})", true},
  };
  ChatGptProvider provider;
  for (const auto& c : cases) {
    Reply reply = c.reply;
    // This case needs a close frame after its one item, which texts() cannot send. The stream then
    // ends normally with code 1000 but without a completed event, and that must still count as a
    // failure.
    if (c.name == "close")
      reply = [inner = c.reply](FakePeer& p, const nlohmann::json& f) {
        inner(p, f);
        p.send_close(1000);
        return true;
      };
    replies({reply, reply});
    const size_t before = frames().size();
    const int opened_before = opened_.load();
    auto r = request({msg("user", c.name)});
    r.max_retries = 1;
    wendro::log::set_level(wendro::log::Level::debug);
    ::testing::internal::CaptureStderr();
    // Each case runs on a temporary provider, while the one above is used after the loop. Dropping
    // a broken socket therefore has to hold across providers that use the same session.
    auto result = ChatGptProvider().chat_completion(r);
    const std::string log = ::testing::internal::GetCapturedStderr();
    wendro::log::set_level(wendro::log::Level::none);
    ASSERT_FALSE(result) << c.name;
    if (c.name == "close") {
      EXPECT_EQ(result.error().to_string(), "ChatGPT stream ended without response.completed");
      EXPECT_NE(log.find(" close=1 "), std::string::npos) << log;
    } else {
      EXPECT_EQ(result.error().outermost(), c.error) << c.name;
    }
    EXPECT_NE(log.find("succeeded=false"), std::string::npos);
    // The second queued reply is consumed only when the failure is retried; otherwise the next
    // replies() call discards it.
    EXPECT_EQ(frames().size() - before, c.retried ? 2u : 1u) << c.name;
    // Every failed exchange dropped its socket: each attempt opened anew.
    EXPECT_EQ(opened_.load() - opened_before, c.retried ? 2 : 1) << c.name;
  }
  // The next request after a failure opens a new socket and sends in full.
  auto next = provider.chat_completion(request({msg("user", "no id")}));
  ASSERT_TRUE(next) << next.error().to_string();
  // Both scripted replies of the last case were used by its retry, so this request gets the
  // default answer.
  EXPECT_FALSE(frames().back().contains("previous_response_id"));
}

TEST_F(ChatGptWebSocketTest, DeadlineAndStreamTimeoutAreRetried) {
  ChatGptProvider provider;
  replies({withhold(), withhold()});
  auto r = request({msg("user", "slow")});
  r.max_retries = 1;
  // The limit applies to each attempt, not to the whole call: a second frame is still sent after
  // the first attempt has used up its 300 ms.
  r.request_timeout = std::chrono::milliseconds(300);
  const auto started = std::chrono::steady_clock::now();
  auto late = provider.chat_completion(r);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().outermost(),
            "ChatGPT WebSocket timed out after 0.3s before the complete response (request deadline)");
  // Two attempts take about 0.6 s, so the wide bound leaves room for a slow machine but still
  // catches a call that waits on the idle server.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(frames().size(), 2u);

  // The first attempt stays silent for 200 ms and is retried; the second one answers. This shows
  // that the stream timeout is retryable, and the silent call below shows its wording once no
  // retry is left.
  replies({withhold(), texts({item_done(0, assistant_item("late but fine")), completed("resp_s")})});
  auto s = request({msg("user", "quiet")});
  s.max_retries = 1;
  s.stream_timeout = std::chrono::milliseconds(200);
  auto quiet = provider.chat_completion(s);
  ASSERT_TRUE(quiet) << quiet.error().to_string();
  EXPECT_EQ(quiet->content, "late but fine");
  s.max_retries = 0;
  replies({withhold()});
  auto silent = provider.chat_completion(s);
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().to_string(), "Stream timed out after 200ms without response data");
}

TEST_F(ChatGptWebSocketTest, NoSignInEndsTheCallBeforeAnyConnection) {
  fs::remove(root_ / "lumolib" / "chatgpt" / "auth.json");
  auto r = request({msg("user", "hello")});
  // Retries are allowed on purpose: the empty heads() below shows that missing credentials end the
  // call before any attempt reaches the server.
  r.max_retries = 3;
  auto result = ChatGptProvider().chat_completion(r);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(), "Not signed in with ChatGPT (no credentials at " +
                                            (root_ / "lumolib" / "chatgpt" / "auth.json").string() + ")");
  EXPECT_TRUE(heads().empty());
}

TEST(ChatGptWebSocketHeaders, MapAndSessionKey) {
  ChatRequest r;
  r.model = "m";
  r.session_id = "s1";
  auto plain = prepare_chatgpt_websocket_headers(r);
  ASSERT_TRUE(plain);
  // The extra parentheses stop the preprocessor from splitting the braced list at its commas.
  EXPECT_EQ(*plain, (ChatGptWebSocketHeaders{{"user-agent", "lumolib/0.60.1"}, {"session-id", "s1"}}));

  // Extra headers replace the session id and pass a turn state on unchanged.
  r.extra_headers = {{{"Session-Id", "other"}, {"X-Codex-Turn-State", "t1"}}};
  auto replaced = prepare_chatgpt_websocket_headers(r);
  ASSERT_TRUE(replaced);
  // "Session-Id" replaces the session's own entry rather than adding a second one, so names are
  // compared without regard to case and come out in lower case.
  EXPECT_EQ(*replaced, (ChatGptWebSocketHeaders{
                           {"user-agent", "lumolib/0.60.1"}, {"session-id", "other"}, {"x-codex-turn-state", "t1"}}));

  struct Bad {
    std::optional<std::string> session;
    std::map<std::string, std::string> extra;
    std::string error;
  };
  // A line break in a value would end the header and start another, and a space is not allowed in
  // a name. The last error names the header but does not repeat its value.
  for (const auto& bad : std::vector<Bad>{{"s\n1", {}, "Invalid ChatGPT session header"},
                                          {"s1", {{"bad name", "v"}}, "Invalid ChatGPT header name"},
                                          {"s1", {{"X-Ok", "a\r\nb"}}, "Invalid ChatGPT header X-Ok"}}) {
    ChatRequest b;
    b.session_id = bad.session;
    b.extra_headers = bad.extra;
    auto refused = prepare_chatgpt_websocket_headers(b);
    ASSERT_FALSE(refused) << bad.error;
    EXPECT_EQ(refused.error().to_string(), bad.error);
  }

  const ChatGptWebSocketHeaders headers = {{"session-id", "ab"}, {"x-a", "1"}};
  const auto key = chatgpt_session_key("s", "m", "t", headers);
  // The same headers in another order give the same key, while a change to the model, the third
  // argument, a header value or the set of headers gives a different one.
  EXPECT_EQ(key, chatgpt_session_key("s", "m", "t", {{"x-a", "1"}, {"session-id", "ab"}}));
  EXPECT_NE(key, chatgpt_session_key("s", "m2", "t", headers));
  EXPECT_NE(key, chatgpt_session_key("s", "m", "t2", headers));
  EXPECT_NE(key, chatgpt_session_key("s", "m", "t", {{"session-id", "ab"}, {"x-a", "2"}}));
  EXPECT_NE(key, chatgpt_session_key("s", "m", "t", {{"session-id", "ab"}}));
}

TEST(ChatGptWebSocketTrace, Text) {
  using namespace std::chrono_literals;
  // A made-up clock value lets the test set every age exactly without sleeping.
  const auto t0 = std::chrono::steady_clock::time_point{} + 1000s;
  WebSocketRequestTrace trace;
  EXPECT_EQ(format_websocket_trace(trace, t0), "request not sent");
  trace.sent_at = t0;
  EXPECT_EQ(format_websocket_trace(trace, t0 + 20s), "full request on a new connection, 20.0s since send, no events");

  // The events arrive at 0.8, 2.0, 2.3 and 3.4 s, so the gaps between them are 1.2, 0.3 and 1.1 s
  // and the longest is 1.2. The wait for the first event is reported separately. Counts are listed
  // by name, so response.completed comes first although it arrived last.
  record_trace_event(trace, "response.output_item.done", t0 + 800ms);
  record_trace_event(trace, "response.output_item.done", t0 + 2000ms);
  record_trace_event(trace, "response.output_item.done", t0 + 2300ms);
  record_trace_event(trace, "response.completed", t0 + 3400ms);
  EXPECT_EQ(format_websocket_trace(trace, t0 + 3400ms),
            "full request on a new connection, 3.4s since send, first event after 0.8s, longest gap 1.2s, last "
            "`response.completed` 0.0s ago; events: response.completed=1 response.output_item.done=3");
  trace.reused = trace.continued = true;
  EXPECT_EQ(format_websocket_trace(trace, t0 + 3400ms).rfind("continued request on a reused connection", 0), 0u);
}

}  // namespace
}  // namespace lumolib::llm
