/*
 * Runs a sentence embedding model from an ONNX graph: create builds a provider from a model
 * reference, and embed_texts turns texts into vectors. create takes all files through one
 * TakenFiles, so that a file that does not load can be removed with those that came with it, then
 * fills a Model with tokenizer, pooling mode and session. embed_texts sorts the texts by length
 * and, holding the model's lock, passes them in batches to transform, which tokenises, pads, runs
 * the session, pools and normalises; the vectors then go back to the order of the input.
 * embed_text is a batch of one.
 */
#include "lumolib/embedding/onnx_provider.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>
#include <numeric>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lumolib/embedding/hub_files.hpp"
#include "lumolib/embedding/onnx_runtime.hpp"
#include "lumolib/embedding/tokenizer.hpp"
#include "lumolib/llm/log_event.hpp"
#include "wendro/core/log.hpp"

namespace lumolib::embedding {

namespace fs = std::filesystem;
using wendro::Error;
using wendro::Result;
using wendro::fail;

namespace {

constexpr std::string_view kOnnxTarget = "lumolib::embedding::provider::onnx";

// Bounds of the files read from the cache.
constexpr std::uint64_t kMaxGraphBytes = 2ull << 30;        // a protobuf cannot be larger
// The ull suffix makes the shift a 64-bit one: 8 << 30 is 8,589,934,592, more than a 32-bit int
// can hold.
constexpr std::uint64_t kMaxExternalDataBytes = 8ull << 30;
constexpr std::uint64_t kMaxTokenizerBytes = 64ull << 20;
constexpr std::uint64_t kMaxJsonBytes = 16ull << 20;

// Compares with six fixed characters, so the result does not depend on the locale. A text of
// blanks alone becomes empty, which parse_onnx_reference then refuses for a repository or a
// revision.
std::string trim_ascii_space(std::string_view text) {
  auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && white(text.front())) text.remove_prefix(1);
  while (!text.empty() && white(text.back())) text.remove_suffix(1);
  return std::string(text);
}

// For messages only: {2, 384} gives "[2, 384]", and no dimensions give "[]".
std::string shape_text(const std::vector<std::int64_t>& shape) {
  std::string out = "[";
  for (size_t i = 0; i < shape.size(); ++i) {
    if (i) out += ", ";
    out += std::to_string(shape[i]);
  }
  return out + "]";
}

struct ModelFile {
  fs::path path;
  std::string bytes;
};

// A file of the model read whole, from the cache or downloaded into it.
Result<ModelFile> download_model_file(TakenFiles& taken, std::string_view file, TakenFiles::Holds holds,
                                      std::uint64_t max_bytes) {
  // A failed fetch is given the file and the repository as context; a file over `max_bytes` is
  // handled by TakenFiles::read, which removes it from the cache.
  auto path = taken.fetch(file, holds);
  if (!path)
    return tl::unexpected(
        std::move(path.error()).context(fmt::format("Failed to download {} for: {}", file, taken.repo().id)));
  auto bytes = taken.read(file, *path, max_bytes, "Failed to read " + path->string());
  if (!bytes) return tl::unexpected(std::move(bytes.error()));
  return ModelFile{*path, std::move(*bytes)};
}

}  // namespace

// What one request works with. create fills it completely before the provider gets it; afterwards
// embed_texts uses it under `lock`. transform does not take the lock itself, so its caller must
// hold it.
struct OnnxEmbeddingProvider::Model {
  std::mutex lock;  // held for one whole request
  std::unique_ptr<ort::Session> session;
  // Empty until create sets it; transform uses it, like `session`, without a check.
  std::optional<Tokenizer> tokenizer;  // truncated to the model's length, unpadded
  // Fills the places after the end of a shorter text. The attention mask is 0 there.
  std::int64_t pad_id = 0;
  PoolingMode pooling = PoolingMode::Mean;
  // Whether the graph has an input named token_type_ids; not every export has one.
  bool feeds_token_types = false;

  // One session run over a batch: the pooled, normalised rows.
  Result<std::vector<Vector>> transform(const std::vector<std::string>& batch) const;
};

