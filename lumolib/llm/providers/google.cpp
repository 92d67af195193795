// The Google providers: the service-account token, the Vertex and AI Studio
// chat operations and their model lists.
#include "lumolib/llm/providers/google.hpp"

#include <mutex>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "lumolib/http/client.hpp"
#include "lumolib/llm/factory.hpp"
#include "lumolib/llm/providers/catalog_cell.hpp"
#include "lumolib/llm/providers/gateway_common.hpp"
#include "lumolib/llm/providers/openai_compat.hpp"
#include "lumolib/llm/providers/shared.hpp"
#include "lumolib/llm/providers/thin_provider.hpp"
#include "lumolib/llm/text_helpers.hpp"
#include "wendro/codec/codec.hpp"
#include "wendro/core/ascii.hpp"
#include "wendro/core/files.hpp"

namespace lumolib::llm {

// The fields of a service account key file used here. project_id may be missing, since the project
// can also come from the environment; the other three are needed to sign a token.
struct GoogleServiceAccountFile {
  std::optional<std::string> project_id;
  std::string client_email;
  std::string private_key;
  std::string private_key_id;
};
struct GoogleTokenResponse {
  std::string access_token;
};
// One listed model. Without input_token_limit the entry still counts as listed.
struct ApiModelEntry {
  std::string id;
  std::optional<uint64_t> input_token_limit;
};
struct ModelsListResponse {
  std::vector<ApiModelEntry> data;
};

}  // namespace lumolib::llm

namespace wendro::codec {

using namespace lumolib::llm;

// Maps the JSON keys to members for read_json. Both the signing and the project lookup parse the
// key file through this record, so a file lacking a required key is refused by either.
template <>
struct Record<GoogleServiceAccountFile> {
  static constexpr std::string_view display = "GoogleServiceAccountFile";
  static constexpr auto fields = std::tuple{optional("project_id", &GoogleServiceAccountFile::project_id),
                                            required("client_email", &GoogleServiceAccountFile::client_email),
                                            required("private_key", &GoogleServiceAccountFile::private_key),
                                            required("private_key_id", &GoogleServiceAccountFile::private_key_id)};
};
template <>
struct Record<GoogleTokenResponse> {
  static constexpr std::string_view display = "TokenResponse";
  // access_token being required is what turns an OAuth error body into a parse error in
  // fetch_service_account_token, which reads the body without looking at the status.
  static constexpr auto fields = std::tuple{required("access_token", &GoogleTokenResponse::access_token)};
};
template <>
struct Record<ApiModelEntry> {
  static constexpr std::string_view display = "ApiModelEntry";
  static constexpr auto fields = std::tuple{required("id", &ApiModelEntry::id),
                                            optional("input_token_limit", &ApiModelEntry::input_token_limit)};
};
template <>
struct Record<ModelsListResponse> {
  static constexpr std::string_view display = "ModelsListResponse";
  // A reply without "data" parses as an empty list; fill_catalog then refuses to keep it.
  static constexpr auto fields = std::tuple{defaulted("data", &ModelsListResponse::data)};
};

}  // namespace wendro::codec

