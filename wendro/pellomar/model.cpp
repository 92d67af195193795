/*
 * Turns a configured model reference into a loaded tokenizer, two graph sessions and a checked
 * configuration. Resolution first reduces the setting to one spelling, either a canonical folder
 * or `repo#prefix`; opening then loads that folder directly or fetches four files through the hub
 * cache and loads from there. The configuration is read and checked before the tokenizer and
 * graphs, so a layout mismatch stops early. Errors distinguish files that do not load from causes
 * outside them, such as a failed read or lack of memory, and changes to the wrapping steps must
 * keep that distinction.
 */
#include "wendro/pellomar/model.hpp"

#include <cstdlib>
#include <new>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "lumolib/embedding/graph_session.hpp"
#include "lumolib/embedding/hub.hpp"
#include "lumolib/embedding/hub_files.hpp"
#include "lumolib/embedding/tokenizer.hpp"
#include "wendro/codec/messages.hpp"
#include "wendro/codec/source.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/utf8.hpp"

namespace wendro::pellomar {

using nlohmann::json;
namespace msg = codec::msg;

// Defaulted after the includes above, where the tokenizer and graph session types are complete;
// destroying an owned object needs its full type.
PellomarModel::PellomarModel() = default;
PellomarModel::~PellomarModel() = default;
PellomarModel::PellomarModel(PellomarModel&&) noexcept = default;

namespace {

// The position of a key is its number in `read_key` and its place in the array form of the
// configuration, so a new or moved key needs the same change there.
constexpr std::array<std::string_view, 18> kKeys{"format",  "model",     "d_vec",  "d_feat",         "window",
                                                 "max_len", "max_chars", "summary", "req",           "sources",
                                                 "unknown_source", "kinds", "ops", "statuses", "harness_events",
                                                 "n_labels", "groups", "platt"};

// Order matters as well as content: the feature row marks kinds, ops, statuses and harness events
// by position, and `check_model_config` compares these lists whole.
const std::vector<std::string> kKindList{"user_turn", "assistant", "thinking", "tool_call",
                                         "tool_result", "diff", "harness", "session_end"};
const std::vector<std::string> kOpList{"read", "edit", "write", "run", "search", "git", "external", "other"};
const std::vector<std::string> kStatusList{"ok", "error", "denied", "interrupted"};
const std::vector<std::string> kHarnessList{"interrupt", "denial", "pivot", "gate_verdict",
                                            "permission_prompt", "compaction", "steer"};

std::string meta_found(const json& value, std::string_view expected) {
  codec::JsonTree src(value);
  return src.invalid_type(expected).message;
}

// Accepts any non-negative JSON integer up to `max`. A negative integer and a number written as a
// float, such as 3.0, are refused with different error texts. `out` is already written when the
// limit check fails.
Status read_u64(const json& v, std::uint64_t& out, std::uint64_t max = UINT64_MAX, std::string_view type = "u64") {
  if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0)) {
    out = v.get<std::uint64_t>();
    if (out > max) return fail(msg::invalid_value(msg::found_unsigned(out), type));
    return {};
  }
  if (v.is_number_integer()) return fail(msg::invalid_value(msg::found_signed(v.get<std::int64_t>()), type));
  return fail(meta_found(v, type));
}

Status read_bool(const json& v, bool& out) {
  if (!v.is_boolean()) return fail(meta_found(v, "a boolean"));
  out = v.get<bool>();
  return {};
}

Status read_string(const json& v, std::string& out) {
  if (!v.is_string()) return fail(meta_found(v, "a string"));
  out = v.get<std::string>();
  return {};
}

Status read_strings(const json& v, std::vector<std::string>& out) {
  if (!v.is_array()) return fail(meta_found(v, "a sequence"));
  for (const json& x : v) {
    std::string s;
    if (auto r = read_string(x, s); !r) return r;
    out.push_back(std::move(s));
  }
  return {};
}

