/*
 * Turns texts into normalised embedding vectors by running Hugging Face transformer models in the
 * process. A provider is created from config.json alone; the first call that needs the model
 * itself goes through load_hf_model, which fetches the tokenizer and weights, builds the encoder
 * for the detected architecture and keeps the result in a process-wide table. Every later call for
 * the same model name shares that const model. Texts then pass one by one through the truncated
 * tokenizer, the encoder and a pooling step chosen by architecture. Failures travel as Result
 * errors that gain context on the way up.
 */
#include "lumolib/embedding/transformer_provider.hpp"

#include <cmath>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lumolib/embedding/hub_files.hpp"
#include "lumolib/embedding/model_config.hpp"
#include "lumolib/embedding/safetensors.hpp"
#include "lumolib/embedding/tokenizer.hpp"
#include "lumolib/embedding/transformer.hpp"
#include "lumolib/llm/log_event.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/log.hpp"

namespace lumolib::embedding {

namespace fs = std::filesystem;
using wendro::Error;
using wendro::fail;
using wendro::Result;

namespace {

constexpr std::string_view kTarget = "lumolib::embedding::provider::huggingface";
// 16 MiB, or 16,777,216 bytes; the vocabulary limit below is 256 MiB and applies to merges.txt as
// well.
constexpr std::uint64_t kMaxConfigBytes = 16ull << 20;
constexpr std::uint64_t kMaxVocabBytes = 256ull << 20;

// Moves the error out of r and adds a message to it, so r must hold an error and its error must
// not be read again afterwards. Returning tl::unexpected lets one helper serve functions with
// different Result types.
template <typename T>
tl::unexpected<Error> with(Result<T>& r, std::string message) {
  return tl::unexpected(std::move(r.error()).context(std::move(message)));
}

// Strict UTF-8 check that decodes each sequence and rejects stray continuation bytes, truncated
// sequences, overlong forms, surrogates and values above 0x10ffff. An empty string passes.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the sequence length. A continuation byte in lead
    // position, such as 0x80, matches no pattern and yields 0, which the next line refuses.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    // The length test comes before the inner loop so that s[i + k] stays within the string. Lead
    // bytes 0xc0 and 0xc1 could only start overlong forms of ASCII, hence the bound 0xc2.
    if (n == 0 || i + n > s.size() || (n == 2 && c < 0xc2)) return false;
    // The mask keeps the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three, 0x07
    // for four. For the bytes c3 a9, cp starts as 3 and becomes (3 << 6) | 0x29 = 0xe9.
    std::uint32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 2) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Three bytes must encode at least 0x800 and four at least 0x10000, otherwise a shorter form
    // existed. The range 0xd800 to 0xdfff is reserved for UTF-16 surrogates.
    if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n;
  }
  return true;
}

}  // namespace

// One loaded model, shared as const between threads once load_files has filled it. The mutex is
// mutable because callers hold the model only as const and must still be able to lock it.
struct HuggingFaceModel {
  ModelArchitecture architecture = ModelArchitecture::Bert;
  std::unique_ptr<TransformerEncoder> encoder;
  mutable std::mutex qwen2_lock;  // Qwen2 passes run one at a time
  std::string revision;
  std::shared_ptr<const Tokenizer> tokenizer;  // as the repository's files define it
  Tokenizer encoding;                          // the same, cut to what the encoder takes
};

// ---- the fallback tokenizer ----

