// The token models of tokenizer.json: WordPiece, byte-pair encoding and Unigram.
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <queue>
#include <unordered_map>

#include "lumolib/embedding/tokenizer_parts.hpp"

namespace lumolib::embedding::detail {

using wendro::fail;
using wendro::Result;

namespace {

// Two maps over the same entries, so that lookups by text and by id are both hash lookups. Both
// are filled together in read_vocabulary; an edit to one alone would make token_to_id and
// id_to_token disagree.
struct Vocabulary {
  std::unordered_map<std::string, int64_t> ids;
  std::unordered_map<int64_t, std::string> tokens;

  std::optional<int64_t> find(std::string_view token) const {
    auto it = ids.find(std::string(token));
    if (it == ids.end()) return std::nullopt;
    return it->second;
  }
};

Result<Vocabulary> read_vocabulary(const Json& node, std::string_view where) {
  auto member = json_member(node, "vocab", where);
  if (!member) return tl::unexpected(member.error());
  if (!(*member)->is_object()) return fail(std::string(where) + ": `vocab` must be an object of token ids");
  Vocabulary v;
  v.ids.reserve((*member)->size());
  for (const auto& [token, id] : (*member)->items()) {
    // A negative or fractional number is not stored as unsigned and is refused here, and the upper
    // bound keeps the conversion to int64_t below from wrapping. An id of 0 is allowed.
    if (!id.is_number_unsigned() || id.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return fail(std::string(where) + ": the id of token `" + token + "` must be an unsigned integer");
    const auto value = id.get<int64_t>();
    v.ids.emplace(token, value);
    // emplace leaves an existing key alone, so when two tokens carry the same id, both texts still
    // map to it, but the id maps back to the token met first.
    v.tokens.emplace(value, token);
  }
  return v;
}

// Greedy longest match from the left: each step takes the longest vocabulary entry that starts at
// the current character. With `un` and `##able` in the vocabulary, `unable` becomes `un`,
// `##able`. There is no backtracking, so a long first match can leave a rest that cannot be
// matched, and the whole word then becomes the unknown token.
class WordPieceModel final : public Model {
 public:
  Vocabulary vocab;
  std::string unk_token = "[UNK]";
  std::string prefix = "##";
  // Compared with the number of characters in the piece, not its UTF-8 bytes.
  uint64_t max_chars = 100;

  wendro::Status tokenize(const NText& piece, std::vector<Token>& out) const override {
    if (piece.empty()) return {};
    std::vector<size_t> starts;
    // starts maps a character index to its byte offset in word. The loops below also read
    // starts[n], the end of the last character, so it must hold one entry more than the piece has
    // characters.
    const std::string word = ntext_to_utf8(piece, &starts);
    const size_t n = piece.size();
    std::vector<Token> found;
    // A word over the limit skips the matching loop, whose cost grows with the square of the
    // length, and goes directly to the unknown token. A word of exactly max_chars characters is
    // still matched.
    bool bad = n > max_chars;
    std::string candidate;
    for (size_t start = 0; !bad && start < n;) {
      size_t end = n;
      std::optional<int64_t> id;
      // Shrinks the candidate one character at a time from the end of the word. On a match, end
      // stays above start, so the outer loop always advances; if the loop runs out, id is left
      // empty by the last failed lookup.
      for (; end > start; --end) {
        candidate.assign(start > 0 ? prefix : std::string());
        candidate.append(word, starts[start], starts[end] - starts[start]);
        if ((id = vocab.find(candidate))) break;
      }
      if (!id) {
        bad = true;
        break;
      }
      const auto [s, e] = ntext_span(piece, start, end);
      found.push_back({*id, candidate, s, e});
      start = end;
    }
    // The result is all or nothing: matches gathered in found are dropped and one unknown token
    // spans the whole piece. This is why tokens are collected in found before they reach out.
    if (bad) {
      const auto unk = vocab.find(unk_token);
      if (!unk) return fail("WordPiece: the unknown token `" + unk_token + "` is not in the vocabulary");
      const auto [s, e] = ntext_span(piece, 0, n);
      out.push_back({*unk, unk_token, s, e});
      return {};
    }
    for (auto& t : found) out.push_back(std::move(t));
    return {};
  }
  std::optional<int64_t> token_to_id(std::string_view token) const override { return vocab.find(token); }
  std::optional<std::string> id_to_token(int64_t id) const override {
    auto it = vocab.tokens.find(id);
    if (it == vocab.tokens.end()) return std::nullopt;
    return it->second;
  }

};

// Multiplying the first id before the xor makes the hash depend on order, since (a, b) and (b, a)
// are different merges.
struct PairHash {
  size_t operator()(const std::pair<int64_t, int64_t>& p) const {
    return std::hash<int64_t>()(p.first) * 1000003u ^ std::hash<int64_t>()(p.second);
  }
};

// Starts with one symbol per character, or per byte where the fallback applies, then repeatedly
// joins the neighbouring pair whose merge has the lowest rank until no listed pair is left.
class BpeModel final : public Model {
 public:
  Vocabulary vocab;
  struct Merge {
    // Position in the `merges` list; a lower rank is applied earlier.
    uint64_t rank;
    // Id of the joined token, resolved at load time so that merging needs no string work.
    int64_t id;
  };
  std::unordered_map<std::pair<int64_t, int64_t>, Merge, PairHash> merges;
  std::optional<std::string> unk_token;
  std::string prefix, suffix;
  bool fuse_unk = false, byte_fallback = false, ignore_merges = false;

  wendro::Status tokenize(const NText& piece, std::vector<Token>& out) const override {
    if (piece.empty()) return {};
    std::vector<size_t> starts;
    const std::string word = ntext_to_utf8(piece, &starts);
    // A piece that is itself a vocabulary entry is returned whole, looked up without prefix or
    // suffix. When it is not one, the ordinary merging below still runs.
    if (ignore_merges)
      if (auto id = vocab.find(word)) {
        const auto [s, e] = ntext_span(piece, 0, piece.size());
        out.push_back({*id, word, s, e});
        return {};
      }

    // Symbols form a doubly linked list through indices into the vector, with -1 for no neighbour.
    // A merge marks the right symbol dead instead of erasing it, so positions held in the queue
    // stay valid.
    struct Symbol {
      int64_t id;
      size_t from, to;  // characters of the piece
      long prev, next;
      bool alive;
      bool unk;
    };
    std::vector<Symbol> symbols;
    symbols.reserve(piece.size());
    // An unknown token missing from the vocabulary is an error only once a
    // character needs it (byte-level vocabularies never do).
    const std::optional<int64_t> unk_id = unk_token ? vocab.find(*unk_token) : std::nullopt;
    std::string text;
    for (size_t i = 0; i < piece.size(); ++i) {
      // The prefix goes on every character but the first and the suffix on the last one. With
      // prefix `##` and suffix `</w>`, the piece `ab` looks up `a` and `##b</w>`; a one-character
      // piece gets just the suffix.
      text.assign(i > 0 ? prefix : std::string());
      text.append(word, starts[i], starts[i + 1] - starts[i]);
      if (i + 1 == piece.size()) text += suffix;
      if (auto id = vocab.find(text)) {
        symbols.push_back({*id, i, i + 1, 0, 0, true, false});
        continue;
      }
      // The fallback applies when all bytes of the character have a token. For `é`, bytes C3 A9,
      // it needs both `<0xC3>` and `<0xA9>`; the two symbols then share the span of that one
      // character. If one is missing, the character is handled as unknown.
      if (byte_fallback) {
        std::vector<int64_t> byte_ids;
        for (size_t b = starts[i]; b < starts[i + 1]; ++b) {
          char name[8];
          std::snprintf(name, sizeof name, "<0x%02X>", static_cast<unsigned char>(word[b]));
          if (auto id = vocab.find(name))
            byte_ids.push_back(*id);
          else
            break;
        }
        if (byte_ids.size() == starts[i + 1] - starts[i]) {
          for (auto id : byte_ids) symbols.push_back({id, i, i + 1, 0, 0, true, false});
          continue;
        }
      }
      if (unk_token && !unk_id) return fail("BPE: the unknown token `" + *unk_token + "` is not in the vocabulary");
      // Without an unknown token configured, the character adds no symbol, and the symbols on
      // either side of it become neighbours that may merge.
      if (unk_id) {
        // Fusing widens the previous unknown symbol's span instead of adding another. A known
        // character or a byte symbol in between ends the run.
        if (fuse_unk && !symbols.empty() && symbols.back().unk)
          symbols.back().to = i + 1;
        else
          symbols.push_back({*unk_id, i, i + 1, 0, 0, true, true});
      }
    }
    for (size_t i = 0; i < symbols.size(); ++i) {
      symbols[i].prev = static_cast<long>(i) - 1;
      symbols[i].next = i + 1 < symbols.size() ? static_cast<long>(i) + 1 : -1;
    }

    struct Candidate {
      uint64_t rank;
      size_t pos;
      int64_t id;
      // Orders by rank, then by position, so equal merges are applied from left to right. With
      // std::greater the priority queue yields the smallest candidate first.
      bool operator>(const Candidate& o) const { return rank != o.rank ? rank > o.rank : pos > o.pos; }
    };
    std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
    // Queues the pair formed by a symbol and its current right neighbour if a merge exists for it;
    // -1 at either end of the list is ignored.
    auto consider = [&](long left) {
      if (left < 0) return;
      const long right = symbols[static_cast<size_t>(left)].next;
      if (right < 0) return;
      auto it = merges.find({symbols[static_cast<size_t>(left)].id, symbols[static_cast<size_t>(right)].id});
      if (it != merges.end()) queue.push({it->second.rank, static_cast<size_t>(left), it->second.id});
    };
    for (size_t i = 0; i + 1 < symbols.size(); ++i) consider(static_cast<long>(i));
    while (!queue.empty()) {
      const Candidate top = queue.top();
      queue.pop();
      Symbol& left = symbols[top.pos];
      if (!left.alive || left.next < 0) continue;
      Symbol& right = symbols[static_cast<size_t>(left.next)];
      auto it = merges.find({left.id, right.id});
      // Queue entries are not removed when a neighbour changes, so the pair is looked up again.
      // With `x a b`, merging `a b` first changes the pair at `x` from (x, a) to (x, ab); the old
      // entry is dropped unless the new pair yields the same id.
      if (it == merges.end() || it->second.id != top.id) continue;  // a stale candidate
      // The left symbol takes over the merged id and the right one's span and link. This must be
      // finished before consider runs, because consider reads the ids and links of the new
      // neighbours.
      left.id = top.id;
      left.to = right.to;
      left.unk = false;
      right.alive = false;
      left.next = right.next;
      if (right.next >= 0) symbols[static_cast<size_t>(right.next)].prev = static_cast<long>(top.pos);
      // Just the pairs on either side of the merged symbol are new; all other queued pairs are
      // unaffected.
      consider(left.prev);
      consider(static_cast<long>(top.pos));
    }
    // Merges keep the leftmost position, so walking the vector gives the surviving symbols in text
    // order.
    for (const auto& s : symbols) {
      if (!s.alive) continue;
      const auto [b, e] = ntext_span(piece, s.from, s.to);
      auto value = id_to_token(s.id);
      out.push_back({s.id, value ? *value : std::string(), b, e});
    }
    return {};
  }
  std::optional<int64_t> token_to_id(std::string_view token) const override { return vocab.find(token); }
  std::optional<std::string> id_to_token(int64_t id) const override {
    auto it = vocab.tokens.find(id);
    if (it == vocab.tokens.end()) return std::nullopt;
    return it->second;
  }
};

Result<std::unique_ptr<Model>> make_wordpiece(const Json& node) {
  auto m = std::make_unique<WordPieceModel>();
  auto vocab = read_vocabulary(node, "WordPiece");
  if (!vocab) return tl::unexpected(vocab.error());
  m->vocab = std::move(*vocab);
  auto unk = json_string(node, "unk_token", "WordPiece", "[UNK]");
  auto prefix = json_string(node, "continuing_subword_prefix", "WordPiece", "##");
  auto max_chars = json_uint(node, "max_input_chars_per_word", "WordPiece", 100);
  if (!unk) return tl::unexpected(unk.error());
  if (!prefix) return tl::unexpected(prefix.error());
  if (!max_chars) return tl::unexpected(max_chars.error());
  m->unk_token = *unk;
  m->prefix = *prefix;
  m->max_chars = *max_chars;
  return m;
}

Result<std::unique_ptr<Model>> make_bpe(const Json& node) {
  auto m = std::make_unique<BpeModel>();
  auto vocab = read_vocabulary(node, "BPE");
  if (!vocab) return tl::unexpected(vocab.error());
  // The vocabulary has to be in place before the merges are read, since both halves and the joined
  // text of each merge are resolved to ids below.
  m->vocab = std::move(*vocab);
  auto prefix = json_string(node, "continuing_subword_prefix", "BPE", "");
  auto suffix = json_string(node, "end_of_word_suffix", "BPE", "");
  auto fuse = json_bool(node, "fuse_unk", "BPE", false);
  auto fallback = json_bool(node, "byte_fallback", "BPE", false);
  auto ignore = json_bool(node, "ignore_merges", "BPE", false);
  if (!prefix) return tl::unexpected(prefix.error());
  if (!suffix) return tl::unexpected(suffix.error());
  if (!fuse) return tl::unexpected(fuse.error());
  if (!fallback) return tl::unexpected(fallback.error());
  if (!ignore) return tl::unexpected(ignore.error());
  m->prefix = *prefix;
  m->suffix = *suffix;
  m->fuse_unk = *fuse;
  m->byte_fallback = *fallback;
  m->ignore_merges = *ignore;
  // Absent or null means no unknown token at all, which tokenize treats differently from a named
  // token that the vocabulary lacks.
  if (auto it = node.find("unk_token"); it != node.end() && !it->is_null()) {
    if (!it->is_string()) return fail("BPE: `unk_token` must be a string");
    m->unk_token = it->get<std::string>();
  }
  if (auto it = node.find("dropout"); it != node.end() && !it->is_null() && !it->is_number())
    return fail("BPE: `dropout` must be a number");

  auto list = json_member(node, "merges", "BPE");
  if (!list) return tl::unexpected(list.error());
  if (!(*list)->is_array()) return fail("BPE: `merges` must be a list");
  uint64_t rank = 0;
  for (const auto& merge : **list) {
    std::string a, b;
    if (merge.is_string()) {
      const auto& line = merge.get_ref<const std::string&>();
      const auto space = line.find(' ');
      // The string form needs exactly one space: `a b` is accepted, `ab` and `a b c` are refused.
      // A token that itself contains a space can be given in the two-element list form.
      if (space == std::string::npos || line.find(' ', space + 1) != std::string::npos)
        return fail("BPE: merge `" + line + "` is not two tokens separated by one space");
      a = line.substr(0, space);
      b = line.substr(space + 1);
    } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() && merge[1].is_string()) {
      a = merge[0].get<std::string>();
      b = merge[1].get<std::string>();
    } else {
      return fail("BPE: each merge must be \"a b\" or [\"a\", \"b\"]");
    }
    const auto left = m->vocab.find(a);
    const auto right = m->vocab.find(b);
    if (!left) return fail("BPE: merge token `" + a + "` is not in the vocabulary");
    if (!right) return fail("BPE: merge token `" + b + "` is not in the vocabulary");
    // The second half loses as many bytes as the continuation prefix has, so with `##` the pair
    // `un`, `##able` joins to `unable`. The min keeps substr in range when the token is shorter
    // than the prefix.
    const std::string joined = a + b.substr(std::min(b.size(), m->prefix.size()));
    const auto id = m->vocab.find(joined);
    if (!id) return fail("BPE: merged token `" + joined + "` is not in the vocabulary");
    // For a repeated pair the earlier entry, with its lower rank, stays. rank still advances, so
    // ranks keep matching list positions.
    m->merges.try_emplace({*left, *right}, BpeModel::Merge{rank++, *id});
  }
  return m;
}

// A unigram language model: the segmentation of each piece whose pieces'
// log-probabilities sum highest (Viterbi over character boundaries). A
// character no piece covers is the unknown token, scored 10 below the lowest
// piece; neighbouring unknown characters make one unknown token.
class UnigramModel final : public Model {
 public:
  // The index in this vector is the token id, so entries must not be reordered or skipped once ids
  // has been filled.
  std::vector<std::pair<std::string, double>> pieces;
  std::unordered_map<std::string, int64_t> ids;
  std::optional<int64_t> unk_id;
  bool byte_fallback = false;
  double min_score = 0;
  // Byte length of the longest piece, which bounds the inner search loop in tokenize.
  size_t max_piece_bytes = 0;

