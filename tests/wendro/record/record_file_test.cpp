/*
 * Checks the whole session record as text: long literals give the exact JSON for a full and for a
 * default record, and the tests read them, write them and compare byte for byte. Further tests pin
 * the error messages with their line and column, the nesting limit, and what the writer does with
 * text, paths and numbers that JSON cannot carry. The last test reads a written record through the
 * smaller saved-session view, which takes a stream and a handful of members. The literals are
 * built from one another, so their order in the file matters.
 */
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "wendro/record/record_file.hpp"
#include "wendro/record/saved_session.hpp"

namespace wendro::record {
namespace {

// A resolved request with its members filled, used twice in the full record: inside the second
// resolution and as the task of the previous resolution. It has to be defined before that record,
// because strings at namespace scope are initialized in the order they appear in the file.
const std::string kResolved =
    R"({"classification_failed":false,"original_request":"o","resolved_request":"r","scope":"FollowUp",)"
    R"("context_sources":["recent_history"],"resolution_evidence":[{"source":"recent_history","excerpt":"e",)"
    R"("speaker":"user"},{"source":"active_plan","excerpt":"f"}],"plan_relevant":true,"plan_at_turn_start":"",)"
    R"("forbids_verification":false,"verification_policy_update":"Forbid","answer_only":false,)"
    R"("evidence_conditions":["c"],"operational_constraints":[],"whole_targets":[],"unnamed_targets":["u"],)"
    R"("session_rules_update":{"add":["a"],"revoke":[{"rule":"r","evidence":"e"}]}})";

// The written forms of the blocks of a fresh record.
const std::string kEmptyLedger =
    R"({"unsettled_notes_sent":0,"last_noted_cases":[],"entries":[],"dropped":0,"next_sequence":0,)"
    R"("collapse_checkpoint":0,"mutated_paths":[],"tree_at_task_start":null,"tree_at_earlier_task_start":null,)"
    R"("tree_at_turn_start":null,"calls_ran":[],"earlier_calls_ran":[],"calls_running":{},)"
    R"("works_outside_calls":false,"recent_commands":[],"grounds":[],"ground_chars":0,"gate_checkpoint":0,)"
    R"("history":[]})";
// Fresh accounting. A wall time that was never measured in the background is null, while the
// blocking one starts at 0.
const std::string kEmptyAccounting =
    R"({"background_wall_time_ms":null,"turn_time":{"completed":0,"total_time_ms":0,"main_api_time_ms":0,)"
    R"("blocking_supervisor_time_ms":0},"background_runs":[],"kinds":{},"seams":{},"blocking_wall_time_ms":0})";
// The same text is used for the full and the default record, so the two do not differ in their
// authorization block.
const std::string kEmptyAuthorization =
    R"({"initialized":false,"users":[],"parent":null,"observations":[],"completed_actions":[],"checked":0,)"
    R"("blocked":0,"cached":0,"unavailable":0,"standing":{"users_covered":0,"rules":[],"static_key":"",)"
    R"("role_covered":""}})";
// A new turn as the writer spells it out. Absent optionals appear as null instead of being
// dropped, completion_gate_eligible is the flag that starts out true, and the evidence member
// takes in the empty ledger defined above, so a change to that text carries over to here.
const std::string kFreshTurn =
    R"({"turn_answers":[],"learning_injected":false,"active_user_rules":[],"stored_user_rules":[],)"
    R"("user_wide_rules":[],"used_memory_ids":[],"pending_recall":false,"learning_extracted":false,)"
    R"("learning_outcome":"unknown","last_self_report":null,"detectors":{"loop_window":[],"identical_rounds":0,)"
    R"("rounds_since_progress":[],"novelty_window":[],"seen":[],"seen_order":[],"verified_fp":null,)"
    R"("agent_dirty":false,"mutated_paths":[],"readback_only_clearance":false,"failed_commands":[],)"
    R"("failed_command_rounds":0},"gate_iterations":0,"completion_gate_eligible":true,"gate_deferred":false,)"
    R"("nudge_iterations":0,"final_message_sent_back":false,"edge_check_sent":false,"passed_tree":null,)"
    R"("gate_failed":false,"last_gate_gaps":[],"steer_pending":null,"steer_attempt":0,"steer_last_signal":"None",)"
    R"("last_steered_calls":null,"advise_notes":[],"advise_open":[],"advise_alarms":0,)"
    R"("last_self_report_reason":null,"last_self_report_handoff":null,"pending_plan_signal":null,)"
    R"("plan_evaluated":false,"planner_failed":false,"plan_evidence_checkpoint":0,"recalled_refs":[],)"
    R"("evidence":)" + kEmptyLedger + R"(,"gate_task":null,"specialist_brief":null,"active_memory_pack":null,)"
    R"("shown_lessons":{"ids":{},"in_history":{}},"turn_start_benefits":{"saved_tokens":0,"shortened":0,)"
    R"("sent_back":0,"fixed":0,"blocked":0},"sent_back_this_turn":false,"saved_pending":0,"saved_in_context":0})";

// Every member present, every optional form used once.
const std::string kFullRecord =
    R"({"info":{"name":"s1","created_at":1700000000,"model":"m","role":"dev","total_cost":2.0,"main_cost":0.25,)"
    R"("supervisor_accounting":)" + kEmptyAccounting + R"(,"anchor":{"intent":"fix","changes_made":["a"],"compactions_folded":2},)"
    R"("learning_stats":{"packs":1,"items":2,"tokens":3,"used":4,"credit_positive":5,"credit_negative":6,)"
    R"("used_without_verdict":7},"verification_policy":"forbidden","session_rules":["r1","r1"],"authorization":)" + kEmptyAuthorization + R"(,)"
    R"("evidence":)" + kEmptyLedger + R"(},)"
    R"("messages":[{"role":"user","content":"h\u00e9llo \"q\"\n\u0001/","timestamp":18446744073709551615,"cached":false},)"
    R"({"role":"assistant","content":"","timestamp":5,"cached":true,"cache_ttl":"1h","tool_call_id":"c1","name":"t",)"
    R"("tool_calls":[{"a":1,"b":[true,null,-3,1.5e+20]}],"provider_items":{"x":"y"},"images":[{"data":{"Base64":"AAA="},)"
    R"("media_type":"image/png","source_type":"Clipboard","dimensions":[640,480],"size_bytes":null},)"
    R"({"data":{"Url":"http://x/y.png"},"media_type":"image/png","source_type":{"File":"/tmp/a b.png"},)"
    R"("dimensions":null,"size_bytes":12}],"videos":[{"data":{"Url":"u"},"media_type":"video/mp4","source_type":"Url",)"
    R"("dimensions":null,"size_bytes":null,"duration_secs":2.5}],"thinking":{"content":"c","tokens":3},"id":"m2"}],)"
    R"("turn":)" + kFreshTurn + R"(,)"
    R"("client":{"name":"agent","version":"1.2"},"agent_model":"gpt",)"
    R"("allowed_effects":{"request.before":["pin","note"],"turn.end":[]},"parent_session_id":null,"workdir":"/w",)"
    R"("project":"p","git_remote":"git@x:y","tools":[{"name":"plan","server":"s","description":"d",)"
    R"("parameters":{"type":"object"},"read_only":true},{"name":"t2","server":"s","description":"","parameters":null}],)"
    R"("active_skills":["sk"],"plan":{"title":"T","tasks":[{"title":"a","done_when":"b","done":false},)"
    R"({"title":"c","done_when":"d","done":true,"valid_if":"e","valid":false}],"current":1,"touched_at":9,)"
    R"("task_start_index":3},"status":{"state":"progressing","focus":"f","carry":["k"],"fields":{"a":1,"b":{"c":[]}}},)"
    R"("plan_error":"oops","interactive":true,"can_read_saved_output":true,"inherited":{"k":[1,"2",{}]},)"
    R"("capabilities":["c"],"context_files":["AGENTS.md"],"guard_messages":{"a":"b"},)"
    R"("guard_calls":{"calls":[[null,{"x":1}],["n",5]],"servers":["s1","s2"]},)"
    R"("guidance_bindings":[{"id":"g","shadow":false,"path":"/g.md"}],)"
    R"("rule_exposure":{"treatment":{"reached":["a","b"],"pending":[]},"control":{"reached":[],"pending":["c"]}},)"
    R"("call_sequences":{"x":18446744073709551615},"project_kind":{"Team":{"committers":3}},)"
    R"("team":{"name":"tm","project":"pk"},"carried_summary":"cs","goal":"g","kept_prompt":0,)"
    R"("resolutions":[{"text":"do","classification_started":true,"joining":false,"plan":""},)"
    R"({"text":"t","classification_started":false,"joining":true,"plan":"p","resolved":)" +
    kResolved +
    R"(}],"open_user_request":false,"prior_answers":["x"],)"
    R"("previous_resolution":{"task":)" +
    kResolved +
    R"(,"passed_tree":null,"policy":"allowed","rules":["r"]},)"
    R"("sent_pins":{"a":{"name":"a"},"b":{"name":"b","text":"t","items":["plain",{"text":"l","label":"L"},)"
    R"({"text":"r","from_request":true}],"standing":true}},)"
    R"("inject":{"loaded":["x","y"],"live":{"s1":{"rev":"r1","tokens":10}}},"idle_extracted_messages":7,)"
    R"("pending_usage":[{"label":"l","calls":1,"input_tokens":2,"output_tokens":3,"reasoning_tokens":0,)"
    R"("cost":0.00001,"wall_ms":4,"blocking":true}]})";

