// The `Precompiled` normaliser of Unigram tokenizers (XLM-RoBERTa and other
// SentencePiece conversions): a character map compiled into a double-array
// trie over UTF-8 bytes, shipped base64-encoded in tokenizer.json. Each
// grapheme (or, when the map has no entry for it, each of its characters) is
// replaced by the map's text for it.
#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "lumolib/embedding/tokenizer_parts.hpp"

namespace lumolib::embedding::detail {

using wendro::fail;
using wendro::Result;

namespace {

// Decodes a base64 character map into two tables and rewrites text with them. The factory reads a
// little-endian byte count, fills `units` with the trie that follows and `normalized` with the
// remaining bytes; an empty map leaves both empty, and apply() then returns the text untouched.
// Otherwise apply() walks the text grapheme by grapheme and asks transform() for a replacement,
// first for the whole grapheme, then for each of its characters. transform() starts at `units[0]`,
// so it may run only when `units` is non-empty, which apply() checks first.
std::optional<std::string> base64_decode(std::string_view in) {
  // Both the standard and the URL-safe alphabet are accepted; -1 marks any other character and
  // makes the whole decode fail.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=' || c == '\n' || c == '\r') continue;
    const int v = value(c);
    if (v < 0) return std::nullopt;
    // Old bits may fall off the top of the buffer, since only the low `bits` bits are still
    // needed. "TQ" gives 19 and 16, so the buffer is 1232; 1232 >> 4 is 77, 'M', and the last four
    // bits are dropped.
    buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xff));
    }
  }
  return out;
}

class PrecompiledNormalizer final : public Normalizer {
 public:
  std::vector<std::uint32_t> units;
  std::string normalized;

  void apply(NText& text) const override {
    if (units.empty() || text.empty()) return;
    NText out;
    out.reserve(text.size());
    size_t g = 0;
    while (g < text.size()) {
      // One grapheme: [g, end).
      size_t end = g + 1;
      // The break state must start at zero for each grapheme, because the library carries context
      // from pair to pair in it.
      utf8proc_int32_t state = 0;
      while (end < text.size() &&
             !utf8proc_grapheme_break_stateful(static_cast<utf8proc_int32_t>(text[end - 1].c),
                                               static_cast<utf8proc_int32_t>(text[end].c), &state))
        ++end;
      const NText grapheme(text.begin() + static_cast<std::ptrdiff_t>(g), text.begin() + static_cast<std::ptrdiff_t>(end));
      const std::string bytes = ntext_to_utf8(grapheme);
      // Only graphemes of up to five bytes are looked up whole; longer ones go straight to the
      // loop over single characters.
      if (bytes.size() < 6) {
        if (auto norm = transform(bytes)) {
          const auto [s, e] = ntext_span(text, g, end);
          // Each replacement character takes the range of the whole grapheme. An empty replacement
          // removes the grapheme.
          for (const auto& ch : ntext_from_utf8(*norm)) out.push_back({ch.c, s, e});
          g = end;
          continue;
        }
      }
      for (size_t k = g; k < end; ++k) {
        const std::string one = ntext_to_utf8(NText{text[k]});
        if (auto norm = transform(one)) {
          for (const auto& ch : ntext_from_utf8(*norm)) out.push_back({ch.c, text[k].start, text[k].end});
        } else {
          out.push_back(text[k]);
        }
      }
      g = end;
    }
    text = std::move(out);
  }

 private:
  static bool has_leaf(std::uint32_t u) { return ((u >> 8) & 1) == 1; }
  static std::uint32_t value(std::uint32_t u) { return u & ((1u << 31) - 1); }
  // Bit 31 stays in the label, so a unit that has it set can never equal a key byte.
  static std::uint32_t label(std::uint32_t u) { return u & ((1u << 31) | 0xff); }
  // Bit 9 selects the scale: when set, (1 << 9) >> 6 is 8 and the offset is shifted left by 8 more
  // bits.
  static std::uint32_t offset(std::uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); }

  // The map's text for the shortest key that `key` starts with, if any.
  std::optional<std::string> transform(std::string_view key) const {
    std::size_t pos = 0;
    std::uint32_t unit = units[0];
    pos ^= offset(unit);
    for (unsigned char c : key) {
      if (c == 0) return std::nullopt;
      pos ^= c;
      if (pos >= units.size()) return std::nullopt;
      unit = units[pos];
      if (label(unit) != c) return std::nullopt;
      pos ^= offset(unit);
      if (pos >= units.size()) return std::nullopt;
      // The flag says that a value hangs below this node, in the unit `pos` now points at. The
      // bytes of `key` after this point are not compared.
      if (has_leaf(unit)) {
        const std::size_t at = value(units[pos]);
        if (at >= normalized.size()) return std::nullopt;
        // The texts lie one after another, each ended by a zero byte; one without an end mark runs
        // to the end of the table.
        const std::size_t stop = normalized.find('\0', at);
        std::string text = normalized.substr(at, stop == std::string::npos ? std::string::npos : stop - at);
        // Only valid UTF-8 replaces anything.
        if (ntext_to_utf8(ntext_from_utf8(text)) != text) return std::nullopt;
        return text;
      }
    }
    return std::nullopt;
  }
};

}  // namespace

Result<std::unique_ptr<Normalizer>> make_precompiled_normalizer(const Json& node) {
  auto n = std::make_unique<PrecompiledNormalizer>();
  auto map = json_string(node, "precompiled_charsmap", "Precompiled", "");
  if (!map) return tl::unexpected(map.error());
  if (map->empty()) return n;
  auto bytes = base64_decode(*map);
  if (!bytes) return fail("Precompiled: `precompiled_charsmap` is not base64");
  if (bytes->size() < 4) return fail("Precompiled: the character map is truncated");
  const auto* p = reinterpret_cast<const unsigned char*>(bytes->data());
  // The top byte is widened before the shift, because an int cannot hold 0x80 << 24.
  const std::uint32_t trie_size = p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
  // The count is in bytes and must cover whole four-byte units. The subtraction cannot wrap, since
  // at least four bytes were required above.
  if (trie_size % 4 != 0 || trie_size == 0 || trie_size > bytes->size() - 4)
    return fail("Precompiled: the character map's trie does not fit in it");
  n->units.resize(trie_size / 4);
  for (size_t i = 0; i < n->units.size(); ++i) {
    const unsigned char* u = p + 4 + 4 * i;
    n->units[i] = u[0] | (u[1] << 8) | (u[2] << 16) | (static_cast<std::uint32_t>(u[3]) << 24);
  }
  n->normalized = bytes->substr(4 + trie_size);
  return n;
}

}  // namespace lumolib::embedding::detail