namespace lumolib::llm {

namespace {

constexpr const char* kCredentialVariable = "GOOGLE_VERTEX_CREDENTIAL_FILE";
constexpr const char* kApplicationCredentials = "GOOGLE_APPLICATION_CREDENTIALS";
constexpr const char* kVertexUrlVariable = "GOOGLE_VERTEX_API_URL";
constexpr const char* kProjectVariable = "GOOGLE_VERTEX_PROJECT_ID";
constexpr const char* kLocationVariable = "GOOGLE_VERTEX_LOCATION";
constexpr const char* kStudioKeyVariable = "GOOGLE_STUDIO_API_KEY";
constexpr const char* kStudioUrlVariable = "GOOGLE_STUDIO_API_URL";

// Overwrites a buffer that held key material before it is released.
void wipe(std::string& text) {
  // The cleanse must come before clear(), while size() still covers the bytes. OPENSSL_cleanse is
  // used because a plain memset on a buffer about to be released may be optimised away.
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

// Wipes its text when the scope ends, so every early return after a key is loaded is covered as
// well.
struct WipedText {
  std::string text;
  ~WipedText() { wipe(text); }
};

// Base64 in the URL alphabet without padding, as the parts of a JWT need it.
std::string base64url(std::string_view bytes) {
  // Four characters per started group of three bytes, plus one for the NUL that EVP_EncodeBlock
  // writes. One byte gives a buffer of 5, of which 4 are reported as written; dropping the two '='
  // leaves 2 characters.
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(written));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// A path-safe value: ASCII letters, digits, '.', '_' and '-'.
bool path_safe(std::string_view value) {
  if (value.empty()) return false;
  for (char c : value)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  return true;
}

// Reports a value that path_safe refused as a configuration error. `what` names the setting or
// file field, and the value itself is not quoted.
wendro::Error path_value_error(std::string_view what) {
  return provider_failure(configuration_error(
      fmt::format("{} must consist only of ASCII letters, digits, '.', '_' and '-'", what)));
}

// Guards declared_token_url. Both are function-local statics, so they are built at first use and
// do not depend on initialisation order between source files.
std::mutex& token_url_mutex() {
  static std::mutex mutex;
  return mutex;
}
// The override for the token endpoint; empty means the built-in address. Hold token_url_mutex
// while touching the returned reference.
std::optional<std::string>& declared_token_url() {
  static std::optional<std::string> url;
  return url;
}

// The key file, read as every file a setting names is: at once whatever
// stands there (a named pipe is refused, not waited on), and only up to the
// settings bound. The bytes are read straight into the result, so that no
// other buffer keeps the key.
wendro::Result<std::string> read_text_file(const std::string& path) {
  return wendro::files::read_file(path, {.max_size = wendro::files::kSettingsFileLimit});
}

// The catalog of the Vertex endpoint, kept apart from the Studio one because the two endpoints
// list their own models. The cell is leaked on purpose, so references into it stay usable while
// other statics are destroyed at exit.
FillOnceCell<GoogleModelCatalog>& vertex_cell() {
  static auto* cell = new FillOnceCell<GoogleModelCatalog>;  // process-wide: never ends
  return *cell;
}
FillOnceCell<GoogleModelCatalog>& studio_cell() {
  static auto* cell = new FillOnceCell<GoogleModelCatalog>;  // process-wide: never ends
  return *cell;
}
// Gives callers a catalog in every case: before a successful fill they get a shared empty one, so
// lookups need no null check.
const GoogleModelCatalog& catalog_of(FillOnceCell<GoogleModelCatalog>& cell) {
  static const GoogleModelCatalog kEmpty;
  const GoogleModelCatalog* stored = cell.get();
  return stored ? *stored : kEmpty;
}

// Fetches the endpoint's model list into the cell before a chat. The result is dropped on purpose:
// the list only helps model checks and token limits, so a failed fetch does not stop the chat
// request that follows.
void fill_catalog(FillOnceCell<GoogleModelCatalog>& cell, const std::string& key, const std::string& url,
                  const Redactor& redactor, const ChatRequest& request) {
  const auto limit = fetch_time_limit(request);
  // A request without a cancel signal gets a default stop token, which never reports a stop.
  std::stop_token stop = request.cancel_signal.value_or(std::stop_token());
  (void)cell.fill(
      [&]() -> wendro::Result<GoogleModelCatalog> {
        auto models = fetch_google_model_catalog(key, url, redactor, limit, stop);
        if (!models) return tl::unexpected(models.error());
        // An empty list is taken for a passing fault, not for an endpoint
        // without models: keeping it would refuse every model for good.
        if (models->empty()) return wendro::fail("Google models list holds no models");
        return GoogleModelCatalog(std::move(*models));
      },
      limit, stop);
}

// Settings shared by both Google providers for the OpenAI-compatible engine. Only the name, the
// key, the URL and the variable named for the key differ; for Vertex the key is the fetched access
// token.
OpenAiCompatConfig google_engine_config(std::string_view name, std::string key, std::string url,
                                        const char* key_variable) {
  OpenAiCompatConfig config;
  config.provider_name = name;
  // The copy into extra_secrets must come before the move on the next line, which leaves `key`
  // without its value.
  config.extra_secrets.push_back(key);
  config.api_key = std::move(key);
  config.key_variable = key_variable;
  config.api_url = std::move(url);
  // The engine may take a cost from the answer; when it leaves the cost unset, price_unpriced
  // computes one from the token counts.
  config.use_reported_cost = true;
  config.supports_strict_schema = true;
  config.supports_reasoning_effort = false;
  config.parallel_tool_calls = true;
  config.cache_marks = CacheMarks::Off;
  return config;
}

// Keeps a cost that is already set and otherwise computes one. `model` must be the requested name,
// which callers copy before they move the request away.
void price_unpriced(ProviderResponse& response, std::string_view model) {
  TokenUsage& usage = response.exchange.usage;
  if (usage.cost) return;
  // Reasoning tokens are priced together with output tokens: 100 output and 50 reasoning tokens
  // are passed as 150.
  usage.cost = google_request_cost(model, usage.input_tokens, usage.cache_write_tokens, usage.cached_tokens,
                                   usage.output_tokens + usage.reasoning_tokens);
}

}  // namespace

// ---- token ----

std::string google_token_url() {
  // The value is copied out under the lock, so the caller's string is unaffected by a later
  // declare_google_token_endpoint.
  std::lock_guard lock(token_url_mutex());
  return declared_token_url().value_or(std::string(kGoogleTokenUrl));
}

// Passing nullopt brings back the built-in endpoint. The address is also the token's "aud" claim,
// so signing and sending both follow the change.
void declare_google_token_endpoint(std::optional<std::string> url) {
  std::lock_guard lock(token_url_mutex());
  declared_token_url() = std::move(url);
}

// Takes the first variable that holds more than whitespace. A blank GOOGLE_VERTEX_CREDENTIAL_FILE
// therefore falls through to GOOGLE_APPLICATION_CREDENTIALS instead of yielding an empty path.
wendro::Result<std::string> find_service_account_file() {
  for (const char* variable : {kCredentialVariable, kApplicationCredentials})
    if (auto value = valid_env_text(variable)) {
      std::string_view trimmed = trim_unicode_whitespace(*value);
      if (!trimmed.empty()) return std::string(trimmed);
    }
  return wendro::fail(fmt::format(
      "Google service account credentials file not found. Set {} (preferred) or {}. Download a service account "
      "JSON key from Google Cloud Console → IAM & Admin → Service Accounts.",
      kCredentialVariable, kApplicationCredentials));
}

// Builds header and claims as JSON text, encodes each as base64url, signs "header.claims" with RSA
// and SHA-256 and appends the encoded signature as the third part. The time is a parameter, so the
// same file, time and endpoint give the same claims.
wendro::Result<std::string> sign_service_account_jwt(std::string_view file_text, uint64_t issued_at) {
  auto parsed = wendro::codec::read_json<GoogleServiceAccountFile>(file_text);
  if (!parsed) return tl::unexpected(parsed.error().context("Failed to parse service account JSON"));
  GoogleServiceAccountFile& account = *parsed;
  // Moved into a WipedText so that the PEM text is overwritten on every way out. It must outlive
  // the BIO below, which reads this memory without copying it.
  WipedText pem{std::move(account.private_key)};

  // The key id is dumped through Json to get its quotes and escapes. The replace handler swaps
  // invalid UTF-8 for a replacement character, where the default handler would throw.
  const std::string header = fmt::format(R"({{"typ":"JWT","alg":"RS256","kid":{}}})",
                                         Json(account.private_key_id).dump(-1, ' ', false, Json::error_handler_t::replace));
  const std::string email = Json(account.client_email).dump(-1, ' ', false, Json::error_handler_t::replace);
  // Issuer and subject are both the service account's address. The token expires 3600 seconds
  // after issue: issued at 1000, it ends at 4600.
  const std::string claims =
      fmt::format(R"({{"iss":{},"sub":{},"aud":{},"scope":{},"iat":{},"exp":{}}})", email, email,
                  Json(google_token_url()).dump(), Json(std::string(kGoogleCloudScope)).dump(), issued_at,
                  issued_at + 3600);
  const std::string signing_input = base64url(header) + "." + base64url(claims);

  BIO* bio = BIO_new_mem_buf(pem.text.data(), static_cast<int>(pem.text.size()));
  if (!bio) return wendro::fail("Failed to parse RSA private key from service account");
  // No pass phrase is ever asked for: an encrypted key is refused.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  // The parsed key does not depend on the BIO, so the BIO is freed at once, before the checks that
  // may return.
  BIO_free(bio);
  // RS256 needs an RSA key, so a readable key of another type, such as an EC one, is refused with
  // the same message as an unreadable one.
  if (!key || EVP_PKEY_base_id(key) != EVP_PKEY_RSA) {
    if (key) EVP_PKEY_free(key);
    return wendro::fail("Failed to parse RSA private key from service account");
  }
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  std::string signature;
  size_t length = 0;
  // The first EVP_DigestSign has no output buffer and only reports the largest signature size. The
  // && chain stops at the first failure, so a null context is never used.
  bool signed_ok = context && EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, key) == 1 &&
                   EVP_DigestSign(context, nullptr, &length,
                                  reinterpret_cast<const unsigned char*>(signing_input.data()),
                                  signing_input.size()) == 1;
  if (signed_ok) {
    signature.resize(length);
    signed_ok = EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                               reinterpret_cast<const unsigned char*>(signing_input.data()),
                               signing_input.size()) == 1;
    // The second call stores the real length, which may be below the reported maximum; trimming
    // keeps unused bytes out of the encoded signature.
    signature.resize(length);
  }
  // Context and key are freed before the result is checked, so success and failure share one
  // cleanup path.
  if (context) EVP_MD_CTX_free(context);
  EVP_PKEY_free(key);
  if (!signed_ok) return wendro::fail("Failed to sign JWT");
  return signing_input + "." + base64url(signature);
}

