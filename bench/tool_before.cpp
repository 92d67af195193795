// The tool-before handler in process: one event of five calls against the
// live program checks of 20 user rules, none of which trips, beside the same
// event without rules.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "wendro/config/template.hpp"
#include "wendro/core/files.hpp"
#include "wendro/handlers/handlers.hpp"
#include "wendro/supervisor/rule_checks/rule_check.hpp"

namespace {

namespace fs = std::filesystem;
namespace rc = wendro::supervisor::rule_checks;
using nlohmann::json;

// Everything the event needs (config, session state, rule files, parsed event) is built once
// before the loop, so the timed part is a single dispatch. The argument is the number of rules: 0
// gives the baseline and 20 the loaded case, and the difference between the two is the cost of the
// checks.
void BM_ToolBeforeFiveCalls(benchmark::State& bench) {
  const int rules = static_cast<int>(bench.range(0));
  std::string pattern = "/tmp/wendro-bench-tb-XXXXXX";
  // mkdtemp replaces the X characters in place, which is why the pattern is a writable string.
  // Both environment variables point at the new folder before the config and the session state are
  // made.
  const fs::path data = ::mkdtemp(pattern.data());
  ::setenv("WENDRO_DATA_DIR", data.c_str(), 1);
  ::setenv("HOME", data.c_str(), 1);
  auto config = *wendro::config::validate_config_file(wendro::config::default_config_template());
  config.learning.enabled = true;
  config.authorizer.enabled = true;
  auto state = wendro::session::attach_session_state("b1", "m", nullptr);
  state.data.allowed_effects["tool.before"] = {"deny", "lift"};
  // Each rule text serves twice: it yields the path of its check file and it is listed in the
  // turn's rules, so both must be the same string.
  for (int r = 0; r < rules; ++r) {
    const std::string rule = "Rule number " + std::to_string(r) + ": never run tool" + std::to_string(r);
    rc::RuleCheck check{rule, rc::RuleCheckState::live,
                        rc::Check{rc::CheckReads::command, "\\btool" + std::to_string(r) + "\\b(\\s|$)",
                                  std::string("--dry-run"), std::nullopt, "Do not."},
                        "", {}, "p", "c"};
    (void)wendro::files::write_file_atomic(*rc::rule_check_path(rule), rc::format_rule_check(check));
    state.data.turn.user_wide_rules.push_back(rule);
  }
  json calls = json::array();
  // The commands run from "make test c0" to "make test c4". None holds a word such as tool0, so no
  // pattern matches.
  for (int c = 0; c < 5; ++c)
    calls.push_back({{"id", "c" + std::to_string(c)}, {"tool", "bash"}, {"server", "builtin"},
                     {"arguments", {{"command", "make test c" + std::to_string(c)}}}, {"rules", json::array()}});
  const json params = {{"session_id", "b1"}, {"role", ""}, {"workdir", "/w"}, {"project", "p"},
                       {"messages", json::array()}, {"calls", calls}};
  auto event = wendro::hooks::read_hook_event("tool.before", params);
  if (!event) std::abort();
  for (auto _ : bench) {
    auto answer = wendro::handlers::dispatch_hook_event(*event, state, config, {});
    benchmark::DoNotOptimize(answer);
  }
  // The rule files are needed until the last dispatch, so the folder goes only after the loop.
  fs::remove_all(data);
}
BENCHMARK(BM_ToolBeforeFiveCalls)->Arg(0)->Arg(20)->Unit(benchmark::kMicrosecond);

}  // namespace