// What an empty record turns into once it is saved. The anchor collapses to an empty object and
// open_user_request has no key at all, although the full record writes it as false; the other
// optional members of the record show as null.
const std::string kDefaultRecord =
    R"({"info":{"name":"","created_at":0,"model":"","role":"","total_cost":0.0,"main_cost":null,)"
    R"("supervisor_accounting":)" + kEmptyAccounting + R"(,"anchor":{},"learning_stats":{"packs":0,"items":0,"tokens":0,"used":0,)"
    R"("credit_positive":0,"credit_negative":0,"used_without_verdict":0},"verification_policy":"unspecified",)"
    R"("session_rules":[],"authorization":)" + kEmptyAuthorization + R"(,"evidence":)" + kEmptyLedger +
    R"(},"messages":[],"turn":)" + kFreshTurn + R"(,"client":null,)"
    R"("agent_model":null,"allowed_effects":{},"parent_session_id":null,"workdir":"","project":"",)"
    R"("git_remote":null,"tools":[],"active_skills":[],"plan":null,"status":null,"plan_error":null,)"
    R"("interactive":null,"can_read_saved_output":false,"inherited":null,"capabilities":[],"context_files":[],)"
    R"("guard_messages":{},"guard_calls":{"calls":[],"servers":[]},"guidance_bindings":[],)"
    R"("rule_exposure":{"treatment":{"reached":[],"pending":[]},"control":{"reached":[],"pending":[]}},)"
    R"("call_sequences":{},"project_kind":"Personal","team":null,"carried_summary":null,"goal":null,)"
    R"("kept_prompt":null,"resolutions":[],"prior_answers":[],"previous_resolution":null,"sent_pins":{},)"
    R"("inject":{"loaded":[],"live":{}},"idle_extracted_messages":0,"pending_usage":[]})";

