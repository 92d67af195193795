/*
 * Turns text into comparable lower-case words and combines ranked lists and vectors into scores.
 * The text functions walk UTF-8 one decoded character at a time and step over invalid bytes by the
 * length the decoder reports, so malformed input still reaches the end. Rankings refer to items by
 * index into a list the caller keeps, and fuse_rankings returns those same indexes with their
 * scores. The functions share no state and can be called in any order.
 */
#include "wendro/memory/ranking.hpp"

#include <algorithm>
#include <cmath>

#include <utf8proc.h>

#include "wendro/core/utf8.hpp"

namespace wendro::memory {

bool is_alnum(char32_t c) {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_LU:
    case UTF8PROC_CATEGORY_LL:
    case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_LO:
    case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL:
    case UTF8PROC_CATEGORY_NO: return true;
    default: return false;
  }
}

void append_lower(std::string& out, std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b >= 'A' && b <= 'Z' ? b - 'A' + 'a' : b));
      ++i;
      continue;
    }
    auto d = utf8::decode(text, i);
    if (!d.valid) {
      // Invalid bytes are copied as they are, so they still compare equal to the same bytes
      // elsewhere.
      out.append(text.substr(i, d.length));
    } else {
      utf8::append(out, static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.scalar))));
    }
    i += d.length;
  }
}

std::string lower_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_lower(out, text);
  return out;
}

std::string truncate_chars(std::string_view text, std::size_t count) {
  std::string_view head = utf8::first_scalars(text, count);
  // The head is a prefix, so equal sizes mean nothing was cut. With a count of 3, "abc" stays
  // "abc" and "abcd" becomes "abc...", longer than the count.
  if (head.size() == text.size()) return std::string(text);
  std::string out(head);
  out.append("...");
  return out;
}

std::string join_texts(const std::vector<std::string>& texts, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i) out.append(separator);
    out.append(texts[i]);
  }
  return out;
}

std::vector<std::string> split_word_pieces(std::string_view text, bool underscore) {
  std::vector<std::string> pieces;
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    auto d = utf8::decode(text, i);
    // An invalid sequence ends a word just as a space or punctuation does.
    if (d.valid && (is_alnum(d.scalar) || (underscore && d.scalar == '_'))) {
      word.append(text.substr(i, d.length));
    } else if (!word.empty()) {
      pieces.push_back(std::move(word));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // gathered.
      word.clear();
    }
    i += d.length;
  }
  if (!word.empty()) pieces.push_back(std::move(word));
  return pieces;
}

std::vector<std::string> collect_distinct_terms(std::string_view text) {
  std::vector<std::string> terms;
  for (auto& word : split_word_pieces(text, true)) {
    // The length is counted in characters: "né" takes three bytes but is dropped as two
    // characters.
    if (utf8::count_scalars(word) >= 3) terms.push_back(lower_text(word));
  }
  std::sort(terms.begin(), terms.end());
  terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
  return terms;
}

std::vector<std::pair<float, std::size_t>> fuse_rankings(std::size_t count, const std::vector<Ranking>& rankings) {
  std::vector<std::pair<float, std::size_t>> fused;
  if (count == 0) return fused;
  std::vector<float> scores(count, 0.0f);
  for (const auto& ranking : rankings) {
    for (std::size_t place = 0; place < ranking.items.size(); ++place) {
      std::size_t item = ranking.items[place];
      // An index outside the list is ignored, but its place still counts for the items after it.
      if (item >= count) continue;
      // First place in one ranking and third in another, both of weight 1, give 1/61 + 1/63, about
      // 0.0323. That beats a single first place at about 0.0164.
      scores[item] += ranking.weight / ((static_cast<float>(place) + 60.0f) + 1.0f);
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (scores[i] > 0.0f) fused.emplace_back(scores[i], i);
  }
  std::stable_sort(fused.begin(), fused.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  return fused;
}

std::vector<float> merge_piece_vectors(const std::vector<std::vector<float>>& vectors) {
  if (vectors.empty()) return {};
  if (vectors.size() == 1) return vectors.front();
  std::vector<float> sum(vectors.front().size(), 0.0f);
  for (const auto& v : vectors) {
    // The first vector sets the length: extra components of longer vectors are ignored, and
    // missing ones add nothing.
    std::size_t n = std::min(sum.size(), v.size());
    for (std::size_t i = 0; i < n; ++i) sum[i] += v[i];
  }
  float squares = 0.0f;
  for (float x : sum) squares += x * x;
  // Written as a negation so that NaN also returns here, along with a zero sum that would cause a
  // division by zero.
  if (!(squares > 0.0f)) return sum;
  float norm = std::sqrt(squares);
  for (float& x : sum) x /= norm;
  return sum;
}

float cosine_similarity(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size() || a.empty()) return 0.0f;
  float dot = 0.0f, na = 0.0f, nb = 0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  // Taking the roots before multiplying avoids the overflow or underflow that na * nb could run
  // into.
  float product = std::sqrt(na) * std::sqrt(nb);
  if (product == 0.0f) return 0.0f;
  return dot / product;
}

}  // namespace wendro::memory
