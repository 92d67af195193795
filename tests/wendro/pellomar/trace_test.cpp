// The trace vocabulary, the rendered texts and features, the wire records
// and the model metadata checks.
#include <gtest/gtest.h>

#include <limits>

#include <nlohmann/json.hpp>

#include "tests/support/harness.hpp"
#include "wendro/pellomar/client.hpp"
#include "wendro/pellomar/inference.hpp"
#include "wendro/pellomar/model.hpp"
#include "wendro/pellomar/protocol.hpp"
#include "wendro/pellomar/trace.hpp"

namespace wendro::pellomar {
namespace {

using nlohmann::json;

// Returns "read" on success, so a text that is accepted by mistake shows up as a plain mismatch
// next to the expected message.
std::string read_error(std::string_view text) {
  auto e = parse_trace_event(text);
  return e ? std::string("read") : e.error().to_string();
}

// A record that a crash tore is cut off by the next append, which stands on
// a line of its own.
TEST(PellomarRecords, ALineNeverRunsIntoATornOne) {
  testing::TempDir data;
  testing::ScopedEnv env{{"WENDRO_DATA_DIR", data.path().string()}};
  // The second record has no newline at its end, which marks it as torn. The append goes back to
  // the end of the last complete line, so the record of "b" is lost and that of "a" is kept.
  testing::write_text(data.path() / "pellomar.jsonl", "{\"session\":\"a\"}\n{\"session\":\"b\",\"sco");
  append_pellomar_record(json{{"session", "c"}});
  EXPECT_EQ(testing::read_text(data.path() / "pellomar.jsonl"), "{\"session\":\"a\"}\n{\"session\":\"c\"}\n");
}

TEST(PellomarTrace, ReaderMessages) {
  // A kind may be given by name or by index. The eight names have the indexes 0 to 7, so 8 is the
  // first one refused. An `op` takes a name or a map with one key, but no index, and a `parsed`
  // that is present may not be null.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"text":"x"})", "missing field `kind`"},
      {R"({"kind":"nope"})",
       "unknown variant `nope`, expected one of `user_turn`, `assistant`, `thinking`, `tool_call`, `tool_result`, "
       "`diff`, `harness`, `session_end`"},
      {R"({"kind":8})", "invalid value: integer `8`, expected variant index 0 <= i < 8"},
      {R"({"kind":"diff","path":"a","removed":1})", "missing field `added`"},
      {R"({"kind":"harness"})", "missing field `event`"},
      {R"({"kind":"tool_call","tool":"t","op":"Read"})",
       "unknown variant `Read`, expected one of `read`, `edit`, `write`, `run`, `search`, `git`, `external`, `other`"},
      {R"({"kind":"tool_call","tool":"t","op":3})", "invalid type: integer `3`, expected string or map"},
      {R"({"kind":"tool_call","tool":"t","op":{"read":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"kind":"tool_result","status":"ok","parsed":null})", "invalid type: null, expected struct Parsed"},
      {R"({"kind":"tool_result","status":"ok","parsed":{"tests":{"passed":1,"failed":0}}})", "missing field `errors`"},
      {R"({"kind":"tool_result","status":"ok","parsed":{"tests":{"passed":-1,"failed":0,"errors":0}}})",
       "invalid value: integer `-1`, expected u64"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Event"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read_error(text), message) << text;
}

TEST(PellomarTrace, DefaultsUnknownKeysAndRoundTrip) {
  // Kind 3 is `tool_call`, counted from `user_turn` at 0, and it may stand after the fields that
  // depend on it. The map {"run":{}} reads as the plain name, while the reader messages above
  // refuse {"read":1}.
  auto call = parse_trace_event(R"({"tool":"bash","extra":[1],"kind":3,"op":{"run":{}}})");
  ASSERT_TRUE(call) << call.error().to_string();
  EXPECT_EQ(call->kind, TraceKind::tool_call);
  EXPECT_EQ(call->op, ToolOp::run);
  EXPECT_FALSE(call->path);
  // The unknown key is gone after writing, and fields that were not given appear as null.
  EXPECT_EQ(trace_event_json(*call), R"({"kind":"tool_call","tool":"bash","op":"run","path":null,"args":null})");

  // The count is the largest 64-bit value, which a double cannot hold exactly; a reader that went
  // through floating point would change it.
  auto result = parse_trace_event(
      R"({"kind":"tool_result","status":"ok","parsed":{"tests":{"passed":18446744073709551615,"failed":0,"errors":0,"x":1.5}}})");
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->parsed.tests->passed, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(trace_event_json(*result),
            R"({"kind":"tool_result","status":"ok","parsed":{"tests":{"passed":18446744073709551615,"failed":0,"errors":0},)"
            R"("traceback":null,"exception":null,"script_ok":null},"raw_len":0,"text":""})");
  auto again = parse_trace_event(trace_event_json(*result));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *result);

  // An event may also come as an array, with the kind first and the fields by position; a field
  // missing at the end takes its default.
  auto end = parse_trace_event(R"(["session_end"])");
  ASSERT_TRUE(end) << end.error().to_string();
  EXPECT_EQ(end->end_kind, "");
}

TEST(PellomarTrace, NumbersBeforeWords) {
  EXPECT_EQ(sum_numbers_before_words("3 passed, 1 failed", {" passed"}), 3u);
  // Each number counts once under the form that fits it as a whole word: 12 under " errors" and 1
  // under " error", 13 in all.
  EXPECT_EQ(sum_numbers_before_words("12 errors and 1 error.", {" errors", " error"}), 13u);
  // The word must follow the number directly and end there. "passedX" runs on, "3passed" lacks the
  // space and "5  passed" has one too many.
  EXPECT_EQ(sum_numbers_before_words("3 passedX 3passed 5  passed", {" passed"}), 0u);
  // The digits need no boundary on their left, so the 1 of "test1" counts as well: 1 + 1 + 2 = 4.
  EXPECT_EQ(sum_numbers_before_words("test1 passed; 1 passed ... 2 passed", {" passed"}), 4u);
  // Only ASCII digits form a number, so an Arabic-Indic three is ignored. In the next line the "é"
  // counts as a letter, so "passed" is not a whole word there.
  EXPECT_EQ(sum_numbers_before_words("\u0663 passed", {" passed"}), 0u);
  EXPECT_EQ(sum_numbers_before_words("3 passed\u00e9", {" passed"}), 0u);
  // Saturates instead of wrapping.
  EXPECT_EQ(sum_numbers_before_words("99999999999999999999999 passed 5 passed", {" passed"}),
            std::numeric_limits<std::uint64_t>::max());
  // The largest value is itself read correctly; here it is the addition of 1 that has to stop at
  // the limit.
  EXPECT_EQ(sum_numbers_before_words("18446744073709551615 passed 1 passed", {" passed"}),
            std::numeric_limits<std::uint64_t>::max());
}

TEST(PellomarTrace, WholeWords) {
  // `at` counts code points, so "é" takes one position. A boundary needs a word character on
  // exactly one side: "-rf" after a space has none on either side of its start and fails, while
  // after "x" it has one and passes. An empty word does not match.
  const struct {
    std::u32string word, text;
    std::size_t at;
    bool whole;
  } cases[] = {
      {U"rm", U"git rm x", 4, true},    {U"rm", U"perm", 2, false},    {U"rm", U"rm", 0, true},
      {U"rm", U"rm\u00e9", 0, false},   {U"rm", U"\u00e9rm", 1, false}, {U"-rf", U"rm -rf", 3, false},
      {U"-rf", U"x-rf", 1, true},       {U"rm", U"git rx", 4, false},  {U"", U"rm", 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_whole_word_at(c.word, c.text, c.at), c.whole) << c.at;
}

TEST(PellomarInference, RenderedTexts) {
  // Dereferences the result unchecked, so the texts passed in must be valid events.
  auto ev = [](const char* text) { return *parse_trace_event(text); };
  // An empty `command` is passed over in favour of `cmd`, and a missing path still prints "path="
  // with nothing after it.
  EXPECT_EQ(render_event_text(ev(R"({"kind":"tool_call","tool":"bash","op":"run","args":{"command":"","cmd":"ls"}})"), 100),
            "CALL bash op=run path=\nls");
  // A `command` that is not a string cannot be the body, so the whole `args` object is printed as
  // JSON.
  EXPECT_EQ(render_event_text(ev(R"({"kind":"tool_call","tool":"t","op":"other","path":"p","args":{"command":5}})"), 100),
            "CALL t op=other path=p\n{\"command\":5}");
  // Without parsed details the space after the status stays, before the line break. The model
  // reads these texts, so even such a space is part of the format.
  EXPECT_EQ(render_event_text(ev(R"({"kind":"tool_result","status":"ok","text":"out"})"), 100),
            "RESULT status=ok \nout");
  // The counts are printed as passed, failed and errors, followed by a word for each flag that is
  // set; an event without text still ends its header line with a newline.
  EXPECT_EQ(render_event_text(
                ev(R"({"kind":"tool_result","status":"error","parsed":{"tests":{"passed":1,"failed":2,"errors":3},"traceback":true,"script_ok":true}})"),
                100),
            "RESULT status=error tests=1p/2f/3e traceback script_ok\n");
  // A detail that is not a string prints as nothing, and the event's own `text` key does not
  // become the body; the text given to `make_trace_text_event` below does.
  EXPECT_EQ(render_event_text(ev(R"({"kind":"harness","event":"steer","detail":[1],"text":"own"})"), 100),
            "HARNESS steer \n");
  EXPECT_EQ(render_event_text(make_trace_text_event("compaction", "continuation", "go on"), 100),
            "HARNESS compaction continuation\ngo on");
  EXPECT_EQ(render_event_text(ev(R"({"kind":"diff","path":"a","added":1,"removed":2,"hunks":["x","y"]})"), 100),
            "DIFF a +1 -2\nx\ny");
}

TEST(PellomarInference, Features) {
  // The slots follow the order of the vocabularies: 0 to 7 for the kind, 16 to 19 for the status
  // and 20 to 26 for the harness event. A harness event is kind 6, and compaction, at position 5
  // of its list, sets 20 + 5 = 25.
  auto compaction = event_features(make_trace_text_event("compaction", "k", "t"), 7);
  ASSERT_EQ(compaction.size(), 69u);
  EXPECT_EQ(compaction[6], 1.0f);
  EXPECT_EQ(compaction[25], 1.0f);
  // The event's position is damped by a logarithm: ln(1 + 7) / 8 = 0.2599. At position 0 this
  // gives 0, as checked below.
  EXPECT_FLOAT_EQ(compaction[36], 0.2599f);
  auto other = event_features(make_trace_text_event("unknown", "k", "t"), 0);
  // A harness event outside the vocabulary sets none of the seven slots, instead of borrowing that
  // of another event.
  for (int i = 20; i <= 26; ++i) EXPECT_EQ(other[i], 0.0f) << i;
  EXPECT_EQ(other[36], 0.0f);
  auto result = event_features(*parse_trace_event(
      R"({"kind":"tool_result","status":"denied","parsed":{"tests":{"passed":2,"failed":0,"errors":0},"exception":"E"},"raw_len":9,"text":"abc"})"), 1);
  EXPECT_EQ(result[4], 1.0f);
  // `denied` is at position 2 of the statuses, so it sets 16 + 2 = 18.
  EXPECT_EQ(result[18], 1.0f);
  EXPECT_EQ(result[32], 0.0f);
  EXPECT_EQ(result[33], 1.0f);
  EXPECT_EQ(result[35], 1.0f);
  // Lengths are damped in the same way but divided by 10: ln(1 + 3) / 10 = 0.1386 for the three
  // characters of the text, and ln(1 + 9) / 10 = 0.2303 for `raw_len`.
  EXPECT_FLOAT_EQ(result[27], 0.1386f);
  EXPECT_FLOAT_EQ(result[28], 0.2303f);
}

TEST(PellomarInference, PrefixHashAndPlatt) {
  std::vector<TraceEvent> events{make_trace_text_event("a", "b", "c"), make_trace_text_event("d", "e", "f")};
  // A fresh session state must have the hash of an empty prefix, so that the first request of a
  // session matches the state it starts from.
  EXPECT_EQ(hash_trace_prefix(events, 0), PellomarSessionState().prefix_hash);
  EXPECT_NE(hash_trace_prefix(events, 1), hash_trace_prefix(events, 2));
  PellomarModelConfig config;
  config.groups = {"a", "b", "c"};
  config.platt = {{"corr", {1, 0}}, {"grp_b", {1, 0}}};
  // With the pair {1, 0} a logit of 0 stays 0, and its sigmoid is 0.5. Without a "corr" entry
  // there is no probability at all, not a default one.
  EXPECT_FLOAT_EQ(*platt_correction_probability(config.platt, 0), 0.5f);
  EXPECT_FALSE(platt_correction_probability({}, 0));
  // Only groups with a "grp_" entry in `platt` can be given a probability; "a" and "c" have none
  // and are left out.
  auto classes = collect_group_classes(config, {1, 0, 2, 5});
  ASSERT_EQ(classes.size(), 1u);
  EXPECT_EQ(classes[0].first, "b");
}

TEST(PellomarProtocol, WireForms) {
  PellomarResponse r;
  r.op = PellomarResponse::Op::scores;
  r.scores.logit_correction = 0.18f;
  // JSON has no infinity, so the writer puts null here.
  r.scores.p_correction = std::numeric_limits<float>::infinity();
  r.scores.classes = {{"x", 1.0f}};
  r.events = 3;
  EXPECT_EQ(response_json(r),
            R"({"op":"scores","scores":{"logit_correction":0.18,"p_correction":null,"logits":[],"classes":[["x",1]]},"events":3})");
  // The keys may come in a different order than they are written in, whole numbers are accepted
  // for floats, and the unknown `more` is ignored.
  auto read = read_reply(R"({"Ok":{"events":2,"scores":{"classes":[],"logits":[1],"p_correction":0.5,"logit_correction":0},"op":"scores","more":1}})");
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->events, 2u);
  // Reading is stricter than writing: the null that stands for a non-finite probability is refused
  // on the way back in.
  EXPECT_FALSE(read_reply(R"({"Ok":{"op":"scores","scores":{"logit_correction":0,"p_correction":null,"logits":[],"classes":[]},"events":1}})"));
  // A class is a pair of name and value, so an object in its place fails the reading.
  EXPECT_FALSE(read_reply(R"({"Ok":{"op":"scores","scores":{"logit_correction":0,"p_correction":1,"logits":[],"classes":[{"a":1}]},"events":1}})"));
  auto err = read_reply(R"({"Err":"boom: why"})");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().to_string(), "boom: why");

