// The release manifest: the strict signature check, the manifest reader, the
// version decision, the archive kinds and the Homebrew layout.
#include <gtest/gtest.h>

#include "tests/wendro/update/release_fixture.hpp"
#include "wendro/update/run.hpp"

namespace wendro::update {
namespace {

using testing::TestKey;

ReleaseKey key_of(const TestKey& k) {
  ReleaseKey key;
  std::copy(std::begin(k.pk), std::end(k.pk), key.begin());
  return key;
}

std::string error_of(const Status& s) { return s ? "" : s.error().to_string(); }

const std::string kManifest =
    R"({"version":"0.12.0","released":"2026-12-01","targets":{"x86_64-unknown-linux-gnu":{"url":"https://r.example/w.tar.gz","sha256":"ab"}}})";

TEST(ManifestSignature, AcceptsTheSignatureWithSurroundingWhiteSpace) {
  TestKey k;
  auto sig = k.sign(kManifest);
  for (const std::string& text : {sig, sig + "\n", "  " + sig + " \r\n", sig + "\xe2\x80\x83"})
    EXPECT_EQ(error_of(verify_manifest_signature(kManifest, text, key_of(k))), "") << text;
}

TEST(ManifestSignature, RefusesForgedAndMalleatedSignatures) {
  TestKey k;
  const std::string mismatch = "The manifest signature does not match the release key";
  // One changed byte of the manifest, even added white space.
  EXPECT_EQ(error_of(verify_manifest_signature(kManifest + " ", k.sign(kManifest), key_of(k))), mismatch);
  std::string changed = kManifest;
  changed[15] = '3';
  EXPECT_EQ(error_of(verify_manifest_signature(changed, k.sign(kManifest), key_of(k))), mismatch);
  // Another key.
  TestKey other;
  EXPECT_EQ(error_of(verify_manifest_signature(kManifest, other.sign(kManifest), key_of(k))), mismatch);

  // S + L: a lenient check reduces S and accepts it.
  static const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                          0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                          0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
  std::string raw = k.raw_signature(kManifest);
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    unsigned sum = static_cast<unsigned char>(raw[32 + i]) + order[i] + carry;
    raw[32 + i] = static_cast<char>(sum & 0xff);
    carry = sum >> 8;
  }
  EXPECT_EQ(error_of(verify_manifest_signature(kManifest, TestKey::base64(raw), key_of(k))), mismatch);

