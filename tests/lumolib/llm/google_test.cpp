/*
 * Runs the Vertex and Studio providers against a scripted HTTP server that plays the token
 * endpoint, the model list and the chat endpoint. A Vertex call reads a service account file,
 * signs a JWT with its key, trades that for an access token and uses the token for the other
 * requests; the tests take the JWT apart and check it with the public half of the same key. Model
 * catalogs and the token endpoint override outlive a provider object, so the fixture resets both
 * before and after each test. Settings come from environment variables, which the fixture starts
 * out unset.
 */
#include "lumolib/llm/providers/google.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "tests/support/harness.hpp"
#include "tests/support/scripted_http.hpp"

namespace lumolib::llm {
namespace {

using wendro::testing::ScopedEnv;
using wendro::testing::ScriptedHttp;

constexpr const char* kChatPath = "/v1/chat/completions";
// The tests configure only the chat URL, and the model list is then requested at this path on the
// same server, so both constants must keep the same /v1 base.
constexpr const char* kModelsPath = "/v1/models";
constexpr const char* kTokenPath = "/token";

// A fresh RSA key pair: the private half as PKCS#8 PEM, the public half as PEM.
struct KeyPair {
  std::string private_pem;
  std::string public_pem;
};

// BIO_get_mem_data hands out a pointer into the buffer owned by the BIO. The returned string is a
// copy and stays valid after BIO_free.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long size = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(size));
}

KeyPair make_key_pair() {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  BIO* priv = BIO_new(BIO_s_mem());
  BIO* pub = BIO_new(BIO_s_mem());
  // With no cipher and no passphrase the key is written as unencrypted PEM, so it can go straight
  // into the private_key field of the key file.
  PEM_write_bio_PrivateKey(priv, key, nullptr, nullptr, 0, nullptr, nullptr);
  PEM_write_bio_PUBKEY(pub, key);
  // Both texts have to be copied out before the BIOs holding them are freed.
  KeyPair pair{bio_text(priv), bio_text(pub)};
  BIO_free(priv);
  BIO_free(pub);
  EVP_PKEY_free(key);
  return pair;
}

// Undoes the JWT form of base64, which uses - and _ and leaves out the padding. EVP_DecodeBlock
// wants the standard alphabet and a length divisible by 4, so both are restored first. For example
// "YQ" becomes "YQ==", decodes to 3 bytes, and loses 2 for the padding, leaving "a".
std::string base64url_decode(std::string text) {
  for (char& c : text) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (text.size() % 4) text += '=';
  std::string out(text.size(), '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  // EVP_DecodeBlock counts padding as zero bytes in its result, so they are cut off here. For
  // empty text find_last_not_of gives npos and the unsigned arithmetic wraps round to a pad of 0.
  size_t pad = text.size() - text.find_last_not_of('=') - 1;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

bool verify_rs256(const std::string& public_pem, const std::string& input, const std::string& signature) {
  BIO* bio = BIO_new_mem_buf(public_pem.data(), static_cast<int>(public_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PUBKEY(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // OpenSSL reports success as exactly 1 and failure as 0 or a negative number, which would count
  // as true in a plain test. An RSA key with SHA-256 and default padding is what RS256 means.
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(key);
  return ok;
}

// The default usage has no cost field, so the provider has to work out the cost itself. One
// million prompt tokens make the result equal to the price per million.
std::string chat_answer(const Json& usage = {{"prompt_tokens", 1000000}, {"completion_tokens", 0}}) {
  return Json{{"id", "g1"},
              {"object", "chat.completion"},
              {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "ok"}}}, {"finish_reason", "stop"}}}},
              {"usage", usage}}
      .dump();
}

class GoogleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forget_google_model_catalogs();
    declare_google_token_endpoint(fake.url() + kTokenPath);
    // The process id keeps test processes running at the same time from overwriting each other's
    // key file.
    key_file = std::filesystem::temp_directory_path() / ("google-sa-" + std::to_string(::getpid()) + ".json");
    // The stream is a temporary, so it is flushed and closed at the end of this statement and a
    // provider can read the complete file afterwards.
    std::ofstream(key_file) << Json{{"type", "service_account"},
                                    {"project_id", "proj-1"},
                                    {"client_email", "bot@proj-1.example"},
                                    {"private_key", keys().private_pem},
                                    {"private_key_id", "kid-7"}}
                                   .dump();
  }
  void TearDown() override {
    // Drops the override, since the fake server behind that address goes away with the fixture.
    declare_google_token_endpoint(std::nullopt);
    forget_google_model_catalogs();
    std::filesystem::remove(key_file);
  }

  ChatRequest request(std::string model = "gemini-2.5-pro") {
    ChatRequest r = new_chat_request({}, model, 0);
    Message m;
    m.role = "user";
    m.content = "hi";
    r.messages.push_back(m);
    r.retry_base_delay = Duration::zero();
    // Without retries a scripted failure is reported after one attempt, which keeps the request
    // counts in the tests exact.
    r.max_retries = 0;
    return r;
  }

  // Made once, by the first test that signs with it.
  static const KeyPair& keys() {
    // A function-local static lasts for the whole process, so the private key that SetUp writes
    // and the public key used to verify the signature belong together.
    static const KeyPair pair = make_key_pair();
    return pair;
  }
  ScriptedHttp fake;
  std::filesystem::path key_file;
  // nullopt leaves a variable unset, so values from the machine running the tests cannot change
  // which file, URL or key is picked.
  ScopedEnv env{{"GOOGLE_VERTEX_CREDENTIAL_FILE", std::nullopt},
                {"GOOGLE_APPLICATION_CREDENTIALS", std::nullopt},
                {"GOOGLE_VERTEX_API_URL", std::nullopt},
                {"GOOGLE_VERTEX_PROJECT_ID", std::nullopt},
                {"GOOGLE_VERTEX_LOCATION", std::nullopt},
                {"GOOGLE_STUDIO_API_KEY", std::nullopt},
                {"GOOGLE_STUDIO_API_URL", std::nullopt}};
};