// Writes a record or marks the test as failed. It uses EXPECT because ASSERT returns without a
// value and so cannot stand in a function that returns a string. The error text is only built when
// the check fails, since a successful result has no error to ask for.
std::string write(const RecordFile& record) {
  std::string out;
  auto r = serialize_record_file(record, out);
  EXPECT_TRUE(r) << r.error().to_string();
  return out;
}

TEST(RecordFile, GoldenRoundTripIsByteIdentical) {
  // The fixture spells é as an escape; the writer keeps it as UTF-8.
  auto first = read_record_file(kFullRecord);
  // ASSERT and not EXPECT, because the lines below dereference the result.
  ASSERT_TRUE(first) << first.error().to_string();
  std::string written = write(*first);
  std::string expected = kFullRecord;
  expected.replace(expected.find("\\u00e9"), 6, "\xC3\xA9");
  EXPECT_EQ(written, expected);
  auto second = read_record_file(written);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_EQ(*second, *first);
  // Writing what was just read gives the same bytes again, so repeated saving does not alter a
  // record.
  EXPECT_EQ(write(*second), written);
  // The same record through a parsed value reads alike.
  auto tree = codec::read_value<RecordFile>(nlohmann::json::parse(written));
  ASSERT_TRUE(tree) << tree.error().to_string();
  EXPECT_EQ(*tree, *first);
}

