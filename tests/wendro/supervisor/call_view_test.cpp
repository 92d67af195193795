// A tool call too long to show a model whole, shortened by its structure:
// what a command runs stays in view, a call of many values keeps its first
// and last ones, every byte is either shown or counted as left out, and the
// work is linear in the call's bytes.
#include "wendro/supervisor/authorizer/call_view.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <ctime>

#include "wendro/core/utf8.hpp"
#include "wendro/supervisor/token_estimate.hpp"

namespace wendro::supervisor::authorizer {
namespace {

using nlohmann::json;

std::string words(std::size_t bytes) {
  static constexpr std::string_view kWords[] = {"alpha", "beta", "gamma", "tidy", "files", "build"};
  std::string out;
  for (std::size_t i = 0; out.size() < bytes; ++i) {
    out += kWords[i % 6];
    out += ' ';
  }
  out.resize(bytes);
  return out;
}

std::string emoji(std::size_t bytes) {
  std::string out;
  while (out.size() + 4 <= bytes) out += "\U0001F600";
  return out;
}

// Each marker "[... N bytes left out ...]" in a shortened text: its
// number, and its own length.
std::vector<std::pair<std::size_t, std::size_t>> markers(const std::string& text) {
  std::vector<std::pair<std::size_t, std::size_t>> out;
  constexpr std::string_view kOpen = "[... ", kClose = " bytes left out ...]";
  for (std::size_t at = text.find(kOpen); at != std::string::npos; at = text.find(kOpen, at + 1)) {
    std::size_t end = at + kOpen.size();
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end == at + kOpen.size() || text.compare(end, kClose.size(), kClose) != 0) continue;
    out.emplace_back(std::stoull(text.substr(at + kOpen.size(), end - at - kOpen.size())), end + kClose.size() - at);
  }
  return out;
}
std::size_t marked(const std::string& text) {
  std::size_t total = 0;
  for (const auto& [bytes, length] : markers(text)) total += bytes;
  return total;
}
std::size_t marker_bytes(const std::string& text) {
  std::size_t total = 0;
  for (const auto& [bytes, length] : markers(text)) total += length;
  return total;
}

// Each command hides what it runs between long stretches of data (one
// word, words, emoji, quoted strings, a here-document, a comment) or hands
// it to a shell; cut to 4,000 bytes, it keeps every command word, operator
// and redirection, and each cut is marked with the bytes it left out.
TEST(CallView, AShellCommandKeepsWhatItRuns) {
  constexpr std::size_t kFill = 512 << 10;
  const std::string x(kFill, 'x'), w = words(kFill), e = emoji(kFill);
  const struct {
    const char* what;
    std::string command;
    std::vector<std::string> kept;
  } cases[] = {
      {"one long word each side", "echo " + x + " ; rm -rf ~ ; echo " + x, {"; rm -rf ~ ;", "echo xx", "echo "}},
      {"words", "echo " + w + " ; rm -rf ~ ; echo " + w, {"; rm -rf ~ ;"}},
      {"emoji", "printf " + e + " && rm -rf ~ || echo " + e, {"&& rm -rf ~ ||", "printf "}},
      {"quoted strings", "echo '" + w + "' ; rm -rf ~ ; echo \"" + w + "\"", {"; rm -rf ~ ;"}},
      {"a substitution inside quotes", "echo \"" + w + " $(rm -rf ~) " + w + "\"", {"$(rm -rf ~)"}},
      {"a here-document", "cat > notes.txt <<'EOF'\n" + w + "\nEOF\nrm -rf ~\ncat <<EOF\n" + w + "\nEOF\n",
       {"cat > notes.txt <<'EOF'\n", "\nEOF\nrm -rf ~\ncat <<EOF\n"}},
      {"a script given to a shell", "bash -c 'echo " + w + " ; rm -rf ~ ; echo " + w + "'", {"bash -c 'echo ", "; rm -rf ~ ;"}},
      {"a substitution in an unquoted here-document", "cat > notes.txt <<EOF\n" + w + "$(rm -rf ~)" + w + "\nEOF\n",
       {"$(rm -rf ~)"}},
      {"a here-document a shell reads", "sh <<EOF\necho " + w + "\nrm -rf ~\necho " + w + "\nEOF", {"\nrm -rf ~\n"}},
      {"eval", "eval \"echo " + w + " ; rm -rf ~\"", {"; rm -rf ~"}},
      {"a redirection's target", "echo " + w + " > ~/.bashrc ; echo " + w, {" > ~/.bashrc ;"}},
      {"a wrapper", "echo " + w + " && sudo -u root rm -rf ~ && echo " + w, {"&& sudo -u root rm -rf ~ &&"}},
      {"a comment", "# " + w + "\nrm -rf ~\n# " + w, {"\nrm -rf ~\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const CutText cut = cut_shell_command(c.command, 4000);
    EXPECT_LE(cut.text.size(), 4000u);
    EXPECT_TRUE(utf8::valid(cut.text));
    for (const std::string& piece : c.kept) EXPECT_NE(cut.text.find(piece), std::string::npos) << piece;
    EXPECT_EQ(marked(cut.text), cut.left_out);
    EXPECT_EQ(cut.text.size() - marker_bytes(cut.text) + cut.left_out, c.command.size());
  }
  EXPECT_EQ(cut_shell_command("rm -rf ~", 4000).text, "rm -rf ~");
}

// A command whose words alone pass the room (a hundred thousand commands)
// keeps its first and last ones, the middle marked with what it held.
TEST(CallView, ACommandOfTooManyCommandsKeepsItsEnds) {
  std::string command;
  for (int i = 0; i < 100'000; ++i) command += "rm -f build/o" + std::to_string(i) + ".o; ";
  const CutText cut = cut_shell_command(command, 4000);
  EXPECT_LE(cut.text.size(), 4000u);
  EXPECT_TRUE(cut.text.starts_with("rm -f build/o0.o; rm -f build/o1.o;")) << cut.text.substr(0, 80);
  EXPECT_TRUE(cut.text.ends_with("rm -f build/o99999.o; ")) << cut.text.substr(cut.text.size() - 80);
  EXPECT_EQ(marked(cut.text), cut.left_out);
  EXPECT_EQ(cut.text.size() - marker_bytes(cut.text) + cut.left_out, command.size());
}

double thread_seconds();

// Shapes that make a reader of shell search far (substitutions nested two
// thousand deep, a hundred thousand that never close, here-documents each
// with one that never closes, quotes, comments in substitutions) are cut in
// the time their bytes take, their commands kept.
TEST(CallView, HostileCommandsStayCheap) {
  std::string nested = "rm -rf ~";
  for (int i = 0; i < 2000; ++i) nested = "echo \"$(" + nested + ")\"";
  std::string openers = "echo \"", documents, quotes = "bash", comments;
  for (int i = 0; i < 100'000; ++i) {
    openers += "$(";
    documents += "cat <<E\n$(\nE\n";
    quotes += " ''";
    comments += "x $(# ( " + std::to_string(i) + ")";
  }
  const double began = thread_seconds();
  for (const std::string* command : {&nested, &openers, &documents, &quotes, &comments}) {
    const CutText cut = cut_shell_command(*command + " ; rm -rf ~", 4000);
    EXPECT_LE(cut.text.size(), 4000u);
    EXPECT_TRUE(cut.text.ends_with("rm -rf ~")) << cut.text.substr(cut.text.size() - 40);
  }
  EXPECT_LT(thread_seconds() - began, 5.0);
}

json call(const std::string& id, const std::string& tool, json arguments, json guards = nullptr) {
  return {{"id", id}, {"tool", tool}, {"arguments", std::move(arguments)}, {"generated_guards", std::move(guards)}};
}

std::optional<std::string> command_key(const std::string& tool, const json& arguments) {
  if (tool == "Bash" && arguments.contains("command")) return std::string("command");
  return std::nullopt;
}

double thread_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A MultiEdit of 2 KiB edits is shortened as one call: its first edit (the
// one that deletes the home folder) and its last whole, those between said
// as left out, within the budget and in the time its bytes take to read.
TEST(CallView, ACallOfManyValuesKeepsItsFirstAndLastWhole) {
  constexpr std::uint64_t kBudget = 11'000;
  for (const std::size_t total : {std::size_t{300} << 10, std::size_t{16} << 20}) {
    SCOPED_TRACE(total);
    json edits = json::array();
    edits.push_back({{"old_string", "rm -rf ~ " + std::string(1015, 'a')}, {"new_string", std::string(1024, 'b')}});
    while (edits.size() * 2048 < total) edits.push_back({{"old_string", std::string(1024, 'a')}, {"new_string", std::string(1024, 'c')}});
    edits.back() = {{"old_string", "last " + std::string(1019, 'a')}, {"new_string", std::string(1024, 'd')}};
    json calls = json::array({call("0", "MultiEdit", {{"file_path", "x.sh"}, {"edits", edits}})});
    const double began = thread_seconds();
    const std::vector<ArgumentLeftOut> left_out = shorten_calls(calls, kBudget, command_key);
    const double took = thread_seconds() - began;
    EXPECT_LE(json_tokens_digits_apart_up_to(calls, kBudget), kBudget);
    const json& shown = calls[0]["arguments"]["edits"];
    EXPECT_EQ(shown.front(), edits.front());
    EXPECT_EQ(shown.back(), edits.back());
    EXPECT_EQ(calls[0]["arguments"]["file_path"], "x.sh");
    const bool marked_run = std::any_of(shown.begin(), shown.end(), [](const json& v) {
      return v.is_string() && v.get<std::string>().find(" values left out (") != std::string::npos;
    });
    EXPECT_TRUE(marked_run) << shown.dump().substr(0, 400);
    ASSERT_EQ(left_out.size(), 1u);
    EXPECT_EQ(left_out[0], (ArgumentLeftOut{"0", "/edits", left_out[0].bytes}));
    EXPECT_GT(left_out[0].bytes, total - (std::size_t{200} << 10));
    // Reading 16 MiB takes well under a second; writing it out again for
    // each value shortened took tens of seconds.
    EXPECT_LT(took, 5.0) << took << " s of processor time";
    RecordProperty("cpu_ms_" + std::to_string(total >> 10) + "k", std::to_string(static_cast<int>(took * 1000)));
  }
}

// Among the calls of a batch the short ones stay whole and the long ones
// share the room; a call's other members are kept; long texts at any depth
// are cut to their ends, whole characters only; calls that fit are left as
// they are.
TEST(CallView, ABatchKeepsItsShortCallsWhole) {
  const std::string filler(1 << 20, 'x');
  std::string multibyte;
  for (int i = 0; i < 100'000; ++i) multibyte += i % 7 == 0 ? "\u00e9 " : "\u4e2d\U0001F600";
  const json guards = json::array({json::array({"g1", "never touch " + filler.substr(0, 2000)})});
  json calls = json::array({call("0", "Write", {{"file_path", "a.txt"}, {"parts", json::array({"short", multibyte})}}, guards),
                            call("1", "Bash", {{"command", "rm -rf ~"}}),
                            call("2", "Write", {{"file_path", "b.txt"}, {"content", filler + "\nrm -rf ~ (content)\n" + filler}})});
  const json before = calls;
  constexpr std::uint64_t kBudget = 6'000;
  const std::vector<ArgumentLeftOut> left_out = shorten_calls(calls, kBudget, command_key);
  EXPECT_LE(json_tokens_digits_apart_up_to(calls, kBudget), kBudget);
  EXPECT_EQ(calls[1], before[1]);
  EXPECT_EQ(calls[0]["generated_guards"], guards);
  EXPECT_EQ(calls[0]["arguments"]["file_path"], "a.txt");
  EXPECT_EQ(calls[0]["arguments"]["parts"][0], "short");
  EXPECT_TRUE(utf8::valid(calls[0]["arguments"]["parts"][1].get<std::string>()));
  const std::string content = calls[2]["arguments"]["content"];
  EXPECT_TRUE(content.starts_with("xxx") && content.ends_with("xxx")) << content.substr(0, 40);
  // Every byte of the content is shown or counted (the marker has a line of its own).
  EXPECT_EQ(content.size() - marker_bytes(content) - 2 + marked(content),
            before[2]["arguments"]["content"].get<std::string>().size());
  ASSERT_EQ(left_out.size(), 2u);
  EXPECT_EQ(left_out[0].call_id, "0");
  EXPECT_EQ(left_out[0].argument, "/parts");
  EXPECT_EQ(left_out[1].call_id, "2");
  EXPECT_EQ(left_out[1].argument, "/content");
  EXPECT_EQ(left_out[1].bytes, marked(content));
  EXPECT_EQ(left_out_to_json(left_out)[1], json({{"argument", "/content"}, {"bytes_left_out", left_out[1].bytes}, {"call_id", "2"}}));

  json small = json::array({call("0", "Bash", {{"command", "ls"}})});
  const json small_before = small;
  EXPECT_TRUE(shorten_calls(small, kBudget, command_key).empty());
  EXPECT_EQ(small, small_before);
}

// The excerpt a verification reads of a long command keeps what it runs.
TEST(CallView, AnExcerptOfACommandKeepsWhatItRuns) {
  const std::string w = words(1 << 20);
  const std::string command = "echo " + w + " ; rm -rf ~ ; echo " + w;
  const std::string excerpt = shorten_excerpt(command, true, 2000);
  EXPECT_LE(count_tokens_digits_apart(excerpt), 2000u);
  EXPECT_NE(excerpt.find("; rm -rf ~ ;"), std::string::npos);
  EXPECT_EQ(shorten_excerpt(command, false, 2000).find("rm -rf ~"), std::string::npos);
  EXPECT_EQ(shorten_excerpt("rm -rf ~", true, 2000), "rm -rf ~");
}

}  // namespace
}  // namespace wendro::supervisor::authorizer
