#pragma once
// The text tokenizer of the local embedding models: reads a `tokenizer.json`
// document (normaliser, pre-tokeniser, WordPiece or byte-level BPE model,
// post-processor, added tokens, truncation and padding) and turns texts into
// token ids with byte offsets into the input.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "wendro/core/result.hpp"

namespace lumolib::embedding {

struct Encoding {  // one encoded text
  std::vector<int64_t> ids, type_ids, attention_mask;
  std::vector<std::pair<size_t, size_t>> offsets;  // byte offsets into the input
  std::vector<std::string> tokens;

  size_t size() const { return ids.size(); }
};

// How encodings are padded: to the longest of a batch, or to a fixed length;
// on the right unless `left`.
struct PaddingSettings {
  std::string pad_token = "[PAD]";
  int64_t pad_id = 0;
  int64_t pad_type_id = 0;
  bool left = false;
  std::optional<size_t> fixed_length;        // none: the longest of the batch
  std::optional<size_t> pad_to_multiple_of;  // rounds the padded length up
};

// Copies share the loaded parts and keep their own truncation and padding. A
// default-made tokenizer holds nothing: encoding with it fails.
class Tokenizer {
 public:
  // Largest tokenizer.json that load_tokenizer_file reads.
  static constexpr std::uintmax_t kMaxFileBytes = 64ull << 20;

  static wendro::Result<Tokenizer> from_json(std::string_view tokenizer_json_text);

  // Encodes one text. With `add_special_tokens` the post-processor adds its
  // tokens (and truncation leaves room for them). Fails on text that is not
  // valid UTF-8.
  wendro::Result<Encoding> encode(std::string_view text, bool add_special_tokens = true) const;
  // Encodes every text, then pads them as the padding settings say.
  wendro::Result<std::vector<Encoding>> encode_batch(const std::vector<std::string>& texts,
                                                     bool add_special_tokens = true) const;

  // At most `max_length` tokens per text, special tokens included, cut at the
  // end (longest-first, right side); none: no truncation. A limit below the
  // number of special tokens keeps only those.
  void set_truncation(std::optional<size_t> max_length);
  // The same, refusing a limit that leaves no room beside the special tokens
  // the post-processor adds.
  wendro::Status set_truncation_checked(size_t max_length);
  std::optional<size_t> truncation() const;

  // Pads each batch to its longest sequence on the right: with the padding of
  // the loaded document when it had one, else "[PAD]" and its id (0 when the
  // vocabulary lacks it).
  void set_padding(bool enabled);
  void set_padding(const PaddingSettings& settings);
  const std::optional<PaddingSettings>& padding() const { return padding_; }

  // The id of a token of the vocabulary or of the added tokens.
  std::optional<int64_t> token_to_id(std::string_view token) const;
  std::optional<std::string> id_to_token(int64_t id) const;
  // Number of special tokens the post-processor adds to one text.
  size_t special_token_count() const;

  // The loaded document as `tokenizer.json` text, byte for byte, except that
  // its top-level `truncation` is null.
  std::string to_json_without_truncation() const;

  struct Pipeline;  // the loaded, immutable parts; shared between copies

 private:
  std::shared_ptr<const Pipeline> pipeline_;
  std::optional<size_t> truncation_;
  bool truncate_left_ = false;
  std::optional<PaddingSettings> padding_;
};

// Reads a tokenizer.json file (at most Tokenizer::kMaxFileBytes) and parses it.
wendro::Result<Tokenizer> load_tokenizer_file(const std::filesystem::path& path);

}  // namespace lumolib::embedding
