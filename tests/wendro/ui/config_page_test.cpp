// The configuration page in process: the view of a text, the draft reader,
// validation and save under the lock, and the model choice route.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/harness.hpp"
#include "tests/support/http_fake.hpp"
#include "wendro/config/load.hpp"
#include "wendro/config/model_choice.hpp"
#include "wendro/core/sha256.hpp"
#include "wendro/ui/config_page.hpp"
#include "wendro/ui/server.hpp"

namespace wendro::ui {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_text;
using testing::write_text;

// Parsing the dump again gives plain json, which sorts its keys, so the comparisons below do not
// depend on the order in which the page was built.
json view(const std::string& text) { return json::parse(config_page_from_text(text).dump()); }

TEST(ConfigView, RevisionVersionAndUnsupportedPaths) {
  auto empty = view("");
  // A revision is the first 16 hex digits of the SHA-256 of the text, so any changed byte gives
  // another one.
  EXPECT_EQ(empty["revision"], sha256::hex_digest("").substr(0, 16));
  EXPECT_TRUE(empty["sections"].empty());
  EXPECT_TRUE(empty["version"].is_null());
  // An empty text still gives a page, only one marked as not valid.
  EXPECT_FALSE(empty["valid"]);

  auto only_version = view("version = 6\n");
  EXPECT_EQ(only_version["version"], 6);
  // `version` is shown on its own and counts neither as a section nor as unsupported.
  EXPECT_TRUE(only_version["sections"].empty());
  EXPECT_TRUE(only_version["unsupported"].empty());

  // One text mixing what the form can show with what it cannot: a number given as a string, an
  // unknown key in a section, an unknown key in a team, and an infinite number.
  auto page = view(
      "log_level = \"debug\"\n"
      "[inject]\n# Files\n# ====\n#\n# at most\nmax_files = \"8\"\nmax_depth = 3\n"
      "[gate]\nextra = 1\n"
      "[learning.evolution]\ncost_per_gain = inf\n"
      "[[teams]]\nname = \"t\"\nurl = \"https://t.x\"\nkey = \"abc\"\nfolders = [\"/srv\"]\nnote = \"n\"\n");
  std::vector<std::string> keys;
  for (auto& [key, value] : page.items()) keys.push_back(key);
  // Asks the page directly, because view() would have sorted the keys and hidden which comes
  // first.
  EXPECT_EQ(config_page_from_text("").begin().key(), "revision");
  // The team's path leads the list although [[teams]] stands last in the text, so this is not file
  // order.
  EXPECT_EQ(page["unsupported"], json({"teams[0].note", "inject.max_files", "gate.extra"}));
  const auto& sections = page["sections"];
  // The unnamed top level, inject and learning.evolution. [gate] has only an unsupported key and
  // so gets no section.
  ASSERT_EQ(sections.size(), 3u) << sections.dump();
  EXPECT_EQ(sections[0]["name"], "");
  EXPECT_EQ(sections[0]["fields"][0],
            json::parse(R"({"path":"log_level","kind":"enum","value":"debug","choices":["none","info","debug"],
                            "comment":null,"line":1})"));
  // name, url, key and folders; `note` is listed as unsupported instead. Teams hang under the
  // unnamed section.
  EXPECT_EQ(sections[0]["teams"][0]["fields"].size(), 4u);
  EXPECT_EQ(sections[1]["name"], "inject");
  // max_files was set aside for its type, so max_depth moves up to index 0.
  EXPECT_EQ(sections[1]["fields"][0]["path"], "inject.max_depth");
  EXPECT_EQ(sections[2]["name"], "learning.evolution");
  // JSON has no infinity, so the value arrives as null while the field itself stays in the list.
  EXPECT_TRUE(sections[2]["fields"][0]["value"].is_null());
  auto comment = view("[inject]\n# Files\n# ====\n#\n# at most\nmax_files = 8\n")["sections"][0]["fields"][0];
  // The ruler line `# ====` and the bare `#` are dropped, and the remaining lines are joined by a
  // newline.
  EXPECT_EQ(comment["comment"], "Files\nat most");
  EXPECT_EQ(comment["line"], 6);
}

TEST(ConfigView, TheDefaultFileIsAllFields) {
  testing::TempDir temp;
  // With WENDRO_CONFIG_PATH unset the path follows from the data directory, so the developer's own
  // file is not touched.
  testing::ScopedEnv env{{"WENDRO_DATA_DIR", (temp / "data").string()}, {"WENDRO_CONFIG_PATH", std::nullopt}};
  // The first load in an empty data directory writes the default file that is read next.
  ASSERT_TRUE(config::load_config());
  auto page = view(read_text(temp / "data" / "config" / "config.toml"));
  EXPECT_TRUE(page["valid"]);
  EXPECT_TRUE(page["unsupported"].empty()) << page["unsupported"].dump();
  EXPECT_EQ(page["version"], 6);
}

TEST(ConfigView, ErrorMessagesAreOneLineWithTeamKeysMasked) {
  // Of the parser's five lines only the position and the last line are kept; the source excerpt
  // between them is dropped.
  EXPECT_EQ(config_error_message(Error("TOML parse error at line 3, column 5\n  |\n3 | x = \n  |     ^\nexpected a value\n"), ""),
            "line 3, column 5: expected a value");
  const std::string text = "[[teams]]\nkey = \"team-key-1\"\n[[teams]]\nkey = \"abc\"\n";
  // The keys to mask are taken from the text passed along. The ten-character key becomes four
  // bullets, so its length does not show, while the three-character `abc` is left as it is.
  EXPECT_EQ(config_error_message(Error("team key team-key-1 and abc are wrong"), text),
            "team key \u2022\u2022\u2022\u2022 and abc are wrong");
}

TEST(ConfigDrafts, TheBodyReaderRefusesWhatIsNotADraft) {
  struct Case {
    std::optional<std::string> body;
    // Only the beginning is compared, so the rest of the parser's message may vary.
    std::string starts;
  };
  const std::string prefix = "The body is not a draft this page can read: ";
  for (const Case& c : std::vector<Case>{{std::nullopt, "The call carries no body."},
                                         {"{", prefix},
                                         {R"({"mode":"raw","revision":"x","raw":"","extra":1})", prefix + "unknown field `extra`"},
                                         {R"({"mode":"form","revision":"x"})", prefix + "missing field `edits`"},
                                         {R"({"mode":"yaml","revision":"x"})", prefix + "unknown variant `yaml`"},
                                         {R"({"mode":"form","revision":"x","edits":[{"kind":"value","path":"a"}]})",
                                          prefix + "missing field `value`"}}) {
    auto read = read_config_draft_body(c.body);
    // The reader returns either a failure ready to be sent or a draft, never both.
    ASSERT_TRUE(std::holds_alternative<ApiFailure>(read));
    EXPECT_EQ(std::get<ApiFailure>(read).status, 400);
    EXPECT_TRUE(std::get<ApiFailure>(read).message.starts_with(c.starts)) << std::get<ApiFailure>(read).message;
  }
  // `mode` comes last here and `kind` after the value it describes: the reader must not depend on
  // the order of the keys.
  auto ok = read_config_draft_body(R"({"edits":[{"value":3,"path":"inject.max_files","kind":"value"}],"revision":"r","mode":"form"})");
  ASSERT_TRUE(std::holds_alternative<config::ConfigDraft>(ok));
  EXPECT_EQ(std::get<config::ConfigDraft>(ok).edits[0].path, "inject.max_files");
}

// Gives each test its own data directory and home with a default configuration file, and sends
// requests straight to the route handler without a socket.
class ConfigRoutes : public ::testing::Test {
 protected:
  // Has to stay the first member: env and file are initialized from it, and members are built in
  // the order of their declaration.
  testing::TempDir temp;
  testing::ScopedEnv env{{"WENDRO_DATA_DIR", (temp / "data").string()},
                         {"WENDRO_CONFIG_PATH", std::nullopt},
                         {"HOME", (temp / "home").string()}};
  std::shared_ptr<UiServerState> state = std::make_shared<UiServerState>();
  fs::path file = temp / "data" / "config" / "config.toml";

