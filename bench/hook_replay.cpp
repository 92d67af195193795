// Replays hook events through `wendro serve --stdio`, one at a time, and
// reports the time from writing each request line to reading its answer, in
// all and for each kind of event.
// Runs 2,000 events across 20 sessions, then the same across 200 sessions,
// and with records of growing size, to show the per-event cost follows the
// size of the record being saved rather than the number of sessions.
// A further run gives each tool event five calls and each session 8 rules (the
// most a session keeps) with live program checks, which tool.before runs on
// every call. A last one has a plugin that takes pins and a request with rules
// in its words, so that every request.before builds the re-anchoring pins and
// compares them with those sent before.
// The main model is a loopback Messages stub started here that gives the
// task classifier and the completion check well-formed answers (a
// self-contained request without conditions; a passing verdict) and every
// other request "ok", so that the replay needs no network, the model calls
// of the event path cost a loopback round trip, and the time measured is the
// program's own. The sessions work in a small git repository, as an agent
// does.
// WENDRO_BINARY names another build of the program to replay against (to
// compare two builds under the same conditions); arguments name the folders
// to replay in, by default /tmp and /dev/shm; --run=TEXT keeps the runs
// whose name holds TEXT.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/figures.hpp"
#include "bench/stdio_child.hpp"
#include "tests/support/anthropic_fake.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/process.hpp"
#include "wendro/session/record_files.hpp"
#include "wendro/supervisor/rule_checks/rule_check.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using bench::percentiles;
using bench::Percentiles;

// `wendro serve --stdio` with its data in `data`.
struct Server : bench::StdioChild {
  Server(const fs::path& binary, const fs::path& data) : bench::StdioChild(binary, data, {"serve", "--stdio"}) {}
};

const char* const kReplayKinds[] = {"prompt.submit", "request.before", "tool.before", "tool.after", "turn.end"};
constexpr int kReplayKindCount = 5;

// The calls of a tool event. Outcomes alternate reads of files and commands,
// and their outputs change with the step, so that the round fold hashes
// paths, arguments and outputs as in a real session.
std::string tool_calls(int count, bool outcomes, int step) {
  std::string calls = "[";
  for (int c = 0; c < count; ++c) {
    if (c) calls += ",";
    const std::string n = std::to_string(c + 1);
    const std::string id = "c" + n;
    if (outcomes) {
      const bool read = c % 5 < 3;
      const std::string arguments =
          read ? R"({"file_path":"src/f)" + n + R"(.cpp"})" : R"({"command":"make test )" + n + R"("})";
      calls += R"({"id":")" + id + R"(","tool":")" + (read ? "Read" : "bash") + R"(","server":"","arguments":)" +
               arguments + R"(,"error":false,"denied":false,"result":"output )" + std::to_string(step) + R"(",)" +
               R"("result_hash":"h","size_tokens":1,"size_bytes":2,"mutation":false,"free_form":false,"paths":[],)"
               R"("replaceable":false,"script_calls":[]})";
    } else {
      calls += R"({"id":")" + id + R"(","tool":"bash","server":"builtin","arguments":{"command":"make test )" + id +
               R"("}})";
    }
  }
  return calls + "]";
}

// The sessions' working folder (set once in main).
std::string workdir = "/tmp";

std::string event_line(int id, const std::string& session, int step, int calls = 1, bool pins = false) {
  const std::string method = kReplayKinds[step % kReplayKindCount];
  std::string own;
  std::string messages = "[]";
  if (method == "prompt.submit") own = R"("prompt":"run the tests")";
  if (method == "request.before") own = R"("turn":"user","phase":"turn_start")";
  if (method == "request.before" && pins) {
    messages = R"([{"role":"user","content":"Fix the importer. Do not touch the tests. Never push to main. )"
               R"(Keep the public API as it is; preserve the comments.","timestamp":1}])";
  }
  if (method == "tool.before") own = R"("calls":)" + tool_calls(calls, false, step);
  if (method == "tool.after") own = R"("calls":)" + tool_calls(calls, true, step);
  if (method == "turn.end") own = R"("turn":"user","answers":["done"],"requests":1)";
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":")" + method +
         R"(","params":{"session_id":")" + session +
         R"(","role":"","workdir":")" + workdir + R"(","project":"bench","messages":)" + messages + "," + own + "}}";
}

// Writes `count` rules with a live command check each; none of them trips.
std::vector<std::string> seed_rule_checks(int count) {
  std::vector<std::string> rules;
  for (int r = 0; r < count; ++r) {
    rules.push_back("Rule number " + std::to_string(r) + ": never run tool" + std::to_string(r));
    namespace rc = wendro::supervisor::rule_checks;
    rc::RuleCheck check{rules.back(), rc::RuleCheckState::live,
                        rc::Check{rc::CheckReads::command, "\\btool" + std::to_string(r) + "\\b(\\s|$)",
                                  std::string("--dry-run"), std::nullopt, "Do not."},
                        "", {}, "p", "c"};
    (void)wendro::files::write_file_atomic(*rc::rule_check_path(rules.back()), rc::format_rule_check(check));
  }
  return rules;
}

