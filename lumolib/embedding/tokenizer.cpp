// The tokenizer: added tokens, the pipeline of normaliser, pre-tokeniser and
// model, post-processors, truncation, padding, and the document itself.
#include "lumolib/embedding/tokenizer.hpp"

#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>

#include "lumolib/embedding/tokenizer_parts.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/utf8.hpp"

namespace lumolib::embedding {

using detail::Json;
using detail::NText;
using wendro::fail;
using wendro::Result;

namespace {

// ---------------------------------------------------------------- post-processors

// Moves token offsets past the spaces a byte-level token starts or ends with.
void trim_byte_level_offsets(Encoding& encoding, bool add_prefix_space) {
  // Byte-level tokens write a space byte as a printable character, so that character counts as a
  // space here along with real whitespace.
  const char32_t space = detail::byte_level_char(' ');
  for (size_t i = 0; i < encoding.size(); ++i) {
    const auto chars = wendro::utf8::to_scalars(encoding.tokens[i]);
    auto is_space = [&](char32_t c) { return c == space || detail::uc_is_whitespace(c); };
    size_t leading = 0, trailing = 0;
    while (leading < chars.size() && is_space(chars[leading])) ++leading;
    while (trailing < chars.size() && is_space(chars[chars.size() - 1 - trailing])) ++trailing;
    auto& [start, end] = encoding.offsets[i];
    if (leading > 0) {
      // With add_prefix_space, one leading space on the first token may have been put there by the
      // pre-tokeniser and not by the text, so the start stays where it is. Elsewhere a token with
      // one leading space at 5..11 becomes 6..11.
      const bool first = i == 0 || start == 0;
      if (first && add_prefix_space && leading == 1) leading = 0;
      start = std::min(start + leading, end);
    }
    // Runs after the start has moved and is clamped to it, so a token of spaces only ends as an
    // empty span: 5..6 becomes 6..6. The comparison with trailing keeps the subtraction from
    // wrapping.
    if (trailing > 0 && end >= trailing) end = std::max(end - trailing, start);
  }
}

// One element of a template: either the place where the text's tokens go (sequence set, tokens
// empty) or a run of special tokens. The type id is given to whatever the piece puts out.
struct SpecialPiece {
  std::vector<std::pair<int64_t, std::string>> tokens;  // empty for the sequence itself
  int64_t type_id = 0;
  bool sequence = false;
};

// Lays the text's tokens out between special tokens.
void apply_template(Encoding& encoding, const std::vector<SpecialPiece>& pieces) {
  // Built in a fresh encoding and swapped in at the end, because the pieces read from the old one
  // while the new one grows.
  Encoding out;
  for (const auto& piece : pieces) {
    if (piece.sequence) {
      for (size_t i = 0; i < encoding.size(); ++i) {
        out.ids.push_back(encoding.ids[i]);
        // The type id comes from the template, replacing the one encode set; ids, mask and offsets
        // are carried over.
        out.type_ids.push_back(piece.type_id);
        out.attention_mask.push_back(encoding.attention_mask[i]);
        out.offsets.push_back(encoding.offsets[i]);
        out.tokens.push_back(std::move(encoding.tokens[i]));
      }
      continue;
    }
    for (const auto& [id, token] : piece.tokens) {
      out.ids.push_back(id);
      out.type_ids.push_back(piece.type_id);
      out.attention_mask.push_back(1);
      // Special tokens stand for no part of the text, hence the empty span 0..0, but they are
      // attended to, hence the mask of 1 above.
      out.offsets.emplace_back(0, 0);
      out.tokens.push_back(token);
    }
  }
  encoding = std::move(out);
}

// Counts what the template adds to a text. The sequence piece has no tokens of its own, so [CLS]
// text [SEP] gives 2.
size_t special_count(const std::vector<SpecialPiece>& pieces) {
  size_t n = 0;
  for (const auto& p : pieces) n += p.tokens.size();
  return n;
}

// Serves BertProcessing, RobertaProcessing and TemplateProcessing alike; they differ only in the
// pieces and the two flags.
class TemplateLikeProcessor final : public detail::PostProcessor {
 public:
  std::vector<SpecialPiece> single;
  bool trim_offsets = false, add_prefix_space = false;
  void process(Encoding& encoding, bool add_special_tokens) const override {
    // Trimming comes before the template, while index 0 is still the text's first token.
    // Afterwards a special token would stand there and the prefix space rule would apply to the
    // wrong one.
    if (trim_offsets) trim_byte_level_offsets(encoding, add_prefix_space);
    if (add_special_tokens) apply_template(encoding, single);
  }
  // Must equal what process adds when special tokens are asked for, since encode sets aside this
  // much room when it truncates.
  size_t added_tokens() const override { return special_count(single); }
};

// Changes offsets only. It adds no tokens, so the special token flag has no effect on it.
class ByteLevelProcessor final : public detail::PostProcessor {
 public:
  bool trim_offsets = true, add_prefix_space = true;
  void process(Encoding& encoding, bool) const override {
    if (trim_offsets) trim_byte_level_offsets(encoding, add_prefix_space);
  }
  size_t added_tokens() const override { return 0; }
};

// Runs its parts in document order on the same encoding, so each part sees the tokens the parts
// before it have added. The added counts sum up for the same reason.
class SequenceProcessor final : public detail::PostProcessor {
 public:
  std::vector<std::unique_ptr<detail::PostProcessor>> parts;
  void process(Encoding& encoding, bool add_special_tokens) const override {
    for (const auto& part : parts) part->process(encoding, add_special_tokens);
  }
  size_t added_tokens() const override {
    size_t n = 0;
    for (const auto& part : parts) n += part->added_tokens();
    return n;
  }
};

// A ["token", id] pair of BertProcessing and RobertaProcessing.
Result<std::pair<int64_t, std::string>> token_pair(const Json& node, std::string_view key, std::string_view where) {
  auto m = detail::json_member(node, key, where);
  if (!m) return tl::unexpected(m.error());
  const Json& p = **m;
  if (!p.is_array() || p.size() != 2 || !p[0].is_string() || !p[1].is_number_unsigned())
    return fail(std::string(where) + ": `" + std::string(key) + "` must be [token, id]");
  // The order is turned round: the JSON pair ["[CLS]", 101] becomes {101, "[CLS]"}, the order
  // SpecialPiece holds. Negative ids were refused by the unsigned check.
  return std::pair<int64_t, std::string>{p[1].get<int64_t>(), p[0].get<std::string>()};
}

// Resolves the template into ready pieces at load time, so a special token that is named but not
// defined fails here and not during encoding.
Result<std::vector<SpecialPiece>> read_template(const Json& node) {
  auto list = detail::json_member(node, "single", "TemplateProcessing");
  if (!list) return tl::unexpected(list.error());
  if (!(*list)->is_array()) return fail("TemplateProcessing: `single` must be a list");
  // Stays null when the document defines no special tokens. A template with only a Sequence piece
  // is still valid then; a SpecialToken piece is an error.
  const Json* specials = nullptr;
  if (auto it = node.find("special_tokens"); it != node.end() && !it->is_null()) {
    if (!it->is_object()) return fail("TemplateProcessing: `special_tokens` must be an object");
    specials = &*it;
  }
  std::vector<SpecialPiece> pieces;
  for (const auto& item : **list) {
    if (!item.is_object() || item.size() != 1)
      return fail("TemplateProcessing: each piece must be {\"Sequence\": …} or {\"SpecialToken\": …}");
    const auto first = item.begin();
    const std::string kind = first.key();
    const Json& body = first.value();
    SpecialPiece piece;
    auto type_id = detail::json_uint(body, "type_id", "TemplateProcessing", 0);
    auto id = detail::json_string(body, "id", "TemplateProcessing");
    if (!type_id) return tl::unexpected(type_id.error());
    if (!id) return tl::unexpected(id.error());
    piece.type_id = static_cast<int64_t>(*type_id);
    if (kind == "Sequence") {
      // An encoding is made from one text, so there is no sequence B to fill in.
      if (*id != "A") return fail("TemplateProcessing: the single template can only hold sequence A, not `" + *id + "`");
      piece.sequence = true;
    } else if (kind == "SpecialToken") {
      const Json* entry = nullptr;
      if (specials)
        if (auto it = specials->find(*id); it != specials->end()) entry = &*it;
      if (!entry) return fail("TemplateProcessing: missing special token `" + *id + "`");
      auto ids = entry->find("ids");
      auto tokens = entry->find("tokens");
      if (ids == entry->end() || tokens == entry->end() || !ids->is_array() || !tokens->is_array() ||
          ids->size() != tokens->size())
        return fail("TemplateProcessing: special token `" + *id + "` needs `ids` and `tokens` of the same length");
      // One named special token may stand for several ids; ids and tokens are paired by position
      // and all enter the same piece.
      for (size_t i = 0; i < ids->size(); ++i) {
        if (!(*ids)[i].is_number_unsigned() || !(*tokens)[i].is_string())
          return fail("TemplateProcessing: special token `" + *id + "` has an invalid id or token");
        piece.tokens.emplace_back((*ids)[i].get<int64_t>(), (*tokens)[i].get<std::string>());
      }
    } else {
      return fail("TemplateProcessing: unknown template piece `" + kind + "`");
    }
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

}  // namespace

namespace detail {

// Builds a post-processor from its JSON node by its type. An absent trim_offsets or
// add_prefix_space counts as true for the types that read them, and an unknown type is an error,
// not a processor that does nothing.
Result<std::unique_ptr<PostProcessor>> make_post_processor(const Json& node) {
  auto type = json_type(node, "post_processor");
  if (!type) return tl::unexpected(type.error());
  const std::string& t = *type;
  if (t == "BertProcessing" || t == "RobertaProcessing") {
    auto cls = token_pair(node, "cls", t);
    auto sep = token_pair(node, "sep", t);
    if (!cls) return tl::unexpected(cls.error());
    if (!sep) return tl::unexpected(sep.error());
    auto p = std::make_unique<TemplateLikeProcessor>();
    // The fixed layout is cls, text, sep, each with type id 0, so a text of 3 tokens comes out as
    // 5.
    p->single = {SpecialPiece{{*cls}, 0, false}, SpecialPiece{{}, 0, true}, SpecialPiece{{*sep}, 0, false}};
    // Only the Roberta form trims offsets; for Bert both flags keep their false defaults.
    if (t == "RobertaProcessing") {
      auto trim = json_bool(node, "trim_offsets", t, true);
      auto prefix = json_bool(node, "add_prefix_space", t, true);
      if (!trim) return tl::unexpected(trim.error());
      if (!prefix) return tl::unexpected(prefix.error());
      p->trim_offsets = *trim;
      p->add_prefix_space = *prefix;
    }
    return p;
  }
  if (t == "TemplateProcessing") {
    auto pieces = read_template(node);
    if (!pieces) return tl::unexpected(pieces.error());
    auto p = std::make_unique<TemplateLikeProcessor>();
    p->single = std::move(*pieces);
    return p;
  }
  if (t == "ByteLevel") {
    auto p = std::make_unique<ByteLevelProcessor>();
    auto trim = json_bool(node, "trim_offsets", t, true);
    auto prefix = json_bool(node, "add_prefix_space", t, true);
    if (!trim) return tl::unexpected(trim.error());
    if (!prefix) return tl::unexpected(prefix.error());
    p->trim_offsets = *trim;
    p->add_prefix_space = *prefix;
    return p;
  }
  if (t == "Sequence") {
    auto list = json_member(node, "processors", t);
    if (!list) return tl::unexpected(list.error());
    if (!(*list)->is_array()) return fail("Sequence: `processors` must be a list");
    auto p = std::make_unique<SequenceProcessor>();
    // Recurses for nested sequences. When called from build_pipeline the depth is bounded, because
    // scan_top_level has already refused deep nesting.
    for (const auto& item : **list) {
      auto part = make_post_processor(item);
      if (!part) return tl::unexpected(part.error());
      p->parts.push_back(std::move(*part));
    }
    return p;
  }
  return fail("unsupported post_processor type `" + t + "`");
}

}  // namespace detail

namespace {

// ---------------------------------------------------------------- added tokens

struct AddedToken {
  // The vocabulary id, which is unrelated to the token's position in the list; matches and splits
  // refer to the position.
  int64_t id;
  std::string content;
  // single_word refuses a match that touches a word character, lstrip and rstrip stretch the match
  // over neighbouring whitespace, and normalized selects the text form that is searched. special
  // supplies the default for normalized when the document leaves that out.
  bool single_word, lstrip, rstrip, normalized, special;
};

// The range includes whitespace taken in by lstrip and rstrip, so it can be longer than the
// pattern. The token is an index into the added token list, not an id.
struct AddedMatch {
  size_t start, end;  // bytes of the searched text
  size_t token;
};

// The added tokens searched in one text form (the input, or its normalised
// form), leftmost first and longest at each place.
class AddedTokenSet {
 public:
  void add(std::string pattern, size_t token) {
    // A normaliser can reduce a token's content to nothing; such a pattern has no first byte to
    // file it under and could not advance the search.
    if (pattern.empty()) return;
    by_first_byte_[static_cast<unsigned char>(pattern[0])].push_back({std::move(pattern), token});
  }
  bool empty() const {
    return std::all_of(by_first_byte_.begin(), by_first_byte_.end(), [](const auto& v) { return v.empty(); });
  }

  // Scans from left to right and compares only the patterns that share the current byte. The
  // matches come back in order and do not overlap, which split_on_added relies on. The tokens must
  // be the list whose indices were passed to add.
  std::vector<AddedMatch> find(std::string_view text, const std::vector<AddedToken>& tokens) const {
    std::vector<AddedMatch> found;
    size_t at = 0, last_end = 0;
    while (at < text.size()) {
      // Only a strictly longer pattern replaces the best one, so of two equal patterns the one
      // added first wins.
      const Entry* best = nullptr;
      for (const auto& e : by_first_byte_[static_cast<unsigned char>(text[at])])
        if (text.substr(at).starts_with(e.pattern) && (!best || e.pattern.size() > best->pattern.size())) best = &e;
      if (!best) {
        ++at;
        continue;
      }
      size_t start = at, end = at + best->pattern.size();
      const AddedToken& token = tokens[best->token];
      // A refused match is passed over whole: the search goes on behind it and tries no shorter
      // token at that place. A single_word token cat is thus not found in cats.
      if (token.single_word && (word_before(text, start) || word_after(text, end))) {
        at = end;
        continue;
      }
      // Bounded by the end of the previous match, which may already have taken the same spaces
      // through its rstrip. With that end at 5 and the spaces starting at 3, the match starts at
      // 5.
      if (token.lstrip) start = std::max(last_end, space_run_before(text, start));
      if (token.rstrip) end = space_run_after(text, end);
      found.push_back({start, end, best->token});
      last_end = at = end;
    }
    return found;
  }

 private:
  struct Entry {
    std::string pattern;
    size_t token;
  };
  // One bucket for each byte value, so an index made from an unsigned char is in range.
  std::array<std::vector<Entry>, 256> by_first_byte_;

  static bool is_word(char32_t c) { return c == U'_' || detail::uc_is_alphanumeric(c); }
  // Needs at to be above 0. Steps back over UTF-8 continuation bytes to the first byte of the
  // character that ends at that position.
  static size_t previous_char(std::string_view text, size_t at) {
    size_t p = at - 1;
    while (p > 0 && wendro::utf8::is_continuation(static_cast<unsigned char>(text[p]))) --p;
    return p;
  }
  static bool word_before(std::string_view text, size_t at) {
    if (at == 0) return false;
    return is_word(wendro::utf8::decode(text, previous_char(text, at)).scalar);
  }
  static bool word_after(std::string_view text, size_t at) {
    return at < text.size() && is_word(wendro::utf8::decode(text, at).scalar);
  }
  static size_t space_run_before(std::string_view text, size_t at) {
    while (at > 0) {
      const size_t p = previous_char(text, at);
      if (!detail::uc_is_whitespace(wendro::utf8::decode(text, p).scalar)) break;
      at = p;
    }
    return at;
  }
  static size_t space_run_after(std::string_view text, size_t at) {
    while (at < text.size()) {
      const auto d = wendro::utf8::decode(text, at);
      if (!detail::uc_is_whitespace(d.scalar)) break;
      at += d.length;
    }
    return at;
  }
};

// ---------------------------------------------------------------- the document

// Where the top-level members of a JSON object text lie. Walks the text
// without recursion and refuses a hostile nesting depth; a malformed text is
// left to the JSON reader to describe.
struct TopLevel {
  // Stays 0 when the text does not begin with an object. Together with the truncation range it
  // lets to_json_without_truncation edit the source text in place of writing the document anew.
  size_t open = 0;  // the position after the opening brace
  std::optional<std::pair<size_t, size_t>> truncation;  // the value's bytes
};

// The 128th nested level is accepted and the 129th refused.
constexpr size_t kMaxDepth = 128;

// Two passes: the first measures nesting over the whole text, the second walks the outermost
// object to find repeated names and the bytes of truncation. Where the second meets malformed text
// it returns what it has, since build_pipeline parses the same text next and reports the error.
Result<TopLevel> scan_top_level(std::string_view s) {
  size_t depth = 0;
  for (size_t at = 0; at < s.size(); ++at) {
    const char c = s[at];
    // Strings are skipped so that brackets inside them do not count. A backslash advances by two,
    // which keeps an escaped quote from ending the string.
    if (c == '"') {
      ++at;
      while (at < s.size() && s[at] != '"') at += s[at] == '\\' ? 2 : 1;
    } else if (c == '{' || c == '[') {
      if (++depth > kMaxDepth) return fail("recursion limit exceeded");
    } else if ((c == '}' || c == ']') && depth > 0) {
      // A surplus closing bracket is ignored, so the depth cannot wrap below zero.
      --depth;
    }
  }
  TopLevel top;
  size_t i = s.starts_with("\xEF\xBB\xBF") ? 3 : 0;  // a byte order mark, which the JSON reader skips
  auto skip_space = [&] {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  };
  auto skip_string = [&] {  // at the opening quote
    ++i;
    while (i < s.size() && s[i] != '"') i += s[i] == '\\' ? 2 : 1;
    // Clamped because an unterminated string, or a backslash as the last character, would carry
    // the position past the end.
    i = std::min(i + 1, s.size());
  };
  skip_space();
  if (i >= s.size() || s[i] != '{') return top;
  top.open = ++i;
  std::set<std::string> keys;
  while (true) {
    skip_space();
    if (i >= s.size() || s[i] != '"') return top;
    const size_t key_start = i;
    skip_string();
    std::string key;
    try {
      // Names are decoded before they are compared, so one written with unicode escapes counts as
      // the same name as its plain spelling, both for repeats and for finding truncation.
      key = Json::parse(s.substr(key_start, i - key_start)).get<std::string>();
    } catch (const std::exception&) {
      return top;
    }
    // Json::parse does not reject repeated names, so this is where they are caught. It also means
    // there is at most one truncation value to replace.
    if (!keys.insert(key).second) return fail("duplicate field `" + key + "`");
    skip_space();
    if (i >= s.size() || s[i] != ':') return top;
    ++i;
    skip_space();
    const size_t value_start = i;
    if (i >= s.size()) return top;
    if (s[i] == '"') {
      skip_string();
    } else if (s[i] == '{' || s[i] == '[') {
      // The first character opens the container, so the depth is at least 1 before a closing
      // bracket is met and the loop stops at the matching end. Whether the bracket kinds agree is
      // left to the parser.
      size_t depth = 0;
      while (i < s.size()) {
        const char c = s[i];
        if (c == '"') {
          skip_string();
          continue;
        }
        if (c == '{' || c == '[') {
          ++depth;
        } else if (c == '}' || c == ']') {
          --depth;
        }
        ++i;
        if (depth == 0) break;
      }
    } else {
      while (i < s.size() && std::string_view(",}] \t\n\r").find(s[i]) == std::string_view::npos) ++i;
    }
    // Covers the value's bytes alone, without the whitespace on either side, so replacing them
    // leaves the surrounding text valid.
    if (key == "truncation") top.truncation = std::pair{value_start, i};
    skip_space();
    if (i >= s.size() || s[i] != ',') return top;
    ++i;
  }
}

}  // namespace

// What one tokenizer document yields. After build_pipeline the model is set, while normaliser,
// pre-tokeniser and post-processor are null if the document has none. The byte positions in top
// refer to source, so the two belong together. The settings a caller can change live in the
// Tokenizer itself.
struct Tokenizer::Pipeline {
  std::string source;
  TopLevel top;
  std::vector<AddedToken> added;
  // The first set is searched in the input as given, the second in the pieces left over once these
  // are normalised.
  AddedTokenSet raw_set, normalized_set;
  std::unordered_map<std::string, int64_t> added_ids;
  std::unordered_map<int64_t, std::string> added_by_id;
  std::unique_ptr<detail::Normalizer> normalizer;
  std::unique_ptr<detail::PreTokenizer> pre_tokenizer;
  std::unique_ptr<detail::Model> model;
  std::unique_ptr<detail::PostProcessor> post_processor;
  // The document's own padding, kept apart from the Tokenizer's current one so that set_padding
  // can bring it back after padding was switched off.
  std::optional<PaddingSettings> padding;
};

namespace {

// An empty optional means no padding and is not an error; it is what an absent or null member
// gives.
Result<std::optional<PaddingSettings>> read_padding(const Json& doc) {
  auto it = doc.find("padding");
  if (it == doc.end() || it->is_null()) return std::optional<PaddingSettings>();
  const Json& p = *it;
  if (!p.is_object()) return fail("`padding` must be an object or null");
  PaddingSettings settings;
  // BatchLongest, like an absent strategy, leaves fixed_length unset. That is how encode and
  // encode_batch tell the two kinds apart.
  if (auto s = p.find("strategy"); s != p.end() && !s->is_null()) {
    if (s->is_object() && s->contains("Fixed") && (*s)["Fixed"].is_number_unsigned())
      settings.fixed_length = (*s)["Fixed"].get<size_t>();
    else if (!(s->is_string() && s->get<std::string>() == "BatchLongest"))
      return fail("padding: `strategy` must be \"BatchLongest\" or {\"Fixed\": n}");
  }
  auto direction = detail::json_string(p, "direction", "padding", "Right");
  // An explicit null counts as absent. Both become 0, which further down leaves pad_to_multiple_of
  // unset.
  auto multiple = p.contains("pad_to_multiple_of") && !p["pad_to_multiple_of"].is_null()
                      ? detail::json_uint(p, "pad_to_multiple_of", "padding")
                      : Result<uint64_t>(0);
  auto pad_id = detail::json_uint(p, "pad_id", "padding", 0);
  auto pad_type_id = detail::json_uint(p, "pad_type_id", "padding", 0);
  auto pad_token = detail::json_string(p, "pad_token", "padding", "[PAD]");
  if (!direction) return tl::unexpected(direction.error());
  if (!multiple) return tl::unexpected(multiple.error());
  if (!pad_id) return tl::unexpected(pad_id.error());
  if (!pad_type_id) return tl::unexpected(pad_type_id.error());
  if (!pad_token) return tl::unexpected(pad_token.error());
  if (*direction != "Right" && *direction != "Left") return fail("padding: `direction` must be \"Left\" or \"Right\"");
  settings.left = *direction == "Left";
  if (*multiple > 0) settings.pad_to_multiple_of = *multiple;
  settings.pad_id = static_cast<int64_t>(*pad_id);
  settings.pad_type_id = static_cast<int64_t>(*pad_type_id);
  settings.pad_token = *pad_token;
  return std::optional<PaddingSettings>(settings);
}

struct LoadedTruncation {
  std::optional<size_t> max_length;
  bool left = false;
};

// An absent or null member gives no limit. The strategy is checked but not kept, because the
// strategies differ only in how they share a cut between two texts and one text is encoded here.
Result<LoadedTruncation> read_truncation(const Json& doc) {
  LoadedTruncation t;
  auto it = doc.find("truncation");
  if (it == doc.end() || it->is_null()) return t;
  if (!it->is_object()) return fail("`truncation` must be an object or null");
  auto max_length = detail::json_uint(*it, "max_length", "truncation");
  auto direction = detail::json_string(*it, "direction", "truncation", "Right");
  auto strategy = detail::json_string(*it, "strategy", "truncation", "LongestFirst");
  if (!max_length) return tl::unexpected(max_length.error());
  if (!direction) return tl::unexpected(direction.error());
  if (!strategy) return tl::unexpected(strategy.error());
  if (*direction != "Right" && *direction != "Left")
    return fail("truncation: `direction` must be \"Left\" or \"Right\"");
  if (*strategy != "LongestFirst" && *strategy != "OnlyFirst" && *strategy != "OnlySecond")
    return fail("truncation: unknown `strategy` `" + *strategy + "`");
  t.max_length = *max_length;
  t.left = *direction == "Left";
  return t;
}

Result<std::vector<AddedToken>> read_added_tokens(const Json& doc) {
  std::vector<AddedToken> out;
  auto it = doc.find("added_tokens");
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_array()) return fail("`added_tokens` must be a list");
  for (const auto& t : *it) {
    constexpr std::string_view where = "added token";
    auto id = detail::json_uint(t, "id", where);
    auto content = detail::json_string(t, "content", where);
    auto single_word = detail::json_bool(t, "single_word", where, false);
    auto lstrip = detail::json_bool(t, "lstrip", where, false);
    auto rstrip = detail::json_bool(t, "rstrip", where, false);
    auto special = detail::json_bool(t, "special", where, false);
    if (!id) return tl::unexpected(id.error());
    if (!content) return tl::unexpected(content.error());
    if (!single_word) return tl::unexpected(single_word.error());
    if (!lstrip) return tl::unexpected(lstrip.error());
    if (!rstrip) return tl::unexpected(rstrip.error());
    if (!special) return tl::unexpected(special.error());
    // Special tokens are by default searched in the raw input and the others in normalised text.
    // The default depends on special, so this is read after that value has been checked.
    auto normalized = detail::json_bool(t, "normalized", where, !*special);
    if (!normalized) return tl::unexpected(normalized.error());
    if (content->empty()) return fail("an added token has empty `content`");
    if (!wendro::utf8::valid(*content)) return fail("an added token is not valid UTF-8");
    out.push_back({static_cast<int64_t>(*id), *content, *single_word, *lstrip, *rstrip, *normalized, *special});
  }
  return out;
}

// Builds everything from the document text or returns the first error. The truncation argument is
// written only after the last check has passed, so it is untouched on failure.
Result<std::shared_ptr<Tokenizer::Pipeline>> build_pipeline(std::string_view text, LoadedTruncation& truncation) {
  auto p = std::make_shared<Tokenizer::Pipeline>();
  // Comes before the parse and before the builders, so the nesting limit holds for everything that
  // walks the document afterwards.
  auto top = scan_top_level(text);
  if (!top) return tl::unexpected(top.error());
  p->top = *top;
  Json doc;
  try {
    doc = Json::parse(text);
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
  if (!doc.is_object()) return fail("the document must be a JSON object");
  auto model = detail::json_member(doc, "model", "tokenizer");
  if (!model) return tl::unexpected(model.error());
  auto built_model = detail::make_model(**model);
  if (!built_model) return tl::unexpected(built_model.error());
  p->model = std::move(*built_model);
  if (auto it = doc.find("normalizer"); it != doc.end() && !it->is_null()) {
    auto n = detail::make_normalizer(*it);
    if (!n) return tl::unexpected(n.error());
    p->normalizer = std::move(*n);
  }
  if (auto it = doc.find("pre_tokenizer"); it != doc.end() && !it->is_null()) {
    auto n = detail::make_pre_tokenizer(*it);
    if (!n) return tl::unexpected(n.error());
    p->pre_tokenizer = std::move(*n);
  }
  if (auto it = doc.find("post_processor"); it != doc.end() && !it->is_null()) {
    auto n = detail::make_post_processor(*it);
    if (!n) return tl::unexpected(n.error());
    p->post_processor = std::move(*n);
  }
  if (auto it = doc.find("decoder"); it != doc.end() && !it->is_null()) {
    auto type = detail::json_type(*it, "decoder");  // kept as data; only its shape is checked
    if (!type) return tl::unexpected(type.error());
  }
  auto added = read_added_tokens(doc);
  if (!added) return tl::unexpected(added.error());
  p->added = std::move(*added);
  for (size_t i = 0; i < p->added.size(); ++i) {
    const auto& t = p->added[i];
    // If two entries share a content or an id, the later one wins in these maps.
    p->added_ids[t.content] = t.id;
    p->added_by_id[t.id] = t.content;
    if (!t.normalized || !p->normalizer) {
      (t.normalized ? p->normalized_set : p->raw_set).add(t.content, i);
    } else {
      // The pattern goes through the same normaliser as the text it is searched in. With a
      // lowercasing normaliser the token ABC is filed as abc; left as it is, it would not be
      // found.
      NText n = detail::ntext_from_utf8(t.content);
      p->normalizer->apply(n);
      p->normalized_set.add(detail::ntext_to_utf8(n), i);
    }
  }
  auto padding = read_padding(doc);
  if (!padding) return tl::unexpected(padding.error());
  p->padding = *padding;
  auto trunc = read_truncation(doc);
  if (!trunc) return tl::unexpected(trunc.error());
  truncation = *trunc;
  // Kept as an exact copy, since the positions in top index into these bytes.
  p->source = std::string(text);
  return p;
}

struct Split {
  NText text;
  std::optional<size_t> added;  // the added token this piece is
};

// Cuts `text` at the matches of `set`; the pieces between keep `text`'s
// characters.
void split_on_added(NText text, const AddedTokenSet& set, const std::vector<AddedToken>& tokens,
                    std::vector<Split>& out) {
  if (set.empty()) {
    out.push_back({std::move(text), std::nullopt});
    return;
  }
  std::vector<size_t> starts;
  // Matches are found in UTF-8 bytes but the pieces are cut in characters; starts holds each
  // character's first byte. If a two-byte character is followed by a three-byte token, the match
  // at bytes 2..5 becomes characters 1..4.
  const std::string utf8 = detail::ntext_to_utf8(text, &starts);
  auto char_at = [&](size_t byte) {
    return static_cast<size_t>(std::lower_bound(starts.begin(), starts.end(), byte) - starts.begin());
  };
  auto slice = [&](size_t from, size_t to) {
    return NText(text.begin() + static_cast<std::ptrdiff_t>(from), text.begin() + static_cast<std::ptrdiff_t>(to));
  };
  size_t last = 0;
  for (const auto& m : set.find(utf8, tokens)) {
    const size_t from = char_at(m.start), to = char_at(m.end);
    // Text between matches is put out only when there is some, so two adjacent added tokens leave
    // no empty piece between them.
    if (last < from) out.push_back({slice(last, from), std::nullopt});
    out.push_back({slice(from, to), m.token});
    last = to;
  }
  if (last < text.size()) out.push_back({slice(last, text.size()), std::nullopt});
}

// Lengthens only; an encoding that already has the length or more is left alone. The five lists
// are padded on the same side by the same amount, so they stay parallel, and the mask of 0 marks
// the padding.
void pad_encoding(Encoding& e, size_t length, const PaddingSettings& p) {
  if (e.size() >= length) return;
  const size_t n = length - e.size();
  auto at = [&](auto& v) { return p.left ? v.begin() : v.end(); };
  e.ids.insert(at(e.ids), n, p.pad_id);
  e.type_ids.insert(at(e.type_ids), n, p.pad_type_id);
  e.attention_mask.insert(at(e.attention_mask), n, 0);
  e.offsets.insert(at(e.offsets), n, std::pair<size_t, size_t>{0, 0});
  e.tokens.insert(at(e.tokens), n, p.pad_token);
}

// Keeps the first tokens, or the last ones when left is set: of 1 2 3 4 5 with keep 3, the right
// cut leaves 1 2 3 and the left cut 3 4 5.
void truncate_encoding(Encoding& e, size_t keep, bool left) {
  if (e.size() <= keep) return;
  auto cut = [&](auto& v) {
    if (left)
      v.erase(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() - keep));
    else
      v.resize(keep);
  };
  cut(e.ids);
  cut(e.type_ids);
  cut(e.attention_mask);
  cut(e.offsets);
  cut(e.tokens);
}

}  // namespace

Result<Tokenizer> Tokenizer::from_json(std::string_view tokenizer_json_text) {
  LoadedTruncation truncation;
  auto pipeline = build_pipeline(tokenizer_json_text, truncation);
  if (!pipeline) return tl::unexpected(std::move(pipeline.error()).context("invalid tokenizer.json"));
  Tokenizer t;
  // Truncation and padding are copied into the tokenizer, so the setters change its own settings
  // and leave the pipeline as loaded.
  t.pipeline_ = std::move(*pipeline);
  t.truncation_ = truncation.max_length;
  t.truncate_left_ = truncation.left;
  t.padding_ = t.pipeline_->padding;
  return t;
}

// Runs in a fixed order: cut out added tokens, normalise, pre-tokenise, run the model, truncate,
// post-process, pad. Truncation precedes the post-processor so that special tokens are not cut
// off, and padding comes last because it needs the final length.
Result<Encoding> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  if (!pipeline_) return fail("no tokenizer is loaded");
  if (auto bad = wendro::utf8::find_invalid(text)) return fail("the text is not valid UTF-8: " + *bad);
  const Pipeline& p = *pipeline_;