// Does the whole exchange on each call and caches nothing, so a replaced key file takes effect at
// the next call. `limit` and `stop` apply to the HTTP request, not to reading the file or signing.
wendro::Result<std::string> fetch_service_account_token(const std::string& path, std::chrono::milliseconds limit,
                                                        std::stop_token stop) {
  auto text = read_text_file(path);
  if (!text) return tl::unexpected(text.error().context(fmt::format("Failed to read service account file '{}'", path)));
  // Holds the whole key file, private key included, and wipes it when the function returns.
  WipedText file{std::move(*text)};
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A time before 1970 is negative and would wrap to a huge number in the unsigned conversion
  // below.
  if (now.count() < 0) return wendro::fail("system clock is set before 1970");
  const uint64_t issued_at = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now).count());
  auto jwt = sign_service_account_jwt(file.text, issued_at);
  if (!jwt) return tl::unexpected(jwt.error());

  http::Request post;
  post.method = "POST";
  post.url = google_token_url();
  post.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  // The grant type is already percent-encoded. The token needs no encoding, because base64url
  // characters and dots may stand in a form body as they are.
  post.body = "grant_type=urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer&assertion=" + *jwt;
  post.timeout = limit;
  post.stop = std::move(stop);
  auto answer = http::shared_http_client().send(post);
  if (!answer)
    return tl::unexpected(http::to_error(answer.error()).context("Failed to send token request to Google OAuth2 endpoint"));
  auto token = wendro::codec::read_json<GoogleTokenResponse>(answer->body);
  if (!token) return tl::unexpected(token.error().context("Failed to parse token response from Google OAuth2 endpoint"));
  return std::move(token->access_token);
}

