// Construction of the remote kinds, and the dimension probes of the kinds
// whose vector length is in no table: the OpenRouter model list and probe,
// the gateway's and the local server's probes (kept for the process per
// endpoint and model), and the transformer kind's `config.json`.
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lumolib/embedding/hub.hpp"
#include "lumolib/embedding/model_config.hpp"
#include "lumolib/embedding/remote.hpp"
#include "lumolib/embedding/remote_detail.hpp"
#include "lumolib/http/status.hpp"
#include "lumolib/llm/log_event.hpp"

namespace lumolib::embedding {

using nlohmann::json;
using wendro::Error;
using wendro::Result;

namespace {

constexpr std::string_view kProviderTarget = "lumolib::embedding::provider";
constexpr std::string_view kOpenRouterModelsPath = "/api/v1/embeddings/models";
constexpr std::string_view kConfigUserAgent = "dravelin/0.7.1";

using Owned = std::unique_ptr<EmbeddingProvider>;

// Turns the result of a concrete provider's create into one of the base type, so that the cases of
// the factory switch return the same type. An error is moved across unchanged.
template <typename P>
Result<Owned> owned(Result<std::unique_ptr<P>> made) {
  if (!made) return tl::unexpected(std::move(made.error()));
  return Owned(std::move(*made));
}

// ---- OpenRouter's model list: fetched once per process ----

struct OpenRouterList {
  // Guards `ids`. Unset means not fetched yet; set but empty means that the fetch gave nothing,
  // and then the model check in construct_openrouter is left out.
  std::mutex mutex;
  std::optional<std::vector<std::string>> ids;
};

OpenRouterList& openrouter_list() {
  // Never freed, so it stays usable for threads that still run while the process ends.
  static auto* list = new OpenRouterList;
  return *list;
}

// The ids the service lists, or none on any failure.
std::vector<std::string> fetch_openrouter_ids(const std::string& url, const RemoteOptions& options) {
  auto key = detail::env_text("OPENROUTER_API_KEY");
  // The reasons for a failure are dropped here, as an empty list only turns the model check off
  // and leaves the verdict to the probe.
  if (!key) return {};
  if (!check_key_transport(url, "OPENROUTER_API_KEY")) return {};
  lumolib::http::Request request;
  request.method = "GET";
  request.url = url;
  request.headers.push_back({"Authorization", "Bearer " + *key});
  request.timeout = options.limits.exchange;
  request.stop = options.stop;
  auto answer = shared_embedding_http_client().send(request);
  if (!answer) return {};
  // With exceptions off, a body that is not JSON gives a discarded value, which is not an object
  // and so ends in an empty list below.
  json value = json::parse(lumolib::http::decode_body_text(answer->body, answer->header("Content-Type")), nullptr,
                           /*allow_exceptions=*/false);
  std::vector<std::string> ids;
  if (!value.is_object()) return ids;
  auto data = value.find("data");
  if (data == value.end() || !data->is_array()) return ids;
  for (const json& entry : *data) {
    // An entry without a string id is skipped; the rest of the list still counts.
    if (!entry.is_object()) continue;
    auto id = entry.find("id");
    if (id != entry.end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  return ids;
}

// Checks the model against the list, then sends one short text to learn the vector length. That
// length is not kept, so a later construction probes again even for the same model.
Result<Owned> construct_openrouter(std::string_view model, const RemoteOptions& options) {
  const std::string base = options.base_url ? *options.base_url : std::string(kOpenRouterEmbeddingBase);
  const std::string list_url = base + std::string(kOpenRouterModelsPath);
  auto& list = openrouter_list();
  bool have_list;
  {
    // The lock covers the look and the store but not the fetch, so a slow service does not hold up
    // other threads at the mutex. Two threads may therefore both fetch.
    std::lock_guard lock(list.mutex);
    have_list = list.ids.has_value();
  }
  if (!have_list) {
    std::vector<std::string> ids = fetch_openrouter_ids(list_url, options);
    std::lock_guard lock(list.mutex);
    // The first list stored wins; a thread that fetched at the same time drops its own.
    if (!list.ids) list.ids = std::move(ids);
  }
  {
    std::lock_guard lock(list.mutex);
    const auto& ids = *list.ids;
    // The empty test comes first: without it, a failed fetch would make this refuse all models.
    if (!ids.empty() && std::find(ids.begin(), ids.end(), model) == ids.end())
      return wendro::fail(fmt::format("Unsupported OpenRouter embedding model '{}'. Run `curl {}` to see available "
                                      "models.",
                                      model, list_url));
  }
  // The dimension 0 is a placeholder, since the length is what the probe is to find out; this
  // provider never leaves the function.
  OpenRouterEmbeddingProvider probe(std::string(model), 0, options);
  auto vector = probe.embed_text("probe");
  if (!vector) return tl::unexpected(std::move(vector.error()));
  if (vector->embedding.empty())
    return wendro::fail(fmt::format("OpenRouter model '{}' returned zero-length embedding", model));
  return Owned(std::make_unique<OpenRouterEmbeddingProvider>(std::string(model), vector->embedding.size(), options));
}

// ---- the gateway and the local server: one probe per process and key ----

class DimensionCache {
 public:
  // Takes a shared lock, so lookups do not block one another; store and clear take the mutex
  // exclusively.
  std::optional<std::size_t> find(const std::string& url, std::string_view model) const {
    std::shared_lock lock(mutex_);
    auto it = entries_.find({url, std::string(model)});
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  }
  void store(const std::string& url, std::string_view model, std::size_t dimension) {
    std::unique_lock lock(mutex_);
    entries_[{url, std::string(model)}] = dimension;
  }
  void clear() {
    std::unique_lock lock(mutex_);
    entries_.clear();
  }

 private:
  // Mutable so that the const find can lock it.
  mutable std::shared_mutex mutex_;
  // Keyed by address and model together, because the same model name at another endpoint may have
  // another length.
  std::map<std::pair<std::string, std::string>, std::size_t> entries_;
};

DimensionCache& stavrin_dimensions() {
  static auto* cache = new DimensionCache;
  return *cache;
}

// Separate from the Stavrin cache, so the same address and model under the two kinds never share
// an entry.
DimensionCache& local_dimensions() {
  static auto* cache = new DimensionCache;
  return *cache;
}

// Shared by the gateway and the local server. A known pair of url and model is answered without a
// request; otherwise one probe runs on a provider of dimension 0, and a second provider is built
// with the length found.
template <typename P, typename Probe>
Result<Owned> construct_probed(std::string_view model, const RemoteOptions& options, const std::string& url,
                               DimensionCache& cache, Probe probe, std::string_view probe_context,
                               std::string_view zero_length) {
  if (model.empty()) return wendro::fail("Model name cannot be empty");
  if (auto known = cache.find(url, model)) return Owned(std::make_unique<P>(std::string(model), *known, options));
  P unsized(std::string(model), 0, options);
  auto vector = probe(unsized);
  if (!vector) return tl::unexpected(std::move(vector.error()).context(std::string(probe_context)));
  // The text arrives as an argument, so fmt cannot check it at compile time; it needs one
  // placeholder for the model.
  if (vector->embedding.empty()) return wendro::fail(fmt::format(fmt::runtime(zero_length), model));
  const std::size_t dimension = vector->embedding.size();
  // Reached only after a probe with a non-empty vector. A failure is not stored, so the next
  // construction tries again.
  cache.store(url, model, dimension);
  return Owned(std::make_unique<P>(std::string(model), dimension, options));
}


}  // namespace

// Names the same seven kinds as the switch in create_remote_embedding_provider. A new remote kind
// must be added to both, and the default branches keep the compiler from pointing out a missed
// one.
bool is_remote_kind(EmbeddingProviderKind kind) {
  switch (kind) {
    case EmbeddingProviderKind::Jina:
    case EmbeddingProviderKind::Voyage:
    case EmbeddingProviderKind::Google:
    case EmbeddingProviderKind::OpenAi:
    case EmbeddingProviderKind::OpenRouter:
    case EmbeddingProviderKind::Stavrin:
    case EmbeddingProviderKind::LocalServer:
      return true;
    default:
      return false;
  }
}

// Three ways lead to a provider: four kinds go through their own create, OpenRouter through its
// model list and a probe, and the gateway and the local server through a cached probe.
Result<Owned> create_remote_embedding_provider(EmbeddingProviderKind kind, std::string_view model,
                                               const RemoteOptions& options) {
  switch (kind) {
    case EmbeddingProviderKind::Jina: return owned(JinaEmbeddingProvider::create(model, options));
    case EmbeddingProviderKind::Voyage: return owned(VoyageEmbeddingProvider::create(model, options));
    case EmbeddingProviderKind::Google: return owned(GoogleEmbeddingProvider::create(model, options));
    case EmbeddingProviderKind::OpenAi: return owned(OpenAiEmbeddingProvider::create(model, options));
    case EmbeddingProviderKind::OpenRouter: return construct_openrouter(model, options);
    case EmbeddingProviderKind::Stavrin:
      return construct_probed<StavrinEmbeddingProvider>(
          model, options, stavrin_embeddings_url(options), stavrin_dimensions(),
          [](const StavrinEmbeddingProvider& p) { return p.embed_single("dimension probe"); },
          "Failed to probe embedding dimension from Stavrin",
          "Stavrin embedding model '{}' returned a zero-length embedding while probing dimension");
    case EmbeddingProviderKind::LocalServer:
      return construct_probed<LocalEmbeddingProvider>(
          model, options, local_embed_url(options), local_dimensions(),
          [](const LocalEmbeddingProvider& p) { return p.embed_text("dimension probe"); },
          "Failed to probe embedding dimension from the local server",
          "Local embedding model '{}' returned a zero-length embedding while probing dimension");
    default:
      return wendro::fail(fmt::format("The {} embedding provider kind is not a remote kind.", kind_name(kind)));
  }
}

// Reads the vector length from the model's config.json on the hub, without loading the model.
Result<std::uint64_t> probe_transformer_dimension(std::string_view model, const HubOptions& hub,
                                                  const SenderLimits& limits) {
  // The split below relies on a slash in the id. Without one, find gives npos, npos + 1 wraps to
  // 0, and both halves would be the whole id.
  if (auto ok = check_repo_id(model); !ok) return tl::unexpected(std::move(ok.error()));
  const size_t slash = model.find('/');
  std::string endpoint = hub.endpoint;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  // The halves are encoded one by one so that the slash between them stays a separator:
  // "org/model" becomes org/model/raw/main/config.json under the endpoint, whose trailing slashes
  // were cut to avoid a double one.
  const std::string url = fmt::format("{}/{}/{}/raw/main/config.json", endpoint, percent_encode(model.substr(0, slash), false),
                                      percent_encode(model.substr(slash + 1), false));
  lumolib::llm::log_debug(kProviderTarget, fmt::format("Downloading config from: {}", url));

  lumolib::http::Request request;
  request.method = "GET";
  request.url = url;
  request.headers.push_back({"User-Agent", std::string(kConfigUserAgent)});
  request.timeout = limits.exchange;
  // 16 shifted by 20 bits is 16,777,216 bytes, or 16 MiB, as the limit for the body.
  request.max_body = 16u << 20;
  auto answer = shared_embedding_http_client().send(request);
  if (!answer) {
    const auto& failure = answer.error();
    Error error = lumolib::http::to_error(failure);
    // These two kinds mean that reading the answer failed, so the context names the model; the
    // other kinds are reported as a failed download with its address.
    if (failure.kind == lumolib::http::ErrorKind::Body || failure.kind == lumolib::http::ErrorKind::Decode)
      return tl::unexpected(std::move(error).context(fmt::format("Failed to read config.json response for model: {}",
                                                                 model)));
    return tl::unexpected(std::move(error).context(fmt::format("Failed to download config.json from {}", url)));
  }
  if (answer->status < 200 || answer->status > 299)
    return wendro::fail(fmt::format(
        "Failed to download config.json for model '{}'. HTTP status: {}. This could be due to:\n1. Model doesn't "
        "exist on HuggingFace Hub\n2. Network connectivity issues\n3. Model is private and requires "
        "authentication\n4. Model doesn't have a config.json file",
        model, lumolib::http::status_with_reason(answer->status)));
  const std::string text = lumolib::http::decode_body_text(answer->body, answer->header("Content-Type"));
  // Tried from the most specific reader to the most general. A failure of the first two is dropped
  // and the next one tried; only the error of parse_config_dimension reaches the caller.
  if (auto jina = read_jina_bert_config(text)) return jina->hidden_size;
  if (auto bert = read_bert_config(text)) return bert->hidden_size;
  return parse_config_dimension(text, model);
}

void reset_probe_caches_for_tests() {
  {
    auto& list = openrouter_list();
    std::lock_guard lock(list.mutex);
    // Back to unset, not to an empty list: an empty one would count as fetched and stop the next
    // construction from asking again.
    list.ids.reset();
  }
  stavrin_dimensions().clear();
  local_dimensions().clear();
}

}  // namespace lumolib::embedding
