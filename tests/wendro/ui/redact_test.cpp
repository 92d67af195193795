// Redaction of texts and JSON values, and the reduction of Git remotes.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "wendro/ui/redact.hpp"

namespace wendro::ui {
namespace {

using nlohmann::json;

// What stands on either side decides. A full stop counts as an end when a space or nothing
// follows, but not in ".x". A letter, "/" or a folder path in front keeps the token, while "key="
// in the query of a web address does not. The 15-byte token is too short to count as a key.
TEST(Redaction, KeyShapedTokensGoOnlyWhereTheyStandAlone) {
  const std::string key18 = "wnk_abcdefghij1234";  // 18 bytes
  const std::string key15 = "wnk_abcdefghij1";     // 15 bytes
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases{
      {"token " + key18, "token [redacted]"},
      {"token " + key15, "token " + key15},
      {"ends " + key18 + ".", "ends [redacted]."},
      {"ends " + key18 + ". Next", "ends [redacted]. Next"},
      {"glued " + key18 + ".x", "glued " + key18 + ".x"},
      {"x" + key18, "x" + key18},
      {"(" + key18 + ")", "([redacted])"},
      {"\"" + key18 + "\"", "\"[redacted]\""},
      {"/" + key18, "/" + key18},
      {"C:\\dir\\key=" + key18, "C:\\dir\\key=" + key18},
      {"https://h/p?key=" + key18, "https://h/p?key=[redacted]"},
      {"admin wna_0123456789abcdef", "admin [redacted]"},
      {"no key here", "no key here"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_key_patterns(c.in), c.out) << c.in;
}

// A secret under eight characters is replaced only when it is the whole text, because "short"
// would otherwise vanish from ordinary sentences.
TEST(Redaction, KnownSecretsGoWhereverTheyStand) {
  const std::vector<std::string> secrets{"short", "abcdefgh", "s3cr3t-value-of-20ch"};
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases{
      {"short", "[redacted]"},
      {"a short word", "a short word"},
      {"abcdefgh", "[redacted]"},
      // Eight characters or more go even when glued to other text.
      {"path/abcdefgh and k=abcdefgh", "path/[redacted] and k=[redacted]"},
      {"one s3cr3t-value-of-20ch two xs3cr3t-value-of-20ch", "one [redacted] two x[redacted]"},
      {"https://h/s3cr3t-value-of-20ch#frag", "https://h/[redacted]#frag"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.in, secrets), c.out) << c.in;
}

TEST(Redaction, AddressesLoseUserPasswordAndQuery) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases{
      {"https://u:p@Host.X:8443/r?q=1#f", "https://host.x:8443/r#f"},
      {"https://host.x/r?token=abc", "https://host.x/r"},
      {"HTTPS://Host.X/Path", "HTTPS://Host.X/Path"},
      {"https://host.x:443/r?q", "https://host.x/r"},
      {"http://[::1]:80/a?b", "http://[::1]/a"},
      {"ssh://git@Host.X/repo", "ssh://Host.X/repo"},
      {"see https://x/y", "see https://x/y"},
      {"ht tp://x/y?q", "ht tp://x/y?q"},
      {"https://bad host/x", "[invalid URL]"},
      {"file://user@/x", "[invalid URL]"},
      {"plain words", "plain words"},
  };
  for (const auto& c : cases) {
    json value = c.in;
    // With no secrets and string redaction off, only the address rule can change the value. The
    // value is changed in place.
    redact_value(value, {}, false);
    EXPECT_EQ(value.get<std::string>(), c.out) << c.in;
  }
}

TEST(Redaction, RewrittenAddressesStillLoseSecretsWhenStringsAreRedacted) {
  const std::vector<std::string> secrets{"0123456789abcdef-key"};
  json value = {{"url", "https://u:p@h.x/0123456789abcdef-key?q=1"},
                {"list", {"text 0123456789abcdef-key", 7, nullptr}},
                {"https://name?q", "kept"}};
  // The copy is taken before the first redaction, so both modes start from the same value.
  json structured = value;
  redact_value(value, secrets, true);
  // Both steps show in one result: user and query are cut from the address, then the secret left
  // in its path is replaced.
  EXPECT_EQ(value["url"], "https://h.x/[redacted]");
  EXPECT_EQ(value["list"], json({"text [redacted]", 7, nullptr}));
  // Only values are rewritten; a key that looks like an address keeps its query, so lookups by
  // name still work.
  EXPECT_TRUE(value.contains("https://name?q"));
  redact_value(structured, secrets, false);
  // With the flag off the address is still reduced, but the secret in its path stays.
  EXPECT_EQ(structured["url"], "https://h.x/0123456789abcdef-key");
}

// Both forms, with a scheme and as host:path, lose user, query and fragment; the first also loses
// its port. A remote without a path cannot be reduced, and neither can a local folder, so the
// result never shows where a folder lies. The colon of "C:\work" is not taken for the end of a
// host.
TEST(Redaction, GitRemotesAreReducedToHostAndPath) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases{
      {"https://u:p@Host.X:22/r?q#f", "https://host.x/r"},
      {" git@GitHost.example:acme/app.git ", "githost.example:acme/app.git"},
      {"user@host.x:org/repo.git?x#y", "host.x:org/repo.git"},
      {"git@[::1]:org/repo", "[::1]:org/repo"},
      {"https://host.x/", "<unparsed remote>"},
      {"C:\\work\\repo", "<unparsed remote>"},
      {"../relative/folder", "<unparsed remote>"},
      {"/srv/git/repo", "<unparsed remote>"},
      {"host.x:/", "<unparsed remote>"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_git_remote(c.in), c.out) << c.in;
}

// The value is replaced by a word that says whether something was there. Blank text and a value
// that is not text both count as "empty".
TEST(Redaction, HidesSecretSettings) {
  json settings = {{"teams", {{{"key", "   "}}, {{"key", "k"}}, {{"key", 3}}}}};
  ASSERT_TRUE(hide_secret_setting(settings, "/teams/0/key"));
  ASSERT_TRUE(hide_secret_setting(settings, "/teams/1/key"));
  ASSERT_TRUE(hide_secret_setting(settings, "/teams/2/key"));
  EXPECT_EQ(settings["teams"][0]["key"], "empty");
  EXPECT_EQ(settings["teams"][1]["key"], "set");
  EXPECT_EQ(settings["teams"][2]["key"], "empty");
  // The list has three teams, 0 to 2, so this pointer leads nowhere. That is reported as an error,
  // and no entry is added for it.
  auto missing = hide_secret_setting(settings, "/teams/3/key");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "The settings have no /teams/3/key to hide");
}

}  // namespace
}  // namespace wendro::ui