// Settles the URL in order: a full URL from the environment is used as it stands, without reading
// the key file; otherwise project and location are found and put into the template. A project set
// in the environment also spares the file read.
wendro::Result<std::string> vertex_chat_url(std::string_view model, const std::string& key_file) {
  if (auto url = valid_env_text(kVertexUrlVariable)) return *url;
  std::string project;
  if (auto value = valid_env_text(kProjectVariable)) {
    project = std::string(trim_unicode_whitespace(*value));
    // Only a non-empty unsafe value is an error. A blank one counts as unset and leads to the key
    // file's project_id.
    if (!project.empty() && !path_safe(project)) return tl::unexpected(path_value_error(kProjectVariable));
  }
  if (project.empty()) {
    auto text = read_text_file(key_file);
    if (!text)
      return tl::unexpected(text.error().context(fmt::format("Failed to read Google service account file '{}'", key_file)));
    WipedText file{std::move(*text)};
    auto account = wendro::codec::read_json<GoogleServiceAccountFile>(file.text);
    if (!account)
      return tl::unexpected(
          account.error().context(fmt::format("Failed to parse Google service account JSON file '{}'", key_file)));
    // Only project_id is needed here, so the parsed copy of the private key is wiped at once;
    // `file` wipes the raw text at the end of the block.
    wipe(account->private_key);
    if (account->project_id) project = std::string(trim_unicode_whitespace(*account->project_id));
    if (project.empty())
      return wendro::fail(fmt::format(
          "Google Cloud project ID not found. Set {} or ensure 'project_id' field exists in service account file '{}'.",
          kProjectVariable, key_file));
    if (!path_safe(project))
      return tl::unexpected(path_value_error(fmt::format("The 'project_id' of service account file '{}'", key_file)));
  }
  std::string location;
  if (auto value = valid_env_text(kLocationVariable)) location = std::string(trim_unicode_whitespace(*value));
  if (location.empty()) {
    // The default location depends on the model: a name containing "gemini-4" in any letter case
    // goes to "global", others to "us-central1". A location set in the environment overrides both.
    location = contains(ascii_lowercase(model), "gemini-4") ? "global" : "us-central1";
  } else if (!path_safe(location)) {
    return tl::unexpected(path_value_error(kLocationVariable));
  }
  std::string url(kVertexChatUrlTemplate);
  // The counts 9 and 10 are the lengths of "{project}" and "{location}" and must change with the
  // template. Since path_safe refuses braces, the inserted project cannot contain a second
  // "{location}".
  url.replace(url.find("{project}"), 9, project);
  url.replace(url.find("{location}"), 10, location);
  return url;
}