// Writes a record of `messages` messages for each session id beforehand,
// with `rules` rules that have live checks.
void seed_records(const fs::path& data, int sessions, int messages, int rules = 0) {
  ::setenv("WENDRO_DATA_DIR", data.c_str(), 1);
  const std::vector<std::string> rule_texts = seed_rule_checks(rules);
  for (int s = 0; s < sessions; ++s) {
    auto state = wendro::session::attach_session_state("s" + std::to_string(s), "bench:model", nullptr);
    for (int m = 0; m < messages; ++m) {
      state.data.messages.push_back({.role = m % 2 ? "assistant" : "user",
                                     .content = std::string(400, static_cast<char>('a' + m % 26)),
                                     .timestamp = static_cast<std::uint64_t>(1700000000 + m)});
    }
    state.data.info.session_rules = rule_texts;
    state.evolution = wendro::session::session_evolution_state(state.id, true);
    (void)wendro::session::save_session_record(state);
  }
}

// The answer to the request just written: progress notifications sent while
// it runs are read past.
std::string answer_of(Server& server, const std::string& line) {
  std::string answer = server.exchange(line);
  for (;;) {
    const nlohmann::json parsed = nlohmann::json::parse(answer, nullptr, false);
    if (!parsed.is_object() || parsed.contains("id")) return answer;
    answer = server.read_line();
  }
}

// The model answers: by the start of the request's system prompt.
const char* const kClassifierStart = "Classify ONE current user turn.";
const char* const kVerifierStart = "You are a strict completion verifier.";
const char* const kClassifierAnswer = R"({"scope":"self_contained","answer_only":false,"conditions":[]})";
const char* const kVerifierAnswer =
    "<shape name=\"circular\" found=\"no\">none</shape>\n<shape name=\"context-stripped\" found=\"no\">none</shape>\n"
    "<shape name=\"acceptance-only\" found=\"no\">none</shape>\n"
    "<shape name=\"unenumerated-category\" found=\"no\">none</shape>\n<verdict>PASS</verdict>";

std::string system_text(const nlohmann::json& body) {
  const nlohmann::json system = body.value("system", nlohmann::json());
  if (system.is_string()) return system.get<std::string>();
  std::string out;
  if (system.is_array())
    for (const auto& block : system) out += block.value("text", "");
  return out;
}

std::optional<wendro::testing::AnthropicFake::Reply> stub_answer(const nlohmann::json& body) {
  const std::string system = system_text(body);
  const char* text = system.starts_with(kClassifierStart) ? kClassifierAnswer
                     : system.starts_with(kVerifierStart) ? kVerifierAnswer
                                                          : nullptr;
  if (!text) return std::nullopt;
  using Fake = wendro::testing::AnthropicFake;
  return Fake::plain(Fake::message({{{"type", "text"}, {"text", text}}}));
}

// A git repository of a few committed files and one changed file.
void make_project(const fs::path& folder) {
  fs::create_directories(folder / "src");
  auto git = [&](std::vector<std::string> args) {
    wendro::process::Command command;
    command.argv = {"git", "-c", "user.name=bench", "-c", "user.email=bench@example.invalid", "-C", folder.string()};
    command.argv.insert(command.argv.end(), args.begin(), args.end());
    command.stdin_null = true;
    auto run = wendro::process::run(command);
    if (!run || !run->success()) {
      std::fprintf(stderr, "git %s failed\n", args.front().c_str());
      std::exit(1);
    }
  };
  git({"init", "-q"});
  for (int i = 0; i < 20; ++i)
    (void)wendro::files::write_file_atomic(folder / "src" / ("f" + std::to_string(i) + ".cpp"),
                                           "int f" + std::to_string(i) + "() { return " + std::to_string(i) + "; }\n");
  git({"add", "."});
  git({"commit", "-q", "-m", "start"});
  (void)wendro::files::write_file_atomic(folder / "src" / "f0.cpp", "int f0() { return 42; }\n");
}

struct Figures {
  Percentiles all;
  Percentiles by_kind[kReplayKindCount];
  std::uintmax_t record_bytes;
};

