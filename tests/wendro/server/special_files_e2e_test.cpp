// A named pipe or a device in place of a data or configuration file: every
// run still answers at once, in little memory, and ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/children.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/ui_run.hpp"

namespace wendro {
namespace {

using testing::Sandbox;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The peak resident memory a run may reach. Sanitized builds keep shadow
// memory besides, so there the bound only catches unbounded growth.
long memory_bound_kb() { return testing::time_scale() == 1 ? 100 * 1024 : 1024 * 1024; }

long peak_resident_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}

struct WatchedRun {
  std::optional<int> status;  // none when the run was stopped (too slow or too big)
  std::string out;
  std::string err;
  Clock::duration took{};
  long peak_kb = 0;
};

// What a watched run adds to the sandbox's: variables, and a command that
// runs wendro (its arguments before wendro's path).
struct WatchExtras {
  std::map<std::string, std::string> env;
  std::vector<std::string> wrapper;
};

// Runs wendro with `input` on its standard input, closed after it. The run is
// killed once it takes longer than `limit` or its memory passes the bound.
WatchedRun run_watched(const Sandbox& sandbox, const std::vector<std::string>& args, const std::string& input,
                       std::chrono::milliseconds limit, const WatchExtras& extras = {}) {
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  for (int fd : {out[0], err[0]}) ::fcntl(fd, F_SETFL, O_NONBLOCK);  // the child's ends stay blocking
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  std::vector<std::string> env;
  auto variables = sandbox.options().env;
  for (const auto& [name, value] : extras.env) variables[name] = value;
  for (const auto& [name, value] : variables) env.push_back(name + "=" + value);
  std::vector<std::string> argv = extras.wrapper;
  argv.push_back(testing::wendro_binary().string());
  argv.insert(argv.end(), args.begin(), args.end());
  const auto start = Clock::now();
  const pid_t pid = testing::spawn_child(argv, env, &actions);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  // On a thread of its own: more input than a pipe holds must not keep the
  // watch below from stopping a run that has stopped reading.
  std::thread feeder([fd = in[1], &input] {
    sigset_t pipe_signal;  // a write to a killed run fails rather than ends the test
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    for (std::size_t done = 0; done < input.size();) {
      const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });

  WatchedRun run;
  const auto deadline = start + testing::scaled(limit);
  for (;;) {
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    ::poll(fds, 2, 10);
    char chunk[4096];
    for (auto [fd, text] : {std::pair{out[0], &run.out}, std::pair{err[0], &run.err}})
      for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) text->append(chunk, static_cast<std::size_t>(n));
    run.peak_kb = std::max(run.peak_kb, peak_resident_kb(pid));
    if (auto status = testing::wait_child_for(pid, std::chrono::milliseconds(0))) {
      run.took = Clock::now() - start;
      run.status = WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status);
      break;
    }
    if (Clock::now() > deadline || run.peak_kb > memory_bound_kb()) {
      run.took = Clock::now() - start;
      testing::stop_child(pid, SIGKILL);
      break;
    }
  }
  feeder.join();  // the child's end is closed by now, so the feeder has ended
  ::close(out[0]);
  ::close(err[0]);
  return run;
}

// A link to /dev/zero, or a named pipe, at `path`.
void place(const fs::path& path, bool pipe) {
  fs::create_directories(path.parent_path());
  if (pipe)
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  else
    fs::create_symlink("/dev/zero", path);
}

const char* kind_name(bool pipe) { return pipe ? "named pipe" : "link to /dev/zero"; }

std::string answer_to(const std::string& out, int id) {
  auto line = testing::rpc_response_line(out, id);
  return line ? *line : "(no answer)";
}

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"p","version":"1"},"events":{}}})"
    "\n";

// The handshake, then a prompt of session s1 (id 2) and one of s2 (id 3).
std::string two_sessions_input(const std::string& first_prompt = "hi") {
  return kInitialize +
         nlohmann::json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "prompt.submit"},
                        {"params", {{"session_id", "s1"}, {"role", ""}, {"workdir", "/w"}, {"project", "p"},
                                    {"messages", nlohmann::json::array()}, {"prompt", first_prompt}}}}
             .dump() +
         "\n" +
         R"({"jsonrpc":"2.0","id":3,"method":"prompt.submit","params":{"session_id":"s2","role":"","workdir":"/w","project":"p","messages":[],"prompt":"hi"}})"
         "\n";
}

