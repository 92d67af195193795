// Reading and checking a configuration text: the template, the strict
// reading rules, and the checks between values in their order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "wendro/config/config_file.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/config/template.hpp"

namespace wendro::config {
namespace {

// Replaces the first occurrence only, so `from` must be long enough to hit the intended key. If
// the template no longer contains it, the test fails here with the missing text instead of
// checking an unchanged template. EXPECT is used because gtest's ASSERT macros do not compile in a
// function that returns a value.
std::string with(std::string text, const std::string& from, const std::string& to) {
  auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Cases start from the full template and alter a line or two, so an error can be traced to that
// alteration.
const std::string kTemplate(default_config_template());

std::string error_of(const std::string& text) {
  auto r = validate_config_file(text);
  return r ? std::string("ok") : r.error().to_string();
}

// Cuts from the gate's heading comment up to the next section's heading. With the headings at 100
// and 400, erase() gets position 100 and length 300. Both phrases must stay in the template:
// without the first, erase() throws std::out_of_range, and without the second it removes
// everything to the end.
std::string without_gate() {
  std::string text = kTemplate;
  auto from = text.find("# Verify-gate");
  text.erase(from, text.find("# Check role") - from);
  return text;
}

// Appends the entry after the whole template, where its [[teams]] header opens a new table and
// leaves the keys above in their own sections.
std::string team(const std::string& body) { return kTemplate + "\n[[teams]]\n" + body; }

// A dotted key of `parts` parts: k.k.k…
std::string long_key(std::size_t parts) {
  std::string key = "k";
  // Starts at 1 because the first part is already in `key`: three parts take two rounds and give
  // "k.k.k".
  for (std::size_t i = 1; i < parts; ++i) key += ".k";
  return key;
}

TEST(Validate, TheTemplateLoadsWithItsDefaults) {
  auto loaded = validate_config_file(kTemplate);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->version, 6u);
  EXPECT_EQ(loaded->log_level, LogLevel::info);
  EXPECT_EQ(loaded->model.name, "stavrin:auto");
  EXPECT_EQ(loaded->model.reasoning_effort, ReasoningEffort::low);
  EXPECT_EQ(loaded->model.max_tokens, 8192u);
  EXPECT_EQ(loaded->model.request_transport, RequestTransport::websocket);
  EXPECT_EQ(loaded->activity.timeline_days, 14);
  EXPECT_TRUE(loaded->teams.empty());
  EXPECT_DOUBLE_EQ(loaded->learning.evolution.cost_allowance, 0.10);
  EXPECT_EQ(loaded->inject.max_live_tokens, 12000u);
  EXPECT_EQ(loaded->pellomar.model, "zanth/pellomar");
  EXPECT_TRUE(loaded->supervisor.enabled);
  // Laying the file's model values over a default profile must give the same profile the loader
  // computed, so the two ways to a model cannot drift apart.
  EXPECT_EQ(overlay_model_profile(loaded->model_override, ModelProfile{}), loaded->model);
}

TEST(Validate, ReadingRules) {
  struct Case {
    std::string text;
    std::string message;  // contained in the error
  };
  // Some cases mark the limits of number types: retry_timeout takes 4294967296, one more than 32
  // bits hold, and similarity takes the integer 1 as a float, but min_samples does not take 1.5.
  // The version is read before the other fields, so a text that also has a syntax error at
  // max_depth fails with the message about reading the version. A header key of 75000 parts must
  // come back as an ordinary error.
  const Case cases[] = {
      {without_gate(),
       "missing field `gate`"},
      {with(kTemplate, "reasoning_effort = \"low\"", "reasoning_effort = \"none\""), "ok"},
      {with(kTemplate, "log_level = \"info\"", "log_level = \"Info\""),
       "unknown variant `Info`, expected one of `none`, `info`, `debug`"},
      {with(kTemplate, "retry_timeout = 30", "retry_timeout = 4294967296"), "ok"},
      {with(kTemplate, "idle_exit_minutes = 60", "idle_exit_minutes = -1"),
       "invalid value: integer `-1`, expected u64"},
      {with(kTemplate, "recall = true", "recall = \"yes\""), "invalid type: string \"yes\", expected a boolean"},
      {with(kTemplate, "[update]\nauto = true", "[update]\nauto = false\nchannel = 1"),
       "unknown field `channel`, expected `auto`"},
      {with(kTemplate, "[plan]\nenabled = true", "[plan]\nenabled = true\nmode = 1"),
       "unknown field `mode`, expected `enabled`"},
      {with(kTemplate, "similarity = 0.0", "similarity = 1"), "ok"},
      {with(kTemplate, "min_samples = 10", "min_samples = 1.5"), "invalid type: floating point `1.5`, expected u32"},
      {with(kTemplate, "[learning.evolution]", "[learning.evolutions]"), "unknown field `evolutions`"},
      {with(kTemplate, "version = 6", "version = 5"),
       "configuration version 5 is not supported, this release reads version 6"},
      {with(with(kTemplate, "version = 6", "version = 5"), "max_depth = 2", "max_depth = "),
       "Failed to read the configuration version: "},
      {with(kTemplate, "version = 6", "version = \"6\""), "Failed to read the configuration version: "},
      {team("name = \"a\"\nurl = \"https://x.example\"\nkey = \"k\"\nremotes = [\"git@h.example:o/r.git\"]\n"), "ok"},
      {team("name = \"a\"\nkey = \"k\"\nremotes = []\n"), "missing field `url`"},
      {kTemplate + "[" + long_key(75000) + "]\n", "keys are nested too deeply"},
  };
  for (const auto& c : cases) {
    std::string got = error_of(c.text);
    // "ok" is compared in full, since a search for it could also succeed inside an error message.
    if (c.message == "ok") {
      EXPECT_EQ(got, "ok");
    } else {
      EXPECT_NE(got.find(c.message), std::string::npos) << got << "\n  wanted: " << c.message;
    }
  }
}

// An integer literal beyond both 64-bit forms fits no value of the file,
// whatever the key's kind.
TEST(Validate, IntegersBeyondEveryIntegerTypeOverflow) {
  // Twenty nines exceed 18446744073709551615, the largest unsigned 64-bit value; with a minus sign
  // they also fall below the signed minimum.
  const std::string huge = "99999999999999999999";
  // Works out the expected position from the unchanged template, which is valid because the
  // replacement alters nothing before the value. The line is one more than the newlines before it.
  // The column counts from 1 and points at the value: in "max_tokens = 8192" the '=' is at index
  // 11, so the column is 14. For the negative number that is the minus sign.
  auto at = [](const std::string& line) {
    const auto before = kTemplate.substr(0, kTemplate.find(line));
    return "TOML parse error at line " + std::to_string(1 + std::count(before.begin(), before.end(), '\n')) +
           ", column " + std::to_string(line.find('=') + 3) + ": integer number overflowed";
  };
  EXPECT_EQ(error_of(with(kTemplate, "idle_exit_minutes = 60", "idle_exit_minutes = " + huge)),
            at("idle_exit_minutes = 60"));
  EXPECT_EQ(error_of(with(kTemplate, "max_tokens = 8192", "max_tokens = -" + huge)), at("max_tokens = 8192"));
  // A float key does not rescue the literal: it is still read as an integer and overflows instead
  // of being rounded.
  EXPECT_EQ(error_of(with(kTemplate, "similarity = 0.0", "similarity = " + huge)), at("similarity = 0.0"));
  // The version is read in a step of its own, so the same parse error arrives with that step's
  // prefix.
  EXPECT_EQ(error_of(with(kTemplate, "version = 6", "version = " + huge)),
            "Failed to read the configuration version: " + at("version = 6"));
}

TEST(Validate, ChecksInTheirOrder) {
  struct Case {
    std::string text;
    std::string message;  // the whole error
  };
  // A valid remote lets a case reach the check of the address, because a team with neither remotes
  // nor folders is refused before its url is looked at.
  const std::string remote = "remotes = [\"git@h.example:o/r.git\"]\n";
  // Several cases hold two faults, and the one reported fixes the order. With max_files and
  // max_depth both 0, max_depth is named. The url "u" is no valid address, yet the bad remote or
  // folder is reported first, and "::bad" gives way to the missing remotes and folders. Moving a
  // check changes which message the user sees.
  const Case cases[] = {
      {with(kTemplate, "name = \"stavrin:auto\"", "name = \" \""), "model.name cannot be empty"},
      {with(kTemplate, "name = \"stavrin:auto\"", "name = \"nobody:x\""),
       "model.name 'nobody:x' is invalid: Unsupported provider: nobody. Supported: openai, chatgpt, anthropic, "
       "openrouter, cerebras, local, ollama, google-vertex, google-studio, groq, alibaba, amazon, cloudflare, "
       "deepseek, featherless, fireworks, hetzner, inception, isoquant, meta, minimax, moonshot, nvidia, stavrin, "
       "opencode-zen, opencode-go, reflection, tinker, together, webwright, xai, xiaomi, zai, byteplus, cli"},
      {with(with(kTemplate, "max_files = 200", "max_files = 0"), "max_depth = 2", "max_depth = 0"),
       "`max_depth` in the [inject] section must be at least 1"},
      {with(kTemplate, "timeline_days = 14", "timeline_days = 0"),
       "`timeline_days` in the [activity] section must be at least 1"},
      {with(kTemplate, "similarity = 0.0", "similarity = inf"),
       "authorizer.similarity must be a finite nonnegative threshold"},
      {with(kTemplate, "similarity = 0.0", "similarity = -0.1"),
       "authorizer.similarity must be a finite nonnegative threshold"},
      {team("name = \" \"\nurl = \"u\"\nkey = \"k\"\n"), "a [[teams]] entry needs a `name`"},
      {team("name = \"a\"\nurl = \"u\"\nkey = \" \"\n"), "team `a` needs the `key` its admin issued"},
      {team("name = \"a\"\nurl = \"u\"\nkey = \"k\"\nremotes = [\"C:\\\\w\"]\n"),
       "team `a` lists \"C:\\\\w\" in `remotes`, which is not a Git remote such as git@git.example.com:acme/app.git"},
      {team("name = \"a\"\nurl = \"::bad\"\nkey = \"k\"\n"),
       "team `a` lists no `remotes` and no `folders`, so no session would use it"},
      {team("name = \"a\"\nurl = \"u\"\nkey = \"k\"\nfolders = [\"~/x/../y\"]\n"),
       "team `a` lists \"~/x/../y\" in `folders`: give a full path without `..`, or one that starts with `~/`"},
      {team("name = \"a\"\nurl = \"u\"\nkey = \"k\"\nfolders = [\"work/sub\"]\n"),
       "team `a` lists \"work/sub\" in `folders`: give a full path without `..`, or one that starts with `~/`"},
      {team("name = \"a\"\nurl = \"ftp://localhost/x\"\nkey = \"k\"\n" + remote),
       "team `a` must use an https:// address: its key would cross the network in clear text"},
      {team("name = \"a\"\nurl = \"http://10.0.0.5:7870\"\nkey = \"k\"\nfolders = [\"~\"]\n"),
       "team `a` must use an https:// address: its key would cross the network in clear text"},
      {team("name = \"a\"\nurl = \"https://x.example\"\nkey = \"k\"\nfolders = [\"/srv\"]\n[[teams]]\nname = \"a\"\n"
            "url = \"https://y.example\"\nkey = \"k2\"\nfolders = [\"/srv\"]\n"),
       "two [[teams]] entries are named `a`"},
      {with(kTemplate, "[decision]\nmodel = \"stavrin:auto\"", "[decision]\nmodel = \"\""),
       "a decision model is required: set `model` in the [decision] section, for example \"stavrin:auto\""},
  };
  // The whole message must match here, unlike in the reading rules, where a part is enough.
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message);

