/*
 * Checks the command side of the team feature with plain values and no server: reading answers,
 * choosing a target and key, resolving arguments and printing results. Small builders produce JSON
 * bodies that are valid except for one chosen change, so an error can be traced to that change.
 * Most checks are tables of input and expected text, where a refusal is compared as a string
 * because the wording is part of what is tested. The tests share no state and can run in any
 * order.
 */
#include "wendro/team/command.hpp"

#include <gtest/gtest.h>

#include "wendro/team/command_print.hpp"

namespace wendro::team {
namespace command_cases {

// Builds a lesson object from default members, each value being raw JSON text. To replace a
// member, name it in `drop` and give its new form in `overrides_tail`, which must start with a
// comma: `,"flags":4294967296` with `flags` dropped moves the new value to the end of the object.
// A tail without a matching drop repeats the key, which is how the duplicate field case is made.
std::string lesson_json(const std::string& overrides_tail = "", const std::string& drop = "") {
  std::vector<std::pair<std::string, std::string>> members = {
      {"id", R"("l1")"},        {"scope", R"("team")"},      {"kind", R"("rule")"},   {"title", R"("T")"},
      {"content", R"("c")"},    {"quote", "null"},           {"project", "null"},     {"role", R"("dev")"},
      {"author", "null"},       {"importance", "1"},         {"use_count", "0"},      {"created", R"("c")"},
      {"last_used", R"("u")"},  {"outcome", R"("none")"},    {"flags", "0"},          {"can_delete", "true"},
  };
  std::string out = "{";
  for (const auto& [key, value] : members) {
    // `id+title` is a special value that removes two members at once, so the test can see which
    // missing field is reported first.
    if (key == drop || (drop == "id+title" && (key == "id" || key == "title"))) continue;
    // The opening brace alone has size 1, so the first member written gets no comma, even when
    // `id` is the one dropped.
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":" + value;
  }
  return out + overrides_tail + "}";
}

std::string lessons_body(const std::string& lesson) { return R"({"lessons":[)" + lesson + "]}"; }

// Folds success and failure into one string so that both kinds of case fit in the same table.
std::string read_outcome(const std::string& body) {
  auto list = deserialize_lesson_list(body);
  return list ? "ok" : list.error().to_string();
}

// Pins how strict the lesson reader is, since a looser reader would let wrong values through to
// the tables and the JSON output.
TEST(TeamAnswerReaders, LessonListIsReadStrictly) {
  // Unknown members are skipped at any depth shown here, and `ID` counts as unknown because names
  // match by case, leaving `id` missing. A member that is present but null is refused where a
  // string is required. 4294967296 is 2^32, one more than a u32 can hold. Whitespace after the
  // answer is accepted, other text is not.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"lessons":[]})", "ok"},
      {"null", "invalid type: null, expected struct LessonList at line 1 column 4"},
      {lessons_body(lesson_json()), "ok"},
      {lessons_body(lesson_json(R"(,"extra":{"deep":[1,{"x":[null]}]})")), "ok"},
      {lessons_body(lesson_json(R"(,"last_used":null)", "last_used")), "invalid type: null, expected a string"},
      {lessons_body(lesson_json(R"(,"scope":"scoped")", "scope")),
       "unknown variant `scoped`, expected one of `local`, `global`, `team_project`, `team`"},
      {lessons_body(lesson_json(R"(,"flags":4294967296)", "flags")),
       "invalid value: integer `4294967296`, expected u32"},
      {lessons_body(lesson_json(R"(,"use_count":-1)", "use_count")), "invalid value: integer `-1`, expected u64"},
      {lessons_body(lesson_json(R"(,"use_count":2.5)", "use_count")),
       "invalid type: floating point `2.5`, expected u64"},
      {lessons_body(lesson_json("", "id+title")), "missing field `id`"},
      {lessons_body(lesson_json(R"(,"id":"l1")")), "duplicate field `id`"},
      {lessons_body(lesson_json(R"(,"ID":"x")", "id")), "missing field `id`"},
      {lessons_body(lesson_json()) + " \n\t", "ok"},
      {lessons_body(lesson_json()) + " x", "trailing characters"},
  };
  for (const auto& [body, expected] : cases) {
    const std::string got = read_outcome(body);
    if (expected == "ok") {
      EXPECT_EQ(got, "ok") << body;
    } else {
      // `rfind(expected, 0)` can match only at position 0, so this is a test for a prefix. The
      // column depends on the length of the body and is left out of the table.
      EXPECT_EQ(got.rfind(expected, 0), 0u) << body << "\n got: " << got;
      // Every refusal must also say where it happened; the bodies built here hold no line break
      // before the error, so the line is 1.
      EXPECT_NE(got.find(" at line 1 column "), std::string::npos) << got;
    }
  }
  auto list = deserialize_lesson_list(lessons_body(lesson_json(R"(,"author":{"id":"p1","name":"Ann"})", "author")));
  ASSERT_TRUE(list) << list.error().to_string();
  // The body carries the integer `1`, so this also shows that a whole number is accepted for a
  // floating point field.
  EXPECT_EQ(list->lessons[0].importance, 1.0);
  EXPECT_FALSE(list->lessons[0].quote.has_value());
  EXPECT_EQ(list->lessons[0].author->name, "Ann");
}

// Both arguments are pasted in as raw JSON, so a caller passes the text `null` or a whole object
// or array, not a bare string.
std::string rules_body(const std::string& published, const std::string& history) {
  return R"({"rules":[{"id":"g1","name":"n","description":"d","text":null,"published":)" + published +
         R"(,"kind":"guidance","state":"trial","project":null,"domain":null,"team":null,"shadow_matches":0,)"
         R"("trial_uses":4,"successes":3,"failures":1,"control_successes":0,"control_failures":2,"reason":null,)"
         R"("history":)" + history +
         R"(,"created":"c","updated":"u","promoted":null,"retired":null,"can_retire":false}]})";
}

// Follows the reader into the records inside a rule, where the same strictness must hold as at the
// top level.
TEST(TeamAnswerReaders, RuleListNestedRecords) {
  const std::string history = R"([{"at":"a","event":"e","detail":"d"}])";
  auto plain = deserialize_rule_list(rules_body("null", history));
  ASSERT_TRUE(plain) << plain.error().to_string();
  EXPECT_FALSE(plain->rules[0].published.has_value());
  EXPECT_EQ(plain->rules[0].history.at(0).detail, "d");
  // An object for `published` and an empty history are both valid, so the refusals below come from
  // their contents and not from their presence.
  EXPECT_TRUE(deserialize_rule_list(rules_body(R"({"folder":"f","claude_link":true})", "[]")));
  // Each body spoils one argument and keeps the other valid: first a `published` object without
  // its second member, then a map where the history list belongs.
  const std::pair<std::string, std::string> refused[] = {
      {rules_body(R"({"folder":"f"})", history), "missing field `claude_link`"},
      {rules_body("null", "{}"), "invalid type: map, expected a sequence"},
  };
  for (const auto& [body, expected] : refused) {
    auto list = deserialize_rule_list(body);
    ASSERT_FALSE(list) << body;
    EXPECT_EQ(list.error().to_string().rfind(expected, 0), 0u) << list.error().to_string();
  }
}

// Covers the combinations of listed entries, `--team` and `--url` that decide which address and
// key a command uses.
TEST(TeamTarget, ChoiceFollowsEntriesTeamAndUrl) {
  const std::vector<config::TeamLink> none;
  const std::vector<config::TeamLink> one = {{.name = "alpha", .url = "https://a.example", .key = "ka"}};
  const std::vector<config::TeamLink> two = {one[0], {.name = "beta", .url = "https://b.example", .key = "kb"}};
  using O = std::optional<std::string>;
  struct Case {
    const std::vector<config::TeamLink>* teams;
    O team, url;
    std::string expected;  // "url|key" or the error
  };
  // A URL replaces only the address: with one entry, or with one chosen by name, that entry's key
  // is still used. With two entries and no name the choice is refused even when a URL is given, as
  // the key would be ambiguous. An unknown name is an error on its own, but with a URL it gives a
  // target without a key. Names match by case, so `Alpha` does not find `alpha`.
  const Case cases[] = {
      {&none, {}, {}, "no [[teams]] entry is listed: add one, or pass --url for an admin call"},
      {&none, {}, "https://x.example", "https://x.example|-"},
      {&one, {}, {}, "https://a.example|ka"},
      {&one, {}, "https://x.example", "https://x.example|ka"},
      {&two, {}, {}, "several teams are listed (`alpha`, `beta`): choose one with --team"},
      {&two, {}, "https://x.example", "several teams are listed (`alpha`, `beta`): choose one with --team"},
      {&two, "beta", {}, "https://b.example|kb"},
      {&two, "alpha", "https://x.example", "https://x.example|ka"},
      {&two, "Alpha", {}, "no [[teams]] entry is named `Alpha`; listed: `alpha`, `beta`"},
      {&two, "gamma", "https://x.example", "https://x.example|-"},
      {&none, "gamma", {}, "no [[teams]] entry is named `gamma`; none is listed"},
  };
  for (const Case& c : cases) {
    auto target = choose_team_target(*c.teams, c.team, c.url);
    // `-` marks a target without a key, which keeps that result distinct from one with a key.
    const std::string got = target ? target->url + "|" + target->key.value_or("-") : target.error().to_string();
    EXPECT_EQ(got, c.expected) << c.team.value_or("(no --team)") << " " << c.url.value_or("(no --url)");
  }
}

// Person and admin commands take their keys from different places, and neither key may stand in
// for the other.
TEST(TeamTarget, KeysForPersonAndAdmin) {
  const TeamTarget no_key{"https://x.example", std::nullopt};
  const TeamTarget with_key{"https://x.example", "wnk_person"};
  EXPECT_EQ(person_team_client(no_key).error().to_string(),
            "this command needs a person's key: add a [[teams]] entry for the server");
  EXPECT_TRUE(person_team_client(with_key));
  const std::string needs = "this command needs the admin key: set WENDRO_ADMIN_KEY";
  // Unset, empty, blank and not valid UTF-8 all count as no admin key and give one message. The
  // target does hold a person's key, so these cases also show that it is not used instead.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{" \t\n"},
        std::optional<std::string>{"\xff"}}) {
    auto client = admin_team_client(with_key, value);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().to_string(), needs);
  }
  // The newline at the end of the value does not spoil the key, and an admin client needs no
  // person's key in the target.
  EXPECT_TRUE(admin_team_client(no_key, std::string("wna_key\n")));
}

