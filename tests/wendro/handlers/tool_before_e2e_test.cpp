// tool.before on the real binary over `serve --stdio`: the own-folder guard,
// the running calls, memory-call announcements and a child agent's calls.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "tests/support/harness.hpp"

namespace wendro {
namespace {

using nlohmann::json;
using testing::Sandbox;
namespace fs = std::filesystem;

// A data folder inside the home folder, so that `~/` reaches it.
struct ToolBeforeE2e {
  Sandbox sandbox;
  // Initialised from `sandbox`, so it has to stay declared after it.
  fs::path data = sandbox.home() / ".local" / "share" / "wendro";

  // Serves the event after the handshake (and after a status event of the
  // same session when `settled`, which takes the session's first answer).
  json serve(const json& params, const std::string& effects = R"({"tool.before":["deny","lift"]})",
             bool settled = false) {
    // `effects` is spliced in as raw text, so it must itself be a JSON object: `{}` declares no
    // effects at all.
    const std::string handshake =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocol":1,"host":{"name":"p","version":"1"},"events":)" +
        effects + "}}\n";
    // The id tells the answers apart: 1 is the handshake, 3 the optional status event, and 2 the
    // answer that is looked up below.
    const json line = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tool.before"}, {"params", params}};
    testing::RunOptions options = sandbox.options();
    options.env["WENDRO_DATA_DIR"] = data.string();
    options.stdin_data = handshake;
    if (settled) {
      // Takes the session id from `params`, so both events reach the same session, and is queued
      // ahead of the tool.before line.
      json status = {{"session_id", params["session_id"]}, {"role", ""}, {"workdir", "/w"}, {"project", "p"},
                     {"messages", json::array()}};
      options.stdin_data += json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "status"}, {"params", status}}.dump() + "\n";
    }
    // Each message is one line of standard input, and all of it is handed over before the run
    // starts. The server has to work through the lines and then end with status 0.
    options.stdin_data += line.dump() + "\n";
    auto run = testing::run_wendro({"serve", "--stdio"}, options);
    EXPECT_EQ(run.status, 0) << run.err;
    // Picks the answer by its id, so what the handshake and the status event returned plays no
    // part. A missing answer is recorded as a failure and gives a null json.
    if (auto text = testing::rpc_response_line(run.out, 2)) return json::parse(*text);
    ADD_FAILURE() << "no answer in " << run.out << run.err;
    return json();
  }

  static json params(const std::string& session, json calls, json own = json::object()) {
    json p = {{"session_id", session}, {"role", ""}, {"workdir", "/w"}, {"project", "p"},
              {"messages", json::array()}, {"calls", std::move(calls)}};
    // Merged last: `own` can add a key such as `child_id` or replace one of the defaults above.
    p.update(own);
    return p;
  }

  static json call(const std::string& id, const std::string& tool, json arguments, const std::string& server = "") {
    return {{"id", id}, {"tool", tool}, {"server", server}, {"arguments", std::move(arguments)}, {"rules", json::array()}};
  }
};

// Spelled out here in full, so the binary's answer is compared with this text character by
// character.
const std::string kE2eOwnFolderReason =
    "[wendro] Wendro's own folder is off limits to agents: its rules, lessons, records and settings may not be "
    "changed or read. The reads allowed there are this session's saved tool outputs and the lesson files your "
    "memory pack cites.";

TEST(ToolBeforeE2e, DeniesTheOwnFolderInCallOrderAndNotesTheRunningCalls) {
  ToolBeforeE2e t;
  const std::string d = t.data.string();
  // "s1" has the spill code x2y1cf42; "S1" has the same.
  const std::string own_spill = d + "/adapters/p/spill/a/b/c/x2y1cf42/o.txt";
  // Three calls pass: "b", which only reads the session's own spill file, and "e" and "g", which
  // stay outside the folder. "d" touches the same spill file as "b" but copies it, "f" names a
  // spill folder with another code, and "h" reads the own spill file but also gives the data
  // folder as its `workdir`.
  const json calls = json::array({
      ToolBeforeE2e::call("a", "Read", {{"file_path", d + "/sessions/x.json"}}),
      ToolBeforeE2e::call("b", "Bash", {{"command", "FOO=1 cat " + own_spill + " | wc -l"}}),
      ToolBeforeE2e::call("c", "Bash", {{"command", "cat ~/.local/share/wendro/config/.env"}}),
      ToolBeforeE2e::call("d", "Bash", {{"command", "cp " + own_spill + " /tmp/o.txt"}}),
      ToolBeforeE2e::call("e", "Read", {{"file_path", "/w/README.md"}}),
      ToolBeforeE2e::call("f", "Read", {{"file_path", d + "/adapters/p/spill/a/b/c/00000000/o.txt"}}),
      ToolBeforeE2e::call("g", "Bash", {{"command", "rm -rf /w/build"}}),
      ToolBeforeE2e::call("h", "Read", {{"file_path", own_spill}, {"workdir", d}}),
  });
  // Taken before the server starts and cut to whole seconds, the unit of the recorded times, so a
  // call noted during the run cannot have a smaller value.
  const std::chrono::seconds before = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::system_clock::now().time_since_epoch());
  const json answer = t.serve(ToolBeforeE2e::params("S1", calls));
  json expected = json::array();
  // Arrays compare in order, so the denials must come in the order of the calls, each with the
  // same reason.
  for (const char* id : {"a", "c", "d", "f", "h"}) expected.push_back({{"call_id", id}, {"reason", kE2eOwnFolderReason}});
  EXPECT_EQ(answer["result"]["deny"], expected) << answer;
  EXPECT_EQ(kE2eOwnFolderReason.size(), 229u);

  // Read once the server has ended, so this checks what was saved to disk and not just held in
  // memory.
  const json record = json::parse(testing::read_text(t.data / "sessions" / "S1.json"));
  const json& running = record["turn"]["evidence"]["calls_running"];
  for (const char* id : {"a", "c", "d", "f", "h"}) EXPECT_FALSE(running.contains(id)) << running;
  // "g" is both allowed and a changing call, so it must be noted. Nothing is asserted about the
  // allowed "b" and "e".
  ASSERT_TRUE(running.contains("g")) << running;
  EXPECT_GE(running["g"].get<std::int64_t>(), before.count());
}