Result<Tokenizer> build_bpe_tokenizer(const fs::path& vocab_path, const fs::path& merges_path) {
  // Both paths are checked before any file is opened. The rest assembles a tokenizer.json document
  // in memory from the two files and hands it to Tokenizer::from_json, so this fallback goes
  // through the same parser as a repository's own tokenizer.json.
  if (!valid_utf8(vocab_path.native())) return fail("Invalid vocab path");
  if (!valid_utf8(merges_path.native())) return fail("Invalid merges path");
  // A file larger than its reader takes, or one that does not parse, does
  // not load; one the system cannot read may still be sound.
  auto read = [](const fs::path& path, std::string name) -> Result<std::string> {
    auto text = read_bounded_file(path, kMaxVocabBytes);
    if (text) return text;
    Error error = std::move(text.error()).context("Failed to read " + path.string());
    // Only the too-large case is marked as files that do not load; other read errors keep their
    // own kind, with just the path added.
    if (wendro::files::is_too_large(error)) error = files_do_not_load({std::move(name)}, std::move(error));
    return tl::unexpected(std::move(error));
  };
  auto vocab_text = read(vocab_path, "vocab.json");
  if (!vocab_text) return tl::unexpected(std::move(vocab_text.error()));
  auto merges_text = read(merges_path, "merges.txt");
  if (!merges_text) return tl::unexpected(std::move(merges_text.error()));
  // With exceptions turned off, a syntax error gives a discarded value instead of a throw, so the
  // next line must test for it before the vocabulary is used.
  nlohmann::json vocab = nlohmann::json::parse(*vocab_text, nullptr, false);
  if (vocab.is_discarded() || !vocab.is_object())
    return tl::unexpected(files_do_not_load({"vocab.json"}, Error("vocab.json is not a JSON object of token ids")));
  nlohmann::json merges = nlohmann::json::array();
  size_t start = 0;
  bool first = true;
  // The bound is <= so that a last line without a newline is handled like the others. When the
  // text ends in a newline, one extra pass sees an empty line, which is skipped, and start then
  // moves past the end.
  while (start <= merges_text->size()) {
    size_t end = merges_text->find('\n', start);
    if (end == std::string::npos) end = merges_text->size();
    std::string line = merges_text->substr(start, end - start);
    // Files with Windows line ends would otherwise carry a carriage return into the second half of
    // each merge pair.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The #version header is dropped on the first line only, since a later line starting that way
    // can be a genuine merge rule. Order is kept, because in BPE the position of a merge is its
    // priority.
    if (!(first && line.rfind("#version", 0) == 0) && !line.empty()) merges.push_back(line);
    first = false;
    start = end + 1;
  }
  // The layout follows the RoBERTa convention: byte-level pre-tokenising with a leading space,
  // then <s> and </s> around the text. Their ids are fixed at 0 and 2 here and are not looked up
  // in the vocabulary.
  nlohmann::json doc = {
      {"version", "1.0"},
      {"truncation", nullptr},
      {"padding", nullptr},
      {"added_tokens", nlohmann::json::array()},
      {"normalizer",
       {{"type", "Sequence"},
        {"normalizers", nlohmann::json::array({{{"type", "Strip"}, {"strip_left", true}, {"strip_right", true}}})}}},
      {"pre_tokenizer", {{"type", "ByteLevel"}, {"add_prefix_space", true}, {"trim_offsets", true}, {"use_regex", true}}},
      {"post_processor",
       {{"type", "RobertaProcessing"},
        {"sep", nlohmann::json::array({"</s>", 2})},
        {"cls", nlohmann::json::array({"<s>", 0})},
        {"trim_offsets", false},
        {"add_prefix_space", true}}},
      {"decoder", nullptr},
      {"model", {{"type", "BPE"}, {"unk_token", "<unk>"}, {"vocab", std::move(vocab)}, {"merges", std::move(merges)}}},
  };
  // The merges were read as plain lines, so they may hold bytes that are not valid UTF-8. The
  // replace handler substitutes such bytes; the default strict handler would throw from dump.
  auto tokenizer = Tokenizer::from_json(doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  if (!tokenizer) return tl::unexpected(files_do_not_load({"vocab.json", "merges.txt"}, std::move(tokenizer.error())));
  return tokenizer;
}

// ---- pooling ----

namespace {

// Scales v in place to unit length. The epsilon sits under the root, so an all-zero vector is
// divided by about 1e-6 and stays zero instead of becoming NaN. For {3, 4} the norm is 5 and the
// result {0.6, 0.8}.
void normalise_with_epsilon(Vector& v) {
  float sum = 0.0f;
  for (float x : v) sum += x * x;
  const float norm = std::sqrt(sum + 1e-12f);
  for (auto& x : v) x /= norm;
}

}  // namespace

// Averages the token rows and normalises the mean. hidden is row-major and must hold tokens *
// width values; every token counts equally, special tokens included. With two tokens of width 2
// and values {1, 2, 3, 6}, the sums are {4, 8}, the mean {2, 4} and the result about {0.447,
// 0.894}. No tokens gives a zero vector.
Vector mean_pool_and_normalize(const std::vector<float>& hidden, std::size_t tokens, std::size_t width) {
  Vector out(width, 0.0f);
  for (size_t t = 0; t < tokens; ++t)
    for (size_t h = 0; h < width; ++h) out[h] += hidden[t * width + h];
  if (tokens > 0)
    for (auto& x : out) x /= static_cast<float>(tokens);
  normalise_with_epsilon(out);
  return out;
}

// ---- loading ----

namespace {

// State shared by all loads in the process. loaded_lock guards the finished models and lets many
// readers in at once; load_locks_lock guards the map of per-model mutexes. Those are held weakly,
// so a mutex lives only while some thread is loading or waiting to load that model.
struct ModelTables {
  std::shared_mutex loaded_lock;
  std::map<std::string, std::shared_ptr<const HuggingFaceModel>> loaded;
  std::mutex load_locks_lock;
  std::map<std::string, std::weak_ptr<std::mutex>> load_locks;
};

// The tables are created on first use, which C++ makes thread-safe for a local static. They are
// never destroyed, so a thread still running during process exit can go on using them.
ModelTables& tables() {
  static ModelTables* t = new ModelTables();  // kept for the life of the process
  return *t;
}

// Returns its own shared_ptr, copied under the shared lock, so the caller can use the model after
// the lock is released. A null result means the model is not loaded yet.
std::shared_ptr<const HuggingFaceModel> find_loaded(const std::string& model) {
  auto& t = tables();
  std::shared_lock hold(t.loaded_lock);
  auto it = t.loaded.find(model);
  return it == t.loaded.end() ? nullptr : it->second;
}

std::string_view architecture_name(ModelArchitecture a) {
  switch (a) {
    case ModelArchitecture::Bert: return "BERT";
    case ModelArchitecture::Roberta: return "RoBERTa";
    case ModelArchitecture::JinaBert: return "JinaBert";
    case ModelArchitecture::JinaCodeBert: return "JinaCodeBert (QK-post-norm)";
    case ModelArchitecture::Qwen2: return "Qwen2";
    case ModelArchitecture::Qwen3: return "Qwen3";
    case ModelArchitecture::MPNet: return "MPNet";
  }
  return "unknown";
}

// JinaCodeBert is read with the same config reader as JinaBert, so parse errors name that config;
// load errors use architecture_name instead.
std::string_view config_name(ModelArchitecture a) {
  return a == ModelArchitecture::JinaCodeBert ? "JinaBert" : architecture_name(a);
}

// The tensor-name rules: Qwen checkpoints saved without the `model.` prefix
// get it; MPNet checkpoints lose their `mpnet.` prefix.
void rename_tensors(NamedTensors& tensors, ModelArchitecture a) {
  std::vector<std::pair<std::string, std::string>> renames;
  if (a == ModelArchitecture::Qwen2 || a == ModelArchitecture::Qwen3) {
    // One bare name is enough to treat the whole checkpoint as saved without the prefix, and then
    // every tensor is renamed: layers.0.x becomes model.layers.0.x, and names outside the two
    // tested patterns get the prefix too.
    bool bare = false;
    for (const auto& [name, _] : tensors)
      if (name.rfind("embed_tokens", 0) == 0 || name.rfind("layers.", 0) == 0) bare = true;
    if (!bare) return;
    for (const auto& [name, _] : tensors) renames.emplace_back(name, "model." + name);
  } else if (a == ModelArchitecture::MPNet) {
    for (const auto& [name, _] : tensors)
      if (name.rfind("mpnet.", 0) == 0) renames.emplace_back(name, name.substr(6));
  }
  NamedTensors out;
  // With nothing to rename, the tensors are left as they are. Past this point they are moved into
  // a new container, since the keys of the old one cannot be changed in place.
  if (renames.empty()) return;
  std::map<std::string, std::string> to(renames.begin(), renames.end());
  for (auto& [name, tensor] : tensors) {
    auto it = to.find(name);
    out[it == to.end() ? name : it->second] = std::move(tensor);
  }
  tensors = std::move(out);
}

}  // namespace

// Takes ownership of the tensors, brings their names into the form the loaders expect, then reads
// the config and builds the encoder for the architecture. The tensors are consumed even when
// loading fails.
Result<std::unique_ptr<TransformerEncoder>> build_transformer_encoder(ModelArchitecture a, std::string_view config,
                                                                      NamedTensors tensors) {
  rename_tensors(tensors, a);
  const std::string reading = fmt::format("Failed to parse config.json as {} config", config_name(a));
  const std::string building = fmt::format("Failed to load {} model", architecture_name(a));
  // Shared by all the cases: load runs only after the config has parsed, so the tensors are not
  // moved out for a bad config. The two stages get different messages, which tells a config
  // problem from a weights problem.
  auto built = [&](auto config, auto load) -> Result<std::unique_ptr<TransformerEncoder>> {
    if (!config) return with(config, reading);
    auto encoder = load(*config);
    if (!encoder) return with(encoder, building);
    return encoder;
  };
  switch (a) {
    case ModelArchitecture::Bert:
      return built(read_bert_config(config), [&](const BertConfig& c) { return load_bert_encoder(std::move(tensors), c); });
    case ModelArchitecture::Roberta:
      return built(read_roberta_config(config),
                   [&](const RobertaConfig& c) { return load_roberta_encoder(std::move(tensors), c); });
    case ModelArchitecture::JinaBert:
      return built(read_jina_bert_config(config),
                   [&](const JinaBertConfig& c) { return load_jina_bert_encoder(std::move(tensors), c); });
    case ModelArchitecture::JinaCodeBert:
      return built(read_jina_bert_config(config),
                   [&](const JinaBertConfig& c) { return load_jina_code_bert_encoder(std::move(tensors), c); });
    case ModelArchitecture::Qwen2:
      return built(read_qwen_config(config), [&](const QwenConfig& c) {
        return load_qwen_encoder(std::move(tensors), c, QwenVariant::Qwen2);
      });
    case ModelArchitecture::Qwen3:
      return built(read_qwen_config(config), [&](const QwenConfig& c) {
        return load_qwen_encoder(std::move(tensors), c, QwenVariant::Qwen3);
      });
    case ModelArchitecture::MPNet:
      return built(read_mpnet_config(config),
                   [&](const MPNetConfig& c) { return load_mpnet_encoder(std::move(tensors), c); });
  }
  // Reached only if a holds a value outside the enumerators, as each of them returns in the
  // switch.
  return fail("unknown architecture");
}

namespace {

// Does the whole load for one model, without looking at or changing the shared tables;
// load_hf_model does that. The function-level try turns running out of memory and system errors
// into Results, while other exceptions pass through.
Result<std::shared_ptr<HuggingFaceModel>> load_files(const std::string& id, const HubOptions& hub_options) try {
  HubOptions options = hub_options;
  if (options.cache_dir.empty()) {
    auto base = model_cache_dir();
    if (!base) return with(base, "Failed to get HuggingFace cache directory");
    options.cache_dir = *base / "hub";
  }
  auto hub = open_model_hub(options);
  if (!hub) return tl::unexpected(hub.error());
  TakenFiles taken(*hub, HubRepo{id, "main"});
  using Holds = TakenFiles::Holds;

  // config.json comes first because the path it resolves to supplies the revision that is recorded
  // with the model.
  auto config_path = taken.fetch("config.json", Holds::json_object);
  if (!config_path) return with(config_path, fmt::format("Failed to download config.json for model: {}", id));
  auto revision = snapshot_revision(*config_path, id);
  if (!revision) return tl::unexpected(revision.error());

  std::optional<Tokenizer> tokenizer;
  // Only a file the repository lacks (or, in a cache filled by hand, one the
  // hub's answer tells nothing of) makes way for another; any other failure
  // says its own cause.
  auto tokenizer_file = taken.fetch_if_present("tokenizer.json", Holds::anything);
  // Two layers are at work: an error in the outer Result is a failed fetch and ends the load,
  // while an empty optional inside it means the file is absent and leads to the vocab.json and
  // merges.txt fallback.
  if (!tokenizer_file) return with(tokenizer_file, fmt::format("Failed to download tokenizer.json for model: {}", id));
  if (const auto& path = *tokenizer_file) {
    auto text = taken.read("tokenizer.json", *path, Tokenizer::kMaxFileBytes, "Failed to read " + path->string());
    if (!text) return tl::unexpected(std::move(text.error()));
    auto loaded = Tokenizer::from_json(*text);
    if (!loaded) return tl::unexpected(taken.does_not_load({"tokenizer.json"}, std::move(loaded.error())));
    tokenizer.emplace(std::move(*loaded));
  } else {
    auto vocab = taken.fetch_if_present("vocab.json", Holds::anything);  // build_bpe_tokenizer reads it at once
    auto merges = taken.fetch_if_present("merges.txt", Holds::anything);
    for (auto* file : {&vocab, &merges})
      if (!*file) return with(*file, fmt::format("Failed to download the tokenizer of model: {}", id));
    // Asks about the first file that is missing. A reason here means the hub could not say whether
    // the file exists, so the message reports that instead of calling the model incompatible.
    auto untold = taken.untold(!*vocab ? "vocab.json" : "merges.txt");
    if ((!*vocab || !*merges) && untold)
      return fail(fmt::format("No tokenizer files of model {} are in the model cache, and the model hub could not be "
                              "asked for them ({}). Expected either tokenizer.json or (vocab.json + merges.txt).",
                              id, *untold));
    if (!*vocab || !*merges)
      return fail(fmt::format("Could not find tokenizer files for model: {}. Expected either tokenizer.json or "
                              "(vocab.json + merges.txt). This model may not be compatible.",
                              id));
    auto built = build_bpe_tokenizer(**vocab, **merges);
    // build_bpe_tokenizer has already attached the file names to its parse errors, so none are
    // passed here.
    if (!built) return tl::unexpected(taken.does_not_load(std::move(built.error())));
    tokenizer.emplace(std::move(*built));
  }

  auto weights = taken.fetch_if_present("model.safetensors", Holds::anything);
  // Finding this file does not make the model loadable; it leads to the message about the
  // unsupported format further down instead of the one about missing weights.
  if (weights && !*weights) weights = taken.fetch_if_present("pytorch_model.bin", Holds::anything);
  if (!weights) return with(weights, fmt::format("Failed to download the weights of model: {}", id));
  if (!*weights)
    if (auto untold = taken.untold("model.safetensors"))
      return fail(fmt::format("No model weights of {} are in the model cache, and the model hub could not be asked "
                              "for them ({})",
                              id, *untold));
  if (!*weights) return fail("Could not find model weights in safetensors or pytorch format");

  auto config_text = taken.read("config.json", *config_path, kMaxConfigBytes, {});
  if (!config_text) return tl::unexpected(std::move(config_text.error()));
  // This first reading serves only to detect the architecture. build_transformer_encoder parses
  // the same text again with the reader for that architecture.
  auto probe = read_model_config(*config_text);
  if (!probe)
    return tl::unexpected(taken.does_not_load(
        {"config.json"}, std::move(probe.error()).context("Failed to parse config.json for architecture detection")));
  auto architecture = detect_architecture(*probe);
  if (!architecture) return tl::unexpected(architecture.error());

  // Pickled weights are never opened.
  const std::string weights_name = (*weights)->string();
  // The suffix .safetensors has 12 characters. The size test must come first, because size() - 12
  // would wrap around for a shorter name and compare would throw.
  if (weights_name.size() < 12 || weights_name.compare(weights_name.size() - 12, 12, ".safetensors") != 0)
    return fail("PyTorch .bin format not supported in this implementation. Please use a model with safetensors format.");
  // The lambda limits the life of the raw file bytes: they are freed on return, before the encoder
  // is built, so both need not be in memory together. The parsed tensors must therefore not point
  // into them.
  auto tensors = [&]() -> Result<NamedTensors> {
    auto bytes = taken.read("model.safetensors", **weights, options.max_file_bytes, "Failed to read " + weights_name);
    if (!bytes) return tl::unexpected(std::move(bytes.error()));
    auto parsed = parse_safetensors(*bytes);
    if (!parsed) return tl::unexpected(taken.does_not_load({"model.safetensors"}, std::move(parsed.error())));
    return parsed;
  }();
  if (!tensors) return tl::unexpected(tensors.error());
  auto encoder = build_transformer_encoder(*architecture, *config_text, std::move(*tensors));
  if (!encoder) return tl::unexpected(encoder.error());

  auto model = std::make_shared<HuggingFaceModel>();
  model->architecture = *architecture;
  model->encoder = std::move(*encoder);
  model->revision = std::move(*revision);
  // A copy, taken before the original is moved into the shared pointer below. Only this copy gets
  // the encoder's limit; the other keeps the repository's settings.
  model->encoding = *tokenizer;
  // Longer texts are cut at the end to what the encoder takes, special tokens kept.
  std::size_t limit = model->encoder->max_tokens();
  // The smaller limit wins. With an encoder limit of 512, a tokenizer limit of 128 gives 128, and
  // one of 8192 gives 512.
  if (auto own = tokenizer->truncation()) limit = std::min(limit, *own);
  model->encoding.set_truncation(limit);
  model->tokenizer = std::make_shared<const Tokenizer>(std::move(*tokenizer));
  return model;
} catch (const std::bad_alloc& e) {
  // The locals are already destroyed when a function-level handler runs, but id is a parameter and
  // can still be used for the message.
  return tl::unexpected(files_stay_in_cache(id, resource_failure(fmt::format("Loading the model {}", id), e)));
} catch (const std::system_error& e) {
  return tl::unexpected(files_stay_in_cache(id, resource_failure(fmt::format("Loading the model {}", id), e)));
}

}  // namespace

// Returns the shared model, loading it at most once at a time per name while other models load in
// parallel. The table is keyed by name alone, so once a model is loaded, hub no longer plays a
// part. A failed load stores nothing, and the next caller tries again.
Result<std::shared_ptr<const HuggingFaceModel>> load_hf_model(const std::string& model, const HubOptions& hub) {
  if (auto found = find_loaded(model)) return found;
  auto& t = tables();
  std::shared_ptr<std::mutex> lock;
  {
    std::lock_guard hold(t.load_locks_lock);
    // Entries whose mutex nobody holds any more are cleared here, which keeps the map from growing
    // with every name ever asked for.
    for (auto it = t.load_locks.begin(); it != t.load_locks.end();)
      it = it->second.expired() ? t.load_locks.erase(it) : std::next(it);
    if (auto it = t.load_locks.find(model); it != t.load_locks.end()) lock = it->second.lock();
    // The weak pointer can expire between the sweep and the lookup, because a finishing thread
    // drops its mutex without taking load_locks_lock. lock() then returns null and a new mutex
    // replaces the entry.
    if (!lock) {
      lock = std::make_shared<std::mutex>();
      t.load_locks[model] = lock;
    }
  }
  // Taken after load_locks_lock is released, so a slow load does not hold up requests for other
  // models. The guard is declared after lock, so it unlocks before the last reference to the mutex
  // can go.
  std::lock_guard loading(*lock);
  // Looks again, because another thread may have finished the load while this one waited. Without
  // it, each waiting thread would load the model once more.
  if (auto found = find_loaded(model)) return found;
  auto loaded = load_files(model, hub);
  if (!loaded) return with(loaded, fmt::format("Failed to load HuggingFace model: {}", model));
  std::shared_ptr<const HuggingFaceModel> shared = std::move(*loaded);
  {
    // The exclusive lock covers only the insertion, not the load, so lookups of other models are
    // barely delayed.
    std::unique_lock hold(t.loaded_lock);
    t.loaded[model] = shared;
  }
  if (wendro::log::enabled(wendro::log::Level::debug))
    lumolib::llm::log_debug(kTarget, fmt::format("transformer model loaded: {} revision={}", model, shared->revision));
  return shared;
}

// Gives one vector per text, in the order of the input. Each text gets its own encoder pass, so no
// padding or mask is needed. The first failure ends the call, and vectors already computed are
// dropped.
Result<std::vector<Vector>> embed_with_hf_model(const HuggingFaceModel& model, const std::vector<std::string>& texts) {
  std::vector<Vector> out;
  out.reserve(texts.size());
  std::vector<std::uint32_t> ids;
  for (const auto& text : texts) {
    auto encoded = model.encoding.encode(text, true);
    if (!encoded) return tl::unexpected(encoded.error());
    ids.clear();
    for (auto id : encoded->ids) {
      // Checked before the cast, which would silently wrap: 4294967296 would turn into id 0, and
      // -1 into 4294967295.
      if (id < 0 || id > 0xffffffffll) return fail(fmt::format("Token id {} is out of range", id));
      ids.push_back(static_cast<std::uint32_t>(id));
    }
    Result<HiddenStates> hidden;
    if (model.architecture == ModelArchitecture::Qwen2) {
      // The lock belongs to this model and covers only the forward pass, so tokenising and pooling
      // still run in parallel.
      std::lock_guard hold(model.qwen2_lock);
      hidden = model.encoder->forward(ids);
    } else {
      hidden = model.encoder->forward(ids);
    }
    if (!hidden) return tl::unexpected(hidden.error());
    Vector v;
    if (model.architecture == ModelArchitecture::Qwen3) {
      // Qwen3 uses the hidden state of the last token instead of the mean. With 5 tokens of width
      // 1024 the row starts at offset 4 * 1024 = 4096.
      const auto* last = hidden->values.data() + (hidden->tokens - 1) * hidden->width;
      v.assign(last, last + hidden->width);
      normalise_with_epsilon(v);
    } else {
      v = mean_pool_and_normalize(hidden->values, hidden->tokens, hidden->width);
    }
    // A NaN or infinity would spoil every later similarity computed with the vector, so a single
    // such value fails the whole call.
    for (float x : v)
      if (!std::isfinite(x)) return fail("The transformer model produced a vector with a value that is not finite");
    out.push_back(std::move(v));
  }
  return out;
}

// ---- the provider ----

HuggingFaceEmbeddingProvider::HuggingFaceEmbeddingProvider(std::string model, std::size_t dimension, HubOptions hub)
    : model_(std::move(model)), dimension_(dimension), hub_(std::move(hub)) {}

// Fetches and reads only config.json, so creating a provider is cheap and problems with the
// weights appear at the first embedding call. The resolved cache directory is stored with the
// provider, so the later load looks in the same place.
Result<std::unique_ptr<HuggingFaceEmbeddingProvider>> HuggingFaceEmbeddingProvider::create(std::string_view model,
                                                                                           const HubOptions& hub_options) {
  HubOptions options = hub_options;
  if (options.cache_dir.empty()) {
    auto base = model_cache_dir();
    if (!base) return with(base, "Failed to get HuggingFace cache directory");
    options.cache_dir = *base / "hub";
  }
  auto hub = open_model_hub(options);
  if (!hub) return tl::unexpected(hub.error());
  const std::string id(model);
  TakenFiles taken(*hub, HubRepo{id, "main"});
  auto path = taken.fetch("config.json", TakenFiles::Holds::json_object);
  if (!path) return with(path, fmt::format("Failed to download config.json for model: {}", id));
  auto text = taken.read("config.json", *path, kMaxConfigBytes,
                         fmt::format("Failed to read config.json response for model: {}", id));
  if (!text) return tl::unexpected(std::move(text.error()));
  std::uint64_t dimension = 0;
  // The readers are tried in turn and the first that accepts the text decides the dimension.
  // Errors of the first two are dropped; only a failure of parse_config_dimension reaches the
  // caller.
  if (auto jina = read_jina_bert_config(*text)) dimension = jina->hidden_size;
  else if (auto bert = read_bert_config(*text)) dimension = bert->hidden_size;
  else {
    auto parsed = parse_config_dimension(*text, id);
    if (!parsed) return tl::unexpected(taken.does_not_load({"config.json"}, std::move(parsed.error())));
    dimension = *parsed;
  }
  return std::make_unique<HuggingFaceEmbeddingProvider>(id, static_cast<std::size_t>(dimension), options);
}

// Adds the prefixes for the input type first, so that both the token count and the vectors refer
// to the prefixed texts. The count is made before truncation and can exceed what the encoder sees.
Result<EmbeddingBatchResult> HuggingFaceEmbeddingProvider::embed_texts(std::vector<std::string> texts,
                                                                       EmbeddingInputType input_type) const {
  texts = apply_input_prefixes(std::move(texts), input_type);
  EmbeddingBatchResult result;
  result.tokens = total_embedding_tokens(texts);
  auto model = load_hf_model(model_, hub_);
  if (!model) return tl::unexpected(model.error());
  auto vectors = embed_with_hf_model(**model, texts);
  if (!vectors) return tl::unexpected(vectors.error());
  result.embeddings = std::move(*vectors);
  return result;
}

// Embeds the text exactly as given, without the input prefixes that embed_texts applies, through a
// batch of one.
Result<EmbeddingResult> HuggingFaceEmbeddingProvider::embed_text(std::string_view text) const {
  const std::uint64_t tokens = count_embedding_tokens(text);
  auto model = load_hf_model(model_, hub_);
  if (!model) return tl::unexpected(model.error());
  auto vectors = embed_with_hf_model(**model, {std::string(text)});
  if (!vectors) return tl::unexpected(vectors.error());
  if (vectors->empty()) return fail("The transformer model returned no embedding for the text");
  return EmbeddingResult{std::move(vectors->front()), tokens, std::nullopt};
}

// The revision is known only from a loaded model, so the first call may trigger the full download
// and load.
Result<std::optional<std::string>> HuggingFaceEmbeddingProvider::model_revision() const {
  auto model = load_hf_model(model_, hub_);
  if (!model) return tl::unexpected(model.error());
  return std::optional<std::string>((*model)->revision);
}

// Hands out the tokenizer without the encoder's limit, so its token counts can be larger than what
// embed_with_hf_model feeds to the encoder. The shared pointer keeps it valid independently of the
// provider.
Result<std::shared_ptr<const Tokenizer>> HuggingFaceEmbeddingProvider::model_tokenizer() const {
  auto model = load_hf_model(model_, hub_);
  if (!model) return tl::unexpected(model.error());
  return (*model)->tokenizer;
}

}  // namespace lumolib::embedding