TEST(TeamCommandArguments, ProjectsAndPeople) {
  // The remote form and the plain form must give the same key, or one repository would be treated
  // as two projects. The user part and `.git` are dropped and the path is lowercased.
  EXPECT_EQ(resolve_project_key("git@git.example:Acme/API.git").value(), "git.example/acme/api");
  EXPECT_EQ(resolve_project_key("git.example/acme/api").value(), "git.example/acme/api");
  EXPECT_EQ(resolve_project_key("not a remote").error().to_string(),
            "`not a remote` is not a Git remote, such as git@git.example.com:owner/repo.git");

  // The second person's name equals the first person's id, and two people share the name `Bo`, so
  // both kinds of clash can be tried on one list.
  const std::vector<PersonView> people = {{"aaa", "Ann", "t", {}}, {"bbb", "aaa", "t", {}}, {"ccc", "Bo", "t", {}},
                                          {"ddd", "Bo", "t", {}}};
  EXPECT_EQ(resolve_person(people, "aaa")->id, "aaa");  // an id wins over a name
  EXPECT_EQ(resolve_person(people, "Ann")->id, "aaa");
  // A shared name is refused instead of taking the first match, since a command could otherwise
  // act on the wrong person.
  EXPECT_EQ(resolve_person(people, "Bo").error().to_string(),
            "more than one person is named `Bo`: use the id that `people` shows");
  EXPECT_EQ(resolve_person(people, "ann").error().to_string(), "no person has the id or name `ann`");
}

