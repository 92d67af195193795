/*
 * Checks how `handle_initialize` answers a handshake: its fixed result, the messages for refused
 * params, and the client it records in a `ClientState`. The tests parse literal JSON and call the
 * handler directly, with no server or transport, then look at both the returned outcome and the
 * slot, which starts empty and must stay so after a refusal. The duplicate-member test also passes
 * the text as sent, since a parsed value no longer shows what was repeated.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "wendro/server/methods.hpp"
#include "wendro/server/state.hpp"

namespace wendro::server {
namespace {

using nlohmann::json;

TEST(Initialize, GivesTheFixedResultWithSortedKeys) {
  ClientState client;
  auto out = handle_initialize(json::parse(R"({"protocol":1,"host":{"name":"p","version":"1"},"events":{}})"), client);
  ASSERT_FALSE(out.error);
  // Only this check sees the key order as sent: `json` objects sort their keys, so a value parsed
  // and dumped again comes out sorted whatever the order was. `{"commands":` is exactly 12
  // characters.
  EXPECT_EQ(out.result.substr(0, 12), R"({"commands":)");
  const json r = json::parse(out.result);
  EXPECT_EQ(r["options"], json::parse(R"({"returned_chars":6000})"));
  EXPECT_EQ(r["plugin"].dump(), R"({"name":"wendro","version":"0.11.0"})");
  EXPECT_EQ(r["subscribe"].size(), 14u);
  EXPECT_EQ(r["timeouts"].dump(),
            R"({"command":120,"compact.before":30,"judge":30,"prompt.submit":30,"request.before":300,"session.end":30,)"
            R"("session.start":30,"status":30,"subagent.start":30,"tool.after":300,"tool.before":35,"turn.end":900})");
  EXPECT_EQ(r["status_fields"][1]["instruction"],
            "Put an active-memory ID such as `M2` in `memories` only when that entry materially affected this response or "
            "its chosen action. Never list entries merely because they were shown.");
  EXPECT_FALSE(r["status_fields"][0].contains("example"));
  EXPECT_TRUE(r["status_fields"][0]["default"].is_null());
  EXPECT_EQ(r["status_fields"][0]["instruction"].get<std::string>().substr(0, 27), "`plan` is normally `null`. ");
  ASSERT_TRUE(client.client());
  EXPECT_EQ(client.client()->name, "p");
}

TEST(Initialize, RefusesBadParamsAndKeepsTheSlot) {
  struct Case {
    const char* params;
    // Compared as a prefix, so the detail after `initialize: ` is left open. 4294967296 is 2^32,
    // one past what 32 bits hold: it must fail as a bad param, not be cut to 0 and reported as an
    // unsupported version.
    const char* prefix;
  } cases[] = {
      {R"({"protocol":2,"host":{"name":"p","version":"1"},"events":{}})", "unsupported protocol version 2: this Wendro speaks version 1"},
      {R"({"protocol":"1","host":{"name":"p","version":"1"},"events":{}})", "invalid params for initialize: "},
      {R"({"protocol":-1,"host":{"name":"p","version":"1"},"events":{}})", "invalid params for initialize: "},
      {R"({"protocol":4294967296,"host":{"name":"p","version":"1"},"events":{}})", "invalid params for initialize: "},
      {R"({"protocol":1,"host":{"name":"p"},"events":{}})", "invalid params for initialize: "},
      {R"({"protocol":1,"host":{"name":"p","version":"1"}})", "invalid params for initialize: "},
      {R"([1,{"name":"p","version":"1"}])", "invalid params for initialize: "},
      {R"(null)", "invalid params for initialize: "},
      {R"("x")", "invalid params for initialize: "},
  };
  // One slot serves all nine cases, so the check after the loop covers every refusal.
  ClientState client;
  for (const auto& c : cases) {
    auto out = handle_initialize(json::parse(c.params), client);
    ASSERT_TRUE(out.error) << c.params;
    EXPECT_EQ(out.error->code, -32602);
    // Searching backwards from position 0 can match only at the start; a match further in gives
    // npos and fails.
    EXPECT_EQ(out.error->message.rfind(c.prefix, 0), 0u) << out.error->message;
  }
  EXPECT_FALSE(client.client());
  // The array form gives protocol, host and events by position; the slot that stayed empty through
  // the refusals now takes this client.
  auto array_form = handle_initialize(json::parse(R"([1,{"name":"q","version":"2"},{"tool.before":["report"]}])"), client);
  EXPECT_FALSE(array_form.error);
  EXPECT_EQ(client.client()->events.at("tool.before").at(0), "report");
}

// A member the handshake reads, given twice in the params as sent, is
// refused; other names may repeat, and an event name given twice in `events`
// keeps its last list.
TEST(Initialize, RefusesAMemberGivenTwice) {
  struct Case {
    const char* params;
    const char* error;  // empty: accepted
  } cases[] = {
      {R"({"protocol":2,"protocol":1,"host":{"name":"p","version":"1"},"events":{}})", "duplicate field `protocol`"},
      {R"({"protocol":1,"host":{"name":"a","name":"b","version":"1"},"events":{}})", "duplicate field `name`"},
      {R"({"events":{},"protocol":1,"host":{"name":"p","version":"1"},"events":{}})", "duplicate field `events`"},
      {R"({"host":[],"protocol":1,"host":{"name":"p","version":"1"},"events":{}})", "duplicate field `host`"},
      {R"([1,{"name":"p","version":"1","version":"2"},{}])", "duplicate field `version`"},
      {R"({"x":1,"x":2,"protocol":1,"host":{"name":"p","version":"1","v":0,"v":0},"events":{}})", ""},
      {R"({"protocol":1,"host":{"name":"p","version":"1"},"events":{"tool.before":[],"tool.before":["report"]}})", ""},
  };
  for (const auto& c : cases) {
    ClientState client;
    // `json::parse` keeps only the last of repeated members: the first case parses to protocol 1,
    // which is accepted elsewhere, so its refusal has to come from the raw text in the third
    // argument.
    auto out = handle_initialize(json::parse(c.params), client, c.params);
    if (*c.error) {
      ASSERT_TRUE(out.error) << c.params;
      EXPECT_EQ(out.error->code, -32602);
      EXPECT_EQ(out.error->message, std::string("invalid params for initialize: ") + c.error);
      EXPECT_FALSE(client.client());
    } else {
      // The message is streamed only when the check fails, so `error` is not dereferenced for an
      // accepted case.
      EXPECT_FALSE(out.error) << c.params << ": " << out.error->message;
    }
  }
  ClientState client;
  const char* twice = R"({"protocol":1,"host":{"name":"p","version":"1"},"events":{"tool.before":[],"tool.before":["report"]}})";
  ASSERT_FALSE(handle_initialize(json::parse(twice), client, twice).error);
  EXPECT_EQ(client.client()->events.at("tool.before"), std::vector<std::string>{"report"});
}

}  // namespace
}  // namespace wendro::server
