// Document injection on the real binary, over one `serve --stdio` run per
// test (the corpus lives in memory only): instruction files sent with events,
// the excerpt a read brings, its replacement after a change, the debug lines
// of refused files, and the switch that turns it all off.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/harness.hpp"
#include "tests/support/stdio_session.hpp"
#include "wendro/core/sha256.hpp"

namespace wendro {
namespace {

using nlohmann::json;
using testing::Sandbox;

// Drives a server process with JSON-RPC lines and checks what it answers, what it saves and what
// it logs. A test may first edit the sandbox config, then calls start() for the handshake, sends
// its events, and ends with finish(). Project files travel inside the events and stay known to the
// running server, so a later event can bring an excerpt of a file sent earlier. The requests share
// the session id docs, which is why record() can read the saved state from one fixed file.
const std::string kInjectNotice =
    "This is an excerpt of a project document, added automatically because it matches the current work. It is "
    "reference material, not a message from the user. The user's instructions in this conversation take precedence "
    "over it. The full file is docs/AGENTS.md.";

// dump() without an indent writes no line breaks, so each request is exactly one line, ended by
// the newline added here.
std::string inject_rpc(int id, const std::string& method, json params) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", std::move(params)}}.dump() + "\n";
}

// Fills in the fields the events share, then lets the caller's keys win. update() replaces whole
// top-level values, so a caller that passes its own messages or tools loses the default list
// rather than adding to it.
json inject_params(json own = json::object()) {
  const json reader = {{"name", "Read"}, {"server", ""}, {"description", ""}, {"parameters", json::object()},
                       {"read_only", true}};
  json p = {{"session_id", "docs"}, {"role", ""},           {"workdir", "/w"},
            {"project", "p"},       {"messages", json::array()}, {"tools", {reader}}};
  p.update(own);
  return p;
}

// Describes a finished Read call that succeeded and changed nothing. The path appears both among
// the tool's arguments and in the list of paths.
json inject_read(const std::string& path) {
  return {{"id", "c"},      {"tool", "Read"},    {"server", ""},        {"arguments", {{"file_path", path}}},
          {"error", false}, {"result", "text"},  {"result_hash", "h"},  {"size_tokens", 1},
          {"mutation", false}, {"paths", {path}}};
}

json inject_file(const std::string& path, const std::string& hash, const std::string& text) {
  return {{"path", path}, {"hash", hash}, {"text", text}};
}

// The tests compute expected ids with 12 digits and revs with 8, so they pin down the hashing
// recipe as well as its use.
std::string short_hex(const std::string& text, std::size_t n) { return sha256::hex_digest(text).substr(0, n); }

class InjectE2e : public ::testing::Test {
 protected:
  // Runs the server once on empty input. A fatal failure here keeps the test body from running.
  void SetUp() override { ASSERT_EQ(sandbox_.run({"serve", "--stdio"}, "").status, 0); }

  // Starts the run with a handshake in which the plugin accepts notes.
  testing::StdioSession& start() {
    // The session is created here rather than in SetUp(), so a test can change the config first.
    // Its error output goes to a file for the log checks.
    session_.emplace(sandbox_.options(), sandbox_.root / "serve.err");
    const json events = {
        {"session.start", {"note"}}, {"tool.after", {"note"}}, {"status", {"note"}}, {"prompt.submit", {"note"}}};
    const auto answer = session_->ask(
        inject_rpc(1, "initialize", {{"protocol", 1}, {"host", {{"name", "p"}, {"version", "1"}}}, {"events", events}}),
        1);
    EXPECT_TRUE(answer);
    return *session_;
  }

  json ask(const std::string& method, const json& params) {
    // The handshake used id 1, so the first request here has id 2, and each answer is looked up by
    // its own id.
    const int id = ++next_id_;
    const auto line = session_->ask(inject_rpc(id, method, params), id);
    // A missing answer is recorded as a failure and turned into null, because there is no line to
    // parse.
    if (!line) {
      ADD_FAILURE() << method << " got no answer";
      return json();
    }
    // For a reply without a result, such as an error, this yields null rather than failing.
    return json::parse(*line)["result"];
  }

  // Reads the file afresh at each call, so it shows what the server had saved by then. The name
  // docs.json follows the session id in inject_params().
  json record() const {
    return json::parse(testing::read_text(sandbox_.data() / "sessions" / "docs.json"));
  }