bool is_result(const std::string& answer) {
  auto parsed = nlohmann::json::parse(answer, nullptr, false);
  return parsed.is_object() && parsed.contains("result");
}

std::string stopped_after(const WatchedRun& run) {
  return "stopped after " + std::to_string(std::chrono::duration<double>(run.took).count()) + " s with " +
         std::to_string(run.peak_kb) + " kB\n" + run.err;
}

// A sparse file of 64 GiB at `path`: it claims the length and holds nothing.
void place_sparse(const fs::path& path) {
  fs::create_directories(path.parent_path());
  { std::ofstream file(path); }
  fs::resize_file(path, std::uintmax_t{64} << 30);
}

// The event of the session whose record is not a file gets its error, the
// other session is served, the odd record stays as it was, and the end of
// input ends the server.
TEST(SpecialFiles, AnEventOfASessionWhoseRecordIsNoFileGetsItsErrorAndTheServerGoesOn) {
  const std::string input = two_sessions_input();
  for (bool pipe : {true, false}) {
    SCOPED_TRACE(kind_name(pipe));
    Sandbox sandbox;
    const fs::path record = sandbox.data() / "sessions" / "s1.json";
    place(record, pipe);

    auto run = run_watched(sandbox, {"serve", "--stdio"}, input, std::chrono::seconds(2));
    ASSERT_EQ(run.status, 0) << "stopped after " << std::chrono::duration<double>(run.took).count() << " s with "
                             << run.peak_kb << " kB\n"
                             << run.err;
    EXPECT_LE(run.peak_kb, memory_bound_kb());
    EXPECT_EQ(answer_to(run.out, 2), R"({"jsonrpc":"2.0","id":2,"error":{"code":-32000,"message":"Failed to read )" +
                                         record.string() + R"(: not a regular file"}})");
    EXPECT_TRUE(is_result(answer_to(run.out, 3))) << answer_to(run.out, 3);
    EXPECT_TRUE(fs::exists(sandbox.data() / "sessions" / "s2.json"));
    const auto status = fs::symlink_status(record);
    EXPECT_EQ(status.type(), pipe ? fs::file_type::fifo : fs::file_type::symlink);
  }
}

// A named pipe or a device where the activity log is appended: every event
// is answered all the same (more of them than a pipe's buffer holds lines
// of), the lines that could not be kept are reported rather than handed to
// whatever reads the pipe, and what stands there is left as it was.
TEST(SpecialFiles, AnActivityLogThatIsNoFileHoldsNoEvent) {
  constexpr int kEvents = 400;
  std::string input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"p","version":"1"},"events":{}}})"
      "\n";
  for (int id = 2; id < 2 + kEvents; ++id)
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
             R"(,"method":"prompt.submit","params":{"session_id":"s1","role":"","workdir":"/w","project":"p","messages":[],"prompt":"hi"}})"
             "\n";
  for (bool pipe : {true, false}) {
    SCOPED_TRACE(pipe ? "named pipe" : "link to /dev/null");
    Sandbox sandbox;
    const fs::path log = sandbox.data() / "activity.jsonl";
    fs::create_directories(log.parent_path());
    if (pipe)
      ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
    else
      fs::create_symlink("/dev/null", log);
    auto run = run_watched(sandbox, {"serve", "--stdio"}, input, std::chrono::seconds(20));
    ASSERT_EQ(run.status, 0) << "stopped after " << std::chrono::duration<double>(run.took).count() << " s\n"
                             << run.err;
    for (int id : {2, 1 + kEvents}) {
      auto answer = nlohmann::json::parse(answer_to(run.out, id), nullptr, false);
      EXPECT_TRUE(answer.is_object() && answer.contains("result")) << answer_to(run.out, id);
    }
    EXPECT_TRUE(fs::exists(sandbox.data() / "sessions" / "s1.json"));
    EXPECT_NE(run.err.find("Unable to append to " + log.string() + ": not a regular file"), std::string::npos)
        << run.err;
    EXPECT_EQ(fs::symlink_status(log).type(), pipe ? fs::file_type::fifo : fs::file_type::symlink);
  }
}

