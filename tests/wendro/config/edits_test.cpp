// Form drafts applied to the text of config.toml, and the views of its fields.
#include <gtest/gtest.h>

#include "wendro/config/edits.hpp"
#include "wendro/config/template.hpp"

namespace wendro::config {
namespace {

// The mode decides which half of the draft counts: in form mode the edits are applied to the
// file's text, while in raw mode the draft's own text becomes the result.
ConfigDraft form(std::vector<Edit> edits) {
  ConfigDraft draft;
  draft.mode = ConfigDraft::Mode::form;
  draft.edits = std::move(edits);
  return draft;
}

// The JSON type of the value matters as much as its number. A C++ `8192` becomes a JSON integer
// and `8192.0` a JSON float, and an integer setting refuses the second, so write literals here
// with the type the case needs.
Edit value_edit(std::string path, nlohmann::json value) {
  Edit edit;
  edit.kind = Edit::Kind::value;
  edit.path = std::move(path);
  edit.value = std::move(value);
  return edit;
}

// The entries are the whole list wanted after the edit, not teams to add to those in the file. An
// empty list therefore asks for every `[[teams]]` table to go, and the path stays unset because
// this kind of edit does not use one here.
Edit teams_edit(std::vector<TeamDraft> entries) {
  Edit edit;
  edit.kind = Edit::Kind::teams;
  edit.entries = std::move(entries);
  return edit;
}

// The bytes where two texts differ: the common prefix and suffix removed.
std::pair<std::string, std::string> byte_diff(const std::string& a, const std::string& b) {
  // Going from `200` to `250`, the prefix runs through the `2` and the suffix takes the last `0`
  // and all after it, which leaves the pair `0` and `5`.
  std::size_t prefix = 0;
  while (prefix < a.size() && prefix < b.size() && a[prefix] == b[prefix]) ++prefix;
  std::size_t suffix = 0;
  // The suffix may only use bytes the prefix has left over. For `aa` and `aaa` the prefix is 2, so
  // nothing of the first text remains and the result is an empty string and `a`. Without this
  // bound the two could overlap, and the unsigned lengths passed to `substr` below would wrap
  // around.
  while (suffix < a.size() - prefix && suffix < b.size() - prefix &&
         a[a.size() - 1 - suffix] == b[b.size() - 1 - suffix])
    ++suffix;
  return {a.substr(prefix, a.size() - prefix - suffix), b.substr(prefix, b.size() - prefix - suffix)};
}

TEST(ApplyConfigEdits, OneValueChangesOnlyItsBytes) {
  const std::string text = std::string(default_config_template());
  auto edited = apply_config_edits(form({value_edit("inject.max_files", 250)}), text);
  ASSERT_TRUE(edited) << edited.error().to_string();
  // Comparing the bytes that differ, rather than looking for the new line alone, proves that no
  // comment, spacing or other key in the template moved.
  EXPECT_EQ(byte_diff(text, *edited), (std::pair<std::string, std::string>{"0", "5"}));
  EXPECT_NE(edited->find("max_files = 250\n"), std::string::npos);

  // A comment behind the value on the same line has to survive, spaces before it included, so the
  // edit may replace the value's own bytes and no more.
  const std::string commented = "version = 6\n[gate]\nmax_unsettled_notes = 1   # at most one\n";
  auto gate = apply_config_edits(form({value_edit("gate.max_unsettled_notes", 2)}), commented);
  EXPECT_EQ(*gate, "version = 6\n[gate]\nmax_unsettled_notes = 2   # at most one\n");

  // A form without edits gives the text back byte for byte; nothing is reformatted on the way.
  EXPECT_EQ(*apply_config_edits(form({}), text), text);
  ConfigDraft raw;
  raw.mode = ConfigDraft::Mode::raw;
  // Broken TOML on purpose: raw mode hands the text back as typed and does not refuse it for its
  // syntax.
  raw.raw = "not = [toml";
  EXPECT_EQ(*apply_config_edits(raw, text), "not = [toml");
}

TEST(ApplyConfigEdits, SeveralKindsOfValue) {
  const std::string text = std::string(default_config_template());
  // One draft writes to several tables at once, so each edit must land at its own place although
  // the others change the length of the text. The similarity is given as the integer 0 and must
  // come out as `0.0`, because TOML keeps integers and floats apart.
  auto edited = apply_config_edits(form({value_edit("model.name", "openai:gpt-5"), value_edit("model.max_tokens", 10),
                                         value_edit("authorizer.similarity", 0), value_edit("log_level", "debug"),
                                         value_edit("learning.evolution.enabled", false)}),
                                   text);
  ASSERT_TRUE(edited) << edited.error().to_string();
  for (const char* line : {"name = \"openai:gpt-5\"\n", "max_tokens = 10\n", "similarity = 0.0\n",
                           "log_level = \"debug\"\n", "[learning.evolution]\n# Write rules"})
    EXPECT_NE(edited->find(line), std::string::npos) << line;
}

TEST(ApplyConfigEdits, InlineSubTableIsEditedInPlace) {
  // The key `enabled` occurs twice here, once in `[learning]` and once inside the braces. Only the
  // full path tells them apart, and the inline table must stay inline instead of being rewritten
  // as a section of its own.
  const std::string text = "version = 6\n[learning]\nenabled = true\nevolution = { enabled = true, min_samples = 10 }\n";
  auto edited = apply_config_edits(form({value_edit("learning.evolution.enabled", false)}), text);
  ASSERT_TRUE(edited) << edited.error().to_string();
  EXPECT_EQ(*edited, "version = 6\n[learning]\nenabled = true\nevolution = { enabled = false, min_samples = 10 }\n");
}

TEST(ApplyConfigEdits, RefusalsInListOrder) {
  const std::string text = std::string(default_config_template());
  struct Case {
    std::vector<Edit> edits;
    const char* message;
  };
  // Each draft is refused as a whole with one message. In the third case both edits are bad, and
  // the message about `loud` wins because that edit stands first in the list. The last case names
  // one path twice, which is refused whichever values are given.
  const Case cases[] = {
      {{value_edit("version", 7)},
       "`version` is read-only: it names the layout of the file, and only an upgrade changes it"},
      {{value_edit("model.colour", 1)}, "`model.colour` is not a setting the form has a field for"},
      {{value_edit("log_level", "loud"), value_edit("nope", 1)}, "\"loud\" is not one of: none, info, debug"},
      {{value_edit("learning.evolution.noise_margin", 1.5)}, "a fraction must be between 0 and 1"},
      {{value_edit("model.max_tokens", 8192.0)}, "the value does not fit a integer setting"},
      {{value_edit("model.name", "a:b"), value_edit("model.name", "c:d")}, "two edits write the same value"},
  };
  for (const auto& c : cases) {
    auto result = apply_config_edits(form(c.edits), text);
    ASSERT_FALSE(result) << c.message;
    EXPECT_EQ(result.error().to_string(), c.message);
  }
  // The path is a known setting, but this short file has no such key. A value edit replaces an
  // existing value and does not add a missing one.
  EXPECT_EQ(apply_config_edits(form({value_edit("server.socket", "x")}), "version = 6\n").error().to_string(),
            "`server.socket` is not in the file");
  // Only the outermost message is compared here, so the wording of the parser's own detail is free
  // to change.
  EXPECT_EQ(apply_config_edits(form({value_edit("server.socket", "x")}), "a = \n").error().outermost(),
            "The file is not valid TOML");
}

// The values fill the members of TeamDraft in order: name, url, key, remotes, folders. One team
// has only remotes and the other only folders, so between them they cover both the written and the
// empty case of each list.
const TeamDraft kAcme{"acme", "https://team.example.com", "wnk_1", {"git@h.example:acme/app.git"}, {}};
const TeamDraft kBeta{"beta", "https://beta.example.com", "wnk_2", {}, {"~/beta"}};

TEST(ApplyConfigEdits, TeamsInPlaceAddedAndRemoved) {
  // The file's own comments, one above the name and one behind the key, and a table after the
  // teams are there to be preserved by the edits below.
  const std::string one =
      "version = 6\n\n[[teams]]\n# ours\nname = \"old\"\nurl = \"u\"\nkey = \"k\"  # secret\nremotes = []\n"
      "folders = []\n\n[gate]\nenabled = true\n";
  auto in_place = apply_config_edits(form({teams_edit({kAcme})}), one);
  ASSERT_TRUE(in_place) << in_place.error().to_string();
  // The first entry overwrites the first table value by value, even though the name changes from
  // `old` to `acme`. Both comments stay, and so does `folders = []`, since the key was already in
  // the file.
  EXPECT_EQ(*in_place,
            "version = 6\n\n[[teams]]\n# ours\nname = \"acme\"\nurl = \"https://team.example.com\"\nkey = \"wnk_1\""
            "  # secret\nremotes = [\"git@h.example:acme/app.git\"]\nfolders = []\n\n[gate]\nenabled = true\n");

  auto added = apply_config_edits(form({teams_edit({kAcme, kBeta})}), one);
  ASSERT_TRUE(added) << added.error().to_string();
  // A table added for a new team leaves out its empty list: beta has no remotes, so `folders`
  // follows `key` directly.
  EXPECT_NE(added->find("[[teams]]\nname = \"beta\"\nurl = \"https://beta.example.com\"\nkey = \"wnk_2\"\n"
                        "folders = [\"~/beta\"]\n"),
            std::string::npos)
      << *added;
  // New tables go behind the last team, not at the end of the file, so the teams stay together
  // ahead of `[gate]`.
  EXPECT_LT(added->find("name = \"beta\""), added->find("[gate]"));

  // Two team edits in one draft are not refused as two edits of one value are. The outcome is that
  // of the second, an empty list, which removes the table and leaves `[gate]` whole.
  auto removed = apply_config_edits(form({teams_edit({kAcme}), teams_edit({})}), one);
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(removed->find("[[teams]]"), std::string::npos) << *removed;
  EXPECT_NE(removed->find("[gate]\nenabled = true\n"), std::string::npos);

  const std::string none = "version = 6\n";
  EXPECT_EQ(*apply_config_edits(form({teams_edit({})}), none), none);
  // With no team in the file there is no table to follow, so the block goes to the end, set off by
  // one blank line.
  auto first = apply_config_edits(form({teams_edit({kAcme})}), none);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first,
            "version = 6\n\n[[teams]]\nname = \"acme\"\nurl = \"https://team.example.com\"\nkey = \"wnk_1\"\n"
            "remotes = [\"git@h.example:acme/app.git\"]\n");
  // An array written as a plain value holds no `[[teams]]` tables to edit in place, so the form
  // refuses it even when it is empty.
  EXPECT_EQ(apply_config_edits(form({teams_edit({kAcme})}), "version = 6\nteams = []\n").error().to_string(),
            "`teams` in the file is not a list of tables: change it in the raw text");
}

TEST(FormFieldViews, ValuesCommentsAndLines) {
  const std::string text = std::string(default_config_template());
  auto doc = toml::Document::parse(text);
  ASSERT_TRUE(doc);
  // Builds the arguments a field view needs from a dotted path. The path must be both a form
  // setting and a key of the template, because the two pointers are dereferenced without a check.
  auto view = [&](std::string_view path) {
    const FormSetting* setting = find_form_setting(path);
    const toml::Value* value = find_config_value(*doc, path);
    auto dot = path.rfind('.');
    std::string_view key = dot == std::string_view::npos ? path : path.substr(dot + 1);
    // The search finds the first line that starts with the key, whatever its table, and the `+ 1`
    // steps over the newline onto the key itself. It suits only paths whose last part occurs first
    // in the wanted table, as `enabled` does for `learning.enabled`.
    std::size_t offset = text.find("\n" + std::string(key) + " = ") + 1;
    return form_field_view(std::string(path), setting->kind, setting->choices, *value, true, offset, text);
  };
  auto learning = view("learning.enabled");
  ASSERT_TRUE(learning);
  EXPECT_EQ(learning->comment, "Enable the learning system (lessons + orientation memory, distill + recall)");
  EXPECT_EQ(learning->value, true);
  // Lines count from 1, so the expected number is one more than the newlines before the key. The
  // text searched for includes the start of the next header, which picks out the `enabled` of
  // `[learning]`.
  EXPECT_EQ(learning->line, 1 + std::count(text.begin(), text.begin() + text.find("\nenabled = true\n\n[learning.evo") + 1, '\n'));
  auto similarity = view("authorizer.similarity");
  EXPECT_EQ(similarity->value, 0.0);
  // A setting that is not an enum has JSON null for its choices, not an empty list.
  EXPECT_EQ(similarity->choices, nullptr);
  auto level = view("log_level");
  EXPECT_EQ(level->choices, nlohmann::json({"none", "info", "debug"}));
  EXPECT_EQ(level->comment,
            "Log level for system messages (none, info, debug)\n\u2022 none: No logging output (cleanest experience)\n"
            "\u2022 info: Show important operations and status messages\n"
            "\u2022 debug: Show detailed debugging information");
}

TEST(FormFieldViews, TeamBlocks) {
  const std::string text =
      "[[teams]]\nname = \"a\"\nurl = \"u\"\nkey = \"k\"\nremotes = [1]\nnote = \"x\"\n[[teams]]\nname = \"b\"\n";
  auto doc = toml::Document::parse(text);
  ASSERT_TRUE(doc);
  const toml::Value* teams = doc->root().find("teams");
  // The caller owns both the position and the list of unsupported keys. Each call reads the table
  // at the counter, moves it on and appends what it could not show, so the same two variables must
  // be passed until nothing comes back.
  std::size_t counter = 0;
  std::vector<std::string> unsupported;
  auto first = next_team_fields(*teams, counter, text, unsupported);
  ASSERT_TRUE(first);
  // Five fields come back although the table has no `folders` line: the fields are those of the
  // form, not those of the file.
  ASSERT_EQ(first->size(), 5u);
  // The kind marks the key as a secret, yet the view still carries its plain value.
  EXPECT_EQ((*first)[2].kind, "secret");
  EXPECT_EQ((*first)[2].value, "k");
  EXPECT_EQ((*first)[2].line, 4u);
  // Two different reasons give null. `remotes` holds a number where strings are needed and is also
  // reported as unsupported, while `folders` is merely absent and is not reported.
  EXPECT_EQ((*first)[3].value, nullptr);
  EXPECT_EQ((*first)[4].value, nullptr);
  EXPECT_EQ(unsupported, (std::vector<std::string>{"teams[0].note", "teams[0].remotes"}));
  auto second = next_team_fields(*teams, counter, text, unsupported);
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)[0].path, "teams[1].name");
  EXPECT_FALSE(next_team_fields(*teams, counter, text, unsupported));
}

}  // namespace
}  // namespace wendro::config