  // Writes the default file; a failed assertion here keeps the test body from running.
  void SetUp() override { ASSERT_TRUE(config::load_config()); }

  // Splits the target at the first `?`, so `/v1/config/models?kind=main` gives that path and the
  // query `kind=main`, still percent-encoded. Without a `?` the query is left at its default.
  HttpAnswer call(const std::string& method, const std::string& target, std::optional<std::string> body = std::nullopt) {
    ApiRequest request;
    request.method = method;
    auto q = target.find('?');
    request.path = target.substr(0, q);
    if (q != std::string::npos) request.query = target.substr(q + 1);
    request.body = std::move(body);
    return answer_api_call(*state, request);
  }
  // Builds the body of a form draft; the revision tells the server which text the edits were made
  // against.
  std::string form(const std::string& revision, json edits) {
    return json{{"mode", "form"}, {"revision", revision}, {"edits", std::move(edits)}}.dump();
  }
};

// Follows one edit through reading, validating and saving, then sends the same draft again.
TEST_F(ConfigRoutes, AFormEditChangesOnlyItsValueAndAStaleRevisionIsRefused) {
  std::string text = read_text(file);
  const std::string from = "max_files = 200";
  ASSERT_NE(text.find(from), std::string::npos);
  // The trailing comment and its odd spacing are there to show that a save leaves the rest of the
  // line alone.
  text.replace(text.find(from), from.size(), "max_files = 8   # how many files");
  write_text(file, text);
  ::chmod(file.c_str(), 0640);
  // Taken after the edit on disk, so it matches what the server will read.
  const std::string old_revision = config_revision(text);

  auto got = json::parse(call("GET", "/v1/config").body);
  EXPECT_EQ(got["revision"], old_revision);
  EXPECT_EQ(got["path"], file.string());
  EXPECT_EQ(got["server"], json::parse(R"({"path":"","running":false})"));

  const std::string draft = form(old_revision, {{{"kind", "value"}, {"path", "inject.max_files"}, {"value", 12}}});
  auto validated = call("POST", "/v1/config/validate", draft);
  ASSERT_EQ(validated.status, 200u) << validated.body;
  EXPECT_EQ(read_text(file), text);  // validation writes nothing

  auto saved = call("PUT", "/v1/config", draft);
  ASSERT_EQ(saved.status, 200u) << saved.body;
  std::string expected = text;
  // The 14 characters include one space after the 8, so the match cannot be the start of a longer
  // number; the other two spaces before the comment stay.
  expected.replace(expected.find("max_files = 8 "), 14, "max_files = 12 ");
  EXPECT_EQ(read_text(file), expected);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mode set above is not the usual default, so a save that lost the permissions would show
  // here.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  auto page = json::parse(saved.body);
  EXPECT_EQ(page["application"],
            json::parse(R"({"state":"next_start","message":"Saved. A server that runs now keeps its settings until it starts again."})"));
  EXPECT_EQ(page["revision"], config_revision(expected));
  // The lock file lies next to the configuration and remains after the save.
  EXPECT_TRUE(fs::exists(file.parent_path() / ".config.toml.lock"));

  // The first save changed the revision, so the same draft now names an old text and is answered
  // with 409 instead of being applied twice.
  auto stale = call("PUT", "/v1/config", draft);
  EXPECT_EQ(stale.status, 409u);
  EXPECT_EQ(stale.body, R"({"error":"The file changed on disk since it was read. Your edits are kept."})");
  EXPECT_EQ(read_text(file), expected);
}

TEST_F(ConfigRoutes, RefusalsOfDrafts) {
  const std::string text = read_text(file);
  // Current for every case, so each refusal comes from the content of the draft and not from a
  // stale revision.
  const std::string revision = config_revision(text);
  struct Case {
    std::string body;
    unsigned status;
    std::string error;
  };
  // A raw draft carries the whole file, so the version has to be compared between the texts; the
  // form is refused by path alone.
  std::string bumped = text;
  bumped.replace(bumped.find("version = 6"), 11, "version = 7");
  // The form cases stop at different checks: a read-only path, a value of the wrong type, a path
  // without a field, and last a value of the right type that breaks the section's own limit (0,
  // where at least 1 is needed).
  const std::vector<Case> cases{
      {json{{"mode", "raw"}, {"revision", revision}, {"raw", bumped}}.dump(), 422,
       "`version` is read-only: it names the layout of the file, and only an upgrade changes it. The file names 6 "
       "and the draft 7"},
      {form(revision, {{{"kind", "value"}, {"path", "version"}, {"value", 7}}}), 422,
       "`version` is read-only: it names the layout of the file, and only an upgrade changes it"},
      {form(revision, {{{"kind", "value"}, {"path", "inject.max_files"}, {"value", 3.5}}}), 422,
       "the value does not fit a integer setting"},
      {form(revision, {{{"kind", "value"}, {"path", "teams[0].name"}, {"value", "x"}}}), 422,
       "`teams[0].name` is not a setting the form has a field for"},
      {form(revision, {{{"kind", "value"}, {"path", "inject.max_files"}, {"value", 0}}}), 422,
       "`max_files` in the [inject] section must be at least 1"},
  };
  for (const auto& c : cases) {
    auto answer = call("PUT", "/v1/config", c.body);
    EXPECT_EQ(answer.status, c.status) << c.body;
    EXPECT_EQ(json::parse(answer.body)["error"], c.error);
    // Also keeps the revision valid for the next case.
    EXPECT_EQ(read_text(file), text);
  }
}

TEST_F(ConfigRoutes, AFormValueIsWrittenAsATomlStringAndCannotAddKeys) {
  const std::string text = read_text(file);
  // Pasted between quotes unescaped, this would close the string and start a second setting on the
  // next line.
  const std::string sneaky = "x\"\nlog_level = \"debug";
  auto answer = call("POST", "/v1/config/validate",
                     form(config_revision(text), {{{"kind", "value"}, {"path", "server.socket"}, {"value", sneaky}}}));
  ASSERT_EQ(answer.status, 200u) << answer.body;
  auto page = json::parse(answer.body);
  auto raw = page["raw"].get<std::string>();
  // In the raw literal `\"` and `\n` are two characters each, so the file holds the escapes and
  // the value stays on one line.
  EXPECT_NE(raw.find(R"(socket = "x\"\nlog_level = \"debug")"), std::string::npos);
  for (const auto& section : page["sections"])
    for (const auto& field : section["fields"])
      if (field["path"] == "server.socket") {
        // Reading the escaped text gives back the exact input, line break included.
        EXPECT_EQ(field["value"], sneaky);
      }
}

TEST_F(ConfigRoutes, ModelChoices) {
  // Cloudflare gets one of its two variables and OpenAI its key, so the first is incomplete and
  // the second ready whatever the environment of the test run.
  testing::ScopedEnv keys{{"CLOUDFLARE_API_KEY", "cf-key"}, {"CLOUDFLARE_ACCOUNT_ID", std::nullopt},
                          {"OPENAI_API_KEY", "sk-x"}};
  // The kind is matched with its case, so `Main` is refused, while the provider `OLLAMA` below is
  // accepted and answered in lower case.
  auto bad = call("GET", "/v1/config/models?kind=Main");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body, R"({"error":"The call names no kind of model: `main` or `decision`."})");

  auto ollama = call("GET", "/v1/config/models?kind=decision&provider=OLLAMA");
  EXPECT_EQ(ollama.body, R"({"kind":"decision","provider":"ollama","models":[],"note":null})");

  auto providers = json::parse(call("GET", "/v1/config/models?kind=decision").body)["providers"];
  std::size_t cloudflare = 0, openai = 0;
  for (std::size_t i = 0; i < providers.size(); ++i) {
    if (providers[i]["name"] == "cloudflare") cloudflare = i;
    if (providers[i]["name"] == "openai") openai = i;
  }
  // Only the variable that is not set is listed.
  EXPECT_EQ(providers[cloudflare]["needs"], json({"CLOUDFLARE_ACCOUNT_ID"}));
  EXPECT_LT(openai, cloudflare);
  // Providers that are ready come first: from cloudflare to the end each one still lacks
  // something.
  for (std::size_t i = cloudflare; i < providers.size(); ++i) EXPECT_FALSE(providers[i]["needs"].empty()) << i;

  // The id is percent-decoded and trimmed before it is joined to its provider.
  EXPECT_EQ(call("GET", "/v1/config/models?kind=decision&provider=openai&id=%20gpt-6-luna%20").body,
            R"({"model":"openai:gpt-6-luna"})");
  auto unknown = call("GET", "/v1/config/models?kind=main&provider=%20nobody%20");
  EXPECT_EQ(unknown.status, 404u);
  EXPECT_EQ(unknown.body, R"({"error":"nobody is not a provider of the main model."})");
  // An unknown provider is 404, a refused id of a known provider 422.
  EXPECT_EQ(call("GET", "/v1/config/models?kind=decision&provider=openai&id=no-such-model").status, 422u);
}

TEST(ModelList, FetchesNewestFirstAndReportsFaults) {
  testing::HttpFake server;
  // Covers the ordering: b (9) comes first, a and c tie at 5 and keep the order of the answer, and
  // the entry without a `created` goes last.
  server.server().Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"object":"list","data":[{"id":"a","created":5},{"id":"none"},{"id":"b","created":9},{"id":"c","created":5}]})",
                    "application/json");
  });
  // An id that is not a string fails the whole list; the entry is not skipped.
  server.server().Get("/bad", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"data":[{"id":7}]})", "application/json");
  });
  server.server().Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  server.start();
  auto listed = config::fetch_model_list(server.url() + "/v1/models");
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(*listed, (std::vector<std::string>{"b", "a", "c", "none"}));
  // No key was passed, so the request must not carry one.
  EXPECT_FALSE(server.requests()[0].headers.count("Authorization"));
  EXPECT_FALSE(config::fetch_model_list(server.url() + "/bad"));
  auto gone = config::fetch_model_list(server.url() + "/gone");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().to_string(), "HTTP 404 Not Found");
  // A repeated key and text after the closing brace are both refused, although a lenient JSON
  // parser would accept the first.
  EXPECT_FALSE(config::parse_model_catalog(R"({"data":[],"data":[]})"));
  EXPECT_FALSE(config::parse_model_catalog(R"({"data":[]} x)"));
}

}  // namespace
}  // namespace wendro::ui