TEST_F(GoogleTest, VertexRefusalsComeBeforeAnyFileOrNetwork) {
  ChatRequest r = request();
  // The key alone is enough for the refusal: no credentials file is configured at this point
  // either, yet the error is about the key.
  r.per_call_api_key = "k";
  auto refused = GoogleVertexProvider().chat_completion(r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "Unsupported operation for provider google-vertex: per-call API key authentication");
  auto missing = GoogleVertexProvider().chat_completion(request());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "Google service account credentials file not found. Set GOOGLE_VERTEX_CREDENTIAL_FILE (preferred) or "
            "GOOGLE_APPLICATION_CREDENTIALS. Download a service account JSON key from Google Cloud Console → IAM & "
            "Admin → Service Accounts.");
  EXPECT_TRUE(fake.requests().empty());
}

TEST_F(GoogleTest, VertexCallSignsTheTokenAndUsesIt) {
  // A blank value counts as unset, so the second variable is used, and the spaces around its path
  // are trimmed.
  env.set("GOOGLE_VERTEX_CREDENTIAL_FILE", "  ");
  env.set("GOOGLE_APPLICATION_CREDENTIALS", " " + key_file.string() + " ");
  env.set("GOOGLE_VERTEX_API_URL", fake.url() + kChatPath);
  fake.on(kTokenPath, {200, R"({"access_token":"ya29.tok","expires_in":3599})"});
  fake.on(kModelsPath, {200, R"({"data":[{"id":"models/gemini-2.5-pro","input_token_limit":2000}]})"});
  fake.on(kChatPath, {200, chat_answer()});
  const auto before = std::chrono::system_clock::now();
  auto response = GoogleVertexProvider().chat_completion(request());
  ASSERT_TRUE(response) << response.error().to_string();

  auto token_posts = fake.requests(kTokenPath);
  ASSERT_EQ(token_posts.size(), 1u);
  const std::string prefix = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=";
  ASSERT_EQ(token_posts[0].body.rfind(prefix, 0), 0u);
  EXPECT_EQ(token_posts[0].header("Content-Type"), "application/x-www-form-urlencoded");
  std::string jwt = token_posts[0].body.substr(prefix.size());
  // base64url text contains no dots, so the first and last dot split the JWT into header, claims
  // and signature.
  size_t dot1 = jwt.find('.'), dot2 = jwt.rfind('.');
  Json header = Json::parse(base64url_decode(jwt.substr(0, dot1)));
  Json claims = Json::parse(base64url_decode(jwt.substr(dot1 + 1, dot2 - dot1 - 1)));
  // Comparing the whole object also fails on an extra header field. The kid has to be the
  // private_key_id of the key file.
  EXPECT_EQ(header, (Json{{"typ", "JWT"}, {"alg", "RS256"}, {"kid", "kid-7"}}));
  EXPECT_EQ(claims["iss"], "bot@proj-1.example");
  EXPECT_EQ(claims["sub"], "bot@proj-1.example");
  EXPECT_EQ(claims["aud"], fake.url() + kTokenPath);
  // The token request asks for a lifetime of one hour.
  EXPECT_EQ(claims["exp"].get<uint64_t>(), claims["iat"].get<uint64_t>() + 3600);
  EXPECT_NEAR(claims["iat"].get<double>(),
              std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count(), 5);
  // The signature covers the encoded header and claims exactly as sent, including the dot between
  // them, so the check uses that piece of the JWT and not JSON written out again.
  EXPECT_TRUE(verify_rs256(keys().public_pem, jwt.substr(0, dot2), base64url_decode(jwt.substr(dot2 + 1))));

  EXPECT_EQ(fake.requests(kChatPath)[0].header("Authorization"), "Bearer ya29.tok");
  EXPECT_EQ(fake.requests(kModelsPath)[0].header("Authorization"), "Bearer ya29.tok");
  // A new provider object sees the limit fetched by the earlier call, so the catalog is shared
  // between instances. The lookup ignores case and the models/ prefix.
  EXPECT_EQ(GoogleVertexProvider().max_input_tokens("GEMINI-2.5-PRO"), 2000u);
  EXPECT_FALSE(GoogleVertexProvider().supports_model("gemini-3-flash"));
  // No reported cost: the Google table prices 1,000,000 input tokens of
  // gemini-2.5-pro, at the doubled rate of a prompt over 200,000 tokens.
  EXPECT_DOUBLE_EQ(*response->exchange.usage.cost, 2.5);
}

