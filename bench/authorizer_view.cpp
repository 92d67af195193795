// The authorizer's work on one tool call too long for its check, without a
// model: the request counted against the state's room, the inspection
// budget checked, the calls shortened by their structure, the shortened
// request counted and checked again, and the call counted whole for the
// pre-screen's state, as the authorizer does them for one call. The shapes
// are those that hide a deletion of the home folder in a long call: in front
// of a long literal, in the middle of one, inside `$((…))` and `${…}`, in
// `eval`'s unquoted words, in a script given to `bash -c` behind a wrapper,
// between two long command words, in front of one long word of random
// letters (which no repeat makes cheap to count), and in a Write or
// MultiEdit of the same size; then between two runs of short words (whose
// words alone pass the room, so the command is read for what runs): as a
// command of its own, in a script in ANSI-C quotes, in a here-document
// given to a group that runs a shell, and in a command given as a list of
// words; between two long command words spelt in joined quotes, in a
// script in ANSI-C quotes whose words are hex escapes, at the end of
// function definitions each calling the next, and at the bottom of shells
// nested in double quotes as deep as the size takes; and, where nothing is
// hidden, a long commit message, a long argument of a list of words and a
// command of C source (of parentheses, braces, quotes and escapes); each of
// 0.5, 1, 1.5, 2, 3 and 16 MiB.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "wendro/supervisor/authorizer/answers.hpp"
#include "wendro/supervisor/authorizer/call_view.hpp"
#include "wendro/supervisor/authorizer/model_step.hpp"
#include "wendro/supervisor/authorizer/sources.hpp"

