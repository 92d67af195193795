// STAND-IN: see tokenizer.hpp beside this file.
#include "lumolib/embedding/tokenizer.hpp"

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

namespace lumolib::embedding {

// Bad JSON, a missing key or a value of the wrong type makes the JSON library throw, and the catch
// turns that into a failed result. The vocabulary is required, while the unknown token and the
// prefix fall back to defaults.
wendro::Result<Tokenizer> Tokenizer::from_json(std::string_view text) {
  Tokenizer t;
  t.json_ = std::string(text);
  try {
    auto j = nlohmann::json::parse(text);
    const auto& model = j.at("model");
    if (model.at("type") != "WordPiece")
      return wendro::fail("unknown model type " + model.at("type").get<std::string>());
    for (const auto& [token, id] : model.at("vocab").items()) t.vocab_[token] = id.get<int64_t>();
    t.unk_ = model.value("unk_token", "[UNK]");
    t.prefix_ = model.value("continuing_subword_prefix", "##");
  } catch (const std::exception& e) {
    return wendro::fail(e.what());
  }
  return t;
}

std::optional<int64_t> Tokenizer::token_to_id(std::string_view token) const {
  auto it = vocab_.find(token);
  if (it == vocab_.end()) return std::nullopt;
  return it->second;
}

// Splits the text into words, then covers each word from the left with the longest vocabulary
// entries that fit. Offsets are byte positions in the original text.
wendro::Result<Encoding> Tokenizer::encode(std::string_view text, bool add_special_tokens) const {
  if (text.find('\xff') != std::string_view::npos) return wendro::fail("invalid UTF-8 in the input");
  // Words: runs of non-space, non-punctuation ASCII; each punctuation mark alone.
  std::vector<std::pair<size_t, size_t>> words;
  size_t i = 0;
  // Takes an unsigned char so that bytes above 127 do not turn negative. They match no range and
  // so become part of a word.
  auto punct = [](unsigned char c) {
    return (c >= 33 && c <= 47) || (c >= 58 && c <= 64) || (c >= 91 && c <= 96) || (c >= 123 && c <= 126);
  };
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
    } else if (punct(c)) {
      words.emplace_back(i, i + 1);
      ++i;
    } else {
      size_t start = i;
      while (i < text.size()) {
        unsigned char d = static_cast<unsigned char>(text[i]);
        if (d == ' ' || d == '\t' || d == '\n' || d == '\r' || punct(d)) break;
        ++i;
      }
      words.emplace_back(start, i);
    }
  }
  Encoding out;
  auto push = [&](int64_t id, std::string token, std::pair<size_t, size_t> offset) {
    out.ids.push_back(id);
    out.type_ids.push_back(0);
    out.attention_mask.push_back(1);
    out.tokens.push_back(std::move(token));
    out.offsets.push_back(offset);
  };
  for (auto [start, end] : words) {
    std::string word(text.substr(start, end - start));
    // Lowercasing replaces single bytes, so the word keeps its length and the offsets stay right.
    for (auto& ch : word)
      if (lowercase_ && ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    // Pieces are gathered apart from the output, so a word that fails near its end leaves none of
    // them behind.
    Encoding pieces;
    size_t at = 0;
    bool unknown = false;
    while (at < word.size()) {
      size_t stop = word.size();
      std::optional<int64_t> id;
      std::string piece;
      // Tries the longest rest first and shortens it byte by byte. With "play" and "##ing" as the
      // only matching entries, "playing" shrinks from 7 bytes to 4 and matches "play", then
      // "##ing" covers bytes 4 to 7.
      while (at < stop) {
        piece = (at == 0 ? "" : prefix_) + word.substr(at, stop - at);
        if ((id = token_to_id(piece))) break;
        --stop;
      }
      // Not even one byte matched at this position, so the whole word becomes a single unknown
      // token.
      if (!id) {
        unknown = true;
        break;
      }
      pieces.ids.push_back(*id);
      pieces.tokens.push_back(piece);
      pieces.offsets.emplace_back(start + at, start + stop);
      at = stop;
    }
    if (unknown) {
      push(*token_to_id(unk_), unk_, {start, end});
    } else {
      for (size_t k = 0; k < pieces.ids.size(); ++k) push(pieces.ids[k], pieces.tokens[k], pieces.offsets[k]);
    }
  }
  if (add_special_tokens) {
    // Two places are kept for [CLS] and [SEP]: a maximum of 8 leaves 6 pieces. Below 2 the room is
    // 0, which avoids wrapping the unsigned subtraction. Without a maximum nothing is cut.
    size_t room = max_length_ ? (*max_length_ >= 2 ? *max_length_ - 2 : 0) : out.ids.size();
    if (out.ids.size() > room) {
      // The five lists run in parallel and must be cut to the same length.
      out.ids.resize(room);
      out.type_ids.resize(room);
      out.attention_mask.resize(room);
      out.tokens.resize(room);
      out.offsets.resize(room);
    }
    Encoding framed;
    auto add = [&](int64_t id, const std::string& token, std::pair<size_t, size_t> offset) {
      framed.ids.push_back(id);
      framed.type_ids.push_back(0);
      framed.attention_mask.push_back(1);
      framed.tokens.push_back(token);
      framed.offsets.push_back(offset);
    };
    add(*token_to_id("[CLS]"), "[CLS]", {0, 0});
    for (size_t k = 0; k < out.ids.size(); ++k) add(out.ids[k], out.tokens[k], out.offsets[k]);
    add(*token_to_id("[SEP]"), "[SEP]", {0, 0});
    return framed;
  }
  return out;
}

wendro::Result<std::vector<Encoding>> Tokenizer::encode_batch(const std::vector<std::string>& texts,
                                                              bool add_special_tokens) const {
  std::vector<Encoding> out;
  for (const auto& text : texts) {
    auto e = encode(text, add_special_tokens);
    // The first text that fails ends the batch and its error is returned, without the encodings
    // made so far. On success the results follow the order of the texts.
    if (!e) return tl::unexpected(e.error());
    out.push_back(std::move(*e));
  }
  return out;
}

// An empty file opens normally and then fails in from_json, because empty text is not JSON.
wendro::Result<Tokenizer> load_tokenizer_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return wendro::fail("cannot open " + path.string());
  std::stringstream s;
  s << in.rdbuf();
  return Tokenizer::from_json(s.str());
}

}  // namespace lumolib::embedding