TEST_F(GoogleTest, VertexErrorsNeverShowTheAccessToken) {
  env.set("GOOGLE_VERTEX_CREDENTIAL_FILE", key_file.string());
  env.set("GOOGLE_VERTEX_API_URL", fake.url() + kChatPath);
  // expires_in is left out here, and the call still goes on to the chat endpoint.
  fake.on(kTokenPath, {200, R"({"access_token":"ya29.tok"})"});
  fake.on(kChatPath, {400, R"({"error":{"message":"bad token ya29.tok"}})"});
  auto response = GoogleVertexProvider().chat_completion(request());
  ASSERT_FALSE(response);
  EXPECT_EQ(response.error().to_string().find("ya29.tok"), std::string::npos) << response.error().to_string();
  // Finding the marker proves that the server's message was passed on with the token replaced, not
  // dropped altogether.
  EXPECT_NE(response.error().to_string().find("[redacted]"), std::string::npos) << response.error().to_string();
}

TEST_F(GoogleTest, TokenFailures) {
  env.set("GOOGLE_VERTEX_CREDENTIAL_FILE", key_file.string());
  fake.on(kTokenPath, {400, R"({"error":"invalid_grant"})"});
  auto rejected = GoogleVertexProvider().chat_completion(request());
  ASSERT_FALSE(rejected);
  EXPECT_NE(rejected.error().to_string().find("Failed to parse token response from Google OAuth2 endpoint"),
            std::string::npos);
  // The reader stops at the missing private_key_id and names it, before the unusable private_key
  // matters. Opening the stream truncates the file, so nothing of the former content remains.
  std::ofstream(key_file) << R"({"client_email":"a","private_key":"x"})";
  auto unparsed = GoogleVertexProvider().chat_completion(request());
  ASSERT_FALSE(unparsed);
  EXPECT_NE(unparsed.error().to_string().find("Failed to parse service account JSON"), std::string::npos);
  EXPECT_NE(unparsed.error().to_string().find("private_key_id"), std::string::npos);
  std::ofstream(key_file) << R"({"client_email":"a","private_key":"not a key","private_key_id":"k"})";
  auto bad_key = GoogleVertexProvider().chat_completion(request());
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().to_string(), "Failed to parse RSA private key from service account");
  // Only the first case got as far as the token endpoint; the two broken key files failed before a
  // request was sent.
  EXPECT_EQ(fake.requests(kTokenPath).size(), 1u);
}