// Each entry maps a name to exactly two numbers, the slope and the offset applied to a logit,
// narrowed from double to float.
Status read_platt(const json& v, std::map<std::string, std::pair<float, float>>& out) {
  if (!v.is_object()) return fail(meta_found(v, "a map"));
  for (auto it = v.begin(); it != v.end(); ++it) {
    const json& pair = it.value();
    if (!pair.is_array()) return fail(meta_found(pair, "an array of length 2"));
    if (pair.size() != 2) return fail(msg::invalid_length(pair.size(), "an array of length 2"));
    for (const json& x : pair)
      if (!x.is_number()) return fail(meta_found(x, "f32"));
    out[it.key()] = {static_cast<float>(pair[0].get<double>()), static_cast<float>(pair[1].get<double>())};
  }
  return {};
}

Status read_key(std::size_t index, const json& v, PellomarModelConfig& c) {
  switch (index) {
    case 0: {
      std::uint64_t n = 0;
      // The limit keeps the cast below from wrapping: 4294967297 would otherwise become format 1
      // and pass the version check.
      if (auto r = read_u64(v, n, UINT32_MAX, "u32"); !r) return r;
      c.format = static_cast<std::uint32_t>(n);
      return {};
    }
    case 1: return read_string(v, c.model);
    case 2: return read_u64(v, c.d_vec);
    case 3: return read_u64(v, c.d_feat);
    case 4: return read_u64(v, c.window);
    case 5: return read_u64(v, c.max_len);
    case 6: return read_u64(v, c.max_chars);
    case 7: return read_bool(v, c.summary);
    case 8: return read_bool(v, c.req);
    case 9: return read_strings(v, c.sources);
    case 10: return read_u64(v, c.unknown_source);
    case 11: return read_strings(v, c.kinds);
    case 12: return read_strings(v, c.ops);
    case 13: return read_strings(v, c.statuses);
    case 14: return read_strings(v, c.harness_events);
    case 15: return read_u64(v, c.n_labels);
    case 16: return read_strings(v, c.groups);
    default: return read_platt(v, c.platt);
  }
}

constexpr int kLockWaits = 40;
constexpr auto kLockWait = std::chrono::seconds(15);

bool is_folder(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// Splits at the first `#`: `org/repo # v2` gives `org/repo` and `v2`, and without a `#` the prefix
// is `onnx`. A `#` with nothing after it gives an empty prefix, which `resolve_pellomar_model`
// refuses.
std::pair<std::string, std::string> split_reference(std::string_view value) {
  const auto hash = value.find('#');
  if (hash == std::string_view::npos) return {std::string(utf8::trim_space(value)), "onnx"};
  return {std::string(utf8::trim_space(value.substr(0, hash))), std::string(utf8::trim_space(value.substr(hash + 1)))};
}

}  // namespace

// A setting that names an existing folder becomes its canonical path; anything else, including a
// path that is not a folder, is read as a repository reference. The prefix is always written out,
// so `repo` and `repo#onnx` resolve to the same string.
Result<std::string> resolve_pellomar_model(std::string_view configured) {
  const std::string_view value = utf8::trim_space(configured);
  std::optional<fs::path> local;
  if (value.starts_with("/")) {
    local = fs::path(value);
  } else if (value.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (home && *home) local = fs::path(home) / value.substr(2);
  }
  if (local && is_folder(*local)) {
    std::error_code ec;
    // Resolves links and `..`, so different spellings of one folder give the same string.
    fs::path canonical = fs::canonical(*local, ec);
    if (ec) return fail(errno_text(ec.value()));
    const std::string text = canonical.string();
    if (!utf8::valid(text)) return fail("Pellomar model path is not UTF-8");
    return text;
  }
  auto [repo, prefix] = split_reference(value);
  if (repo.empty() || prefix.empty()) return fail("Pellomar model repository and prefix must not be empty");
  return repo + "#" + prefix;
}

