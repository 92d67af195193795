/*
 * Folds event payloads, already stripped of their SSE framing, into one answer document for the
 * Chat, Messages and Responses dialects. The tests pass a list of texts to fold, which runs them
 * in order through a single StreamAccumulator, since events build on state left by earlier ones. A
 * step ends in an error, in no answer yet, or in the finished document that the closing event
 * brings. Refusals are told apart by their outermost message and by the attached detail, terminal
 * or transient. The last test holds the short path for small chunks to the results of the full
 * parser.
 */
#include "lumolib/llm/stream_assembly.hpp"

#include <regex>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace lumolib::llm {
namespace {

using Json = nlohmann::json;

// Feeds the events in order; the result of the last one.
wendro::Result<std::optional<Json>> fold(StreamDialect dialect, const std::vector<std::string>& events) {
  StreamAccumulator accumulator(dialect);
  // Starts as a success without an answer, which is also what an empty list of events returns.
  wendro::Result<std::optional<Json>> last = std::nullopt;
  for (const std::string& event : events) {
    last = accumulate_sse_event(accumulator, event);
    // Tests the Result and not the optional inside it, so "no answer yet" carries on and only an
    // error stops. A finished document does not stop the loop either, which lets a case feed one
    // more event after [DONE].
    if (!last) return last;
  }
  return last;
}

// Gives a marker text on success, so a stream that is wrongly accepted shows up as a plain
// mismatch in EXPECT_EQ instead of a read of an error that is not there.
std::string fold_error(StreamDialect dialect, const std::vector<std::string>& events) {
  auto result = fold(dialect, events);
  return result ? std::string("(no error)") : result.error().outermost();
}

// Tool call pieces are gathered by index: call 1 arrives before call 0, yet call 0 comes first in
// the result. The fourth chunk has no index and finds its call by the id "t1", so "{\"p\":" and
// "1}" join into {"p":1}. Call 0 never receives arguments and ends with "{}". The usage comes in a
// chunk whose choices are empty.
TEST(ChatAssembly, FoldsDeltasToolCallsAndUsageIntoOneCompletion) {
  auto result = fold(StreamDialect::Chat, {
      R"({"id":"c1","object":"chat.completion.chunk","model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":"Hel"}}]})",
      R"({"id":"c1","choices":[{"index":0,"delta":{"role":"assistant","content":"lo","tool_calls":[{"index":1,"id":"t1","type":"function","function":{"name":"rea","arguments":""}}]}}]})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"t0","type":"function","function":{"name":"ls"}},{"index":1,"function":{"name":"d","arguments":"{\"p\":"}}]}}]})",
      R"({"choices":[{"index":0,"delta":{"tool_calls":[{"id":"t1","function":{"arguments":"1}"}}]},"finish_reason":"tool_calls"}]})",
      R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":7}})",
      "[DONE]",
  });
  ASSERT_TRUE(result) << result.error().to_string();
  // The first check rules out an error, this one an unfinished stream; both must hold before the
  // result is dereferenced twice below.
  ASSERT_TRUE(*result);
  // Compared as parsed documents, so key order and spacing do not matter. The object name has to
  // change from "chat.completion.chunk" to "chat.completion".
  Json expected = Json::parse(R"({
    "id":"c1","model":"m","object":"chat.completion",
    "usage":{"prompt_tokens":5,"completion_tokens":7},
    "choices":[{"index":0,"finish_reason":"tool_calls","message":{
      "role":"assistant","content":"Hello","tool_calls":[
        {"index":0,"id":"t0","type":"function","function":{"name":"ls","arguments":"{}"}},
        {"index":1,"id":"t1","type":"function","function":{"name":"read","arguments":"{\"p\":1}"}}]}}]})");
  EXPECT_EQ(**result, expected);
}