  // Pieces between the added tokens matched in the input are normalised, then
  // searched for the added tokens that match normalised text.
  std::vector<Split> ordered;
  {
    std::vector<Split> all;
    // Tokens of the raw set are taken out before normalisation, so the normaliser cannot alter
    // them.
    split_on_added(detail::ntext_from_utf8(text), p.raw_set, p.added, all);
    for (auto& s : all) {
      if (s.added) {
        ordered.push_back(std::move(s));
        continue;
      }
      if (p.normalizer) p.normalizer->apply(s.text);
      split_on_added(std::move(s.text), p.normalized_set, p.added, ordered);
    }
  }

  std::vector<detail::Token> tokens;
  std::vector<NText> words;
  for (auto& s : ordered) {
    // A piece can be empty after normalisation and then yields no token.
    if (s.text.empty()) continue;
    if (s.added) {
      // An added token bypasses the pre-tokeniser and the model. Its offsets come from the matched
      // characters, including whitespace it took in, while its value is the content from the
      // document.
      const auto [start, end] = detail::ntext_span(s.text, 0, s.text.size());
      const auto& t = p.added[*s.added];
      tokens.push_back({t.id, t.content, start, end});
      continue;
    }
    words.clear();
    if (p.pre_tokenizer)
      p.pre_tokenizer->split(std::move(s.text), words);
    else
      words.push_back(std::move(s.text));
    for (const auto& w : words) {
      if (w.empty()) continue;
      // The model appends to the shared list, which keeps the tokens in text order across words
      // and added tokens.
      if (auto st = p.model->tokenize(w, tokens); !st) return tl::unexpected(st.error());
    }
  }