// ---- model lists ----

wendro::Result<std::vector<GoogleCatalogModel>> fetch_google_model_catalog(const std::string& key,
                                                                           const std::string& chat_url,
                                                                           const Redactor& redactor,
                                                                           std::chrono::milliseconds limit,
                                                                           std::stop_token stop) {
  // The list's address is derived from the chat address, so a custom URL moves both:
  // ".../v1beta/openai/chat/completions" becomes ".../v1beta/openai/models". A URL without that
  // path is requested unchanged.
  std::string url = chat_url;
  constexpr std::string_view kChat = "/chat/completions";
  // The search resumes 7 characters on, just past the "/models" written in.
  for (size_t at = url.find(kChat); at != std::string::npos; at = url.find(kChat, at + 7)) url.replace(at, kChat.size(), "/models");
  http::Request request;
  request.method = "GET";
  request.url = url;
  request.headers.push_back({"Authorization", "Bearer " + key});
  request.timeout = limit;
  request.stop = std::move(stop);
  auto answer = http::shared_http_client().send(request);
  if (!answer)
    return tl::unexpected(redact_error(http::to_error(answer.error()), redactor).context("Failed to fetch models list from Google API"));
  // Any status outside 200 to 299 is an error; its body is quoted in the message to show the
  // endpoint's reason.
  if (answer->status < 200 || answer->status > 299) {
    std::string body = http::decode_body_text(answer->body, answer->header("content-type"));
    // Redaction runs before clipping. The other way round, a key cut at the clip point would no
    // longer match and part of it would stay in the message.
    return wendro::fail(fmt::format("Google models API error {}: {}", status_text(answer->status),
                                    clip_middle(redactor.apply(body), kGatewayQuotedBodyChars)));
  }
  auto list = wendro::codec::read_json<ModelsListResponse>(answer->body);
  if (!list) return tl::unexpected(redact_error(list.error(), redactor).context("Failed to parse models list response"));
  std::vector<GoogleCatalogModel> out;
  out.reserve(list->data.size());
  for (auto& entry : list->data) {
    // Ids may arrive as "models/name" while callers ask for "name", so the prefix, 7 characters
    // long, is removed as often as it occurs.
    std::string_view id = entry.id;
    while (id.starts_with("models/")) id.remove_prefix(7);
    out.push_back({std::string(id), entry.input_token_limit});
  }
  return out;
}

const GoogleModelCatalog& vertex_model_catalog() { return catalog_of(vertex_cell()); }
const GoogleModelCatalog& studio_model_catalog() { return catalog_of(studio_cell()); }

// After this the next chat on either provider fetches its list again.
void forget_google_model_catalogs() {
  vertex_cell().forget();
  studio_cell().forget();
}

// ---- Vertex ----

bool GoogleVertexProvider::supports_model(std::string_view model) const {
  if (model.empty()) return false;
  // Only a clear NotListed refuses a model; every other lookup result lets it through.
  return google_catalog_has_model(vertex_model_catalog(), model) != CatalogListing::NotListed;
}

// Fails for every request without touching the network, since a forced tool choice is not offered
// here.
wendro::Result<ProviderResponse> GoogleVertexProvider::chat_completion_with_tool_choice(ChatRequest, ToolChoice) const {
  return tl::unexpected(tool_choice_unsupported("google-vertex"));
}

// Checks only that a path is set. A missing or broken key file first shows up in chat_completion,
// where it is read.
wendro::Result<std::string> GoogleVertexProvider::api_key() const {
  auto path = find_service_account_file();
  if (!path) return tl::unexpected(path.error());
  return std::string();
}

// The endpoint's own limit wins; the window known for the model name stands in when the catalog is
// unfilled or gives no limit.
uint64_t GoogleVertexProvider::max_input_tokens(std::string_view model) const {
  if (auto limit = google_catalog_token_limit(vertex_model_catalog(), model)) return *limit;
  return gemini_context_window(model);
}