TEST(ChatAssembly, RefusesStreamsThatCannotBeTrusted) {
  // A whole choice that lacks only [DONE], so in the cases that use it the fault must lie in what
  // is added to it.
  const std::string stop = R"({"choices":[{"index":0,"delta":{"content":"x"},"finish_reason":"stop"}]})";
  struct Case {
    std::vector<std::string> events;
    std::string message;
  };
  // Where a case lists a single event, that event itself must be refused. Other faults can only be
  // known at the end: an empty choices list is fine in a usage chunk, and becomes an error when
  // [DONE] arrives with no choice seen. Indexes must leave no gap, so choices 0 and 2 report 1 as
  // missing. A tool call piece with neither index nor id belongs nowhere and is refused at once.
  const std::vector<Case> cases = {
      {{R"({"choices":[]})", "[DONE]"}, "Chat stream has no choices"},
      {{stop, R"({"choices":[{"index":2,"finish_reason":"stop"}]})", "[DONE]"}, "Missing choice index 1"},
      {{R"({"choices":[{"index":0,"delta":{"content":"x"}}]})", "[DONE]"}, "Chat stream is missing finish_reason"},
      {{R"({"choices":[{"index":0,"finish_reason":"error"}]})", "[DONE]"}, "Chat stream finished with an error"},
      {{R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"a","function":{"name":"f","arguments":"{\"x\":"}}]},"finish_reason":"tool_calls"}]})",
        "[DONE]"},
       "Invalid streamed tool arguments JSON"},
      {{R"({"choices":[{"index":0,"delta":{"tool_calls":[{"function":{"name":"f"}}]}}]})"}, "Missing or invalid stream index"},
      {{R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"name":"f"}}]},"finish_reason":"stop"}]})",
        "[DONE]"},
       "Streamed tool call is missing id"},
      {{R"({"id":"x"})"}, "Chat chunk is missing choices"},
      {{stop, "[DONE]", stop}, "SSE data after terminal event"},
      {{"{not json"}, "Malformed SSE JSON event"},
      {{"[1]"}, "SSE event must be an object"},
      {{R"({"choices":[{"index":0,"delta":{"content":5}}]})"}, "Invalid content delta"},
  };
  for (const Case& c : cases) {
    auto result = fold(StreamDialect::Chat, c.events);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().outermost(), c.message);
    // The detail matters as much as the text: it is what marks the failure as terminal, where
    // provider errors can be transient instead.
    EXPECT_NE(result.error().detail<TerminalStreamError>(), nullptr) << c.message;
  }
}

// Fields merge in different ways. A repeated role is not appended, the name pieces "get_" and
// "time" are, and an empty id leaves the earlier "a" in place. Usage nested under x_groq ends up
// as the usage of the document.
TEST(ChatAssembly, RoleRepeatsOnceNamesAppendAndEmptyIdsKeepTheFirst) {
  auto result = fold(StreamDialect::Chat, {
      R"({"choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"a","function":{"name":"get_"}}]}}]})",
      R"({"choices":[{"index":0,"delta":{"role":"assistant","tool_calls":[{"index":0,"id":"","function":{"name":"time"}}]},"finish_reason":"stop"}]})",
      R"({"x_groq":{"usage":{"total_tokens":3}},"choices":[]})",
      "[DONE]",
  });
  ASSERT_TRUE(result) << result.error().to_string();
  const Json& message = (**result)["choices"][0]["message"];
  EXPECT_EQ(message["role"], "assistant");
  EXPECT_EQ(message["tool_calls"][0]["id"], "a");
  EXPECT_EQ(message["tool_calls"][0]["function"]["name"], "get_time");
  EXPECT_EQ((**result)["usage"], Json::parse(R"({"total_tokens":3})"));
}

// A code that is present and not null decides alone: 429 and 503 are transient, 400 is not, and
// "bad_thing" outweighs the type beside it. Only without a code does the type count, and its case
// must match, so "Server_Error" is terminal. An error with neither, or one that is not an object,
// is terminal too.
TEST(StreamErrors, TransientOnlyForOverloadRateAndServerErrors) {
  struct Case {
    std::string error;
    bool transient;
  };
  const std::vector<Case> cases = {
      {R"({"code":429,"message":"slow down"})", true},
      {R"({"code":503})", true},
      {R"({"code":400})", false},
      {R"({"code":"bad_thing","type":"server_error"})", false},  // a present code decides
      {R"({"code":null,"type":"server_error"})", true},
      {R"({"type":"rate_limit_exceeded"})", true},
      {R"({"type":"Server_Error"})", false},
      {R"({"message":"no code"})", false},
      {R"("plain text")", false},
  };
  for (const Case& c : cases) {
    // The case text is spliced in as raw JSON, which is why the plain string carries its own
    // quotes. The event has no choices, so the error key must be looked at before the check for
    // missing choices.
    auto result = fold(StreamDialect::Chat, {R"({"error":)" + c.error + "}"});
    ASSERT_FALSE(result);
    const wendro::Error& error = result.error();
    if (c.transient) {
      ASSERT_NE(error.detail<TransientStreamError>(), nullptr) << c.error;
      // Parsing and dumping the case gives the same key order and spacing as the message, which
      // holds the error value as dumped JSON.
      EXPECT_EQ(error.outermost(), "Transient provider stream error: " + Json::parse(c.error).dump());
    } else {
      EXPECT_NE(error.detail<TerminalStreamError>(), nullptr) << c.error;
      EXPECT_EQ(error.outermost(), "Provider stream error: " + Json::parse(c.error).dump());
    }
  }
}