TEST(RecordFile, DefaultRecordFromEmptyObjectAndArray) {
  // Member names are case-sensitive: Info is an unknown key, and its value 5 is passed over
  // without being checked against the type of info. Whitespace around and inside the empty object
  // makes no difference.
  for (std::string_view text : {"{}", "[]", " \n{ } \t", R"({"Info":5})"}) {
    auto r = read_record_file(text);
    ASSERT_TRUE(r) << text << ": " << r.error().to_string();
    EXPECT_EQ(*r, default_record_file()) << text;
    EXPECT_EQ(write(*r), kDefaultRecord);
  }
  // The array form may stop after its first element. That element is the info block, which needs
  // these five members, and the remaining 37 places take their defaults.
  auto one = read_record_file(R"([{"name":"n","created_at":1,"model":"m","role":"r","total_cost":1}])");
  ASSERT_TRUE(one) << one.error().to_string();
  EXPECT_EQ(one->info.name, "n");
  EXPECT_EQ(one->project_kind, ProjectKind::personal());
}

// Derives the positional form from the written object, so the test follows the writer's member
// order and needs no second hand-written literal.
TEST(RecordFile, ArrayFormFillsMembersInOrder) {
  auto full = read_record_file(kFullRecord);
  ASSERT_TRUE(full);
  // The written object's values, in order, make the array form of the same record.
  auto object = nlohmann::ordered_json::parse(write(*full));
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (auto& [key, value] : object.items()) {
    if (key == "open_user_request") continue;  // left out so the positions stay those of the table
    array.push_back(value);
  }
  ASSERT_EQ(array.size(), 37u);
  // Puts the skipped value back at its position, between resolutions at index 30 and
  // prior_answers, which makes 38 elements. It has to be false to equal the full record.
  array.insert(array.begin() + 31, false);
  auto from_array = read_record_file(array.dump());
  ASSERT_TRUE(from_array) << from_array.error().to_string();
  EXPECT_EQ(*from_array, *full);
  // One element more than there are members is an error. Only the first 19 characters, the words
  // themselves, are compared, because the column depends on the length of the whole text.
  array.push_back(0);
  EXPECT_EQ(read_record_file(array.dump()).error().to_string().substr(0, 19), "trailing characters");
}

// Pins full messages with line and column, so they show where reading stops and which of two
// errors is reported first. Columns count from 1, and column 0 stands for the start of a line
// before any character is read.
TEST(RecordFile, TopLevelMessages) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Some texts hold two errors, and the earlier one wins: an empty info fails on its missing name
  // before the second info is seen, and [{} fails on the name before the missing bracket. The
  // repeated workdir is reported at the end of its key, column 24, before the value. Unknown
  // members are passed over but still have to be valid JSON, as [1,] shows. One more than the
  // largest u64 is read as floating point and refused as such.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"null", "invalid type: null, expected struct RecordFile at line 1 column 4"},
      {"12", "invalid type: integer `12`, expected struct RecordFile at line 1 column 2"},
      {"\"x\"", "invalid type: string \"x\", expected struct RecordFile at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected struct RecordFile at line 1 column 4"},
      {"x", "expected value at line 1 column 1"},
      {"{} x", "trailing characters at line 1 column 4"},
      {R"([{"name":"n","created_at":1,"model":"m","role":"r","total_cost":1},])", "trailing comma at line 1 column 68"},
      {"[{}", "missing field `name` at line 1 column 3"},
      {"[[\"n\",1,\"m\",\"r\",1]", "EOF while parsing a list at line 1 column 18"},
      {"[[\"n\",1,\"m\",\"r\",1] 5", "expected `,` or `]` at line 1 column 20"},
      {"[[\"n\",1,\"m\",\"r\",1],", "EOF while parsing a value at line 1 column 19"},
      {R"({"info":{},"info":{}})", "missing field `name` at line 1 column 10"},
      {R"({"workdir":"a","workdir":"a"})", "duplicate field `workdir` at line 1 column 24"},
      {R"({"workdir":null})", "invalid type: null, expected a string at line 1 column 15"},
      {R"({"can_read_saved_output":null})", "invalid type: null, expected a boolean at line 1 column 29"},
      {R"({"kept_prompt":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 17"},
      {R"({"kept_prompt":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 18"},
      {R"({"idle_extracted_messages":2.0})", "invalid type: floating point `2.0`, expected u64 at line 1 column 30"},
      {R"({"idle_extracted_messages":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e+19`, expected u64 at line 1 column 47"},
      {R"({"x":[1,]})", "expected value at line 1 column 9"},
      {R"({"project_kind":"Team"})", "invalid type: unit variant, expected struct variant at line 1 column 23"},
      {R"({"project_kind":null})", "expected value at line 1 column 17"},
      {R"({"messages":null})", "invalid type: null, expected a sequence at line 1 column 16"},
      {R"({"status":{"state":"s","carry":null}})", "invalid type: null, expected a sequence at line 1 column 35"},
      {"{\"goal\":\"\xff\"}", "invalid unicode code point at line 1 column 11"},
      {"{\"goal\":\"a\nb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
  };
  for (const auto& c : cases) {
    auto r = read_record_file(c.text);
    // Stops at the first text that is accepted, since asking a successful result for its error has
    // no meaning.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
}

