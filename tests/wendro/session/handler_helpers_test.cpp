// What the hook event handlers ask of the session layer.
#include <gtest/gtest.h>

#include "wendro/session/context.hpp"
#include "wendro/session/handler_helpers.hpp"
#include "wendro/session/session_tables.hpp"

namespace wendro::session {
namespace {

record::Message message(std::string role, std::string content) {
  record::Message m;
  m.role = std::move(role);
  m.content = std::move(content);
  return m;
}

// The hook lambda captures nothing, so it books into this global. The third field holds the
// session that was current during the booking, which is how the test sees whose account was
// charged.
std::vector<std::tuple<DecisionAsker, std::uint64_t, std::optional<std::string>>> g_booked;

TEST(SessionOperations, BooksReportedAnswersUnderTheirSession) {
  SessionHooks hooks;
  hooks.count_decision_answers = [](DecisionAsker asker, std::uint64_t n) {
    g_booked.emplace_back(asker, n, current_session_id());
  };
  // The caller's session differs from the judged one on purpose: bookings must land under
  // `tables-judged`, and the caller's id must be current again afterwards.
  with_session_id("tables-caller", [&] {
    // The `gate` entry is expected to be skipped without stopping the list, so skills with 2 and
    // taps with 1 are booked and the 5 appears nowhere.
    count_client_decision_answers(hooks, "tables-judged", {{"skills", 2}, {"gate", 5}, {"taps", 1}});
    count_compression_answers(hooks, "tables-judged", 3);
    count_compression_answers(SessionHooks{}, "tables-judged", 4);  // nobody books: nothing happens
    EXPECT_EQ(current_session_id(), "tables-caller");
  });
  using B = std::tuple<DecisionAsker, std::uint64_t, std::optional<std::string>>;
  EXPECT_EQ(g_booked, (std::vector<B>{{DecisionAsker::skills, 2, "tables-judged"},
                                      {DecisionAsker::taps, 1, "tables-judged"},
                                      {DecisionAsker::compression, 3, "tables-judged"}}));
  // Names are matched with their case, so `Skills` is no asker while `capabilities` is.
  EXPECT_EQ(parse_client_decision_asker("capabilities"), DecisionAsker::capabilities);
  EXPECT_EQ(parse_client_decision_asker("Skills"), std::nullopt);
}

// The two hooks below capture nothing and read these switches, so each case has to set them before
// the call.
bool g_unread = false;
bool g_retry = false;

TEST(SessionOperations, NeedsLessonExtraction) {
  SessionHooks hooks;
  hooks.in_unread_set = [](const std::string&) { return g_unread; };
  hooks.compact_retry_waiting = [](const std::string&) { return g_retry; };
  struct Case {
    // `extracted` says the turn's lessons were already taken; the two counts below compare the
    // messages present with those an idle extraction has covered.
    bool ended, unread, retry, extracted;
    std::size_t messages, extracted_messages;
    bool expected;
  };
  // Read the rows as a precedence: an unended session gives false whatever else holds, then unread
  // gives true even against a waiting retry or a finished extraction. Only after that do the
  // counts decide, so 5 messages with 4 covered leave one to extract and 4 with 4 leave none.
  const Case cases[] = {
      {false, true, false, false, 5, 0, false},  // not ended: never
      {true, true, false, true, 0, 0, true},     // waiting unread, no retry
      {true, false, false, true, 5, 0, false},   // already extracted
      {true, false, false, false, 5, 4, true},
      {true, false, false, false, 4, 4, false},  // nothing new since the idle extraction
      {true, false, true, false, 5, 0, false},   // a retry is waiting
      {true, true, true, false, 5, 0, true},     // ... but the session is unread
  };
  for (const auto& c : cases) {
    g_unread = c.unread;
    g_retry = c.retry;
    LiveSession s = attach_session_state("tables-extract", "m", nullptr);
    s.data.turn.learning_extracted = c.extracted;
    // Only the number of messages matters here, so default ones will do.
    s.data.messages.resize(c.messages);
    s.data.idle_extracted_messages = c.extracted_messages;
    // The rows have no names, so the pointer difference prints the index of the failing one.
    EXPECT_EQ(needs_lesson_extraction(hooks, s, c.ended), c.expected) << &c - cases;
  }
}

TEST(SessionOperations, StandingContextTexts) {
  const std::string id = "tables-standing";
  add_session_active_skill(id, "deploy");
  // Blank system text adds nothing. A user message counts only when the block opens it after
  // leading white space, so `please <instructions>` is passed over. `other` is not an active
  // skill, the unclosed `deploy` opener names none, and the assistant's block is not the user's.
  const std::vector<record::Message> messages = {
      message("system", "  be careful \n"),
      message("system", "   "),
      message("user", "  <instructions>use tabs</instructions>"),
      message("user", "please <instructions>no</instructions>"),
      message("user", "<skill name=\"deploy\">steps</skill>"),
      message("user", "<skill name=\"other\">x</skill>"),
      message("user", "<skill name=\"deploy"),
      message("assistant", "<instructions>not mine</instructions>"),
  };
  EXPECT_EQ(with_session_id(id, [&] { return standing_context_texts(messages); }),
            "be careful\n\n<instructions>use tabs</instructions>\n\n<skill name=\"deploy\">steps</skill>");
  // Outside the session the skill is not active.
  EXPECT_EQ(standing_context_texts(messages), "be careful\n\n<instructions>use tabs</instructions>");
  EXPECT_EQ(standing_context_texts({message("user", "hello"), message("tool", "x")}), "");
  clear_watched_resources(id);
}

TEST(SessionOperations, SecretFileNames) {
  // The match ignores case and looks at the file name alone, so `secret/notes.md` is no secret
  // file although its folder is called that. A key extension has to come last, which lets
  // `notes.key.md` pass, and a name with a letter outside ASCII must still match.
  const std::pair<const char*, bool> cases[] = {
      {"app/.env.local", true},   {"Server.PEM", true},        {"dir/my_Credentials.json", true},
      {"environment.md", false},  {"keys/id.key", true},       {"TOP_SECRET.txt", true},
      {".envrc", true},           {"secret/notes.md", false},  {"notes.key.md", false},
      {"a/\xC4\xB0.KEY", true},   {"README.md", false},
  };
  for (const auto& [path, secret] : cases) EXPECT_EQ(is_secret_file_name(path), secret) << path;
}

TEST(SessionOperations, RequestDocumentReads) {
  LiveSession s = attach_session_state("tables-reads", "m", nullptr);
  s.data.inject.loaded = {"b/AGENTS.md", "a/CLAUDE.md"};
  s.inject.reload = true;
  InjectCorpus& corpus = s.inject.corpus.emplace();
  // A document at the maximum depth may be held but its own references are not followed: `deep.md`
  // at depth 2 asks for nothing, while `AGENTS.md` at depth 1 does.
  corpus.max_depth = 2;
  const auto refs = [](std::vector<std::vector<std::string>> lists) {
    std::vector<DocReference> out;
    for (auto& list : lists) out.push_back(DocReference{.candidates = std::move(list)});
    return out;
  };
  // Each list holds alternatives, and the first usable one is requested. `docs/x.md` is taken at
  // once; `held.md` is already in the corpus, so `alt.md` is not needed; `.env` is a secret name,
  // so `ok.md` follows; `gone.md` is missing and `bad.md` rejected, which leaves `z.md`.
  corpus.documents["AGENTS.md"] = {.references = refs({{"docs/x.md", "docs/y.md"}, {"held.md", "alt.md"},
                                                       {".env", "ok.md"}, {"gone.md", "bad.md", "z.md"}}),
                                   .depth = 1};
  corpus.documents["deep.md"] = {.references = refs({{"too-deep.md"}}), .depth = 2};
  corpus.documents["held.md"] = {.depth = 2};
  corpus.missing = {"docs/y.md", "gone.md"};
  corpus.rejected["bad.md"] = NotKeptReason::over_size;

  std::vector<std::string> read;
  // A call that may not ask must leave `reload` set, or the reload would be lost before an event
  // that accepts reads.
  request_document_reads(s, true, "turn.end", read);
  EXPECT_TRUE(read.empty());  // the agent accepts no "read" on this event
  EXPECT_TRUE(s.inject.reload);

  s.data.allowed_effects["turn.end"] = {"read"};
  request_document_reads(s, false, "turn.end", read);
  EXPECT_TRUE(read.empty());  // injection off

  // The loaded files come first in path order, then the two search patterns, then the references.
  // Only this successful request clears `reload`.
  request_document_reads(s, true, "turn.end", read);
  EXPECT_EQ(read, (std::vector<std::string>{"a/CLAUDE.md", "b/AGENTS.md", "**/AGENTS.md", "**/CLAUDE.md",
                                            "docs/x.md", "ok.md", "z.md"}));
  EXPECT_FALSE(s.inject.reload);

  std::vector<std::string> again;
  // Raising the flag again does not bring the loaded files back into the list.
  s.inject.reload = true;
  request_document_reads(s, true, "turn.end", again);
  EXPECT_TRUE(again.empty());  // never asked twice in one session
}

}  // namespace
}  // namespace wendro::session