Result<OnnxReference> parse_onnx_reference(std::string_view reference) {
  OnnxReference out;
  std::string_view head = reference;
  // The graph path is cut off before '@' is looked for, so an '@' inside the path is not taken for
  // a revision. "org/model@v2#onnx/model.onnx" gives repository "org/model", revision "v2" and
  // graph "onnx/model.onnx".
  if (auto hash = reference.find('#'); hash != std::string_view::npos) {
    out.graph_path = trim_ascii_space(reference.substr(hash + 1));
    head = reference.substr(0, hash);
  }
  // Only the first '@' splits: a second one stays in the revision and is left to check_revision.
  if (auto at = head.find('@'); at != std::string_view::npos) {
    out.repository = trim_ascii_space(head.substr(0, at));
    out.revision = trim_ascii_space(head.substr(at + 1));
  } else {
    out.repository = trim_ascii_space(head);
  }
  if (out.repository.empty()) return fail("onnx provider needs a HuggingFace repo id, e.g. onnx:zanth/sentrel-embed");
  // A reference without '@' has no revision, and create then uses "main"; an '@' with nothing
  // after it is an error, so that a forgotten revision does not quietly become "main".
  if (out.revision && out.revision->empty())
    return fail(fmt::format("onnx model '{}' names no revision after '@'", reference));
  if (auto ok = check_repo_id(out.repository); !ok) return tl::unexpected(ok.error());
  if (out.revision)
    if (auto ok = check_revision(*out.revision); !ok) return tl::unexpected(ok.error());
  // A graph path is checked by the hub client before it reaches a path: one
  // that cannot be there is simply not found.
  return out;
}

// Has no way to fail: text that is not a JSON object gives the defaults, and a key of the wrong
// type is passed over as if it were absent.
PoolingConfig parse_pooling_config(std::string_view text) {
  PoolingConfig out;
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return out;
  // The parser stores 384 as unsigned but -1 as signed and 384.0 as a float, so only the first of
  // these is taken as a dimension.
  if (auto it = value.find("embedding_dimension"); it != value.end() && it->is_number_unsigned())
    out.dimension = it->get<std::uint64_t>();
  // The string wins over the boolean key below. A mode other than cls or mean, such as "max",
  // decides nothing and falls through to the boolean.
  if (auto it = value.find("pooling_mode"); it != value.end() && it->is_string()) {
    std::string mode = it->get<std::string>();
    // Lowers ASCII letters only, so "CLS" and "Mean" match whatever the locale.
    std::transform(mode.begin(), mode.end(), mode.begin(),
                   [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; });
    if (mode == "cls") {
      out.mode = PoolingMode::Cls;
      return out;
    }
    if (mode == "mean") {
      out.mode = PoolingMode::Mean;
      return out;
    }
  }
  if (auto it = value.find("pooling_mode_cls_token"); it != value.end() && it->is_boolean())
    out.mode = it->get<bool>() ? PoolingMode::Cls : PoolingMode::Mean;
  return out;
}

// Picks the output that holds the embedding. A single output is taken whatever its name; an empty
// list ends in the error.
Result<std::size_t> select_output(const std::vector<std::string>& names) {
  if (names.size() == 1) return 0;
  // The wanted names form the outer loop, so their order decides and not the graph's: with
  // last_hidden_state at 0 and text_embeds at 1, the answer is 1.
  for (std::string_view wanted : {"text_embeds", "last_hidden_state", "sentence_embedding"})
    for (size_t i = 0; i < names.size(); ++i)
      if (names[i] == wanted) return i;
  std::string listed = "[";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) listed += ", ";
    // Dumping as JSON quotes and escapes the name. The replace handler matters because dump would
    // otherwise throw on a name that is not valid UTF-8.
    listed += nlohmann::json(names[i]).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  listed += "]";
  return fail("No suitable output found in the outputs. Available outputs: " + listed);
}