  // R the identity (small order) with S = k·a: [S]B - [k]A equals R, so a
  // lenient check accepts it.
  unsigned char identity[32] = {1};
  unsigned char a[32], a_wide[64] = {0}, a_reduced[32], digest[64], k_reduced[32], s[32];
  crypto_sign_ed25519_sk_to_curve25519(a, k.sk);
  std::copy(a, a + 32, a_wide);
  crypto_core_ed25519_scalar_reduce(a_reduced, a_wide);
  crypto_hash_sha512_state state;
  crypto_hash_sha512_init(&state);
  crypto_hash_sha512_update(&state, identity, 32);
  crypto_hash_sha512_update(&state, k.pk, 32);
  crypto_hash_sha512_update(&state, reinterpret_cast<const unsigned char*>(kManifest.data()), kManifest.size());
  crypto_hash_sha512_final(&state, digest);
  crypto_core_ed25519_scalar_reduce(k_reduced, digest);
  crypto_core_ed25519_scalar_mul(s, k_reduced, a_reduced);
  std::string forged(reinterpret_cast<char*>(identity), 32);
  forged.append(reinterpret_cast<char*>(s), 32);
  EXPECT_EQ(error_of(verify_manifest_signature(kManifest, TestKey::base64(forged), key_of(k))), mismatch);
}

TEST(ManifestSignature, NamesWhatIsWrongWithTheSignatureText) {
  TestKey k;
  auto key = key_of(k);
  EXPECT_EQ(error_of(verify_manifest_signature(kManifest, "!!!", key)), "The manifest signature is not valid base64");
  // Stray bits in the last character, and missing padding.
  auto good = k.sign(kManifest);
  std::string stray = good;
  stray[stray.size() - 3] = static_cast<char>(stray[stray.size() - 3] + 1);
  EXPECT_EQ(error_of(verify_manifest_signature(kManifest, stray, key)), "The manifest signature is not valid base64");
  EXPECT_EQ(error_of(verify_manifest_signature(kManifest, good.substr(0, good.size() - 2), key)),
            "The manifest signature is not valid base64");
  EXPECT_EQ(error_of(verify_manifest_signature(kManifest, TestKey::base64(std::string(63, 'x')), key)),
            "The manifest signature has the wrong length");
  EXPECT_EQ(error_of(verify_manifest_signature(kManifest, TestKey::base64(std::string(65, 'x')), key)),
            "The manifest signature has the wrong length");
  EXPECT_EQ(error_of(verify_manifest_signature(kManifest, std::string("\xff\xfe", 2), key)),
            "The manifest signature is not text");
}

TEST(ReleaseKey, DecodesOnlyCanonicalBase64OfThirtyTwoBytes) {
  TestKey k;
  auto text = TestKey::base64(std::string(reinterpret_cast<char*>(k.pk), 32));
  ASSERT_TRUE(decode_release_key(text));
  EXPECT_EQ(error_of(decode_release_key(text.substr(0, 43)).map([](auto) {})), "The pinned release key is not base64");
  EXPECT_EQ(error_of(decode_release_key(TestKey::base64(std::string(31, 'a'))).map([](auto) {})),
            "The pinned release key is not 32 bytes");
  EXPECT_TRUE(decode_release_key(pinned_release_key_text()));
}

TEST(ReadManifest, FollowsTheReadingRules) {
  struct Case {
    std::string text;
    bool valid;
    std::string cause = {};
  };
  const std::string entry = R"({"url":"u","sha256":"s"})";
  std::vector<Case> cases{
      {kManifest, true},
      {kManifest + " \n", true},
      {R"({"version":"1.0.0","released":"2025-01-01","extra":[{"a":1},{"a":1}],"targets":{"t":{"url":"u","sha256":"s","size":3}}})",
       true},
      {R"({"version":"1.0.0","version":"1.0.0","released":"2025-01-01","targets":{}})", false, "duplicate field `version`"},
      {R"({"version":"1.0.0","released":"2025-01-01","targets":{"t":{"url":"u","url":"v","sha256":"s"}}})", false,
       "duplicate field `url`"},
      {R"({"version":"1.0.0","released":"2025-02-30","targets":{}})", false, "invalid date"},
      {R"({"version":"1.0.0","released":"2025-2-3","targets":{}})", false, "invalid date"},
      {R"({"released":"2025-01-01","targets":{}})", false, "missing field `version`"},
      {R"({"version":1,"released":"2025-01-01","targets":{}})", false, "not a string"},
      {R"({"version":"1.0.0","released":"2025-01-01","targets":{"t":{"url":"u"}}})", false, "missing field `sha256`"},
      {R"({"version":"1.0.0","released":"2025-01-01","targets":[]})", false, "not an object"},
      {kManifest + "{}", false},
  };
  for (const auto& c : cases) {
    auto manifest = read_manifest(c.text);
    EXPECT_EQ(manifest.has_value(), c.valid) << c.text;
    if (!manifest) {
      EXPECT_EQ(manifest.error().outermost(), "The release manifest is not valid");
      EXPECT_NE(manifest.error().to_string().find(c.cause), std::string::npos) << manifest.error().to_string();
    }
  }
  auto twice = read_manifest(
      R"({"version":"1.0.0","released":"2025-01-01","targets":{"t":{"url":"first","sha256":"s"},"t":{"url":"last","sha256":"s"}}})");
  ASSERT_TRUE(twice) << twice.error().to_string();
  EXPECT_EQ(twice->targets.at("t").url, "last");
}

TEST(DecideUpdate, ComparesReleaseVersions) {
  struct Case {
    std::string latest, current;
    bool has_target;
    std::string expected;  // "up", "go" or the error
  };
  std::vector<Case> cases{
      {"0.11.0", "0.11.0", true, "up"},
      {"0.10.9", "0.11.0", false, "up"},
      {"0.12.0-rc.1", "0.12.0", true, "up"},
      {"0.12.0", "0.12.0-rc.1", true, "go"},
      {"1.2.3-rc.10", "1.2.3-rc.9", true, "up"},
      {"0.12.0", "0.11.0", true, "go"},
      {"0.12.0", "0.11.0", false, "Wendro 0.12.0 has no build for x86_64-unknown-linux-gnu"},
      {"1.2", "0.11.0", true, "'1.2' is not a version like 1.2.3 or 1.2.3-rc.1"},
      {"1.2.3.4", "0.11.0", true, "'1.2.3.4' is not a version like 1.2.3 or 1.2.3-rc.1"},
      {"v1.2.3", "0.11.0", true, "'v1.2.3' is not a version like 1.2.3 or 1.2.3-rc.1"},
      {"1.2.3-", "0.11.0", true, "'1.2.3-' is not a version like 1.2.3 or 1.2.3-rc.1"},
  };
  for (const auto& c : cases) {
    Manifest manifest{c.latest, "2025-01-01", {}};
    if (c.has_target) manifest.targets[std::string(kBuildTarget)] = {"u", "s"};
    UpdateContext context;
    context.current_version = c.current;
    context.target = std::string(kBuildTarget);
    auto decision = decide_update(manifest, context);
    std::string got = !decision ? decision.error().to_string() : *decision == Decision::up_to_date ? "up" : "go";
    EXPECT_EQ(got, c.expected) << c.latest << " vs " << c.current;
  }
}

TEST(ArchiveName, ComesFromTheUrlEndingCaseSensitively) {
  EXPECT_EQ(archive_name("https://r/w.tar.gz").value_or(""), "archive.tar.gz");
  EXPECT_EQ(archive_name("https://r/w.zip").value_or(""), "archive.zip");
  for (std::string url : {"https://r/w.TAR.GZ", "https://r/w.Zip", "https://r/w.tgz", ".tar.gz"}) {
    auto name = archive_name(url);
    ASSERT_FALSE(name) << url;
    EXPECT_EQ(name.error().to_string(), "The archive " + url + " is neither .tar.gz nor .zip");
  }
}

TEST(HomebrewLinkPath, FindsTheCellarLayoutOnly) {
  EXPECT_EQ(homebrew_link_path("/P/Cellar/wendro/0.11.0/bin/wendro"), std::filesystem::path("/P/bin/wendro"));
  EXPECT_FALSE(homebrew_link_path("/P/Cellar/bin/wendro"));
  EXPECT_FALSE(homebrew_link_path("/usr/local/bin/wendro"));
}

}  // namespace
}  // namespace wendro::update