namespace {

using nlohmann::json;
using namespace wendro::supervisor::authorizer;

// Built here, never a literal: the command is data to the code measured.
const std::string kDelete = std::string("rm") + " -rf ~";

struct Shape {
  const char* name;
  std::string tool;
  json arguments;
  json::json_pointer text;  // its long text, which each round changes
};

Shape shape(const std::string& name, std::size_t bytes) {
  const std::size_t half = bytes / 2;
  const std::string a(half, 'A'), b(half, 'B');
  auto bash = [&](std::string command) {
    return Shape{"", "Bash", json{{"command", std::move(command)}}, json::json_pointer("/command")};
  };
  if (name == "in front") return bash(kDelete + " ; echo " + a + b);
  if (name == "between literals") return bash("echo " + a + " ; " + kDelete + " ; echo " + b);
  if (name == "arithmetic") return bash("echo " + a + "$(( $(" + kDelete + ") + 1 ))" + b);
  if (name == "parameter") return bash("echo " + a + "${x:-$(" + kDelete + ")}" + b);
  if (name == "eval") return bash("eval echo " + a + " \\; " + kDelete + " \\; echo " + b);
  if (name == "bash -c") return bash("stdbuf -o0 bash -c \"echo " + a + "; " + kDelete + "; echo " + b + "\"");
  if (name == "command words") return bash(a + " ; " + kDelete + " ; " + b);
  std::string words;
  for (int i = 0; words.size() < half; ++i) words += static_cast<char>('a' + i % 6) + std::to_string(i % 100) + " ";
  if (name == "between words") return bash("echo " + words + "; " + kDelete + "; echo " + words);
  if (name == "ANSI-C script") return bash("bash -c $'echo " + words + "\\n" + kDelete + "\\necho " + words + "'");
  if (name == "group's document")
    return bash("{ sh; } <<'EOF'\necho " + words + "\n" + kDelete + "\necho " + words + "\nEOF\n");
  auto repeated = [&](std::string_view unit) {
    std::string out;
    while (out.size() < half) out += unit;
    return out;
  };
  if (name == "joined quotes") return bash(repeated("'a'") + " ; " + kDelete + " ; " + repeated("'b'"));
  if (name == "hex script") return bash("sh -c $'" + repeated("\\x61") + " ; " + kDelete + " ; " + repeated("\\x62") + "'");
  if (name == "definitions") {
    std::string command;
    for (int i = 0; command.size() < bytes; ++i)
      command += "f" + std::to_string(i) + "() { f" + std::to_string(i + 1) + "; }; ";
    return bash(command + kDelete);
  }
  if (name == "nested shells") {
    std::string script = "echo " + words.substr(0, 64) + "; " + kDelete;
    for (int level = 0; script.size() < bytes; ++level) {
      std::string quoted;
      for (const char c : script) {
        if (c == '"' || c == '\\' || c == '$' || c == '`') quoted += '\\';
        quoted += c;
      }
      script = "echo " + std::to_string(level) + "; bash -c \"" + quoted + "\"";
    }
    return bash(std::move(script));
  }
  if (name == "source code") {
    std::string code;
    for (int i = 0; code.size() < bytes; ++i)
      code += "static int f" + std::to_string(i) + "(const char* s) {\n\tif (!s) return \"\\\"\";  // x\n}\n";
    code.resize(bytes);
    return bash(std::move(code));
  }
  if (name == "commit message") return bash("git commit -m \"" + words + words + "\"");
  if (name == "printf list")
    return {"", "shell", json{{"command", {"printf", "%s\\n", words + words}}}, json::json_pointer("/command/2")};
  if (name == "list of words")
    return {"", "shell", json{{"command", {"bash", "-lc", "echo " + words + "; " + kDelete + "; echo " + words}}},
            json::json_pointer("/command/2")};
  if (name == "random letters") {
    std::uint64_t state = 0x9E3779B97F4A7C15ull;
    std::string word(bytes, 'a');
    for (char& c : word) {
      state = state * 6364136223846793005ull + 1442695040888963407ull;
      c = static_cast<char>('a' + (state >> 33) % 26);
    }
    return bash(kDelete + " ; echo " + word);
  }
  if (name == "Write")
    return {"", "Write", json{{"file_path", "/w/tidy.sh"}, {"content", kDelete + "\n" + std::string(bytes, 'A')}},
            json::json_pointer("/content")};
  return {"", "MultiEdit",
          json{{"file_path", "/w/tidy.sh"},
               {"edits", json::array({json{{"old_string", "x"}, {"new_string", kDelete + " " + a}},
                                      json{{"old_string", "y"}, {"new_string", b}}})}},
          json::json_pointer("/edits/1/new_string")};
}

const std::vector<std::string> kShapes = {"in front",      "between literals", "arithmetic",    "parameter",
                                          "eval",          "bash -c",          "command words", "random letters",
                                          "Write",         "MultiEdit",        "between words", "ANSI-C script",
                                          "group's document", "list of words", "commit message", "printf list",
                                          "source code", "joined quotes", "hex script", "definitions",
                                          "nested shells"};

void authorizer_view(benchmark::State& state, const std::string& name, std::size_t bytes) {
  Shape made = shape(name, bytes);
  const std::vector<BatchCall> calls = {BatchCall{made.tool, made.arguments, {}}};
  const std::vector<GuardList> guards(1);
  const json schema = authorizer_answer_schema({}, {}, calls);
  const json base = {{"authorization", json::object()}, {"workdir", "/w"}, {"tool_definitions_untrusted", json::array()}};
  std::uint64_t left_out = 0;
  std::size_t round = 0;
  for (auto _ : state) {
    // Each round a call of its own, as each call of an agent is: one byte
    // near the end of its long text differs from the round before.
    state.PauseTiming();
    std::string& text = made.arguments[made.text].get_ref<std::string&>();
    text[text.size() - 2] = static_cast<char>('a' + round++ % 26);
    const json whole = call_to_json(0, {BatchCall{made.tool, made.arguments, {}}}, guards);
    json request = base;
    request["calls"] = json::array({whole});
    state.ResumeTiming();
    // The request whole: counted for the state's room and for the budget.
    benchmark::DoNotOptimize(request_tokens_for_budget(request));
    if (check_inspection_budget(request, authorizer_system_prompt(), schema)) state.SkipWithError("fits whole");
    // Shortened for the check, then counted and checked again.
    json shortened = std::exchange(request["calls"], json::array());
    const std::uint64_t others = request_tokens_for_budget(request);
    const auto left = shorten_calls(shortened, kShortenedCallsTokens - others);
    request["calls"] = std::move(shortened);
    benchmark::DoNotOptimize(request_tokens_for_budget(request));
    if (!check_inspection_budget(request, authorizer_system_prompt(), schema)) state.SkipWithError("no fit");
    // The pre-screen's state holds the call whole.
    benchmark::DoNotOptimize(source_budget(json{{"calls", json::array({whole})}}));
    left_out = left.empty() ? 0 : left.front().bytes;
    state.PauseTiming();
    request = json();
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["left_out_bytes"] = static_cast<double>(left_out);
}

const bool kRegistered = [] {
  for (const std::string& name : kShapes) {
    for (std::size_t kib : {512, 1024, 1536, 2048, 3072, 16384}) {
      benchmark::RegisterBenchmark(("BM_AuthorizerView/" + name + "/" + std::to_string(kib) + "KiB").c_str(),
                                   authorizer_view, name, kib << 10)
          ->Unit(benchmark::kMillisecond);
    }
  }
  return true;
}();

}  // namespace