// Turns the raw output into one row per text. Two dimensions are taken as already pooled, so
// `mask` and `mode` play no part; three are texts, tokens and values, and are pooled here by
// `mode`.
Result<std::vector<Vector>> pool_output(const ort::FloatTensor& output, const std::vector<std::int64_t>& mask,
                                        std::size_t mask_columns, PoolingMode mode) {
  const auto& shape = output.shape;
  if (!output.is_float) return fail("The embedding output is not a tensor of 32-bit floats");
  // Checked before any cast to size_t, which would turn a negative dimension into a huge count.
  for (auto d : shape)
    if (d < 0) return fail(fmt::format("Invalid output shape: {}. Expected 2D or 3D tensor.", shape_text(shape)));
  std::vector<Vector> rows;
  if (shape.size() == 2) {
    size_t batch = static_cast<size_t>(shape[0]), hidden = static_cast<size_t>(shape[1]);
    // The values lie row after row: with shape [2, 3], row 1 is made of values 3 to 5.
    for (size_t b = 0; b < batch; ++b)
      rows.emplace_back(output.values.begin() + static_cast<std::ptrdiff_t>(b * hidden),
                        output.values.begin() + static_cast<std::ptrdiff_t>((b + 1) * hidden));
    return rows;
  }
  if (shape.size() != 3)
    return fail(fmt::format("Invalid output shape: {}. Expected 2D or 3D tensor.", shape_text(shape)));
  size_t batch = static_cast<size_t>(shape[0]), tokens = static_cast<size_t>(shape[1]),
         hidden = static_cast<size_t>(shape[2]);
  // With shape [2, 4, 3], text 1, token 2, value 0 is at (1 * 4 + 2) * 3 = 18.
  auto at = [&](size_t b, size_t t, size_t h) { return output.values[(b * tokens + t) * hidden + h]; };
  // Takes the first token's values and does not look at the mask. This relies on transform padding
  // at the end, so that position 0 is the text's own first token.
  if (mode == PoolingMode::Cls) {
    // Without a token, reading position 0 would go past the end of the values.
    if (tokens == 0) return fail("The output has no token to take the CLS embedding from");
    for (size_t b = 0; b < batch; ++b) {
      Vector row(hidden);
      for (size_t h = 0; h < hidden; ++h) row[h] = at(b, 0, h);
      rows.push_back(std::move(row));
    }
    return rows;
  }
  // The division drops a remainder, which the last test below catches: 9 mask values in 4 columns
  // give 2 rows, but 2 * 4 is not 9. Zero columns count as zero rows instead of dividing by zero.
  size_t mask_rows = mask_columns ? mask.size() / mask_columns : 0;
  if (mask_columns != tokens || mask_rows != batch || mask.size() != mask_rows * mask_columns)
    return fail(fmt::format("Could not broadcast attention mask from {} to {}",
                            shape_text({static_cast<std::int64_t>(mask_rows), static_cast<std::int64_t>(mask_columns)}),
                            shape_text(shape)));
  // The mean over the tokens the mask lets through: values 2, 4 and 9 with mask 1, 1, 0 give (2 +
  // 4) / 2 = 3.
  for (size_t b = 0; b < batch; ++b) {
    Vector row(hidden, 0.0f);
    float weight = 0;
    for (size_t t = 0; t < tokens; ++t) {
      float m = static_cast<float>(mask[b * tokens + t]);
      weight += m;
      if (m == 0.0f) continue;  // a padded position adds nothing, not even a NaN of its own
      for (size_t h = 0; h < hidden; ++h) row[h] += at(b, t, h) * m;
    }
    // With nothing let through the row is all zeros; dividing by 1 keeps it so, where 0 / 0 would
    // make it NaN.
    if (weight == 0.0f) weight = 1.0f;
    for (auto& v : row) v /= weight;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Scales the row to length one: [3, 4] has a root of about 5 and becomes about [0.6, 0.8]. The
// epsilon under the root keeps a row of zeros from being divided by zero. A NaN in the row spreads
// to all its values, and embed_texts then refuses the vector.
void normalise(Vector& row) {
  float sum = 0.0f;
  for (float v : row) sum += v * v;
  float norm = std::sqrt(sum + kNormalisationEpsilon);
  for (auto& v : row) v /= norm;
}

Result<std::vector<Vector>> OnnxEmbeddingProvider::Model::transform(const std::vector<std::string>& batch) const {
  std::vector<Encoding> encodings;
  encodings.reserve(batch.size());
  for (const auto& text : batch) {
    auto encoded = tokenizer->encode(text, true);
    if (!encoded) return fail("Failed to encode the batch: " + encoded.error().to_string());
    encodings.push_back(std::move(*encoded));
  }
  // The batch is padded only to its own longest text, not to the model's limit; this is what makes
  // sorting by length in embed_texts worthwhile.
  size_t longest = 0;
  for (const auto& e : encodings) longest = std::max(longest, e.ids.size());
  const auto rows = static_cast<std::int64_t>(batch.size());
  const auto columns = static_cast<std::int64_t>(longest);
  // The tensors start out as padding, and the loop below writes only real tokens. For texts of 3
  // and 5 tokens there are 5 columns, and in the first row places 3 and 4 keep the pad id and mask
  // 0.
  ort::IntInput ids{"input_ids", rows, columns, std::vector<std::int64_t>(batch.size() * longest, pad_id)};
  ort::IntInput mask{"attention_mask", rows, columns, std::vector<std::int64_t>(batch.size() * longest, 0)};
  ort::IntInput types{"token_type_ids", rows, columns, std::vector<std::int64_t>(batch.size() * longest, 0)};
  for (size_t b = 0; b < encodings.size(); ++b) {
    const auto& e = encodings[b];
    for (size_t t = 0; t < e.ids.size(); ++t) {
      ids.values[b * longest + t] = e.ids[t];
      // An encoding with fewer mask or type entries than ids counts the remaining tokens as real
      // ones of type 0.
      mask.values[b * longest + t] = t < e.attention_mask.size() ? e.attention_mask[t] : 1;
      types.values[b * longest + t] = t < e.type_ids.size() ? e.type_ids[t] : 0;
    }
  }
  // The mask is copied in, not moved, because pool_output needs its values after the run.
  std::vector<ort::IntInput> inputs{ids, mask};
  // Given only to a graph that declares this input.
  if (feeds_token_types) inputs.push_back(std::move(types));
  auto outputs = session->run(inputs);
  if (!outputs) return tl::unexpected(outputs.error());
  auto chosen = select_output(session->output_names());
  if (!chosen) return tl::unexpected(chosen.error());
  // The index comes from the output names and is used on the outputs of the run, so the two lists
  // must be in the same order.
  const auto& output = (*outputs)[*chosen];
  auto pooled = pool_output(output, mask.values, longest, pooling);
  if (!pooled) return tl::unexpected(pooled.error());
  // embed_texts matches rows to texts by position alone, so one row too few or too many would give
  // later texts another text's vector.
  if (pooled->size() != batch.size()) {
    std::int64_t width = pooled->empty() ? 0 : static_cast<std::int64_t>(pooled->front().size());
    return fail(fmt::format("Expected one embedding row per text, got shape {} for {} texts",
                            shape_text({static_cast<std::int64_t>(pooled->size()), width}), batch.size()));
  }
  for (auto& row : *pooled) normalise(row);
  return pooled;
}

OnnxEmbeddingProvider::~OnnxEmbeddingProvider() = default;

namespace {

// A load of the model `reference` names that ran out of what the machine
// gives: its files stay in the cache.
Error loading_failure(std::string_view reference, const std::exception& e) {
  // Parsed again because the exception may have come before create had its own result. If the
  // reference does not parse, the message names it as it was given.
  auto parsed = parse_onnx_reference(reference);
  return files_stay_in_cache(parsed ? std::string_view(parsed->repository) : reference,
                             resource_failure(fmt::format("Loading the ONNX model {}", reference), e));
}

}  // namespace

// Required files are fetched with fetch and those the repository may lack with fetch_if_present.
// Errors come back as a Result; of the exceptions, only running out of memory and system errors
// are turned into one, and others pass on to the caller.
Result<std::unique_ptr<OnnxEmbeddingProvider>> OnnxEmbeddingProvider::create(std::string_view reference,
                                                                             const HubOptions& hub_options) try {
  auto parsed = parse_onnx_reference(reference);
  if (!parsed) return tl::unexpected(parsed.error());
  const std::string& repository = parsed->repository;

  // A copy, since the caller's options are const and the cache folder may have to be filled in.
  HubOptions options = hub_options;
  if (options.cache_dir.empty()) {
    auto base = model_cache_dir();
    if (!base) return tl::unexpected(std::move(base.error()).context("Failed to get model cache directory"));
    options.cache_dir = *base / "hub";
  }
  auto hub = open_model_hub(options);
  if (!hub) return tl::unexpected(hub.error());
  HubRepo repo{repository, parsed->revision.value_or("main")};
  // TakenFiles keeps a reference to the hub client, so `hub` has to outlive it; being declared
  // first, it is destroyed last.
  TakenFiles taken(*hub, repo);
  using Holds = TakenFiles::Holds;

  auto config_path = taken.fetch("config.json", Holds::json_object);
  if (!config_path)
    return tl::unexpected(std::move(config_path.error())
                              .context(fmt::format("Failed to download config.json for ONNX model: {}", repository)));
  // The revision comes from the path of the fetched file, not from the reference: "main" names a
  // branch, while the provider records the snapshot it really loaded.
  auto revision = snapshot_revision(*config_path, repository);
  if (!revision) return tl::unexpected(revision.error());

  // The graph: the pinned path alone, else the first candidate the repository has.
  std::vector<std::string> candidates;
  // A pinned graph has no fallback: if the repository lacks it, the load fails instead of taking
  // another graph.
  if (parsed->graph_path) candidates.push_back(*parsed->graph_path);
  else candidates.assign(onnx_graph_candidates.begin(), onnx_graph_candidates.end());
  std::optional<std::pair<std::string, fs::path>> graph;
  for (const auto& candidate : candidates) {
    // Only a graph the repository lacks (or, in a cache filled by hand, one
    // the hub's answer tells nothing of) makes way for the next; any other
    // failure (a download cut short, now or before) says its own cause.
    auto path = taken.fetch_if_present(candidate, Holds::anything);
    if (!path)
      return tl::unexpected(std::move(path.error())
                                .context(fmt::format("Failed to download {} for ONNX model: {}", candidate, repository)));
    if (*path) {
      graph.emplace(candidate, **path);
      break;
    }
  }
  if (!graph) {
    std::string looked;
    for (size_t i = 0; i < candidates.size(); ++i) looked += (i ? ", " : "") + candidates[i];
    // The hub that could not be asked says nothing of what the repository publishes.
    for (const auto& candidate : candidates)
      if (auto untold = taken.untold(candidate))
        return fail(fmt::format("No ONNX graph of '{}' is in the model cache, and the model hub could not be asked "
                                "for one ({}). Looked for: {}.",
                                repository, *untold, looked));
    return fail(fmt::format("No ONNX graph found in '{}'. Looked for: {}. Publish an `onnx/` export in the repo, or "
                            "pin one with `onnx:{}#<path-to.onnx>`.",
                            repository, looked, repository));
  }
  auto graph_bytes =
      taken.read(graph->first, graph->second, kMaxGraphBytes, "Failed to read ONNX graph " + graph->second.string());
  if (!graph_bytes) return tl::unexpected(std::move(graph_bytes.error()));

  std::optional<ort::ExternalData> external;
  // Weights kept outside the graph are looked for beside it: "onnx/model.onnx" goes with
  // "onnx/model.onnx_data". When there is no such file, `external` stays empty and the graph has
  // to hold its own weights.
  const std::string data_path = graph->first + "_data";
  auto data_file = taken.fetch_if_present(data_path, Holds::anything);
  if (!data_file)
    return tl::unexpected(std::move(data_file.error())
                              .context(fmt::format("Failed to download {} for ONNX model: {}", data_path, repository)));
  if (const auto& path = *data_file) {
    auto bytes = read_bounded_file(*path, kMaxExternalDataBytes);
    if (!bytes)
      return tl::unexpected(std::move(bytes.error()).context("Failed to read external initializer " + path->string()));
    // The graph refers to its data file relative to its own folder, so the session gets the bare
    // name "model.onnx_data". A graph at the top of the repository has no slash to cut at.
    auto slash = data_path.rfind('/');
    external = ort::ExternalData{slash == std::string::npos ? data_path : data_path.substr(slash + 1), std::move(*bytes)};
  }

  // These four files are required: one the repository lacks fails the load here. tokenizer.json is
  // not marked as a JSON object because its own loader checks it further down.
  auto tokenizer_file = download_model_file(taken, "tokenizer.json", Holds::anything, kMaxTokenizerBytes);
  if (!tokenizer_file) return tl::unexpected(tokenizer_file.error());
  auto config_file = download_model_file(taken, "config.json", Holds::json_object, kMaxJsonBytes);
  if (!config_file) return tl::unexpected(config_file.error());
  auto special_file = download_model_file(taken, "special_tokens_map.json", Holds::json_object, kMaxJsonBytes);
  if (!special_file) return tl::unexpected(special_file.error());
  auto tokenizer_config_file = download_model_file(taken, "tokenizer_config.json", Holds::json_object, kMaxJsonBytes);
  if (!tokenizer_config_file) return tl::unexpected(tokenizer_config_file.error());

  auto tokenizer_path = taken.fetch("tokenizer.json", Holds::anything);
  if (!tokenizer_path)
    return tl::unexpected(std::move(tokenizer_path.error())
                              .context(fmt::format("Failed to download tokenizer.json for: {}", repository)));
  // This tokenizer becomes the provider's tokenizer_ and is separate from the one in the model, so
  // the truncation and padding set on the latter do not reach it.
  auto handle = load_tokenizer_file(*tokenizer_path);
  if (!handle) return tl::unexpected(taken.does_not_load({"tokenizer.json"}, std::move(handle.error())));
  nlohmann::json model_config = nlohmann::json::parse(config_file->bytes, nullptr, false);
  // `parse` does not throw here, so broken JSON arrives as a value that is no object; the file is
  // then at fault and is removed.
  if (!model_config.is_object())
    return tl::unexpected(taken.does_not_load({"config.json"}, Error("config.json holds no JSON object")));

  PoolingConfig pooling;
  auto pooling_file = taken.fetch_if_present("1_Pooling/config.json", Holds::json_object);
  if (!pooling_file)
    return tl::unexpected(std::move(pooling_file.error())
                              .context(fmt::format("Failed to download 1_Pooling/config.json for: {}", repository)));
  if (*pooling_file) {
    // A file that cannot be read leaves the defaults in `pooling`, just as one that does not parse
    // does.
    if (auto text = read_bounded_file(**pooling_file, kMaxJsonBytes)) pooling = parse_pooling_config(*text);
  } else {
    lumolib::llm::log_debug(kOnnxTarget, "onnx provider: no 1_Pooling/config.json — assuming mean pooling");
  }
  // The pooling file's dimension comes before the one in config.json. It is taken on trust here
  // and compared with each vector in embed_texts.
  std::uint64_t dimension = 0;
  if (pooling.dimension) {
    dimension = *pooling.dimension;
  } else {
    auto read = read_config_dimension(*config_path);
    if (!read) return tl::unexpected(taken.does_not_load({"config.json"}, std::move(read.error())));
    dimension = *read;
  }

  // The embedding model: tokenizer settings, then the session.
  auto model = std::make_shared<Model>();
  // Gives a tl::unexpected, which converts to create's Result, so each failure below can be
  // returned in one statement with the repository named.
  auto model_error = [&](Error error) {
    return tl::unexpected(std::move(error).context(fmt::format("Failed to initialize ONNX session for {}", repository)));
  };
  nlohmann::json tokenizer_config = nlohmann::json::parse(tokenizer_config_file->bytes, nullptr, false);
  auto tokenizer_config_error = [&](Error error) {
    return model_error(taken.does_not_load({"tokenizer_config.json"}, std::move(error)));
  };
  // Points into tokenizer_config, which must therefore stay alive and unchanged while the pointer
  // is in use.
  const nlohmann::json* max_length = nullptr;
  if (tokenizer_config.is_object())
    if (auto it = tokenizer_config.find("model_max_length"); it != tokenizer_config.end() && it->is_number())
      max_length = &*it;
  if (!max_length)
    return tokenizer_config_error(Error("tokenizer_config.json is missing a numeric `model_max_length` field"));
  // Through a 32-bit float to an unsigned integer, saturating at both ends.
  float as_float = static_cast<float>(max_length->get<double>());
  std::uint64_t model_max = 0;
  // Tested before the cast, as converting a float beyond the integer's range is undefined. The
  // maximum rounds up to 2^64 as a float, hence >=. A length of 1e30 gives the maximum, 512 stays
  // 512, and a negative one leaves 0.
  if (as_float >= static_cast<float>(std::numeric_limits<std::uint64_t>::max())) model_max = std::numeric_limits<std::uint64_t>::max();
  else if (as_float > 0) model_max = static_cast<std::uint64_t>(as_float);
  // The model's own limit can only lower kOnnxMaxTokens: a huge length ends up as kOnnxMaxTokens.
  std::size_t truncate_to = static_cast<std::size_t>(std::min<std::uint64_t>(kOnnxMaxTokens, model_max));

  std::optional<std::string> pad_token;
  if (tokenizer_config.is_object()) {
    // The token is either a plain string or an object with its text under "content", such as
    // {"content": "[PAD]"}.
    if (auto it = tokenizer_config.find("pad_token"); it != tokenizer_config.end()) {
      if (it->is_string()) pad_token = it->get<std::string>();
      else if (it->is_object())
        if (auto c = it->find("content"); c != it->end() && c->is_string()) pad_token = c->get<std::string>();
    }
  }
  if (!pad_token) return tokenizer_config_error(Error("tokenizer_config.json is missing a string `pad_token` field"));

  auto tokenizer = Tokenizer::from_json(tokenizer_file->bytes);
  if (!tokenizer) return model_error(taken.does_not_load({"tokenizer.json"}, std::move(tokenizer.error())));
  model->tokenizer.emplace(std::move(*tokenizer));
  model->tokenizer->set_truncation(truncate_to);
  model->tokenizer->set_padding(false);  // each batch is padded here, with the pad id below
  // The configuration's pad id when it states one, else the pad token's id.
  const nlohmann::json* pad_token_id = nullptr;
  if (model_config.is_object())
    if (auto it = model_config.find("pad_token_id"); it != model_config.end() && it->is_number_unsigned())
      pad_token_id = &*it;
  // The id in config.json wins, but the pad token's text is required above even then.
  if (pad_token_id) {
    model->pad_id = static_cast<std::int64_t>(pad_token_id->get<std::uint64_t>());
  } else {
    auto pad = model->tokenizer->encode(*pad_token, false);
    // The id fills single places of the tensor, so a token that encodes to none or to several ids
    // cannot be used. No file is named as broken, so nothing is removed.
    if (!pad || pad->ids.size() != 1)
      return model_error(Error(fmt::format("the tokenizer has no id for the pad token '{}'", *pad_token)));
    model->pad_id = pad->ids.front();
  }
  model->pooling = pooling.mode;

  auto session = ort::Session::create(std::move(*graph_bytes), std::move(external));
  if (!session) {
    // rfind with position 0 tests whether the text starts with this prefix. It marks a failure of
    // the runtime and not of the graph, so the files stay; the prefix must match the wording the
    // session uses.
    if (session.error().to_string().rfind("onnxruntime environment: ", 0) == 0)
      return tl::unexpected(files_stay_in_cache(repository, std::move(session.error())));
    std::vector<std::string> graph_files = {graph->first};
    // A moved-from optional still counts as holding a value, so this test works after the move
    // into Session::create. The data file is blamed with the graph, as the error does not tell
    // which of the two is at fault.
    if (external) graph_files.push_back(data_path);
    return model_error(taken.does_not_load(std::move(graph_files), std::move(session.error())));
  }
  model->session = std::move(*session);
  const auto& inputs = model->session->input_names();
  model->feeds_token_types = std::find(inputs.begin(), inputs.end(), "token_type_ids") != inputs.end();

  // Asked first so that the message is not formatted when nobody will see it. It uses the
  // revision, which is moved into the provider only afterwards.
  if (wendro::log::enabled(wendro::log::Level::debug))
    lumolib::llm::log_debug(kOnnxTarget, fmt::format("onnx provider ready: {} graph={} dim={} revision={}", repository,
                                                     graph->first, dimension, *revision));

  std::unique_ptr<OnnxEmbeddingProvider> provider(new OnnxEmbeddingProvider());
  provider->revision_ = std::move(*revision);
  provider->model_ = std::move(model);
  provider->tokenizer_ = std::make_shared<const Tokenizer>(std::move(*handle));
  provider->dimension_ = static_cast<std::size_t>(dimension);
  return provider;
} catch (const std::bad_alloc& e) {
  // The body's locals are already destroyed in this handler, so the message is built from the
  // parameter alone.
  return tl::unexpected(loading_failure(reference, e));
} catch (const std::system_error& e) {
  return tl::unexpected(loading_failure(reference, e));
}

Result<EmbeddingBatchResult> OnnxEmbeddingProvider::embed_texts(std::vector<std::string> texts,
                                                                EmbeddingInputType input_type) const {
  // The prefix is added first, so the token count, the sorting and the model all see the same
  // text.
  for (auto& text : texts) text = apply_input_prefix(input_type, text);
  EmbeddingBatchResult result;
  result.tokens = total_embedding_tokens(texts);

  // Shortest first, so each batch pads to a similar length; stable, so equal
  // lengths keep their order.
  std::vector<size_t> order(texts.size());
  std::iota(order.begin(), order.end(), 0);
  if (texts.size() >= 2)
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return texts[a].size() < texts[b].size(); });
  std::vector<std::string> sorted;
  sorted.reserve(texts.size());
  for (size_t i : order) sorted.push_back(texts[i]);

  std::vector<Vector> vectors;
  vectors.reserve(sorted.size());
  {
    // Held over all batches of the request, so another request on the same model waits until this
    // one is through; the checks below run without it.
    std::lock_guard hold(model_->lock);
    for (size_t start = 0; start < sorted.size(); start += kOnnxBatchSize) {
      std::vector<std::string> batch(sorted.begin() + static_cast<std::ptrdiff_t>(start),
                                     sorted.begin() + static_cast<std::ptrdiff_t>(std::min(sorted.size(), start + kOnnxBatchSize)));
      auto rows = model_->transform(batch);
      // One failed batch fails the whole request: no partial result is returned.
      if (!rows) return tl::unexpected(rows.error());
      for (auto& row : *rows) vectors.push_back(std::move(row));
    }
  }
  // A vector of another length or with a value that is not finite is a broken
  // answer, never a result.
  for (const auto& row : vectors) {
    // Catches a dimension in the configuration files that is not what the graph gives, which shows
    // only once the model has run.
    if (row.size() != dimension_)
      return fail(fmt::format("The ONNX model returned a vector of {} values; this provider's dimension is {}",
                              row.size(), dimension_));
    for (float v : row)
      if (!std::isfinite(v)) return fail("The ONNX model returned a vector with a value that is not finite");
  }
  result.embeddings.resize(vectors.size());
  // Undoes the sorting: with order 1, 2, 0 the first vector goes to place 1. As transform returns
  // one row per text, each place is filled exactly once. No texts give no embeddings, without a
  // run of the session.
  for (size_t k = 0; k < vectors.size(); ++k) result.embeddings[order[k]] = std::move(vectors[k]);
  return result;
}

Result<EmbeddingResult> OnnxEmbeddingProvider::embed_text(std::string_view text) const {
  // Counted on the text as given, and returned in place of the batch's own total.
  std::uint64_t tokens = count_embedding_tokens(text);
  auto batch = embed_texts({std::string(text)}, EmbeddingInputType::None);
  if (!batch) return tl::unexpected(batch.error());
  // Guards front(), which is undefined on an empty vector.
  if (batch->embeddings.empty()) return fail("ONNX session returned no embeddings");
  return EmbeddingResult{std::move(batch->embeddings.front()), tokens, std::nullopt};
}

}  // namespace lumolib::embedding