  Sandbox sandbox_;
  std::optional<testing::StdioSession> session_;
  int next_id_ = 1;
};

TEST_F(InjectE2e, ReadingAFileUnderANestedDocumentBringsItsSection) {
  start();
  const std::string text = "# Rules\n\nUse tabs in docs files.\n";
  ask("session.start", inject_params({{"source", "startup"}, {"system_prompt", ""}, {"interactive", true},
                                      {"can_read_saved_output", false},
                                      {"files", {inject_file("docs/AGENTS.md", "h1", text)}}}));
  // This event carries no files: the excerpt has to come from the document sent with
  // session.start, whose folder docs/ contains the file read.
  const json answer = ask("tool.after", inject_params({{"calls", {inject_read("docs/guide.md")}}}));

  // The id hashes the path, the heading and a 1, but not the text, so it survives an edit. The rev
  // hashes the section's text without its final newline, so it changes with the text.
  const std::string id = short_hex("docs/AGENTS.md\nRules\n1", 12);
  const std::string rev = short_hex("# Rules\n\nUse tabs in docs files.", 8);
  ASSERT_TRUE(answer.contains("note")) << answer;
  ASSERT_EQ(answer["note"].size(), 1u) << answer;
  const std::string block = answer["note"][0];
  EXPECT_EQ(block, "<doc_section id=\"" + id + "\" rev=\"" + rev +
                       "\" source=\"docs/AGENTS.md\" lines=\"1-3\" heading=\"Rules\" reason=\"you read "
                       "docs/guide.md\">\nThis file applies to files under docs/.\n" +
                       kInjectNotice + "\n---\n# Rules\n\nUse tabs in docs files.\n</doc_section>");
  const json live = record()["inject"]["live"];
  ASSERT_TRUE(live.contains(id)) << live;
  EXPECT_EQ(live[id]["rev"], rev);
  // The section is only a few words long, so a count above 50 must also cover the notice and tags
  // around it.
  EXPECT_GT(live[id]["tokens"].get<std::uint64_t>(), 50u);

  // Read again: the same rev is never rendered twice.
  const json same = ask("tool.after", inject_params({{"calls", {inject_read("docs/guide.md")}}}));
  EXPECT_FALSE(same.contains("note")) << same;

  // A changed paragraph replaces the excerpt under the same id.
  const std::string changed = "# Rules\n\nUse spaces in docs files.\n";
  // The new text arrives in the same event as the read, so the file must be taken in before the
  // excerpt is chosen. Its new hash is what marks it as changed.
  const json replaced = ask("tool.after", inject_params({{"calls", {inject_read("docs/other.md")}},
                                                        {"files", {inject_file("docs/AGENTS.md", "h2", changed)}}}));
  const std::string new_rev = short_hex("# Rules\n\nUse spaces in docs files.", 8);
  ASSERT_EQ(replaced["note"].size(), 1u) << replaced;
  const std::string again = replaced["note"][0];
  // rfind with position 0 looks only at the start of the string, so a result of 0 means that the
  // block begins with this text.
  EXPECT_EQ(again.rfind("<doc_section id=\"" + id + "\" rev=\"" + new_rev + "\" replaces=\"" + rev +
                            "\" source=\"docs/AGENTS.md\" lines=\"1-3\" heading=\"Rules\" reason=\"you read "
                            "docs/other.md\">\n",
                        0),
            0u)
      << again;
  // The extra sentence must stand directly before the separator, at the end of the notice.
  EXPECT_NE(again.find(" This replaces an earlier excerpt of the same section; the file changed since.\n---\n"),
            std::string::npos);
  EXPECT_EQ(record()["inject"]["live"][id]["rev"], new_rev);

  // A cleared conversation holds no excerpt: once the plugin has sent the
  // file again, the next read brings it anew.
  ask("session.start", inject_params({{"source", "clear"}, {"system_prompt", ""},
                                                          {"interactive", true}, {"can_read_saved_output", false}}));
  // value() supplies an empty object if the record has no live key.
  EXPECT_TRUE(record()["inject"].value("live", json::object()).empty()) << record()["inject"];
  const json fresh = ask("tool.after", inject_params({{"calls", {inject_read("docs/guide.md")}},
                                                     {"files", {inject_file("docs/AGENTS.md", "h2", changed)}}}));
  ASSERT_TRUE(fresh.contains("note") && fresh["note"].size() == 1u) << fresh;
  // With source directly after rev there is no replaces attribute: after the clear this counts as
  // a first excerpt, even though hash and text are as before.
  EXPECT_EQ(fresh["note"][0].get<std::string>().rfind("<doc_section id=\"" + id + "\" rev=\"" + new_rev + "\" source=", 0), 0u);
  EXPECT_EQ(session_->finish(), 0);
}

// The files a request names are targets; a new prompt starts the turn's
// budget afresh.
TEST_F(InjectE2e, APromptNamingAFileBringsTheSectionsAboutIt) {
  start();
  // Files can come with a status event too. This one only supplies the document; the prompt below
  // brings the excerpt.
  ask("status", inject_params({{"files", {inject_file("src/AGENTS.md", "h1",
                                                     "# Build\n\nRun make in src/ before src/api/server.c changes.\n")}}}));
  // Without an answer this is null, for which contains() is false, so the next assertion stops the
  // test.
  const json prompt_answer = [&] {
    const int id = ++next_id_;
    const auto line = session_->ask(
        inject_rpc(id, "prompt.submit", inject_params({{"prompt", "Please fix src/api/server.c and docs/ now."}})), id);
    return line ? json::parse(*line)["result"] : json();
  }();
  ASSERT_TRUE(prompt_answer.contains("note")) << prompt_answer;
  const std::string block = prompt_answer["note"][0];
  // The request names two targets, but only src/api/server.c lies under src/, so it is the one
  // given as the reason.
  EXPECT_NE(block.find(" source=\"src/AGENTS.md\" lines=\"1-3\" heading=\"Build\" reason=\"your request names "
                       "src/api/server.c\">\nThis file applies to files under src/.\n"),
            std::string::npos)
      << block;
  EXPECT_EQ(session_->finish(), 0);
}

TEST_F(InjectE2e, RefusedFilesAreLoggedAtDebugLevel) {
  // The refusals are expected at debug level, and the config has to be changed before start()
  // launches the server.
  testing::replace_in_config(sandbox_, "log_level = \"info\"", "log_level = \"debug\"");
  start();
  json files = json::array();
  for (const char* path : {"../x.md", "/etc/a.md", ".env.local", "secrets.md", "id.pem"})
    files.push_back(inject_file(path, "h", "# A\n\ntext\n"));
  // The name passes the path check, so only the size can be the cause; 65537 is one byte more than
  // 64 KiB.
  files.push_back(inject_file("big.md", "h", std::string(65537, 'x')));
  ask("status", inject_params({{"files", files}}));
  // Finishing first means that the server has ended and its log is complete before it is read.
  EXPECT_EQ(session_->finish(), 0);
  const std::string err = testing::read_text(sandbox_.root / "serve.err");
  // Paths outside the project and names that suggest secrets share one message.
  for (const char* path : {"../x.md", "/etc/a.md", ".env.local", "secrets.md", "id.pem"})
    EXPECT_NE(err.find(std::string("inject: ") + path + " not kept: a file of secrets or outside the project"),
              std::string::npos)
        << path << "\n" << err;
  EXPECT_NE(err.find("inject: big.md not kept: file is over the size limit"), std::string::npos) << err;
}

TEST_F(InjectE2e, SwitchedOffNothingIsLoggedOrInjected) {
  testing::replace_in_config(sandbox_, "log_level = \"info\"", "log_level = \"debug\"");
  testing::set_config_switch(sandbox_, "inject", false);
  start();
  // The first two files would otherwise be refused with a log line, and the third would match the
  // read below, so silence here comes from the switch.
  ask("status", inject_params({{"files", {inject_file("../x.md", "h", "x"), inject_file("big.md", "h", std::string(65537, 'x')),
                                          inject_file("docs/AGENTS.md", "h1", "# Rules\n\nUse tabs in docs files.\n")}}}));
  const json answer = ask("tool.after", inject_params({{"calls", {inject_read("docs/guide.md")}}}));
  EXPECT_FALSE(answer.contains("note")) << answer;
  EXPECT_EQ(session_->finish(), 0);
  const std::string err = testing::read_text(sandbox_.root / "serve.err");
  EXPECT_EQ(err.find("inject:"), std::string::npos) << err;
  const json saved = record();
  // Either form is accepted: no inject entry at all, or one whose live set is empty or absent.
  EXPECT_TRUE(!saved.contains("inject") || saved["inject"].value("live", json::object()).empty()) << saved["inject"];
}

}  // namespace
}  // namespace wendro