TEST(RecordFile, MemberForms) {
  // Collects forms that are accepted: explicit null for optional members, a repeated key inside a
  // map, an integer where a fraction is stored, and a member name spelled with an escape. That
  // name has to be decoded before it is matched, or info would be passed over as unknown.
  auto r = read_record_file(
      R"({"interactive":null,"git_remote":null,"kept_prompt":0,"inherited":[1,{"b":2,"a":[]}],)"
      R"("idle_extracted_messages":18446744073709551615,"guard_messages":{"a":"1","a":"2"},"\u0069nfo":)"
      R"({"name":"n","created_at":1,"model":"m","role":"r","total_cost":3}})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(r->interactive);
  EXPECT_FALSE(r->git_remote);
  // Zero is a value here and not the same as null, so the optional has to be filled.
  EXPECT_EQ(r->kept_prompt, 0u);
  EXPECT_EQ(r->idle_extracted_messages, UINT64_MAX);
  // The later of two equal map keys wins, whereas a repeated member of the record is refused.
  EXPECT_EQ(r->guard_messages.at("a"), "2");
  EXPECT_EQ(r->info.name, "n");
  EXPECT_EQ(r->info.total_cost, 3.0);
  ASSERT_TRUE(r->inherited);
  // Free-form values are kept as they are apart from the key order in objects, which becomes
  // sorted.
  EXPECT_EQ(*codec::to_json_text(*r->inherited), R"([1,{"a":[],"b":2}])");
}

TEST(RecordFile, DeepNestingIsRefusedWherever) {
  // The brackets are never closed, so the limit has to be noticed on the way down. A reader that
  // recursed without counting could use up the stack first.
  const std::string deep(100000, '[');
  // The limit is tried on four routes: a free-form member, an unknown member that is skipped, a
  // value inside a message and a value inside the status fields. The column differs with the
  // prefix, so only the start of the position is compared.
  for (std::string prefix : {std::string(R"({"inherited":)"), std::string(R"({"unknown":)"),
                             std::string(R"({"messages":[{"role":"r","content":"c","timestamp":1,"tool_calls":)"),
                             std::string(R"({"status":{"state":"s","fields":{"a":)")}) {
    auto r = read_record_file(prefix + deep);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().to_string().find("recursion limit exceeded at line 1 column"), std::string::npos)
        << r.error().to_string();
  }
  // The record itself takes one level: 127 levels in all fit.
  std::string fits = R"({"inherited":)" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_TRUE(read_record_file(fits));
  // One array more makes 128 levels with the record's own object. The prefix is 13 characters
  // long, so the 127th bracket, the one that goes too far, stands at column 140.
  std::string too_deep = R"({"inherited":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(read_record_file(too_deep).error().to_string(), "recursion limit exceeded at line 1 column 140");
}