Figures replay(const fs::path& binary, const std::string& base, int sessions, int events, int seeded_messages,
               int calls = 1, int rules = 0, bool pins = false) {
  std::string pattern = base + "/wendro-bench-XXXXXX";
  fs::path data = ::mkdtemp(pattern.data());
  if (seeded_messages > 0 || rules > 0) seed_records(data, sessions, seeded_messages, rules);
  bench::use_stub_main_model(binary, data);
  std::vector<double> times;
  std::vector<double> kind_times[kReplayKindCount];
  {
    Server server(binary, data);
    answer_of(server, R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocol":1,"host":{"name":"bench","version":"1"},"events":)" +
                    std::string(rules > 0 ? R"({"tool.before":["deny"]})"
                                : pins    ? R"({"request.before":["pin"]})"
                                          : "{}") +
                    "}}");
    // Every session is opened once before timing, so the figures are of
    // events of known sessions.
    for (int s = 0; s < sessions; ++s) answer_of(server, event_line(1, "s" + std::to_string(s), 0));
    times.reserve(static_cast<std::size_t>(events));
    for (int i = 0; i < events; ++i) {
      const int step = i / sessions;
      const std::string line = event_line(i + 2, "s" + std::to_string(i % sessions), step, calls, pins);
      const auto start = Clock::now();
      const std::string answer = answer_of(server, line);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      times.push_back(ms);
      kind_times[step % kReplayKindCount].push_back(ms);
      if (answer.find("\"result\"") == std::string::npos) {
        std::fprintf(stderr, "unexpected answer: %s\n", answer.c_str());
        std::exit(1);
      }
    }
  }
  std::uintmax_t bytes = fs::file_size(data / "sessions" / "s0.json");
  fs::remove_all(data);
  Figures figures{};
  figures.all = percentiles(times);
  for (int k = 0; k < kReplayKindCount; ++k) figures.by_kind[k] = percentiles(kind_times[k]);
  figures.record_bytes = bytes;
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path binary = fs::absolute(argv[0]).parent_path().parent_path() / "wendro";
  if (const char* env = std::getenv("WENDRO_BINARY")) binary = env;
  // The disk's flush dominates a save on a slow disk; the same replay with
  // the data folder on tmpfs shows what the event path itself costs.
  std::printf("%-44s %9s %9s %9s %12s\n", "replay (2,000 events each)", "p50 ms", "p99 ms", "mean ms",
              "record bytes");
  struct Run {
    const char* name;
    int sessions, messages;
    int calls = 1, rules = 0;
    bool pins = false;
  };
  const Run runs[] = {{"20 sessions, new records", 20, 0},
                      {"200 sessions, new records", 200, 0},
                      {"20 sessions, 200 messages each", 20, 200},
                      {"20 sessions, 2,000 messages each", 20, 2000},
                      {"20 sessions, 5 calls per tool event, 8 rule checks", 20, 0, 5, 8},
                      {"20 sessions, a plugin that takes pins", 20, 0, 1, 0, true}};
  // The folders to replay in may be named as arguments (e.g. only a disk's),
  // and --run=TEXT keeps the runs whose name holds TEXT. (bench/run.sh
  // passes every benchmark its options: other options are skipped.)
  std::vector<std::string> bases;
  std::string only;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.starts_with("--run=")) only = arg.substr(6);
    if (arg[0] != '-') bases.push_back(arg);
  }
  if (bases.empty()) bases = {"/tmp", "/dev/shm"};
  // The stub keeps connections alive, as a vendor does, with a thread for
  // each one it holds (the client may hold one for each session of the
  // largest run), and its listen queue takes the burst of connections
  // that the sessions' first requests open at once: a connection attempt
  // that finds the queue full is dropped by the kernel and tried again only a
  // second later. Its answers go out at once (no delay waiting to fill a
  // packet).
  int listener = -1;
  wendro::testing::AnthropicFake stub("/v1/messages", [&listener](httplib::Server& server) {
    server.set_keep_alive_max_count(1'000'000);
    server.set_tcp_nodelay(true);
    server.new_task_queue = [] { return new httplib::ThreadPool(256); };
    server.set_socket_options([&listener](int socket) {
      httplib::default_socket_options(socket);
      listener = socket;
    });
  });
  // (the library listens with a queue of 5; listening again resizes it)
  if (listener >= 0) ::listen(listener, SOMAXCONN);
  stub.route(stub_answer);
  ::setenv("LOCAL_API_URL", stub.url().c_str(), 1);
  ::setenv("LOCAL_API_MODE", "anthropic", 1);
  std::string pattern = (fs::temp_directory_path() / "wendro-bench-project-XXXXXX").string();
  const fs::path project = ::mkdtemp(pattern.data());
  make_project(project);
  workdir = project.string();
  nlohmann::json figures = nlohmann::json::array();
  for (const std::string& base : bases) {
    if (!fs::is_directory(base)) continue;
    for (const Run& run : runs) {
      if (std::string(run.name).find(only) == std::string::npos) continue;
      Figures f = replay(binary, base, run.sessions, 2000, run.messages, run.calls, run.rules, run.pins);
      std::printf("%-44s %9.3f %9.3f %9.3f %12ju\n", (std::string(run.name) + " (" + base + ")").c_str(),
                  f.all.p50_ms, f.all.p99_ms, f.all.mean_ms, f.record_bytes);
      nlohmann::json events = nlohmann::json::object();
      for (int k = 0; k < kReplayKindCount; ++k) {
        std::printf("  %-42s %9.3f %9.3f %9.3f\n", kReplayKinds[k], f.by_kind[k].p50_ms, f.by_kind[k].p99_ms,
                    f.by_kind[k].mean_ms);
        events[kReplayKinds[k]] = {{"p50_ms", f.by_kind[k].p50_ms}, {"p99_ms", f.by_kind[k].p99_ms}};
      }
      figures.push_back({{"run", run.name}, {"base", base}, {"events", std::move(events)}});
      std::fflush(stdout);
    }
  }
  fs::remove_all(project);
  bench::write_figures("bench_hook_replay", figures.dump());
  return 0;
}