  PellomarRequest score;
  score.op = PellomarRequest::Op::score;
  score.session = "s";
  score.events = {make_trace_text_event("a", "b", "c")};
  auto env = read_envelope(envelope_json("t", score));
  ASSERT_TRUE(env) << env.error().to_string();
  EXPECT_EQ(env->token, "t");
  EXPECT_EQ(env->request.events, score.events);
  EXPECT_EQ(read_envelope(R"({"token":"t","request":{"op":"stop"}})").error().to_string(),
            "unknown variant `stop`, expected one of `ping`, `score`, `shutdown`");
}

// A known key given twice in one object fails the reading, in a request, a
// reply and every event; a key its record does not know may repeat, also one
// that another variant knows.
TEST(PellomarProtocol, KnownKeysGivenTwice) {
  const std::string scores = R"("scores":{"logit_correction":0,"p_correction":1,"logits":[],"classes":[]})";
  // Wraps one event in a full score request, so that repeated keys are tested where events really
  // arrive, inside an envelope.
  auto envelope = [](const std::string& event) {
    return read_envelope(R"({"token":"t","request":{"op":"score","session":"s","events":[)" + event + "]}}");
  };
  // An accepted reading gives an empty string, which is what `refusal` holds for the cases that
  // must be read.
  auto error = [](const auto& read) { return read ? std::string() : read.error().to_string(); };
  struct Case {
    std::string what;
    std::string refusal;  // empty: reads
    std::string text;
  };
  const Case cases[] = {
      {"op", "duplicate field `op`", error(read_envelope(R"({"token":"t","request":{"op":"score","op":"ping"}})"))},
      {"token", "duplicate field `token`",
       error(read_envelope(R"({"token":"t","token":"t","request":{"op":"ping"}})"))},
      {"ping's session", "", error(read_envelope(R"({"token":"t","request":{"op":"ping","session":1,"session":2}})"))},
      {"events", "duplicate field `events`",
       error(read_reply(R"({"Ok":{"op":"scores",)" + scores + R"(,"events":1,"events":2}})"))},
      {"scores' logits", "duplicate field `logits`",
       error(read_reply(R"({"Ok":{"op":"scores","scores":{"logit_correction":0,"p_correction":1,"logits":[],)"
                        R"("logits":[],"classes":[]},"events":1}})"))},
      {"ready's events", "", error(read_reply(R"({"Ok":{"op":"ready","model":"m","pid":1,"events":1,"events":2}})"))},
      {"kind", "duplicate field `kind`", error(envelope(R"({"kind":"user_turn","kind":"assistant","text":"a"})"))},
      {"text", "duplicate field `text`", error(envelope(R"({"kind":"user_turn","text":"a","text":"b"})"))},
      {"tests' errors", "duplicate field `errors`",
       error(envelope(R"({"kind":4,"status":"ok","parsed":{"tests":{"passed":1,"failed":0,"errors":0,"errors":0}}})"))},
      {"user turn's tool", "", error(envelope(R"({"kind":"user_turn","text":"a","tool":"x","tool":"y"})"))},
      {"unknown key", "", error(envelope(R"({"kind":"diff","path":"p","added":1,"removed":0,"x":1,"x":2})"))},
      {"one event", "duplicate field `path`",
       error(parse_trace_event(R"({"kind":"diff","path":"p","path":"q","added":1,"removed":0})"))},
      {"endpoint", "duplicate field `port`",
       error(read_endpoint_json(R"({"protocol":1,"model":"m","port":1,"port":2,"token":"t","pid":1})"))},
  };
  // The readings ran while the table was being filled, so only the texts are compared here; `what`
  // names the case that failed.
  for (const Case& c : cases) EXPECT_EQ(c.text, c.refusal) << c.what;
}

TEST(PellomarModel, ResolvesOnlyAbsoluteOrHomeFoldersAsLocal) {
  // Without a "#" the prefix is "onnx"; blanks around the name, and in the next case around the
  // "#", are removed.
  EXPECT_EQ(*resolve_pellomar_model("  zanth/pellomar "), "zanth/pellomar#onnx");
  EXPECT_EQ(*resolve_pellomar_model("zanth/pellomar # latest"), "zanth/pellomar#latest");
  EXPECT_EQ(*resolve_pellomar_model("a#b#c"), "a#b#c");
  // A "#" with nothing on one side is an error and does not fall back to the default prefix.
  for (const char* bad : {"", "  ", "#x", "x#"})
    EXPECT_EQ(resolve_pellomar_model(bad).error().to_string(), "Pellomar model repository and prefix must not be empty");
  // A relative name is never a folder, even when one of that name exists here.
  EXPECT_EQ(*resolve_pellomar_model("."), ".#onnx");
  // An absolute folder is returned in canonical form, without "..", so different spellings of one
  // folder give the same name.
  EXPECT_EQ(*resolve_pellomar_model(PELLOMAR_FIXTURE_DIR "/model/../model"),
            std::filesystem::canonical(PELLOMAR_FIXTURE_DIR "/model").string());
}

TEST(PellomarModel, MetadataChecks) {
  // A complete and valid export description, from which the cases below change one key at a time.
  // Its 69 features match the length of the vector that `event_features` returns.
  json meta = json::parse(R"({"format":1,"model":"m","d_vec":8,"d_feat":69,"window":3,"max_len":24,"max_chars":100,
    "summary":true,"req":true,"sources":["a"],"unknown_source":1,
    "kinds":["user_turn","assistant","thinking","tool_call","tool_result","diff","harness","session_end"],
    "ops":["read","edit","write","run","search","git","external","other"],"statuses":["ok","error","denied","interrupted"],
    "harness_events":["interrupt","denial","pivot","gate_verdict","permission_prompt","compaction","steer"],
    "n_labels":30,"groups":["g"],"platt":{}})");
  auto ok = parse_model_config(meta.dump());
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_TRUE(check_model_config(*ok));
  json array = json::array();
  for (auto& [k, v] : meta.items()) (void)k, (void)v;
  // The array form is read by position, so the keys are listed in the order of the fields; walking
  // over `meta` would give them in alphabetical order.
  for (const char* key : {"format", "model", "d_vec", "d_feat", "window", "max_len", "max_chars", "summary", "req",
                          "sources", "unknown_source", "kinds", "ops", "statuses", "harness_events", "n_labels",
                          "groups", "platt"})
    array.push_back(meta[key]);
  EXPECT_TRUE(parse_model_config(array.dump()));