TEST_F(GoogleTest, VertexUrlFromProjectAndLocation) {
  const std::string file = key_file.string();
  // With neither variable set, the project comes from project_id in the key file and this model is
  // given the global location.
  auto global = vertex_chat_url("Gemini-4-Neon", file);
  ASSERT_TRUE(global);
  EXPECT_EQ(*global,
            "https://aiplatform.googleapis.com/v1/projects/proj-1/locations/global/endpoints/openapi/chat/completions");
  // The variable wins over the project in the file and is trimmed. A blank location falls back to
  // the default, which for this model is us-central1.
  env.set("GOOGLE_VERTEX_PROJECT_ID", " other ");
  env.set("GOOGLE_VERTEX_LOCATION", "   ");
  EXPECT_NE(vertex_chat_url("gemini-3-flash", file)->find("/projects/other/locations/us-central1/"), std::string::npos);
  // Project and location become parts of the URL path, so values with characters such as / or ?
  // are refused instead of changing the address.
  env.set("GOOGLE_VERTEX_PROJECT_ID", "a/../b");
  auto bad = vertex_chat_url("gemini-3-flash", file);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("GOOGLE_VERTEX_PROJECT_ID"), std::string::npos);
  env.set("GOOGLE_VERTEX_PROJECT_ID", "p");
  env.set("GOOGLE_VERTEX_LOCATION", "us?x=1");
  EXPECT_FALSE(vertex_chat_url("gemini-3-flash", file));
  // Both sources of the project must be gone to reach this error: the variable is unset and the
  // new file has no project_id.
  env.set("GOOGLE_VERTEX_PROJECT_ID", std::nullopt);
  std::ofstream(key_file) << R"({"client_email":"a","private_key":"x","private_key_id":"k"})";
  auto missing = vertex_chat_url("gemini-3-flash", file);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "Google Cloud project ID not found. Set GOOGLE_VERTEX_PROJECT_ID or ensure 'project_id' field exists in "
            "service account file '" + file + "'.");
}

TEST_F(GoogleTest, StudioCatalogAndAlias) {
  env.set("GOOGLE_STUDIO_API_URL", fake.url() + kChatPath);
  GoogleStudioProvider studio;
  auto missing = studio.chat_completion(request());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "Google AI Studio API key not found in environment variable: GOOGLE_STUDIO_API_KEY. Get an API key at "
            "https://aistudio.google.com/app/apikey");
  // Until a catalog has been fetched there is nothing to check against, so every name is accepted.
  EXPECT_TRUE(studio.supports_model("anything"));

  // Answers for one path are served in the order they were added: the first listing has no data,
  // the second has one model. The single chat answer serves both calls.
  fake.on(kModelsPath, {200, R"({"object":"list"})"});
  fake.on(kModelsPath, {200, R"({"data":[{"id":"models/gemini-4-carbon"}]})"});
  fake.on(kChatPath, {200, chat_answer({{"prompt_tokens", 1}, {"completion_tokens", 1}, {"cost", 0.5}})});
  ChatRequest r = request("gemini-4-carbon");
  r.per_call_api_key = "call-key";
  ASSERT_TRUE(studio.chat_completion(r));
  EXPECT_TRUE(studio.supports_model("anything"));  // a data-less list is not kept
  auto response = studio.chat_completion(r);
  ASSERT_TRUE(response);
  // A cost reported by the server is taken as it is, ahead of the price table.
  EXPECT_EQ(response->exchange.usage.cost, 0.5);
  EXPECT_EQ(fake.requests(kModelsPath).size(), 2u);
  EXPECT_EQ(fake.requests(kModelsPath)[1].header("Authorization"), "Bearer call-key");
  // The catalog lists only gemini-4-carbon, which also admits this alias in any case, but not a
  // longer name built on it.
  EXPECT_TRUE(studio.supports_model("GEMINI-4-ARGON"));
  EXPECT_FALSE(studio.supports_model("gemini-4-argon-preview"));
  EXPECT_FALSE(studio.supports_model("gemini-3-flash"));
  auto refused = studio.chat_completion_with_tool_choice(request(), ToolChoice{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "Provider 'google-studio' does not support the requested tool choice");
}

TEST(GoogleOperationsTest, StudioCacheLifetime) {
  GoogleStudioProvider studio;
  EXPECT_EQ(studio.cache_ttl("gemini-3.8-flash-lite", false), Duration(std::chrono::seconds(300)));
  EXPECT_FALSE(studio.cache_ttl("gemini-3.7-flash", true));
  // With no catalog loaded the built-in limit applies. It would be another number if a listing
  // from an earlier test were still held, which is why the fixture forgets catalogs in TearDown.
  EXPECT_EQ(GoogleVertexProvider().max_input_tokens("gemini-2.5-pro"), 1048576u);
}

}  // namespace
}  // namespace lumolib::llm