// Blocks are filled by index. Text pieces append, and the partial_json pieces are joined and read
// as one document, here {"path":"/"}. Block 2 receives only an empty piece, so the input from its
// start event stays. The closing message_delta updates the usage key by key: output_tokens goes
// from 1 to 42 while input_tokens stays 10. The ping changes nothing.
TEST(MessagesAssembly, FoldsBlocksToolInputAndUsage) {
  auto result = fold(StreamDialect::Messages, {
      R"({"type":"message_start","message":{"type":"message","id":"m1","role":"assistant","content":[],"stop_reason":null,"usage":{"input_tokens":10,"output_tokens":1}}})",
      R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
      R"({"type":"ping"})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":" there"}})",
      R"({"type":"content_block_stop","index":0})",
      R"({"type":"content_block_start","index":1,"content_block":{"type":"tool_use","id":"tu","name":"ls","input":{}}})",
      R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"{\"path\":"}})",
      R"({"type":"content_block_delta","index":1,"delta":{"type":"input_json_delta","partial_json":"\"/\"}"}})",
      R"({"type":"content_block_stop","index":1})",
      R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"tv","name":"pwd","input":{"kept":true}}})",
      R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":""}})",
      R"({"type":"content_block_stop","index":2})",
      R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":42}})",
      R"({"type":"message_stop"})",
  });
  ASSERT_TRUE(result) << result.error().to_string();
  Json expected = Json::parse(R"({"type":"message","id":"m1","role":"assistant","stop_reason":"tool_use","stop_sequence":null,
    "usage":{"input_tokens":10,"output_tokens":42},
    "content":[{"type":"text","text":"Hi there"},
               {"type":"tool_use","id":"tu","name":"ls","input":{"path":"/"}},
               {"type":"tool_use","id":"tv","name":"pwd","input":{"kept":true}}]})");
  EXPECT_EQ(**result, expected);
}

// Each list leaves out, repeats or misplaces one step of the accepted order: message_start, then
// start, deltas and stop for each block, then a message_delta with the stop reason, then
// message_stop.
TEST(MessagesAssembly, RefusesInconsistentEventOrder) {
  const std::string start = R"({"type":"message_start","message":{"type":"message","content":[]}})";
  const std::string open0 = R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})";
  const std::string stop0 = R"({"type":"content_block_stop","index":0})";
  const std::string reason = R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})";
  const std::string finish = R"({"type":"message_stop"})";
  EXPECT_EQ(fold_error(StreamDialect::Messages, {start, open0, reason, finish}), "message_stop before content blocks finished");
  EXPECT_EQ(fold_error(StreamDialect::Messages, {finish}), "message_stop without message_start");
  EXPECT_EQ(fold_error(StreamDialect::Messages, {start, open0, stop0, finish}), "message_stop without stop_reason");
  EXPECT_EQ(fold_error(StreamDialect::Messages, {start, start}), "Duplicate message_start");
  EXPECT_EQ(fold_error(StreamDialect::Messages, {start, open0, open0}), "Duplicate content block 0");
  EXPECT_EQ(fold_error(StreamDialect::Messages, {start, open0, stop0,
                                                 R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})"}),
            "Delta for closed or unopened content block 0");
  // Block 1 is opened and closed correctly, but nothing ever fills index 0, so the gap is reported
  // although no block is left open.
  EXPECT_EQ(fold_error(StreamDialect::Messages,
                       {start, R"({"type":"content_block_start","index":1,"content_block":{"type":"text"}})",
                        R"({"type":"content_block_stop","index":1})", reason, finish}),
            "Missing content block index 0");
  EXPECT_EQ(fold_error(StreamDialect::Messages,
                       {start, open0, R"({"type":"content_block_delta","index":0,"delta":{"type":"odd_delta"}})"}),
            "Unsupported content block delta: odd_delta");
  // [DONE] ends a stream only in the Chat dialect; here it is read as JSON and fails.
  EXPECT_EQ(fold_error(StreamDialect::Messages, {"[DONE]"}), "Malformed SSE JSON event");

  // An error event goes through the same split into transient and terminal: overloaded_error may
  // pass with time, invalid_request_error will not.
  auto overloaded = fold(StreamDialect::Messages, {start, R"({"type":"error","error":{"type":"overloaded_error","message":"busy"}})"});
  ASSERT_FALSE(overloaded);
  EXPECT_NE(overloaded.error().detail<TransientStreamError>(), nullptr);
  auto invalid = fold(StreamDialect::Messages, {start, R"({"type":"error","error":{"type":"invalid_request_error"}})"});
  ASSERT_FALSE(invalid);
  EXPECT_NE(invalid.error().detail<TerminalStreamError>(), nullptr);
}