// Compares whole tables, so a change to a column width, a gap or a placeholder shows up here. The
// first flag asks for JSON and the last one for colour.
TEST(TeamOutput, Tables) {
  LessonList lessons;
  EXPECT_EQ(lesson_list_output(false, lessons, false).value(), "No lessons.\n");
  EXPECT_EQ(lesson_list_output(false, lessons, true).value(), "\x1b[2mNo lessons.\x1b[0m\n");
  EXPECT_EQ(lesson_list_output(true, lessons, false).value(), "{\n  \"lessons\": []\n}\n");

  const std::string sixty(60, 'x');
  // Only the first line of a title is shown; its 60 characters fit exactly, so nothing is cut.
  LessonView a{.id = "l1", .scope = TeamLessonScope::team_project, .kind = "rule", .title = sixty + "\nmore"};
  // This title has 61 characters, one too many, so it becomes 59 of them and an ellipsis, 60 in
  // all. The width counts characters, not bytes, as `é` takes two bytes.
  LessonView b{.id = "l22", .scope = TeamLessonScope::team, .kind = "k", .title = sixty + "é", .use_count = 7,
               .flags = 2};
  b.author = PersonRef{"p", "Ann"};
  b.project = "git.example/a/b";
  // The first line of this title is empty, so its cell is blank instead of showing the second
  // line.
  LessonView c{.id = "l3", .scope = TeamLessonScope::local, .kind = "k", .title = "\nsecond"};
  lessons.lessons = {a, b, c};
  const std::string table = lesson_list_output(false, lessons, false).value();
  // The title column is 60 wide and the word TITLE takes 5, which leaves 55 spaces.
  const std::string pad(55, ' ');
  EXPECT_EQ(table,
            "ID   SCOPE         KIND  TITLE" + pad + "  PROJECT          AUTHOR  USED  FLAGS\n"
            "l1   team_project  rule  " + sixty + "  -                -       0     0\n"
            "l22  team          k     " + std::string(59, 'x') + "…  git.example/a/b  Ann     7     2\n"
            "l3   local         k     " + std::string(60, ' ') + "  -                -       0     0\n");

  // Three keys for one person: used, revoked and never used. Only the revoked one is left out of
  // the active count, which gives 2.
  PeopleList people{{{"p1", "Ann", "2026-01-01T00:00:00Z",
                      {{"k1", "t1", "t2", std::nullopt}, {"k2", "t3", std::nullopt, "t4"}, {"k3", "t5", {}, {}}}}}};
  EXPECT_EQ(people_list_output(false, people, false).value(),
            "ID  NAME  ACTIVE KEYS  ADDED\n"
            "p1  Ann   2            2026-01-01T00:00:00Z\n"
            "\nKeys\n"
            "KEY  PERSON  CREATED  LAST USED  STATE\n"
            "k1   Ann     t1       t2         active\n"
            "k2   Ann     t3       -          revoked t4\n"
            "k3   Ann     t5       -          active\n");
  EXPECT_EQ(people_list_output(false, PeopleList{}, false).value(), "Nobody is added yet.\n\nKeys\nNo keys.\n");

  RuleList rules;
  // The applied column joins successes and failures as 3/1, and the withheld column joins the
  // control counts as 0/2, with the unset `control_successes` shown as 0.
  RuleView r{.id = "g1", .name = "n", .kind = "guidance", .state = "trial", .trial_uses = 4, .successes = 3,
             .failures = 1, .control_failures = 2};
  rules.rules = {r};
  EXPECT_EQ(rule_list_output(false, rules, false).value(),
            "ID  NAME  KIND      STATE  PROJECT  TRIALS  APPLIED PASS/FAIL  WITHHELD PASS/FAIL\n"
            "g1  n     guidance  trial  -        4       3/1                0/2\n");
}

