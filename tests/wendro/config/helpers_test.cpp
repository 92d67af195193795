// Small pure pieces of the configuration area: project keys, text helpers,
// key reports, labels, form values, splices and comments.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "lumolib/llm/catalog.hpp"
#include "wendro/config/folders.hpp"
#include "wendro/config/form_settings.hpp"
#include "wendro/config/model_choice.hpp"
#include "wendro/config/providers.hpp"
#include "wendro/config/remote_key.hpp"
#include "wendro/config/show.hpp"
#include "wendro/config/text.hpp"
#include "wendro/core/terminal.hpp"

namespace wendro::config {
namespace {

TEST(ProjectKey, AcceptsUrlAndScpFormsAndRefusesPaths) {
  struct Case {
    const char* remote;
    std::optional<std::string> key;
  };
  // A key is host and path in lower case, without user, password, port, a final slash or `.git`,
  // so different ways of writing one remote give one key. The brackets of an IPv6 host go as well.
  // A remote with no path after the host gives no key, and neither do local paths, even where a
  // colon makes them resemble the `host:path` form, as in `C:\work\repo`.
  const Case cases[] = {
      {"git@github.com:Acme/App.git", "github.com/acme/app"},
      {"  https://user:pw@Git.Example.com:8443/acme/app.git/  ", "git.example.com/acme/app"},
      {"ssh://git@[::1]:22/acme/app", "::1/acme/app"},
      {"https://host.example/", std::nullopt},
      {"https://host.example", std::nullopt},
      {"C:\\work\\repo", std::nullopt},
      {"/srv/git/app.git", std::nullopt},
      {"./relative:path", std::nullopt},
      {"host:", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(project_key_from_remote(c.remote), c.key) << c.remote;
}

TEST(Text, TrimsUnicodeSpace) {
  // The ideographic space in front and the no-break space at the end take several bytes each in
  // UTF-8, so trimming byte by byte with an ASCII test would leave them. The space between the
  // letters stays.
  EXPECT_EQ(trim_unicode_space("\u3000 a b\t\u00a0"), "a b");
  EXPECT_EQ(trim_unicode_space_start("  x "), "x ");
}

// Puts one environment variable back as it was when the scope ends. The environment belongs to the
// whole process, so without this a test would leak its settings into those that run after it.
class EnvGuard {
 public:
  // Must be created before the test changes the variable, since it saves the value it finds. The
  // text is copied, because the pointer from `getenv` may not outlive a later `setenv`.
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  // Runs also when a failed ASSERT leaves the test early. A variable that was unset is unset again
  // rather than set to the empty text.
  ~EnvGuard() {
    if (old_) ::setenv(name_, old_->c_str(), 1);
    else ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the string literals used below
  // do.
  const char* name_;
  // Without a value the variable was unset, which is distinct from a variable set to the empty
  // string.
  std::optional<std::string> old_;
};

TEST(KeyReport, SaysWhetherEachVariableIsSetNeverItsValue) {
  EnvGuard a("CLOUDFLARE_API_KEY"), b("CLOUDFLARE_ACCOUNT_ID"), c("STAVRIN_API_KEY"), d("MOONSHOT_API_KEY"),
      e("INCEPTION_API_KEY");
  ::setenv("INCEPTION_API_KEY", "secret-value", 1);
  ::unsetenv("MOONSHOT_API_KEY");
  ::setenv("CLOUDFLARE_API_KEY", "secret-value", 1);
  ::setenv("CLOUDFLARE_ACCOUNT_ID", "", 1);
  ::unsetenv("STAVRIN_API_KEY");
  // The first argument chooses between the decision providers (true) and the main ones (false).
  // Cloudflare needs two variables and gets a line for each; the account id exists but is empty,
  // and that counts as not set.
  EXPECT_EQ(key_variable_report(true, "cloudflare:reroziva/jev"),
            "  CLOUDFLARE_API_KEY: set\n  CLOUDFLARE_ACCOUNT_ID: not set\n");
  EXPECT_EQ(key_variable_report(false, "stavrin:auto"), "  STAVRIN_API_KEY: not set\n");
  // The provider is found although it is written with capitals. Having no key variable is normal
  // for this one and reads differently from a provider that is not known.
  EXPECT_EQ(key_variable_report(false, "ChatGPT:gpt"),
            "  no key variable: the provider signs in with a login or a credentials file\n");
  // Anthropic is offered for the main model but not for decisions, so under the decision flag it
  // is unknown.
  EXPECT_EQ(key_variable_report(true, "anthropic:claude"), "  no key variable is known for the provider `anthropic`\n");
  EXPECT_EQ(key_variable_report(false, "nocolon"), "  no key variable is known for the provider `nocolon`\n");
  // Another name of a provider reads that provider's key; a decision provider
  // the catalogue does not offer still names its own.
  EXPECT_EQ(key_variable_report(false, "Kimi:kimi-k3"), "  MOONSHOT_API_KEY: not set\n");
  EXPECT_EQ(key_variable_report(true, "inception:mercury-decide"), "  INCEPTION_API_KEY: set\n");
  // The other name `kimi` is understood for the main model only; the same reference that worked
  // above finds nothing among the decision providers.
  EXPECT_EQ(key_variable_report(true, "kimi:kimi-k3"), "  no key variable is known for the provider `kimi`\n");
}

// A model lacks a key only when its provider needs one and has none: not
// when it signs in with an OAuth token beside its key variable, serves
// without a key or reads no key variable at all. The start's line names the
// variables the two models lack, and the sibling's login for the gateway.
TEST(KeyReport, AModelLacksAKeyOnlyWhenItsProviderHasNone) {
  EnvGuard a("STAVRIN_API_KEY"), b("OPENAI_API_KEY"), c("OPENAI_OAUTH_ACCESS_TOKEN"), d("OPENAI_OAUTH_ACCOUNT_ID"),
      e("LOCAL_API_KEY"), f("OLLAMA_API_KEY"), g("CLOUDFLARE_API_KEY"), h("CLOUDFLARE_ACCOUNT_ID"),
      i("ANTHROPIC_API_KEY"), j("ANTHROPIC_OAUTH_ACCESS_TOKEN");
  // Clears whatever the machine running the tests has set, so that each expectation depends on
  // this test alone.
  for (const char* name : {"STAVRIN_API_KEY", "OPENAI_API_KEY", "OPENAI_OAUTH_ACCESS_TOKEN", "OPENAI_OAUTH_ACCOUNT_ID",
                           "LOCAL_API_KEY", "OLLAMA_API_KEY", "ANTHROPIC_API_KEY", "ANTHROPIC_OAUTH_ACCESS_TOKEN"})
    ::unsetenv(name);
  ::setenv("CLOUDFLARE_API_KEY", "k", 1);
  ::unsetenv("CLOUDFLARE_ACCOUNT_ID");
  // The model ids come from the choices themselves, so this test need not change when the lists
  // do. An empty list would throw at `at(0)`.
  const std::string openai = "openai:" + find_provider_choice(false, "openai")->models.at(0);
  const std::string anthropic = "anthropic:" + find_provider_choice(false, "anthropic")->models.at(0);
  using Keys = std::vector<std::string>;
  EXPECT_EQ(missing_model_keys(false, "stavrin:auto"), Keys{"STAVRIN_API_KEY"});
  // Spaces around the provider and the model are ignored.
  EXPECT_EQ(missing_model_keys(true, " stavrin : auto"), Keys{"STAVRIN_API_KEY"});
  EXPECT_EQ(missing_model_keys(false, openai), Keys{"OPENAI_API_KEY"});
  EXPECT_EQ(missing_model_keys(false, "local:m"), Keys{});
  EXPECT_EQ(missing_model_keys(true, "ollama:clef"), Keys{});
  EXPECT_EQ(missing_model_keys(false, "chatgpt:gpt-6"), Keys{});
  // Only the variable still missing is named; the API key set above is left out.
  EXPECT_EQ(missing_model_keys(true, "cloudflare:reroziva/jev"), Keys{"CLOUDFLARE_ACCOUNT_ID"});
  EXPECT_EQ(missing_key_cause(true, "cloudflare:reroziva/jev"), "No key is set: CLOUDFLARE_ACCOUNT_ID.");
  // Both models lack a key here, so one line joins them. The path of the `.env` file is built with
  // `config_dir()` because it depends on the machine, and the login is offered only for the
  // Stavrin variable.
  EXPECT_EQ(missing_key_line(anthropic, "stavrin:auto"),
            "the main model " + anthropic +
                " and the decision model stavrin:auto have no key, so each check that needs a model lets the agent go "
                "on: set ANTHROPIC_API_KEY and STAVRIN_API_KEY in the environment or in " +
                (*config_dir() / ".env").string() + ", or sign in with `sentrel login` for STAVRIN_API_KEY");
  ::setenv("OPENAI_OAUTH_ACCESS_TOKEN", "t", 1);
  ::setenv("OPENAI_OAUTH_ACCOUNT_ID", "a", 1);
  ::setenv("ANTHROPIC_OAUTH_ACCESS_TOKEN", "t", 1);
  // The API key is still unset: the OAuth variables alone are enough for OpenAI to lack nothing.
  EXPECT_EQ(missing_model_keys(false, openai), Keys{});
  EXPECT_EQ(missing_key_cause(false, openai), std::nullopt);
  // No line is given when neither model lacks a key, one because of its token and the other
  // because it needs none.
  EXPECT_EQ(missing_key_line(anthropic, "ollama:clef"), std::nullopt);
  ::setenv("STAVRIN_API_KEY", "k", 1);
  EXPECT_EQ(missing_key_line("stavrin:auto", "stavrin:auto"), std::nullopt);
}

// The main-model choices are the provider catalogue's entries with the same
// variables, in the same order: both read one table.
TEST(KeyReport, MainChoicesMatchTheProviderCatalogue) {
  auto choices = model_provider_choices(false);
  auto catalog = lumolib::llm::list_provider_catalog();
  // Has to stop the test on a mismatch, since the loop uses one index for both lists.
  ASSERT_EQ(choices.size(), catalog.size());
  for (std::size_t i = 0; i < choices.size(); ++i) {
    EXPECT_EQ(choices[i].name, catalog[i].name);
    const auto names = catalog[i].env_vars();
    std::vector<std::string> variables(names.begin(), names.end());
    EXPECT_EQ(choices[i].key_variables, variables) << choices[i].name;
  }
  // The decision providers have no catalogue to be compared with here, so their names and order
  // are written out. Adding or moving one means changing this list.
  std::vector<std::string> decision;
  for (const auto& choice : model_provider_choices(true)) decision.push_back(choice.name);
  EXPECT_EQ(decision, (std::vector<std::string>{"cloudflare", "stavrin", "ollama", "openai", "openrouter", "reroziva"}));
}

// What each choice says of the ids its provider takes holds against the
// provider library: every offered id is taken; an id of no list is refused
// exactly by the providers marked so; a dated version of an offered id is
// taken by those that take versions and refused by those that take no other.
TEST(KeyReport, TheIdsAChoiceSaysItsProviderTakesAreThoseItTakes) {
  using lumolib::llm::ModelIdRule;
  for (const bool decision : {false, true}) {
    for (const auto& choice : model_provider_choices(decision)) {
      // Adds the list and the provider to each failure inside the loop, which would otherwise not
      // say which round it came from.
      SCOPED_TRACE(std::string(decision ? "decision " : "main ") + choice.name);
      for (const auto& id : choice.models) EXPECT_TRUE(check_model_choice(decision, choice.name, id)) << id;
      // The id is made up to be in no list. Its refusal and both notes must go together: a
      // provider that takes any id has no note, and one that refuses some has both.
      EXPECT_EQ(!check_model_choice(decision, choice.name, "zz-no-list-holds-7"), choice.ids != ModelIdRule::any);
      EXPECT_EQ(other_entry_note(choice).has_value(), choice.ids != ModelIdRule::any);
      EXPECT_EQ(refused_id_note(choice).has_value(), choice.ids != ModelIdRule::any);
      // With any id taken there is nothing left to refuse, and the list of models may be empty.
      if (choice.ids == ModelIdRule::any) continue;
      // An empty list would let the loop below pass without checking anything.
      ASSERT_FALSE(choice.models.empty());
      // A date is added to each listed id. OpenAI, which takes versions, must accept the result,
      // and a provider held to its list must refuse it.
      for (const auto& id : choice.models)
        EXPECT_EQ(bool(check_model_choice(decision, choice.name, id + "-2099-01-01")),
                  choice.ids == ModelIdRule::listed_or_built_on)
            << id;
    }
  }
  const auto openai = find_provider_choice(false, "openai");
  ASSERT_TRUE(openai);
  EXPECT_EQ(other_entry_note(*openai), "openai takes only versions of these");
  EXPECT_EQ(refused_id_note(*openai),
            "openai takes only the models of its list and versions of them (a dated one, say); Esc goes back, and "
            "choosing openai again shows the list.");
  const auto cerebras = find_provider_choice(false, "cerebras");
  ASSERT_TRUE(cerebras);
  EXPECT_EQ(other_entry_note(*cerebras), "cerebras takes no other");
}

TEST(StyleLabels, ColoursOnlyTheLabelOfLabelledLines) {
  // The first line has two colons and only the text before the first is a label, so `a: b` stays
  // plain. The indent of the second line stays outside the colour codes, and the third has no
  // colon and so no label.
  const std::string text = "model: a: b\n  KEY: set\n  no key variable is known for the provider `x`\n";
  // With colours off the text must come back unchanged.
  EXPECT_EQ(style_labels(false, text), text);
  EXPECT_EQ(style_labels(true, text),
            "\x1b[36mmodel\x1b[0m: a: b\n  \x1b[36mKEY\x1b[0m: set\n"
            "  no key variable is known for the provider `x`\n");
  EXPECT_EQ(terminal::paint_text(false, terminal::kCyan, "x"), "x");
}

TEST(ModelReference, CheckedAgainstTheProviderTable) {
  EXPECT_TRUE(check_main_model_reference("stavrin:auto"));
  // Case and the spaces around the colon do not matter when the provider is looked up.
  EXPECT_TRUE(check_main_model_reference(" OpenAI : gpt-5"));
  EXPECT_TRUE(check_main_model_reference("kimi:kimi-k3"));
  EXPECT_EQ(check_main_model_reference("gpt-5").error().to_string(),
            "Invalid model format 'gpt-5'. Must specify provider like 'provider:model'");
  EXPECT_EQ(check_main_model_reference("openai:").error().to_string(),
            "Invalid model format. Use 'provider:model' (e.g., 'openai:gpt-4o')");
  // Only the first 48 characters are compared, which ends inside the second supported name, so the
  // list can grow behind it without breaking this line.
  EXPECT_EQ(check_main_model_reference("Foo:bar").error().to_string().substr(0, 48),
            "Unsupported provider: Foo. Supported: openai, ch");
  // A `cli` model is itself a pair, and `codex` names the backend without the `/model` part.
  EXPECT_EQ(check_main_model_reference("cli:codex").error().to_string(),
            "Invalid cli model format. Use 'cli:<backend>/<model>' (e.g., 'cli:codex/gpt-5.2-codex')");
}

TEST(FormValues, ConvertEachKindOrSayWhyNot) {
  // Taken from the settings table, so the conversion is checked with the choices the form really
  // offers.
  auto enum_choices = find_form_setting("log_level")->choices;
  struct Case {
    SettingKind kind;
    nlohmann::json value;
    std::string expected;  // TOML text, or "!" + message
  };
  // Kinds are strict about the JSON type with one exception: an integer is taken for a number and
  // written with a decimal point, 2 as `2.0`. The reverse fails, as does the text `true` for a
  // boolean. 9223372036854775808 is one more than a signed 64-bit integer can hold and is refused
  // instead of wrapping.
  const Case cases[] = {
      {SettingKind::text, "a\"b", "\"a\\\"b\""},
      {SettingKind::integer, 8192, "8192"},
      {SettingKind::integer, -3, "-3"},
      {SettingKind::integer, 8192.0, "!the value does not fit a integer setting"},
      {SettingKind::integer, 9223372036854775808ull, "!the value does not fit a integer setting"},
      {SettingKind::number, 0, "0.0"},
      {SettingKind::number, 2, "2.0"},
      {SettingKind::fraction, 0.15, "0.15"},
      {SettingKind::fraction, 1.5, "!a fraction must be between 0 and 1"},
      {SettingKind::boolean, "true", "!the value does not fit a boolean setting"},
      {SettingKind::string_list, nlohmann::json::array(), "[]"},
      {SettingKind::string_list, {"a", "b"}, "[\"a\", \"b\"]"},
      {SettingKind::string_list, {"a", 1}, "!the value does not fit a string_list setting"},
  };
  for (const auto& c : cases) {
    // None of these kinds has choices, so the list is empty; the enum is checked apart, below.
    auto got = convert_form_value(c.kind, {}, c.value);
    // The mark in front keeps an error from being taken for converted text.
    std::string text = got ? *got : "!" + got.error().to_string();
    EXPECT_EQ(text, c.expected) << c.value.dump();
  }
  EXPECT_EQ(convert_form_value(SettingKind::enum_, enum_choices, "loud").error().to_string(),
            "\"loud\" is not one of: none, info, debug");
  EXPECT_EQ(*convert_form_value(SettingKind::enum_, enum_choices, "debug"), "\"debug\"");
}

TEST(FormSettings, FortyNineRowsInFileOrder) {
  auto rows = form_settings();
  // The count and both ends pin the table: adding, removing or moving a row at either end means
  // changing this test too.
  ASSERT_EQ(rows.size(), 49u);
  EXPECT_EQ(rows.front().path, "log_level");
  EXPECT_EQ(rows.back().path, "inject.max_live_tokens");
  // `version` has no row because the form may not change it; a draft that tries gets the read-only
  // message.
  EXPECT_EQ(find_form_setting("version"), nullptr);
  EXPECT_EQ(find_form_setting("authorizer.similarity")->kind, SettingKind::number);
}

TEST(Splice, ReplacesRangesAndRefusesOverlaps) {
  // Ranges are half-open offsets into the original text, here 10 to 11 for the `2` and 4 to 5 for
  // the `1`. They come in reverse order, and the first value grows by a byte, yet neither shifts
  // the other's target.
  EXPECT_EQ(*splice_value_edits("a = 1\nb = 2\n", {{{10, 11}, "30"}, {{4, 5}, "10"}}), "a = 10\nb = 30\n");
  // Ranges that only touch are allowed: one ends at 1 where the next begins. In the case below
  // both cover byte 1, and that is refused.
  EXPECT_EQ(*splice_value_edits("abc", {{{0, 1}, "x"}, {{1, 2}, "y"}}), "xyc");
  EXPECT_EQ(splice_value_edits("abc", {{{0, 2}, "x"}, {{1, 2}, "y"}}).error().to_string(),
            "two edits write the same value");
}

TEST(SettingComment, CollectsTheCommentBlockAboveAKey) {
  const std::string text =
      "# top\n\n# one\n#\n# \u2550\u2550\u2550\n# two\nkey = 1\n\n# lost\n\nother = 2\n";
  // The block is read from the key upwards until the blank line, so `top` is not part of it. The
  // bare `#` and the line of box characters carry no words and are dropped.
  EXPECT_EQ(setting_comment(text, text.find("key")), "one\ntwo");
  // One blank line between a comment and its key is enough to part them.
  EXPECT_EQ(setting_comment(text, text.find("other")), std::nullopt);
  // Offset 0 has no line above it, so the search must end there without a comment.
  EXPECT_EQ(setting_comment(text, 0), std::nullopt);
}

}  // namespace
}  // namespace wendro::config
