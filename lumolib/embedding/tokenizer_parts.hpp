#pragma once
// Inside the tokenizer: text that remembers where each character came from,
// and the components a tokenizer.json document names. Only the tokenizer's
// own files include this header.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "lumolib/embedding/tokenizer.hpp"
#include "wendro/core/result.hpp"

namespace lumolib::embedding::detail {

using Json = nlohmann::json;

// One character of a normalised text and the byte range of the input it
// stands for. Characters inserted by a rule take the range of the character
// they stand beside.
struct NChar {
  char32_t c;
  size_t start, end;
};
using NText = std::vector<NChar>;

// The characters of valid UTF-8 text, each with its own byte range.
NText ntext_from_utf8(std::string_view text, size_t base = 0);
// The UTF-8 form; `char_starts` (when given) receives each character's byte
// position in it, plus the total length at the end.
std::string ntext_to_utf8(const NText& text, std::vector<size_t>* char_starts = nullptr);
// The input byte range that characters [from, to) stand for.
std::pair<size_t, size_t> ntext_span(const NText& text, size_t from, size_t to);

// ---- Unicode classes, as the rules of tokenizer.json mean them ----
bool uc_is_whitespace(char32_t c);   // White_Space
bool uc_is_punctuation(char32_t c);  // ASCII punctuation or a P* category
bool uc_is_numeric(char32_t c);      // Nd, Nl or No
bool uc_is_alphanumeric(char32_t c);
bool uc_is_control(char32_t c);      // Cc, Cf, Cs, Co or Cn, but not \t \n \r
bool uc_is_nonspacing_mark(char32_t c);
bool uc_is_cjk(char32_t c);
// The full lower-case mapping of one character.
void uc_append_lower(char32_t c, std::u32string& out);

// ---- reading component records ----
// A component's `type`, or a failure naming what lacks one.
wendro::Result<std::string> json_type(const Json& node, std::string_view what);
// A member: absent (or null) members give `fallback` when there is one.
wendro::Result<bool> json_bool(const Json& node, std::string_view key, std::string_view where,
                               std::optional<bool> fallback = std::nullopt);
wendro::Result<std::string> json_string(const Json& node, std::string_view key, std::string_view where,
                                        std::optional<std::string> fallback = std::nullopt);
wendro::Result<uint64_t> json_uint(const Json& node, std::string_view key, std::string_view where,
                                   std::optional<uint64_t> fallback = std::nullopt);
wendro::Result<const Json*> json_member(const Json& node, std::string_view key, std::string_view where);
// A pattern member: {"String": text} (matched literally) or {"Regex": pattern}.
wendro::Result<std::string> json_pattern(const Json& node, std::string_view key, std::string_view where);

// ---- components ----
class Normalizer {
 public:
  virtual ~Normalizer() = default;
  virtual void apply(NText& text) const = 0;
};

class PreTokenizer {
 public:
  virtual ~PreTokenizer() = default;
  // Splits one piece, appending the new pieces (empty ones are dropped later).
  virtual void split(NText piece, std::vector<NText>& out) const = 0;
};

struct Token {
  int64_t id;
  std::string value;
  size_t start, end;  // input bytes
};

class Model {
 public:
  virtual ~Model() = default;
  virtual wendro::Status tokenize(const NText& piece, std::vector<Token>& out) const = 0;
  virtual std::optional<int64_t> token_to_id(std::string_view token) const = 0;
  virtual std::optional<std::string> id_to_token(int64_t id) const = 0;
};

class PostProcessor {
 public:
  virtual ~PostProcessor() = default;
  virtual void process(Encoding& encoding, bool add_special_tokens) const = 0;
  virtual size_t added_tokens() const = 0;
};

wendro::Result<std::unique_ptr<Normalizer>> make_normalizer(const Json& node);
wendro::Result<std::unique_ptr<Normalizer>> make_precompiled_normalizer(const Json& node);
wendro::Result<std::unique_ptr<PreTokenizer>> make_pre_tokenizer(const Json& node);
wendro::Result<std::unique_ptr<Model>> make_model(const Json& node);
wendro::Result<std::unique_ptr<PostProcessor>> make_post_processor(const Json& node);

// Maps each byte to the printable character the byte-level rules use for it.
char32_t byte_level_char(unsigned char byte);

}  // namespace lumolib::embedding::detail