// A path with a byte that is not UTF-8 stops the write with an error. Ordinary text is treated
// differently, as the next test shows: there the byte is replaced and the write goes on.
TEST(RecordFile, WriterRefusesPathsThatAreNotUtf8) {
  RecordFile record = default_record_file();
  record.guidance_bindings.push_back({"g", false, std::filesystem::path("/a\xff")});
  std::string out;
  auto r = serialize_record_file(record, out);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "path contains invalid UTF-8 characters");
}

TEST(RecordFile, WriterKeepsTextReadable) {
  RecordFile record = default_record_file();
  record.project = "bad \xff byte";
  record.info.total_cost = std::numeric_limits<double>::quiet_NaN();
  std::string out = write(record);
  // The three bytes are U+FFFD, the replacement character, in the place of the single bad byte;
  // the text around it is unchanged.
  EXPECT_NE(out.find("\"project\":\"bad \xEF\xBF\xBD byte\""), std::string::npos);
  // JSON has no way to write NaN, so the number becomes null.
  EXPECT_NE(out.find("\"total_cost\":null"), std::string::npos);
}

// The reason shown to the user is kept to one line and to 300 characters. Line feeds and carriage
// returns each become a space.
TEST(RecordFile, NoticeCountsCharacters) {
  const std::string prefix = "Wendro could not read its saved record of this session and started a new one: ";
  EXPECT_EQ(unreadable_record_notice("a\nb\rc"), prefix + "a b c");
  std::string exact;
  // Each letter takes two bytes, so this is 300 characters in 600 bytes. A limit that counted
  // bytes would cut it, and could cut through the middle of a letter.
  for (int i = 0; i < 300; ++i) exact += "é";
  EXPECT_EQ(unreadable_record_notice(exact), prefix + exact);
  std::string longer = exact + "x";
  std::string cut;
  // With 301 characters the text is cut to 299 and the ellipsis takes the last place, so the
  // result is again 300 characters.
  for (int i = 0; i < 299; ++i) cut += "é";
  EXPECT_EQ(unreadable_record_notice(longer), prefix + cut + "…");
  EXPECT_EQ(unreadable_record(std::filesystem::path("/d/s.json"), "bad").to_string(), "Failed to parse /d/s.json: bad");
}

TEST(SavedSession, ReadsTheViewOfAWrittenRecord) {
  auto full = read_record_file(kFullRecord);
  ASSERT_TRUE(full);
  // The blank and the line break after the record have to be accepted, unlike the stray x in one
  // of the refused texts below.
  std::istringstream in(write(*full) + " \n");
  auto s = read_saved_session(in);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(s->info.name, "s1");
  EXPECT_EQ(s->info.role, "dev");
  EXPECT_EQ(s->interactive, true);
  EXPECT_EQ(s->project, "p");
  // The view reads messages in full, so they compare equal to those of the complete record.
  EXPECT_EQ(s->messages, full->messages);

  // The first three differ from a readable text in one point each: null messages, messages given
  // twice, and text after the end. The last two are an array, a form the full record does accept
  // in general, and an empty stream.
  for (std::string bad : {R"({"info":{"name":"n","role":"r"},"project":"p","messages":null})",
                          R"({"info":{"name":"n","role":"r"},"project":"p","messages":[],"messages":[]})",
                          R"({"info":{"name":"n","role":"r"},"project":"p","messages":[]} x)",
                          R"(["x"])", ""}) {
    std::istringstream bad_in(bad);
    EXPECT_FALSE(read_saved_session(bad_in)) << bad;
  }
  // Passed-over members may nest without limit.
  std::istringstream deep_in(R"({"turn":)" + std::string(500, '[') + std::string(500, ']') +
                             R"(,"info":{"name":"n","role":"r"},"project":"p","messages":[]})");
  // The 500 levels sit in turn, which this view does not need. The full record's reader counts
  // levels in members it skips too, and refuses anything deeper than 127.
  EXPECT_TRUE(read_saved_session(deep_in));
}

}  // namespace
}  // namespace wendro::record