// A configuration that is not a file ends a command at once with the read
// failure that names the file.
TEST(SpecialFiles, ACommandWhoseConfigurationIsNoFileEndsNamingIt) {
  for (bool pipe : {true, false}) {
    SCOPED_TRACE(kind_name(pipe));
    Sandbox sandbox;
    const fs::path config = sandbox.data() / "config" / "config.toml";
    place(config, pipe);
    for (auto args : {std::vector<std::string>{"config"}, {"serve", "--stdio"}}) {
      SCOPED_TRACE(args.front());
      auto run = run_watched(sandbox, args, "", std::chrono::seconds(2));
      ASSERT_TRUE(run.status) << "stopped after " << std::chrono::duration<double>(run.took).count() << " s with "
                              << run.peak_kb << " kB";
      EXPECT_NE(*run.status, 0);
      EXPECT_LE(run.peak_kb, memory_bound_kb());
      EXPECT_EQ(run.err, "wendro: Failed to read " + config.string() + ": not a regular file\n");
    }
  }
}

// A record that claims far more than a record holds is refused by its
// length, before a byte of it is read: the sweep at start and the event of
// its session both go on (the record is set aside, the session starts anew,
// as with a record that does not parse), in little memory.
TEST(SpecialFiles, ASparseRecordOfSixtyFourGibibytesIsSetAsideInLittleMemory) {
  Sandbox sandbox;
  const fs::path record = sandbox.data() / "sessions" / "s1.json";
  place_sparse(record);

  auto run = run_watched(sandbox, {"serve", "--stdio"}, two_sessions_input(), std::chrono::seconds(5));
  ASSERT_EQ(run.status, 0) << stopped_after(run);
  EXPECT_LE(run.peak_kb, memory_bound_kb());
  const std::string refusal = "Failed to read " + record.string() + ": the file is larger than 134217728 bytes";
  const std::string answer = answer_to(run.out, 2);
  EXPECT_TRUE(is_result(answer)) << answer;
  EXPECT_NE(answer.find(refusal), std::string::npos) << answer;
  EXPECT_TRUE(is_result(answer_to(run.out, 3))) << answer_to(run.out, 3);
  EXPECT_NE(run.err.find("session s1 gets a new record: " + refusal), std::string::npos) << run.err;
  // The odd file is kept beside the new record, untouched.
  std::vector<fs::path> aside;
  for (const auto& entry : fs::directory_iterator(record.parent_path()))
    if (entry.path().filename().string().starts_with("s1.json.unreadable-")) aside.push_back(entry.path());
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(fs::file_size(aside[0]), std::uintmax_t{64} << 30);
  EXPECT_LT(fs::file_size(record), 1u << 20);
}

// A configuration that claims more than a configuration holds ends a
// command at once with the read failure and its reason, in little memory; a
// .env file so is passed over with its reason.
TEST(SpecialFiles, ASparseConfigurationOrEnvFileOfSixtyFourGibibytesIsRefusedNamingIt) {
  Sandbox sandbox;
  const fs::path config = sandbox.data() / "config" / "config.toml";
  place_sparse(config);
  for (auto args : {std::vector<std::string>{"config"}, {"serve", "--stdio"}}) {
    SCOPED_TRACE(args.front());
    auto run = run_watched(sandbox, args, "", std::chrono::seconds(5));
    ASSERT_TRUE(run.status) << stopped_after(run);
    EXPECT_NE(*run.status, 0);
    EXPECT_LE(run.peak_kb, memory_bound_kb());
    EXPECT_EQ(run.err, "wendro: Failed to read " + config.string() + ": the file is larger than 1048576 bytes\n");
  }

  Sandbox with_env;
  const fs::path env = with_env.data() / "config" / ".env";
  place_sparse(env);
  auto run = run_watched(with_env, {"config"}, "", std::chrono::seconds(5));
  ASSERT_EQ(run.status, 0) << stopped_after(run);
  EXPECT_LE(run.peak_kb, memory_bound_kb());
  EXPECT_EQ(run.err, "wendro: " + env.string() +
                        " was not read in full: the file is larger than 1048576 bytes, so none of it was read\n");
}

