/*
 * Keeps a stored ChatGPT sign-in usable: it hands out the saved access token while that is fresh,
 * and otherwise trades the refresh token for new ones and writes them back.
 * ensure_chatgpt_access_token drives this by checking the file without a lock, then taking a lock
 * file, checking again, calling the token endpoint and saving. The credentials file and the
 * endpoint's answer go through the same duplicate check and field reader. The only state shared
 * within the process is the endpoint override, guarded by a mutex; processes coordinate through
 * the lock file.
 */
#include "lumolib/llm/providers/chatgpt/auth.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lumolib/http/client.hpp"
#include "lumolib/http/status.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/terminal.hpp"

namespace lumolib::llm {

namespace {

namespace fs = std::filesystem;
using wendro::Error;
using wendro::Result;

constexpr std::string_view kRefreshContext =
    "Refreshing the ChatGPT session failed; sign in again with `sentrel login chatgpt --force`";
constexpr std::string_view kTokenLabel = "ChatGPT token endpoint";
// The request runs while the lock file is held, so this limit also matters to other processes
// waiting for it.
constexpr std::chrono::seconds kRefreshTimeLimit{30};

std::mutex g_endpoints_mutex;
// Empty means the built-in URLs apply. Read and written only under g_endpoints_mutex.
std::optional<ChatGptEndpoints> g_endpoints;

std::optional<std::string> env_folder(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to the empty string counts as unset, so the caller moves on to its next choice.
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

// Parses one JSON document, refusing a top-level member given twice.
Result<nlohmann::json> parse_without_duplicates(std::string_view text) {
  // One set per open object, pushed and popped as objects start and end, so the front set belongs
  // to the outermost object.
  std::vector<std::set<std::string>> seen;
  std::optional<std::string> duplicate;
  auto callback = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using E = nlohmann::json::parse_event_t;
    if (event == E::object_start) seen.emplace_back();
    if (event == E::object_end && !seen.empty()) seen.pop_back();
    // Depth 1 is a key of the outermost object. {"a":1,"a":2} is refused, while
    // {"x":{"a":1,"a":2}} passes, since its repeated key sits at depth 2.
    if (event == E::key && !seen.empty() && depth == 1 && !seen.back().insert(parsed.get<std::string>()).second)
      duplicate = parsed.get<std::string>();
    // True keeps the parsed value; the callback only watches and never filters.
    return true;
  };
  try {
    nlohmann::json value = nlohmann::json::parse(text, callback);
    // Checked after the parse has finished, so malformed text is reported as such even if a
    // duplicate came before the bad byte.
    if (duplicate) return wendro::fail(fmt::format("duplicate field `{}`", *duplicate));
    return value;
  } catch (const nlohmann::json::parse_error& e) {
    // The reader's own text quotes the document, which may hold a token.
    return wendro::fail(fmt::format("malformed JSON at byte {}", e.byte));
  } catch (const nlohmann::json::exception&) {
    return wendro::fail("malformed JSON");
  }
}

// Reads a record stored either as an object, by name, or as an array, by position. Each read uses
// up one position, so the order of the calls is the array layout and must not be changed casually.
// It refers to the parsed value, which must outlive the reader and the pointers get() returns.
struct FieldReader {
  const nlohmann::json& value;
  size_t position = 0;