TEST(ToolBeforeE2e, AnnouncesMemoryCallsAndSweepsStaleAnnouncements) {
  ToolBeforeE2e t;
  // The inner braces make `query` an array with one string.
  const json memory_args = {{"action", "search"}, {"query", {"build"}}};
  // The two calls differ only in their server. One file is expected below, so the tool name
  // "memory" alone does not lead to an announcement.
  t.serve(ToolBeforeE2e::params("m1", json::array({ToolBeforeE2e::call("x", "memory", memory_args, "wendro"),
                                                   ToolBeforeE2e::call("y", "memory", memory_args)})));
  const fs::path folder = t.data / "memory-calls";
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(folder)) files.push_back(entry.path());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(testing::read_text(files[0]), "m1\n");
  const std::string name = files[0].filename().string();
  // A name is a 64-character key, a hyphen, a time of at least 20 characters, a hyphen and a last
  // part. 64 + 1 + 20 + 1 is 86, so a longer name leaves at least one character for the last part.
  ASSERT_GT(name.size(), 64u + 22u);
  EXPECT_EQ(name[64], '-');
  EXPECT_GE(name.find('-', 65) - 65, 20u);
  struct stat info {};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permissions: the owner alone may enter the
  // folder, and below, read or write the file.
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(files[0].c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // In nanoseconds, the unit of the time inside a file's name.
  const auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  // Used in both directions: a time this far back or this far ahead is swept, while the
  // announcement made moments ago stays.
  const auto minutes31 = std::chrono::nanoseconds(std::chrono::minutes(31));
  const std::string key(64, 'a');
  testing::write_text(folder / (key + "-" + std::to_string((now - minutes31).count()) + "-1"), "old\n");
  testing::write_text(folder / (key + "-" + std::to_string((now + minutes31).count()) + "-1"), "ahead\n");
  // There is no time to read in this name, so the sweep must leave the file alone.
  testing::write_text(folder / "nohyphens", "kept\n");
  // A new server process does the sweep while announcing its own call, so it knows the older
  // announcements only from the folder.
  t.serve(ToolBeforeE2e::params("m2", json::array({ToolBeforeE2e::call("z", "memory", memory_args, "wendro")})));
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.push_back(testing::read_text(entry.path()));
  // A directory is listed in no fixed order, hence the sort before comparing. "old" and "ahead"
  // must be gone.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"kept\n", "m1\n", "m2\n"}));
}

TEST(ToolBeforeE2e, AChildAgentsCallsAreJudgedLikeTheOwners) {
  ToolBeforeE2e t;
  const json calls = json::array({ToolBeforeE2e::call("k1", "Read", {{"file_path", t.data.string() + "/sessions/o.json"}}),
                                  ToolBeforeE2e::call("k2", "Read", {{"file_path", "/w/a.txt"}})});
  const std::string deny = R"({"tool.before":["deny","lift"]})";
  // The child's id goes along with the owner's session id; "k1" is denied with the same reason an
  // owner's call gets, and "k2", outside the folder, is not listed.
  const json answer = t.serve(ToolBeforeE2e::params("owner", calls, {{"child_id", "kid"}}), deny, true);
  EXPECT_EQ(answer["result"]["deny"], json::array({{{"call_id", "k1"}, {"reason", kE2eOwnFolderReason}}})) << answer;
  // Without "deny" among the plugin's effects nothing is denied.
  const json quiet = t.serve(ToolBeforeE2e::params("owner2", calls, {{"child_id", "kid"}}), "{}", true);
  // The key must be absent, not just an empty list, although "k1" is the call that was denied
  // above.
  EXPECT_FALSE(quiet["result"].contains("deny")) << quiet;
}

}  // namespace
}  // namespace wendro