  // The loopback addresses that may use plain http, and what passes.
  for (const char* url : {"http://127.0.0.2:7870", "http://[::1]:7870", "http://localhost/x"})
    EXPECT_EQ(error_of(team("name = \"a\"\nurl = \"" + std::string(url) + "\"\nkey = \"k\"\n" + remote)), "ok") << url;
  // An address that does not parse: what is wrong with it, not the parser's bare word.
  const std::pair<std::string, std::string> unparsed[] = {
      {"", "it is empty: write it as https://host, https://host:port or https://host/path"},
      {"not a url", "it does not begin with a scheme such as https://: write it as https://host, https://host:port or "
                    "https://host/path"},
      {"team.example.com", "it does not begin with a scheme such as https://: write it as https://host, "
                           "https://host:port or https://host/path"},
      {"https://team example.com", "it holds a space, which an address cannot hold: leave it out, or write it as %20"},
      {"https://t\\u00e9am.example", "it holds a character outside ASCII, which an address holds only percent-encoded "
                                    "(a host name in its xn-- form)"},
      {"https://team.example/<x>", "it holds `<`, which an address holds only percent-encoded (as %3C)"},
      {"https://team.example/a]", "it holds `]`, which an address holds only percent-encoded (as %5D)"},
      {"https://team.example/a%zz", "it holds a `%` that two hexadecimal digits do not follow: write a `%` itself as %25"},
      {"https://team.example/#top",
       "it holds a `#`, which a team address does not take: leave out the `#` and what follows it"},
      {"https://[::1", "its host in square brackets is not a whole IPv6 address such as [::1]"},
      {"https://[fe80::zz]/", "its host in square brackets is not a whole IPv6 address such as [::1]"},
  };
  for (const auto& [url, cause] : unparsed)
    EXPECT_EQ(error_of(team("name = \"a\"\nurl = \"" + url + "\"\nkey = \"k\"\n" + remote)),
              "team `a` has an invalid `url`: " + cause)
        << url;
  // Negative zero compares equal to zero, so it counts as nonnegative, while -0.1 above is
  // refused.
  EXPECT_EQ(error_of(with(kTemplate, "similarity = 0.0", "similarity = -0.0")), "ok");
  // Unlike model.name, the decision model is not checked for a known provider at this stage:
  // "nobody:x" passes here, and just an empty value is refused.
  EXPECT_EQ(error_of(with(kTemplate, "[decision]\nmodel = \"stavrin:auto\"", "[decision]\nmodel = \" nobody:x \"")),
            "ok");
  // Blanks around the decision model are removed in the loaded value, not merely ignored by the
  // check.
  auto trimmed = validate_config_file(with(kTemplate, "[decision]\nmodel = \"stavrin:auto\"", "[decision]\nmodel = \" ollama:m \""));
  EXPECT_EQ(trimmed->decision.model, "ollama:m");
}

TEST(Snapshots, SessionMapAndThreadSlot) {
  // The base has the template's level, info, and the copy has debug, so debug_log_enabled()
  // reveals which of the two configurations is in force.
  auto base = *validate_config_file(kTemplate);
  LoadedConfig debug = base;
  debug.log_level = LogLevel::debug;

  // The process's configuration is seen by every thread; a thread's own
  // override wins on that thread only.
  install_thread_config(std::nullopt);
  // Works in a thread of its own so that the override set inside ends with that thread. Each
  // nested thread starts without an override and therefore shows the process's configuration:
  // debug, even while its parent sees info.
  std::thread([&] {
    install_config(debug);
    EXPECT_TRUE(debug_log_enabled());
    EXPECT_TRUE(info_logging_enabled());
    std::thread([] { EXPECT_TRUE(debug_log_enabled()); }).join();
    install_thread_config(base);
    EXPECT_FALSE(debug_log_enabled());
    std::thread([] { EXPECT_TRUE(debug_log_enabled()); }).join();
  }).join();
  // The thread that called install_config() has ended, but what it installed is still in force for
  // this one.
  EXPECT_TRUE(debug_log_enabled());

  EXPECT_FALSE(session_config("S1"));
  // A second call for the same id replaces the snapshot. Ids are case-sensitive, so "S1" ends with
  // debug and "s1" keeps info.
  ASSERT_TRUE(set_session_config("S1", base));
  ASSERT_TRUE(set_session_config("S1", debug));
  ASSERT_TRUE(set_session_config("s1", base));
  EXPECT_EQ(session_config("S1")->log_level, LogLevel::debug);
  EXPECT_EQ(session_config("s1")->log_level, LogLevel::info);

  // Inside a session context only the session's snapshot counts.
  static std::optional<std::string> session;
  // The source is a lambda without captures, which can read `session` because that variable is
  // static.
  set_session_id_source([] { return session; });
  std::thread([&] {
    // The process's configuration is still debug here, so the false result proves that a session
    // without a snapshot does not fall back to it. Switching to "S1" finds the stored debug
    // snapshot.
    session = "none-stored";
    EXPECT_FALSE(debug_log_enabled());
    session = "S1";
    EXPECT_TRUE(debug_log_enabled());
    session.reset();
  }).join();
  remove_session_config("S1");
  EXPECT_FALSE(session_config("S1"));
  // The id source and the installed configuration belong to the process and outlive this test, so
  // both are put back for the tests that run after it.
  set_session_id_source(nullptr);
  install_config(base);
}

TEST(ModelOverride, OverlaysFieldByField) {
  // The numbers 1 to 5 all differ, so a field copied into the wrong place breaks the comparison.
  ModelProfile base{"a:b", ReasoningEffort::high, 1, 2, 3, 4, 5, RequestTransport::http};
  // An override with nothing set must return the base unchanged. With max_tokens alone set, that
  // field becomes 99 and the other seven keep the base's values.
  EXPECT_EQ(overlay_model_profile(ModelOverride{}, base), base);
  ModelOverride only;
  only.max_tokens = 99;
  ModelProfile expected = base;
  expected.max_tokens = 99;
  EXPECT_EQ(overlay_model_profile(only, base), expected);
  // These are the lower-case spellings that the configuration file itself uses for the values.
  EXPECT_EQ(reasoning_effort_name(ReasoningEffort::none), "none");
  EXPECT_EQ(request_transport_name(RequestTransport::websocket), "websocket");
}

}  // namespace
}  // namespace wendro::config