// Trades the key file for an access token, settles the URL, fills the catalog and then runs the
// chat through the engine. The token is both the bearer for the model list and the engine's key.
wendro::Result<ProviderResponse> GoogleVertexProvider::chat_completion(ChatRequest request) const {
  // Vertex signs in with the key file, so a key passed with the request is refused rather than
  // silently ignored.
  if (auto refused = per_call_key_unsupported_error("google-vertex", request.per_call_api_key))
    return tl::unexpected(std::move(*refused));
  auto path = find_service_account_file();
  if (!path) return tl::unexpected(path.error());
  const auto limit = fetch_time_limit(request);
  auto token = fetch_service_account_token(*path, limit, request.cancel_signal.value_or(std::stop_token()));
  if (!token) return tl::unexpected(token.error());
  // From here on a live token exists, so errors returned below pass through the redactor.
  Redactor redactor;
  redactor.add(*token);
  auto url = vertex_chat_url(request.model, *path);
  if (!url) return tl::unexpected(redact_error(url.error(), redactor));
  fill_catalog(vertex_cell(), *token, *url, redactor, request);
  // Copied because the request is moved into the engine below and the name is needed afterwards
  // for pricing. fill_catalog also reads the request and so has to run before that move.
  std::string model = request.model;
  auto response = run_openai_compat_chat(google_engine_config("google-vertex", *token, *url, kCredentialVariable),
                                         std::move(request));
  if (!response) return tl::unexpected(redact_error(response.error(), redactor));
  price_unpriced(*response, model);
  return response;
}

// ---- AI Studio ----

bool GoogleStudioProvider::supports_model(std::string_view model) const {
  if (model.empty()) return false;
  const GoogleModelCatalog& catalog = studio_model_catalog();
  if (google_catalog_has_model(catalog, model) != CatalogListing::NotListed) return true;
  // gemini-4-argon is accepted when the list holds gemini-4-carbon, even if it is not listed
  // itself. This check asks for a definite Listed, stricter than the one above.
  if (wendro::ascii::iequals(model, "gemini-4-argon"))
    return google_catalog_has_model(catalog, "gemini-4-carbon") == CatalogListing::Listed;
  return false;
}

wendro::Result<ProviderResponse> GoogleStudioProvider::chat_completion_with_tool_choice(ChatRequest, ToolChoice) const {
  return tl::unexpected(tool_choice_unsupported("google-studio"));
}

wendro::Result<std::string> GoogleStudioProvider::api_key() const {
  // A value of only whitespace counts as unset, so the caller gets the message below instead of a
  // rejected request.
  if (auto value = valid_env_text(kStudioKeyVariable); value && !blank(*value)) return *value;
  return wendro::fail(fmt::format(
      "Google AI Studio API key not found in environment variable: {}. Get an API key at "
      "https://aistudio.google.com/app/apikey",
      kStudioKeyVariable));
}

// The long-lifetime flag has no effect: the two named Flash families get 300 seconds, matched
// anywhere in the name and in any letter case, and other models get no value.
std::optional<Duration> GoogleStudioProvider::cache_ttl(std::string_view model, bool) const {
  const std::string lowered = ascii_lowercase(model);
  if (contains(lowered, "gemini-3.8-flash") || contains(lowered, "gemini-3.6-flash"))
    return Duration(std::chrono::seconds(300));
  return std::nullopt;
}

uint64_t GoogleStudioProvider::max_input_tokens(std::string_view model) const {
  if (auto limit = google_catalog_token_limit(studio_model_catalog(), model)) return *limit;
  return gemini_context_window(model);
}

// Same course as the Vertex chat, but the key comes from the request or the environment and no
// token is fetched.
wendro::Result<ProviderResponse> GoogleStudioProvider::chat_completion(ChatRequest request) const {
  auto key = resolve_api_key(request, *this);
  if (!key) return tl::unexpected(key.error());
  Redactor redactor;
  // Both the key passed with the request and the resolved one are registered, so neither appears
  // in an error text whichever was used.
  redactor.add(request.per_call_api_key).add(*key);
  const std::string url = api_url_from_env(kStudioUrlVariable, kGoogleStudioChatUrl);
  fill_catalog(studio_cell(), *key, url, redactor, request);
  std::string model = request.model;
  auto response = run_openai_compat_chat(google_engine_config("google-studio", *key, url, kStudioKeyVariable),
                                         std::move(request));
  if (!response) return tl::unexpected(redact_error(response.error(), redactor));
  price_unpriced(*response, model);
  return response;
}

}  // namespace lumolib::llm