// A named pipe in place of the activity database or of the import journal:
// the diagnostics command ends with the open's failure, the UI answers both
// routes that read them, and a SIGTERM still ends the UI.
TEST(SpecialFiles, ADatabaseThatIsAPipeIsRefusedAndTheUiStillAnswersAndEnds) {
  Sandbox sandbox;
  const fs::path store = sandbox.data() / "activity.sqlite";
  place(store, true);
  auto diagnostics =
      run_watched(sandbox, {"diagnostics", "--output", (sandbox.root / "support.json").string()}, "", std::chrono::seconds(5));
  EXPECT_EQ(diagnostics.status, std::optional<int>(1)) << stopped_after(diagnostics);
  EXPECT_EQ(diagnostics.err, "wendro: Failed to open " + store.string() + ": not a regular file\n");

  place(fs::canonical(sandbox.data()) / "import-v1-clients.sqlite", true);
  std::vector<std::string> env{"XDG_RUNTIME_DIR=" + (sandbox.home() / "run").string()};
  for (const auto& [name, value] : sandbox.options().env) env.push_back(name + "=" + value);
  testing::UiRun ui({"--no-open"}, env);
  ASSERT_NE(ui.port(), 0) << ui.line();
  const auto limit = testing::scaled(std::chrono::seconds(3));
  auto support = ui.call("GET", "/v1/setup/diagnostics", "", "", limit);
  EXPECT_EQ(support.status, 500);
  EXPECT_EQ(support.body, R"({"error":"Failed to open )" + store.string() + R"(: not a regular file"})");
  auto page = nlohmann::json::parse(ui.call("GET", "/v1/import", "", "", limit).body, nullptr, false);
  EXPECT_TRUE(page.is_object() && page.value("progress_error", "") == "Wendro could not read the saved review.")
      << page.dump();
  auto ended = ui.end_within(SIGTERM, testing::scaled(std::chrono::seconds(2)));
  ASSERT_TRUE(ended) << "the UI did not end on SIGTERM";
  EXPECT_TRUE(WIFEXITED(*ended) && WEXITSTATUS(*ended) == 0) << *ended;
  EXPECT_EQ(fs::status(store).type(), fs::file_type::fifo);
}

// A service-account file that is a named pipe fails the Vertex call at once:
// the turn's end is answered (its check fails open) and the end of input
// ends the server.
TEST(SpecialFiles, AServiceAccountFileThatIsAPipeFailsTheTurnOpen) {
  Sandbox sandbox;
  ASSERT_EQ(sandbox.run({"serve", "--stdio"}).status, 0);  // writes the default configuration
  testing::replace_in_config(sandbox, "name = \"stavrin:auto\"", "name = \"google-vertex:gemini-2.5-pro\"");
  const fs::path key_file = sandbox.root / "service-account.json";
  place(key_file, true);
  const std::string input =
      two_sessions_input("check 004.sql") +
      R"({"jsonrpc":"2.0","id":4,"method":"turn.end","params":{"session_id":"s1","role":"","workdir":"/w","project":"p",)"
      R"("messages":[{"role":"user","content":"check 004.sql","timestamp":1},{"role":"assistant","content":"Checked.","timestamp":2}],)"
      R"("turn":"user","answers":["Checked."],"requests":1,"pending_async":false,"status":{"state":"done"}}})"
      "\n";
  // No address is reached: the call fails before it would send anything.
  WatchExtras extras{.env = {{"GOOGLE_VERTEX_CREDENTIAL_FILE", key_file.string()},
                             {"GOOGLE_VERTEX_API_URL", "http://127.0.0.1:9/chat"}}};
  auto run = run_watched(sandbox, {"serve", "--stdio"}, input, std::chrono::seconds(10), extras);
  ASSERT_EQ(run.status, 0) << stopped_after(run);
  EXPECT_TRUE(is_result(answer_to(run.out, 4))) << answer_to(run.out, 4);
  EXPECT_NE(run.err.find("Failed to read service account file '" + key_file.string() + "': not a regular file"),
            std::string::npos)
      << run.err;
}