  Encoding e;
  for (auto* v : {&e.ids, &e.type_ids, &e.attention_mask}) v->reserve(tokens.size() + 4);
  e.offsets.reserve(tokens.size() + 4);
  e.tokens.reserve(tokens.size() + 4);
  for (auto& t : tokens) {
    e.ids.push_back(t.id);
    e.type_ids.push_back(0);
    e.attention_mask.push_back(1);
    e.offsets.emplace_back(t.start, t.end);
    e.tokens.push_back(std::move(t.value));
  }
  if (truncation_) {
    // Leaves room for what the post-processor adds: a limit of 8 with 2 special tokens keeps 6. A
    // limit not above the special count keeps 0 tokens of the text, where a plain subtraction
    // would wrap.
    const size_t added = add_special_tokens ? special_token_count() : 0;
    truncate_encoding(e, *truncation_ > added ? *truncation_ - added : 0, truncate_left_);
  }
  if (p.post_processor) p.post_processor->process(e, add_special_tokens);
  // Only a fixed length can be applied to a single text. Padding to the longest needs the whole
  // batch and is done in encode_batch.
  if (padding_ && padding_->fixed_length) {
    // The length is rounded up to the next multiple when one is set: 10 with a multiple of 8 gives
    // (10 + 7) / 8 * 8 = 16.
    size_t length = *padding_->fixed_length;
    if (padding_->pad_to_multiple_of && *padding_->pad_to_multiple_of > 0)
      length = (length + *padding_->pad_to_multiple_of - 1) / *padding_->pad_to_multiple_of * *padding_->pad_to_multiple_of;
    pad_encoding(e, length, *padding_);
  }
  return e;
}

// Returns one encoding per text in the same order. The first text that fails ends the call, and
// the encodings already made are dropped.
Result<std::vector<Encoding>> Tokenizer::encode_batch(const std::vector<std::string>& texts,
                                                      bool add_special_tokens) const {
  std::vector<Encoding> out;
  out.reserve(texts.size());
  size_t longest = 0;
  for (const auto& text : texts) {
    auto e = encode(text, add_special_tokens);
    if (!e) return tl::unexpected(e.error());
    longest = std::max(longest, e->size());
    out.push_back(std::move(*e));
  }
  // With a fixed length, encode has already padded each text. Otherwise the longest is measured
  // after truncation and special tokens: lengths 5 and 9 are both padded to 9, or to 16 with a
  // multiple of 8.
  if (padding_ && !padding_->fixed_length) {
    size_t length = longest;
    if (padding_->pad_to_multiple_of && *padding_->pad_to_multiple_of > 0)
      length = (length + *padding_->pad_to_multiple_of - 1) / *padding_->pad_to_multiple_of * *padding_->pad_to_multiple_of;
    for (auto& e : out) pad_encoding(e, length, *padding_);
  }
  return out;
}

// An empty value turns truncation off. The side is reset too, so a document that cuts on the left
// cuts on the right from here on.
void Tokenizer::set_truncation(std::optional<size_t> max_length) {
  truncation_ = max_length;
  truncate_left_ = false;
}

// Asks for room for at least one token of the text: with 2 special tokens a limit of 2 is refused
// and 3 accepted. On refusal the earlier setting stays in force.
wendro::Status Tokenizer::set_truncation_checked(size_t max_length) {
  const size_t added = special_token_count();
  if (max_length <= added)
    return fail("truncation to " + std::to_string(max_length) + " tokens leaves no room beside the " +
                std::to_string(added) + " special tokens");
  set_truncation(max_length);
  return {};
}

std::optional<size_t> Tokenizer::truncation() const { return truncation_; }

void Tokenizer::set_padding(bool enabled) {
  if (!enabled) {
    padding_.reset();
    return;
  }
  // The document's pad token, id and side are reused, but its fixed length is dropped, so
  // switching padding on this way pads to the longest of a batch.
  if (pipeline_ && pipeline_->padding) {
    padding_ = pipeline_->padding;
    padding_->fixed_length.reset();
    return;
  }
  PaddingSettings settings;
  // With no padding in the document, the default pad token is looked up in the vocabulary; id 0 is
  // used if it is unknown.
  settings.pad_id = token_to_id(settings.pad_token).value_or(0);
  padding_ = settings;
}

void Tokenizer::set_padding(const PaddingSettings& settings) { padding_ = settings; }

// Added tokens are asked before the model, so an added token's id takes precedence over a
// vocabulary entry with the same text. id_to_token looks up in the same order.
std::optional<int64_t> Tokenizer::token_to_id(std::string_view token) const {
  if (!pipeline_) return std::nullopt;
  if (auto it = pipeline_->added_ids.find(std::string(token)); it != pipeline_->added_ids.end()) return it->second;
  return pipeline_->model->token_to_id(token);
}

std::optional<std::string> Tokenizer::id_to_token(int64_t id) const {
  if (!pipeline_) return std::nullopt;
  if (auto it = pipeline_->added_by_id.find(id); it != pipeline_->added_by_id.end()) return it->second;
  return pipeline_->model->id_to_token(id);
}

// The number is the same whether or not a given encode call adds special tokens; encode uses it
// only when it does.
size_t Tokenizer::special_token_count() const {
  return pipeline_ && pipeline_->post_processor ? pipeline_->post_processor->added_tokens() : 0;
}

// Splices the original text in place of writing the parsed document out again, so the bytes
// outside the truncation value come back unchanged.
std::string Tokenizer::to_json_without_truncation() const {
  if (!pipeline_) return {};
  const Pipeline& p = *pipeline_;
  if (p.top.truncation) {
    const auto [begin, end] = *p.top.truncation;
    return p.source.substr(0, begin) + "null" + p.source.substr(end);
  }
  // The comma after null is valid because another member is certain to follow: build_pipeline
  // refuses a document without model.
  return p.source.substr(0, p.top.open) + "\"truncation\":null," + p.source.substr(p.top.open);
}

Result<Tokenizer> load_tokenizer_file(const std::filesystem::path& path) {
  // The size limit is applied while reading, before the text reaches the parser.
  auto bytes = wendro::files::read_file(path, {.max_size = Tokenizer::kMaxFileBytes});
  if (!bytes) return fail("Failed to read " + path.string() + ": " + bytes.error().to_string());
  return Tokenizer::from_json(*bytes);
}

}  // namespace lumolib::embedding