  // Returns the first refusal, from the reading or from the check after it, and "ok" if both pass.
  // A discarded value stands for "leave this key out".
  auto variant = [&](const char* key, json value) {
    json m = meta;
    if (value.is_discarded()) m.erase(key);
    else m[key] = value;
    auto c = parse_model_config(m.dump());
    if (!c) return c.error().to_string();
    auto checked = check_model_config(*c);
    return checked ? std::string("ok") : checked.error().to_string();
  };
  const std::string layout = "pellomar export m has a feature layout this build does not render";
  // The format has a message of its own, while the layout cases that follow share one that names
  // the model.
  EXPECT_EQ(variant("format", 2), "pellomar export format 2 is not the supported 1");
  EXPECT_EQ(variant("d_feat", 70), layout);
  EXPECT_EQ(variant("window", 0), layout);
  EXPECT_EQ(variant("unknown_source", 0), layout);
  // The same names in another order are refused too: the position in the list decides which
  // feature slot an operation sets, so a swap would feed the model wrong inputs without any error.
  EXPECT_EQ(variant("ops", json::parse(R"(["edit","read","write","run","search","git","external","other"])")), layout);
  // Only the first 14 characters are compared, the length of "invalid length", which leaves the
  // rest of the message free.
  EXPECT_EQ(variant("platt", json::parse(R"({"corr":[1,2,3]})")).substr(0, 14), "invalid length");
  EXPECT_EQ(variant("platt", json(json::value_t::discarded)), "missing field `platt`");
}

}  // namespace
}  // namespace wendro::pellomar