TEST(TeamOutput, JsonAndConfirmations) {
  // The whole number 1 must come out as `1.0`, so the field keeps its floating point form in the
  // JSON.
  LessonList lessons{{LessonView{.id = "l1", .scope = TeamLessonScope::team, .importance = 1}}};
  const std::string json = lesson_list_output(true, lessons, true).value();
  EXPECT_NE(json.find("\n      \"author\": null,\n"), std::string::npos) << json;
  EXPECT_NE(json.find("\"importance\": 1.0,"), std::string::npos) << json;
  EXPECT_NE(json.find("\"scope\": \"team\","), std::string::npos) << json;
  // Colour was asked for in this call, but JSON output must stay free of escape codes so that
  // other programs can parse it.
  EXPECT_EQ(json.find('\x1b'), std::string::npos);

  const IssuedKey issued{{"p1", "Ann"}, "k1", "wnk_abc"};
  EXPECT_EQ(format_issued_key(false, "Added", issued),
            "Added Ann (person p1, key k1).\nKey: wnk_abc\n"
            "This key is shown only now: the server keeps only its hash, so it cannot show it again.\n");
  EXPECT_EQ(issued_key_json(issued).value(),
            "{\n  \"person\": {\n    \"id\": \"p1\",\n    \"name\": \"Ann\"\n  },\n  \"key_id\": \"k1\",\n"
            "  \"key\": \"wnk_abc\"\n}\n");
  // Texts from the server never carry a control character to the terminal.
  const IssuedKey hostile{{"p1", "Ann\x1b]0;x\x07"}, "k1", "wnk_abc"};
  EXPECT_EQ(format_issued_key(false, "Added", hostile).find('\x1b'), std::string::npos);
  LessonList painted{{LessonView{.id = "l1", .title = "\x1b[2Jgone"}}};
  // The escape character becomes U+FFFD, whose UTF-8 bytes are EF BF BD, and the rest stays as
  // harmless visible text.
  EXPECT_NE(lesson_list_output(false, painted, false).value().find("\xEF\xBF\xBD[2Jgone"), std::string::npos);
  // In JSON form both the message and the colour are dropped.
  EXPECT_EQ(team_success_output(true, true, "Revoked key k1."), "{\"ok\":true}\n");
  EXPECT_EQ(team_success_output(false, true, "Revoked key k1."), "\x1b[32mRevoked key k1.\x1b[0m\n");
}

}  // namespace command_cases
}  // namespace wendro::team