// Accepts an object with all 18 keys or an array with 18 values in `kKeys` order. Unknown object
// keys are ignored; when several keys are wrong, the one earliest in `kKeys` is reported.
Result<PellomarModelConfig> parse_model_config(std::string_view text) {
  json v;
  try {
    v = json::parse(text);
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  PellomarModelConfig c;
  if (v.is_array()) {
    if (v.size() != kKeys.size())
      return fail(msg::invalid_length(v.size(), msg::with_elements("struct PellomarModelConfig", kKeys.size())));
    for (std::size_t i = 0; i < kKeys.size(); ++i)
      if (auto r = read_key(i, v[i], c); !r) return tl::unexpected(r.error());
    return c;
  }
  if (!v.is_object()) return fail(meta_found(v, "struct PellomarModelConfig"));
  for (std::size_t i = 0; i < kKeys.size(); ++i) {
    auto it = v.find(kKeys[i]);
    if (it == v.end()) return fail(msg::missing_field(kKeys[i]));
    if (auto r = read_key(i, *it, c); !r) return tl::unexpected(r.error());
  }
  return c;
}

// Compares the export with what the feature code produces: 69 values a row and the fixed name
// lists. The window must not be 0, and `unknown_source` must be the index just past the listed
// sources, such as 3 for three sources.
Status check_model_config(const PellomarModelConfig& c) {
  if (c.format != 1) return fail(fmt::format("pellomar export format {} is not the supported 1", c.format));
  const bool fits = c.d_feat == 69 && c.n_labels == 30 && c.kinds == kKindList && c.ops == kOpList &&
                    c.statuses == kStatusList && c.harness_events == kHarnessList && c.window != 0 &&
                    c.unknown_source == c.sources.size();
  if (!fits) return fail(fmt::format("pellomar export {} has a feature layout this build does not render", c.model));
  return {};
}

// Fills a local object and returns it only when every part has loaded. The function-level handlers
// turn lack of memory and system errors from any step into an ordinary error result.
Result<PellomarModel> load_pellomar_model(const fs::path& folder) try {
  const fs::path meta = folder / "pellomar.json";
  auto text = files::read_file(meta);
  if (!text) return tl::unexpected(std::move(text.error()).context("Failed to read " + meta.string()));
  auto config = parse_model_config(*text);
  if (!config)
    return tl::unexpected(lumolib::embedding::files_do_not_load(
        {"pellomar.json"}, std::move(config.error()).context("Failed to parse " + meta.string())));
  if (auto ok = check_model_config(*config); !ok) return tl::unexpected(ok.error());
  PellomarModel model;
  model.config = std::move(*config);
  // A tokenizer larger than the library reads, or one it refuses, does not
  // load; one the system cannot read may still be sound.
  const fs::path tokenizer_path = folder / "tokenizer.json";
  auto tokenizer = [&]() -> Result<lumolib::embedding::Tokenizer> {
    auto bytes = files::read_file(tokenizer_path, {.max_size = lumolib::embedding::Tokenizer::kMaxFileBytes});
    if (!bytes) {
      Error error("Failed to load pellomar tokenizer: Failed to read " + tokenizer_path.string() + ": " +
                  bytes.error().to_string());
      if (!files::is_too_large(bytes.error())) return tl::unexpected(std::move(error));
      return tl::unexpected(lumolib::embedding::files_do_not_load({"tokenizer.json"}, std::move(error)));
    }
    auto parsed = lumolib::embedding::Tokenizer::from_json(*bytes);
    if (!parsed) {
      Error error("Failed to load pellomar tokenizer: " + parsed.error().to_string());
      // The detail is attached before the wrapping below, so the error passed on carries word that
      // the cause lay elsewhere.
      if (lumolib::embedding::is_not_the_files_fault(parsed.error()))
        error = std::move(error).with_detail(lumolib::embedding::NotTheFilesFault());
      return tl::unexpected(lumolib::embedding::files_do_not_load({"tokenizer.json"}, std::move(error)));
    }
    return parsed;
  }();
  if (!tokenizer) return tl::unexpected(std::move(tokenizer.error()));
  model.tokenizer = std::make_unique<lumolib::embedding::Tokenizer>(std::move(*tokenizer));
  // Truncation is set once here, so scoring can encode long event texts without checking the token
  // count itself.
  if (auto t = model.tokenizer->set_truncation_checked(model.config.max_len); !t)
    return fail("Failed to configure pellomar tokenizer: " + t.error().to_string());
  // Each pair joins a file name with the address of the member to fill, so the assignment at the
  // end of the loop writes into `model`.
  for (auto [name, slot] : {std::pair{"encoder.onnx", &model.encoder}, std::pair{"level2.onnx", &model.level2}}) {
    auto session = lumolib::embedding::ort::GraphSession::open(folder / name);
    if (!session) {
      const std::string& first = session.error().outermost();
      // Must come before the broader prefix test below, which this text would also match. A failed
      // runtime environment says nothing about the graph file.
      if (first.starts_with("onnxruntime environment: ")) return tl::unexpected(session.error());
      // The runtime failed on the graph (for what the file holds, or for a
      // cause its error is marked with); a file it could not open may still
      // be sound.
      const bool refused = first.starts_with("onnxruntime");
      Error error = std::move(session.error()).context(std::string("Failed to load pellomar graph ") + name);
      if (refused) error = lumolib::embedding::files_do_not_load({name}, std::move(error));
      return tl::unexpected(std::move(error));
    }
    *slot = std::move(*session);
  }
  return model;
} catch (const std::bad_alloc& e) {
  return tl::unexpected(lumolib::embedding::resource_failure("Loading the pellomar model in " + folder.string(), e));
} catch (const std::system_error& e) {
  return tl::unexpected(lumolib::embedding::resource_failure("Loading the pellomar model in " + folder.string(), e));
}

namespace {

// The folder of the hub cache that holds the export's four files under
// `prefix`, each downloaded when missing.
Result<fs::path> fetch_pellomar_model(lumolib::embedding::TakenFiles& taken, const std::string& prefix) {
  // All four files are taken under one prefix, so the parent folder of the last one is returned
  // for the whole set.
  fs::path last;
  for (std::string_view file : {"pellomar.json", "tokenizer.json", "encoder.onnx", "level2.onnx"}) {
    const std::string path = prefix + "/" + std::string(file);
    // Lock waits and retries are counted apart and anew for each file, so waiting uses up no
    // retry. Other failures get four attempts with 5 seconds between them; a lock still busy after
    // 40 waits counts as such a failure.
    for (int retries = 0, lock_waits = 0;;) {
      auto got = taken.fetch(path, lumolib::embedding::TakenFiles::Holds::anything);
      if (got) {
        last = *got;
        break;
      }
      // Another process fetches the same file: wait for it, ten minutes at most.
      if (lumolib::embedding::is_download_lock_busy(got.error()) && lock_waits < kLockWaits) {
        ++lock_waits;
        std::this_thread::sleep_for(kLockWait);
        continue;
      }
      if (retries++ >= 3)
        return tl::unexpected(
            std::move(got.error()).context(fmt::format("Failed to download {} from {}", path, taken.repo().id)));
      log::debug("pellomar: download of {} failed, retrying: {}", path, got.error().to_string());
      std::this_thread::sleep_for(std::chrono::seconds(5));
    }
  }
  if (!last.has_parent_path()) return fail("hf_hub returned no file path");
  return last.parent_path();
}

}  // namespace

// Expects the string made by `resolve_pellomar_model`. A reference to an existing folder is loaded
// at once, without touching the hub or its cache.
Result<PellomarModel> open_pellomar_model(const std::string& reference) {
  if (reference.starts_with("/") && is_folder(reference)) return load_pellomar_model(reference);
  auto [repo, prefix] = split_reference(reference);
  auto cache = lumolib::embedding::model_cache_dir();
  if (!cache) return tl::unexpected(std::move(cache.error()).context("Failed to get model cache directory"));
  lumolib::embedding::HubOptions options;
  options.cache_dir = *cache / "hub";
  if (const char* token = std::getenv("HF_TOKEN"); token && *token && utf8::valid(token)) options.access_token = token;
  // Leaves the waiting for a busy lock to the bounded loop in `fetch_pellomar_model`.
  options.wait_for_download_lock = false;
  auto hub = lumolib::embedding::HubClient::open(options);
  if (!hub) return tl::unexpected(std::move(hub.error()).context("Failed to initialize HuggingFace API"));
  lumolib::embedding::TakenFiles taken(*hub, lumolib::embedding::HubRepo{repo, "main"});
  auto folder = fetch_pellomar_model(taken, prefix);
  if (!folder) return tl::unexpected(std::move(folder.error()));
  auto model = load_pellomar_model(*folder);
  // The loader names files bare, such as `encoder.onnx`, while they were fetched with the prefix
  // in front; the prefix is passed along to bridge the two.
  if (!model) return tl::unexpected(taken.does_not_load(std::move(model.error()), prefix + "/"));
  return model;
}

}  // namespace wendro::pellomar