// Under a file-size limit a save that would pass it fails with EFBIG instead
// of ending the server: the events are answered, the other session is saved
// and no temporary file is left.
TEST(SpecialFiles, AFileSizeLimitFailsTheSaveAndLeavesNoTemporaryFile) {
  Sandbox sandbox;
  ASSERT_EQ(sandbox.run({"serve", "--stdio"}).status, 0);  // the configuration, under no limit
  constexpr std::size_t kLimit = 200000;
  WatchExtras extras{.wrapper = {"/usr/bin/prlimit", "--fsize=" + std::to_string(kLimit), "--"}};
  auto run = run_watched(sandbox, {"serve", "--stdio"}, two_sessions_input(std::string(300000, 'x')),
                         std::chrono::seconds(10), extras);
  ASSERT_EQ(run.status, 0) << stopped_after(run);
  EXPECT_TRUE(is_result(answer_to(run.out, 2))) << answer_to(run.out, 2);
  EXPECT_TRUE(is_result(answer_to(run.out, 3))) << answer_to(run.out, 3);
  EXPECT_NE(run.err.find("could not save session s1: Failed to write the session file: File too large"),
            std::string::npos)
      << run.err;
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(sandbox.data() / "sessions"))
    names.push_back(entry.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"s2.json"});
}

// What a serve run cannot keep where it belongs is said with its path and
// kept elsewhere: a record that does not parse goes aside before a fresh
// start writes over it, and with a regular file in place of the sessions
// folder the events' failed saves are said once and the stop writes each
// record into the data folder.
TEST(SpecialFiles, RecordsThatCannotStayWhereTheyBelongAreKeptAndNamed) {
  {
    Sandbox sandbox;
    const fs::path record = sandbox.data() / "sessions" / "u1.json";
    testing::write_text(record, "garbage");
    const std::string input =
        kInitialize +
        R"({"jsonrpc":"2.0","id":2,"method":"session.start","params":{"session_id":"u1","role":"","workdir":"/w",)"
        R"("project":"p","messages":[],"source":"startup","interactive":true,"can_read_saved_output":false,)"
        R"("system_prompt":""}})"
        "\n";
    auto run = run_watched(sandbox, {"serve", "--stdio"}, input, std::chrono::seconds(10));
    ASSERT_EQ(run.status, 0) << stopped_after(run);
    EXPECT_TRUE(is_result(answer_to(run.out, 2))) << answer_to(run.out, 2);
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(record.parent_path()))
      if (entry.path().filename().string().starts_with("u1.json.unreadable-")) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u) << run.err;
    EXPECT_EQ(testing::read_text(aside[0]), "garbage");
    EXPECT_NE(testing::read_text(record).find("\"name\":\"u1\""), std::string::npos);
  }
  {
    Sandbox sandbox;
    const fs::path folder = sandbox.data() / "sessions";
    testing::write_text(folder, "not a folder");
    auto run = run_watched(sandbox, {"serve", "--stdio"}, two_sessions_input(), std::chrono::seconds(10));
    ASSERT_EQ(run.status, 0) << stopped_after(run);
    const std::string cause =
        "Failed to create a temporary session file in " + folder.string() + ": Not a directory (os error 20)";
    std::size_t said = 0;
    for (std::size_t at = 0; (at = run.err.find(cause + " (further saves", at)) != std::string::npos; ++at) ++said;
    EXPECT_EQ(said, 1u) << run.err;
    for (const std::string id : {"s1", "s2"}) {
      std::vector<fs::path> kept;
      for (const auto& entry : fs::directory_iterator(sandbox.data()))
        if (entry.path().filename().string().starts_with(id + ".json.unsaved-")) kept.push_back(entry.path());
      ASSERT_EQ(kept.size(), 1u) << run.err;
      EXPECT_NE(run.err.find("could not save session " + id + ": " + cause + "; its record was written to " +
                             kept[0].string() + " instead (to put it back: while no server runs for the session, "
                             "copy it over " + (folder / (id + ".json")).string() + ", then resume the session)\n"),
                std::string::npos)
          << run.err;
      EXPECT_NE(testing::read_text(kept[0]).find("\"name\":\"" + id + "\""), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace wendro
