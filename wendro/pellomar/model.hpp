#pragma once
// The pellomar export: which folder or hub repository `pellomar.model`
// names, its metadata file, and the loaded tokenizer and graphs.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendro/core/result.hpp"

namespace lumolib::embedding {
class Tokenizer;
namespace ort {
class GraphSession;
}
}  // namespace lumolib::embedding

namespace wendro::pellomar {

namespace fs = std::filesystem;

// A local folder only when the value is an absolute path or starts with "~/"
// (and names an existing folder): its canonical path. Anything else is a
// hub reference "repository#prefix" (prefix "onnx" when none is given).
Result<std::string> resolve_pellomar_model(std::string_view configured);

struct PellomarModelConfig {
  std::uint32_t format = 0;
  std::string model;
  std::uint64_t d_vec = 0;
  std::uint64_t d_feat = 0;
  std::uint64_t window = 0;
  std::uint64_t max_len = 0;
  std::uint64_t max_chars = 0;
  bool summary = false;
  bool req = false;
  std::vector<std::string> sources;
  std::uint64_t unknown_source = 0;
  std::vector<std::string> kinds;
  std::vector<std::string> ops;
  std::vector<std::string> statuses;
  std::vector<std::string> harness_events;
  std::uint64_t n_labels = 0;
  std::vector<std::string> groups;
  std::map<std::string, std::pair<float, float>> platt;
};

// Parses the metadata text (object or array of the 18 values).
Result<PellomarModelConfig> parse_model_config(std::string_view text);
// The format and feature-layout checks of a parsed metadata record.
Status check_model_config(const PellomarModelConfig& config);

struct PellomarModel {
  PellomarModel();
  ~PellomarModel();
  PellomarModel(PellomarModel&&) noexcept;
  PellomarModelConfig config;
  std::unique_ptr<lumolib::embedding::Tokenizer> tokenizer;
  std::unique_ptr<lumolib::embedding::ort::GraphSession> encoder;
  std::unique_ptr<lumolib::embedding::ort::GraphSession> level2;
  std::unique_ptr<std::mutex> encoder_lock = std::make_unique<std::mutex>();
  std::unique_ptr<std::mutex> level2_lock = std::make_unique<std::mutex>();
};

// A file of the folder that does not load (metadata that does not parse, a
// tokenizer or a graph refused) is named in the error's
// lumolib::embedding::FilesDoNotLoad detail.
Result<PellomarModel> load_pellomar_model(const fs::path& folder);

// The export the reference names, loaded: the reference itself when it is a
// local folder, else the hub cache folder holding the four files (downloaded
// when missing). A file of the hub cache that does not load is removed from
// the cache with the files downloaded beside it, and the error says so.
Result<PellomarModel> open_pellomar_model(const std::string& reference);

}  // namespace wendro::pellomar