  Result<const nlohmann::json*> get(const char* name) {
    size_t index = position++;
    if (value.is_array()) {
      if (index >= value.size()) return wendro::fail(fmt::format("invalid length {}, expected more elements", value.size()));
      return &value[index];
    }
    auto it = value.find(name);
    if (it == value.end()) return wendro::fail(fmt::format("missing field `{}`", name));
    return &*it;
  }
  Result<std::string> text(const char* name) {
    auto field = get(name);
    if (!field) return tl::unexpected(field.error());
    if (!(*field)->is_string()) return wendro::fail(fmt::format("invalid type for `{}`, expected a string", name));
    return (*field)->get<std::string>();
  }
  Result<uint64_t> count(const char* name) {
    auto field = get(name);
    if (!field) return tl::unexpected(field.error());
    // The parser marks only non-negative integers as unsigned, so -1, 3600.0 and "3600" are all
    // refused.
    if (!(*field)->is_number_unsigned()) return wendro::fail(fmt::format("invalid type for `{}`, expected u64", name));
    return (*field)->get<uint64_t>();
  }
  // In an object a missing or null member gives an empty result. In an array null does too, but
  // the slot must exist, or the later fields would shift by one.
  Result<std::optional<std::string>> optional_text(const char* name) {
    if (value.is_array()) {
      auto field = get(name);
      if (!field) return tl::unexpected(field.error());
      if ((*field)->is_null()) return std::optional<std::string>();
      if (!(*field)->is_string()) return wendro::fail(fmt::format("invalid type for `{}`, expected a string", name));
      return std::optional<std::string>((*field)->get<std::string>());
    }
    ++position;
    auto it = value.find(name);
    if (it == value.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return wendro::fail(fmt::format("invalid type for `{}`, expected a string", name));
    return std::optional<std::string>(it->get<std::string>());
  }
};

// Stores the value, or returns the error from the enclosing function, which must itself return a
// Result. The do/while makes it act as one statement.
#define CHATGPT_TRY(target, expr)                        \
  do {                                                   \
    auto _value = (expr);                                \
    if (!_value) return tl::unexpected(_value.error());  \
    target = std::move(*_value);                         \
  } while (false)

struct RefreshAnswer {
  std::string access_token;
  std::string refresh_token;
  uint64_t expires_in = 0;
};

// All three fields are required. An answer without a new refresh token fails here, before the
// caller has touched the stored record.
Result<RefreshAnswer> parse_refresh_answer(std::string_view text) {
  auto value = parse_without_duplicates(text);
  if (!value) return tl::unexpected(value.error());
  if (!value->is_object() && !value->is_array()) return wendro::fail("invalid type, expected struct RefreshResponse");
  FieldReader reader{*value};
  RefreshAnswer answer;
  CHATGPT_TRY(answer.access_token, reader.text("access_token"));
  CHATGPT_TRY(answer.refresh_token, reader.text("refresh_token"));
  CHATGPT_TRY(answer.expires_in, reader.count("expires_in"));
  return answer;
}

std::string form_encode(std::string_view text) {
  std::string out;
  // Unsigned, because std::isalnum is undefined for negative values, and so that a byte such as
  // 0xE9 becomes "%E9". For example, "a b/c" becomes "a+b%2Fc".
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '*') out += static_cast<char>(c);
    else if (c == ' ') out += '+';
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// Covers the tokens the record holds at the time of the call; tokens put into it later need a new
// redactor.
Redactor token_redactor(const ChatGptRegistration& record) {
  Redactor redactor;
  redactor.add(record.access_token).add(record.refresh_token).add(record.id_token);
  return redactor;
}

// The fresh-token rule: strictly more than the margin left, and not the
// token the server just refused.
bool is_fresh(const ChatGptRegistration& record, uint64_t now, const std::optional<std::string>& rejected) {
  // The margin is added to `now` rather than subtracted from `expires_at`, since the unsigned
  // subtraction would wrap for a tiny `expires_at` and make an expired token look fresh.
  return record.expires_at > now + kChatGptFreshnessMarginSeconds &&
         (!rejected || record.access_token != *rejected);
}

Result<RefreshAnswer> request_refresh(const ChatGptRegistration& record, const std::string& token_url) {
  http::Request post;
  post.method = "POST";
  post.url = token_url;
  post.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  post.body = "grant_type=refresh_token&client_id=" + form_encode(record.client_id) +
              "&refresh_token=" + form_encode(record.refresh_token) +
              "&resource=" + form_encode(kChatGptTokenResource);
  post.timeout = kRefreshTimeLimit;
  http::Response sent;
  http::AnswerCollector collector(sent, post.max_body);
  auto done = http::shared_http_client().exchange(post, collector);
  // Without a response head there is no status to report. Once a head has arrived, failures are
  // reported below together with its status.
  if (!done && !collector.head_seen())
    return tl::unexpected(http::to_error(done.error()).context("ChatGPT token request failed"));
  const std::string status = http::status_with_reason(sent.status);
  if (!done || collector.too_large()) {
    // An oversized body is an error even when the exchange itself succeeded; if the exchange
    // failed, its own error is reported.
    const http::Error failure = done ? http::body_too_large(post.url, post.max_body) : done.error();
    return tl::unexpected(
        http::to_error(failure).context(fmt::format("Reading {} response body (HTTP {})", kTokenLabel, status)));
  }
  // The server's body goes into the error as received and may echo a token, so the caller redacts
  // the error before passing it on.
  if (sent.status < 200 || sent.status > 299)
    return wendro::fail(fmt::format("{} error {}: {}", kTokenLabel, status, sent.body));
  auto answer = parse_refresh_answer(sent.body);
  if (!answer)
    return tl::unexpected(std::move(answer.error()).context(fmt::format("{} returned an unexpected response", kTokenLabel)));
  return answer;
}

}  // namespace

ChatGptEndpoints chatgpt_endpoints() {
  // Returns a copy made under the lock, so a later override doesn't affect a caller already using
  // its URLs.
  std::lock_guard lock(g_endpoints_mutex);
  if (g_endpoints) return *g_endpoints;
  return {std::string(kChatGptResponsesUrl), std::string(kChatGptTokenUrl)};
}

void set_chatgpt_endpoints(std::optional<ChatGptEndpoints> endpoints) {
  std::lock_guard lock(g_endpoints_mutex);
  // Passing nullopt brings back the built-in URLs.
  g_endpoints = std::move(endpoints);
}

Result<fs::path> chatgpt_credentials_dir() {
  fs::path base;
  // XDG_CONFIG_HOME=/x gives /x/lumolib/chatgpt; otherwise HOME=/home/u gives
  // /home/u/.config/lumolib/chatgpt. Nothing is created here.
  if (auto xdg = env_folder("XDG_CONFIG_HOME")) base = *xdg;
  else if (auto home = env_folder("HOME")) base = fs::path(*home) / ".config";
  else return wendro::fail("Could not determine config directory");
  return base / "lumolib" / "chatgpt";
}

Result<fs::path> chatgpt_credentials_path() {
  auto dir = chatgpt_credentials_dir();
  if (!dir) return tl::unexpected(dir.error());
  return *dir / "auth.json";
}

Result<ChatGptRegistration> parse_chatgpt_registration(std::string_view text) {
  auto value = parse_without_duplicates(text);
  if (!value) return tl::unexpected(value.error());
  if (!value->is_object() && !value->is_array()) return wendro::fail("invalid type, expected struct Registration");
  FieldReader reader{*value};
  ChatGptRegistration record;
  // These reads follow the order serialize_chatgpt_registration writes, which is also the array
  // layout. Only `email` may be absent or null.
  CHATGPT_TRY(record.client_id, reader.text("client_id"));
  CHATGPT_TRY(record.subject, reader.text("subject"));
  CHATGPT_TRY(record.email, reader.optional_text("email"));
  CHATGPT_TRY(record.id_token, reader.text("id_token"));
  CHATGPT_TRY(record.access_token, reader.text("access_token"));
  CHATGPT_TRY(record.refresh_token, reader.text("refresh_token"));
  CHATGPT_TRY(record.expires_at, reader.count("expires_at"));
  CHATGPT_TRY(record.scope, reader.text("scope"));
  return record;
}

std::string serialize_chatgpt_registration(const ChatGptRegistration& record) {
  // The ordered type keeps insertion order, where the plain one would sort the keys. A missing
  // email is written as null, which the parser reads back as absent.
  nlohmann::ordered_json out;
  out["client_id"] = record.client_id;
  out["subject"] = record.subject;
  out["email"] = record.email ? nlohmann::ordered_json(*record.email) : nlohmann::ordered_json(nullptr);
  out["id_token"] = record.id_token;
  out["access_token"] = record.access_token;
  out["refresh_token"] = record.refresh_token;
  out["expires_at"] = record.expires_at;
  out["scope"] = record.scope;
  std::string text;
  text.reserve(128);
  text = out.dump(2);
  return text;
}

Result<ChatGptRegistration> read_stored_chatgpt_credentials(const fs::path& path) {
  std::error_code ec;
  // Only a definite "does not exist" means not signed in. If the check itself fails, the read
  // below goes ahead and reports its own error.
  if (!fs::exists(path, ec) && !ec)
    return wendro::fail(fmt::format("Not signed in with ChatGPT (no credentials at {})", path.string()));
  auto text = wendro::files::read_file(path, {.max_size = wendro::files::kSettingsFileLimit});
  if (!text) return tl::unexpected(std::move(text.error()).context(fmt::format("failed to read {}", path.string())));
  auto record = parse_chatgpt_registration(*text);
  if (!record) {
    return tl::unexpected(std::move(record.error()).context(fmt::format("invalid ChatGPT credentials at {}", path.string())));
  }
  return record;
}

Result<uint64_t> unix_now_seconds() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  // A negative count cast to uint64_t would become a huge time and make stored tokens look
  // expired.
  if (since.count() < 0) return wendro::fail("system clock is set before 1970-01-01");
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

// `rejected` is a token the server refused: it is treated as stale whatever its expiry says. If
// the file already holds a different, fresh token, that one is returned without a request.
Result<std::string> ensure_chatgpt_access_token(const fs::path& path, const std::string& token_url,
                                                const std::optional<std::string>& rejected) {
  auto stored = read_stored_chatgpt_credentials(path);
  if (!stored) return tl::unexpected(stored.error());
  auto now = unix_now_seconds();
  if (!now) return tl::unexpected(now.error());
  // The common case ends here, without touching the lock or the network.
  if (is_fresh(*stored, *now, rejected)) return stored->access_token;

  // For auth.json this is .auth.json.lock in the same folder. Processes exclude each other only if
  // they derive the same path.
  const fs::path lock_path = path.parent_path() / fmt::format(".{}.lock", path.filename().string());
  auto lock = wendro::files::LockFile::acquire(lock_path);
  if (!lock) return tl::unexpected(std::move(lock.error()).context(fmt::format("failed to lock {}", lock_path.string())));

  // Another process may have renewed the sign-in while this one waited.
  auto record = read_stored_chatgpt_credentials(path);
  if (!record) return tl::unexpected(record.error());
  // Read again because waiting for the lock may have taken long enough for a token to go stale.
  now = unix_now_seconds();
  if (!now) return tl::unexpected(now.error());
  if (is_fresh(*record, *now, rejected)) return record->access_token;

  // The lock stays held through the request and the save, so another process can't send the same
  // refresh token in between.
  auto answer = request_refresh(*record, token_url);
  if (!answer) {
    Redactor redactor = token_redactor(*record);
    return tl::unexpected(redact_error(std::move(answer.error()).context(std::string(kRefreshContext)), redactor));
  }
  auto answered_at = unix_now_seconds();
  if (!answered_at) return tl::unexpected(answered_at.error());
  // Keeps the replaced tokens so that a failed save can still redact them.
  const ChatGptRegistration old = *record;
  record->access_token = answer->access_token;
  record->refresh_token = answer->refresh_token;
  // Turns a lifetime into a point in time, counted from the answer: 1,000,000 plus 3,600 gives
  // 1,003,600. Fields not set here, such as `id_token` and `scope`, carry over.
  record->expires_at = *answered_at + answer->expires_in;

  const std::string text = serialize_chatgpt_registration(*record);
  // A bare file name has an empty parent, so the current folder stands in for it.
  fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  wendro::Status saved = wendro::files::create_dirs(folder, 0700);
  if (saved) {
    // The sign-in's own folder: nobody else may list or enter it.
    std::error_code ignored;
    // Skipped for a bare file name, so the current folder's permissions aren't changed. A failure
    // here is ignored and doesn't stop the save.
    if (!path.parent_path().empty()) fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, ignored);
    wendro::files::AtomicWriteOptions options;
    // The file holds tokens, so only its owner may read or write it.
    options.force_mode = 0600;
    saved = wendro::files::write_file_atomic(path, text, options);
  }
  if (!saved) {
    // The server has already used up the old refresh token: keep working
    // with the new one rather than lose the sign-in.
    Redactor redactor = token_redactor(*record);
    // The record already holds the new tokens, so the replaced ones are added separately.
    redactor.add(old.refresh_token).add(old.access_token);
    std::string line = fmt::format("Saving the renewed ChatGPT sign-in to {} failed: {}", path.string(),
                                   redact_error(saved.error(), redactor).to_string());
    std::fprintf(stderr, "%s\n",
                 wendro::terminal::paint_text(wendro::terminal::color_output_enabled(), wendro::terminal::kRed, line)
                     .c_str());
  }
  // Reached whether or not the save worked; a failed save only prints a line to stderr.
  return record->access_token;
}

}  // namespace lumolib::llm