// Nothing is gathered from deltas in this dialect: the closing event carries the whole response,
// and the delta text "ignored" appears nowhere in it. An incomplete response still counts as an
// answer, while a failed one becomes an error.
TEST(ResponsesAssembly, TerminalResponseCarriesTheAnswer) {
  auto incomplete = fold(StreamDialect::Responses, {
      R"({"type":"response.created","response":{"id":"r","status":"in_progress"}})",
      R"({"type":"response.output_text.delta","delta":"ignored"})",
      R"({"type":"response.incomplete","response":{"id":"r","status":"incomplete","output":[]}})",
  });
  ASSERT_TRUE(incomplete && *incomplete);
  EXPECT_EQ((**incomplete)["status"], "incomplete");
  // The string code "server_error" makes this transient, so codes are matched by name as well as
  // by number.
  auto failed = fold(StreamDialect::Responses,
                     {R"({"type":"response.failed","response":{"error":{"code":"server_error","message":"x"}}})"});
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().detail<TransientStreamError>(), nullptr);
  // The closing event is useless without its response object, so its absence is an error and not
  // an empty answer.
  EXPECT_EQ(fold_error(StreamDialect::Responses, {R"({"type":"response.completed"})"}),
            "Missing or invalid terminal response object");
  EXPECT_EQ(fold_error(StreamDialect::Responses, {R"({"delta":"x"})"}), "Responses event is missing type");
}

// Small chunks are folded straight from their text; every chunk here must
// give the same document (or the same error) as its twin, which spells the
// "choices" key with an escape and so goes through the full parser.
TEST(ChatAssembly, TheSmallChunkPathFoldsLikeTheFullParser) {
  auto twin = [](std::string event) {
    size_t at = event.find("\"choices\"");
    if (at != std::string::npos) event.replace(at, 9, "\"\\u0063hoices\"");
    return event;
  };
  // The first stream mixes spacing, escapes, nulls and two interleaved choices. The others hold
  // input where two parsers could easily part: repeated keys, a wrong type, a missing index, an
  // error beside the choices, text after the object, the number 00, and an extra message key.
  const std::vector<std::vector<std::string>> streams = {
      {R"({"id":"c","object":"chat.completion.chunk","created":17,"model":"m","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null,"logprobs":null}]})",
       R"( { "id" : "c" , "choices" : [ { "index" : 0 , "delta" : { "content" : "a\"b\\c\/\n\t\u00e9" } } ] } )",
       R"({"id":"c2","model":null,"choices":[{"index":0,"delta":{"content":"é ünïcode","reasoning_content":"r","id":""}}]})",
       R"({"choices":[{"index":1,"delta":{"content":"second"}}]})",
       R"({"choices":[{"index":0,"delta":{"content":null,"refusal":"no"},"finish_reason":"stop"}]})",
       R"({"choices":[{"index":1,"delta":{},"finish_reason":"length"}]})",
       R"({"choices":[],"usage":{"prompt_tokens":5,"completion_tokens":7}})", "[DONE]"},
      {R"({"choices":[{"index":0,"delta":{"content":"x","content":"y"},"finish_reason":"stop"}]})", "[DONE]"},
      {R"({"id":"a","id":"b","choices":[{"index":0,"index":0,"delta":{"content":"x"},"finish_reason":"stop"}]})", "[DONE]"},
      {R"({"choices":[{"index":0,"delta":{"content":5}}]})"},
      {R"({"choices":[{"delta":{"content":"x"}}]})"},
      {R"({"choices":[{"index":0,"delta":{"content":"x"}}],"error":{"code":503}})"},
      {R"({"choices":[{"index":0,"delta":{"content":"x"}}]} trailing)"},
      {R"({"choices":[{"index":00,"delta":{"content":"x"}}]})"},
      {R"({"choices":[{"index":0,"message":"x","delta":{"role":"assistant"}}]})",
       R"({"choices":[{"index":0,"delta":{"content":"y"},"finish_reason":"stop"}]})", "[DONE]"},
  };
  for (const auto& stream : streams) {
    std::vector<std::string> twins;
    for (const auto& event : stream) twins.push_back(twin(event));
    auto fast = fold(StreamDialect::Chat, stream);
    auto full = fold(StreamDialect::Chat, twins);
    // Both must succeed or both must fail; which of the two is right for a given stream is not
    // checked here.
    ASSERT_EQ(bool(fast), bool(full)) << stream.front();
    if (!fast) {
      // The twin is longer, so a parse error's column differs.
      auto without_column = [](const std::string& text) {
        return std::regex_replace(text, std::regex("column [0-9]+"), "column");
      };
      // Compares the full error text and not just the outermost message, so the causes have to
      // agree as well.
      EXPECT_EQ(without_column(fast.error().to_string()), without_column(full.error().to_string())) << stream.front();
      continue;
    }
    // Compares the optionals themselves, so one side finishing while the other still waits is a
    // difference too.
    EXPECT_EQ(*fast, *full) << stream.front();
  }
}

}  // namespace
}  // namespace lumolib::llm
