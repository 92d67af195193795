#pragma once
// STAND-IN for the tokenizer.json tokenizer that is being built on its own
// branch: the same interface, enough of it for the embedding tests' fixture
// (BertNormalizer lower-casing, whitespace and punctuation splitting,
// WordPiece, [CLS]/[SEP] around the sequence). The build uses it only while
// lumolib/embedding/tokenizer.cpp does not exist.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendro/core/result.hpp"

namespace lumolib::embedding {

struct Encoding {
  std::vector<int64_t> ids, type_ids, attention_mask;
  std::vector<std::pair<size_t, size_t>> offsets;
  std::vector<std::string> tokens;
};

class Tokenizer {
 public:
  static wendro::Result<Tokenizer> from_json(std::string_view tokenizer_json_text);
  wendro::Result<Encoding> encode(std::string_view text, bool add_special_tokens = true) const;
  wendro::Result<std::vector<Encoding>> encode_batch(const std::vector<std::string>& texts,
                                                     bool add_special_tokens = true) const;
  void set_truncation(std::optional<size_t> max_length) { max_length_ = max_length; }
  void set_padding(bool enabled) { padding_ = enabled; }
  std::string to_json_without_truncation() const { return json_; }
  std::optional<int64_t> token_to_id(std::string_view token) const;

 private:
  std::string json_;
  std::map<std::string, int64_t, std::less<>> vocab_;
  std::string unk_ = "[UNK]";
  std::string prefix_ = "##";
  bool lowercase_ = true;
  std::optional<size_t> max_length_;
  bool padding_ = false;
};

wendro::Result<Tokenizer> load_tokenizer_file(const std::filesystem::path& path);

}  // namespace lumolib::embedding