  wendro::Status tokenize(const NText& piece, std::vector<Token>& out) const override {
    if (piece.empty()) return {};
    std::vector<size_t> starts;
    const std::string word = ntext_to_utf8(piece, &starts);
    const size_t n = piece.size();
    const double unk_score = min_score - 10.0;
    const double none = -std::numeric_limits<double>::infinity();
    // best[j] is the highest score of any split of the first j characters; from[j] and chosen[j]
    // record the last step of that split. With `a` at -1, `b` at -1.5 and `ab` at -2, best[2] for
    // the text `ab` is -2 from 0, since -2.5 through `a` is lower.
    std::vector<double> best(n + 1, none);
    std::vector<size_t> from(n + 1, 0);
    std::vector<int64_t> chosen(n + 1, -1);  // -1: the unknown token
    best[0] = 0;
    for (size_t i = 0; i < n; ++i) {
      if (best[i] == none) continue;
      bool single = false;
      for (size_t j = i + 1; j <= n; ++j) {
        const size_t len = starts[j] - starts[i];
        // The length grows with j, so no later end can fit either and the loop can stop.
        if (len > max_piece_bytes) break;
        auto it = ids.find(word.substr(starts[i], len));
        if (it == ids.end()) continue;
        if (j == i + 1) single = true;
        const double score = best[i] + pieces[static_cast<size_t>(it->second)].second;
        // On a tie the earlier candidate stays. It began at a smaller i, so the split with the
        // longer last piece wins.
        if (score > best[j]) {
          best[j] = score;
          from[j] = i;
          chosen[j] = it->second;
        }
      }
      // The unknown step is offered when no piece is exactly this one character, even if a longer
      // piece starts here. Together with the one-character pieces, it gives each boundary a step
      // to the next, so the end is reachable.
      if (!single && best[i] + unk_score > best[i + 1]) {
        best[i + 1] = best[i] + unk_score;
        from[i + 1] = i;
        chosen[i + 1] = -1;
      }
    }
    struct Span {
      size_t from, to;
      int64_t id;
    };
    std::vector<Span> spans;
    // Follows the recorded steps back from the end. from[end] is smaller than end, so this stops
    // at 0, with the spans in reverse order.
    for (size_t end = n; end > 0; end = from[end]) spans.push_back({from[end], end, chosen[end]});
    std::vector<Span> fused;
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
      if (it->id < 0 && !fused.empty() && fused.back().id < 0) fused.back().to = it->to;
      else fused.push_back(*it);
    }
    for (const auto& sp : fused) {
      const auto [b, e] = ntext_span(piece, sp.from, sp.to);
      if (sp.id >= 0) {
        out.push_back({sp.id, pieces[static_cast<size_t>(sp.id)].first, b, e});
        continue;
      }
      if (byte_fallback) {
        std::vector<Token> bytes;
        // Covers all bytes of a fused unknown run, again all or nothing. Every byte token carries
        // the offsets of the whole run, not those of its own character.
        for (size_t k = starts[sp.from]; k < starts[sp.to]; ++k) {
          char name[8];
          std::snprintf(name, sizeof name, "<0x%02X>", static_cast<unsigned char>(word[k]));
          auto it = ids.find(name);
          if (it == ids.end()) break;
          bytes.push_back({it->second, name, b, e});
        }
        if (bytes.size() == starts[sp.to] - starts[sp.from]) {
          for (auto& t : bytes) out.push_back(std::move(t));
          continue;
        }
      }
      if (!unk_id) return fail("Unigram: a character is not in the vocabulary and the model has no unknown token");
      // The token text is that of the unknown piece; the input it stands for can be found through
      // the offsets.
      out.push_back({*unk_id, pieces[static_cast<size_t>(*unk_id)].first, b, e});
    }
    return {};
  }
  std::optional<int64_t> token_to_id(std::string_view token) const override {
    auto it = ids.find(std::string(token));
    if (it == ids.end()) return std::nullopt;
    return it->second;
  }
  std::optional<std::string> id_to_token(int64_t id) const override {
    // Ids are vector indices here, so the range check must come before the access.
    if (id < 0 || static_cast<size_t>(id) >= pieces.size()) return std::nullopt;
    return pieces[static_cast<size_t>(id)].first;
  }
};

Result<std::unique_ptr<Model>> make_unigram(const Json& node) {
  auto m = std::make_unique<UnigramModel>();
  auto list = json_member(node, "vocab", "Unigram");
  if (!list) return tl::unexpected(list.error());
  if (!(*list)->is_array()) return fail("Unigram: `vocab` must be a list of [piece, score] pairs");
  m->min_score = std::numeric_limits<double>::infinity();
  for (const auto& entry : **list) {
    if (!entry.is_array() || entry.size() != 2 || !entry[0].is_string() || !entry[1].is_number())
      return fail("Unigram: each vocabulary entry must be [piece, score]");
    std::string piece = entry[0].get<std::string>();
    const double score = entry[1].get<double>();
    // The size before the append is the index this entry is about to get. A repeated piece keeps
    // its first id for lookups but still takes a slot, so later ids match their list positions.
    // The piece is moved away last because the lines before need it.
    m->ids.try_emplace(piece, static_cast<int64_t>(m->pieces.size()));
    m->max_piece_bytes = std::max(m->max_piece_bytes, piece.size());
    m->min_score = std::min(m->min_score, score);
    m->pieces.emplace_back(std::move(piece), score);
  }
  // Without entries the minimum would stay at infinity and make the unknown score infinite; 0
  // makes it -10.
  if (m->pieces.empty()) m->min_score = 0;
  if (auto it = node.find("unk_id"); it != node.end() && !it->is_null()) {
    // Checked after the list is read, because the bound is the final number of pieces. tokenize
    // indexes pieces with this id without checking again.
    if (!it->is_number_unsigned() || it->get<uint64_t>() >= m->pieces.size())
      return fail("Unigram: `unk_id` must be the index of a vocabulary entry");
    m->unk_id = it->get<int64_t>();
  }
  auto fallback = json_bool(node, "byte_fallback", "Unigram", false);
  if (!fallback) return tl::unexpected(fallback.error());
  m->byte_fallback = *fallback;
  return m;
}

}  // namespace

Result<std::unique_ptr<Model>> make_model(const Json& node) {
  if (!node.is_object()) return fail("model must be an object");
  std::string type;
  // A `type` that is present decides alone, and a null one is an error. Otherwise the first
  // matching key decides, so a document with both `merges` and `unk_id` is read as BPE.
  if (auto it = node.find("type"); it != node.end()) {
    if (!it->is_string()) return fail("model `type` must be a string");
    type = it->get<std::string>();
  } else if (node.contains("merges")) {  // documents written before models carried a type
    type = "BPE";
  } else if (node.contains("max_input_chars_per_word")) {
    type = "WordPiece";
  } else if (node.contains("unk_id")) {
    type = "Unigram";
  } else {
    return fail("model has no `type`");
  }
  if (type == "WordPiece") return make_wordpiece(node);
  if (type == "BPE") return make_bpe(node);
  if (type == "Unigram") return make_unigram(node);
  return fail("unsupported model type `" + type + "`");
}

}  // namespace lumolib::embedding::detail
