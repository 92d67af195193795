// The only file that includes oniguruma.h: its <regex.h>-like names clash
// with other headers.
#include "lumolib/embedding/tokenizer_regex.hpp"

#include "lumolib/embedding/hub_files.hpp"

#include <oniguruma.h>

#include <mutex>
#include <string>

namespace lumolib::embedding {

namespace {

// Wraps oniguruma behind byte offsets: compile() turns a pattern into a shared handle or an error,
// and find_all() searches a text repeatedly and collects the match ranges. The library is
// initialised for UTF-8 once per process, ahead of the first compilation, and call_once makes
// concurrent first callers wait for it.
void init_oniguruma_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

std::string onig_message(int code, OnigErrorInfo* info) {
  OnigUChar buffer[ONIG_MAX_ERROR_MESSAGE_LEN + 1] = {};
  if (info)
    onig_error_code_to_str(buffer, code, info);
  else
    onig_error_code_to_str(buffer, code);
  return reinterpret_cast<const char*>(buffer);
}

// A stray continuation byte counts as length 1, so the result is never zero and a search that
// steps by it must advance.
size_t utf8_char_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  if (lead >= 0xF0) return 4;
  if (lead >= 0xE0) return 3;
  if (lead >= 0xC0) return 2;
  return 1;
}

}  // namespace

wendro::Result<TokenizerRegex> TokenizerRegex::compile(std::string_view pattern) {
  init_oniguruma_once();
  OnigRegex raw = nullptr;
  OnigErrorInfo info{};
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int code = onig_new(&raw, begin, begin + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                            ONIG_SYNTAX_DEFAULT, &info);
  if (code != ONIG_NORMAL) {
    if (raw) onig_free(raw);
    wendro::Error error("invalid pattern " + std::string(pattern) + ": " + onig_message(code, &info));
    // The engine ran out of memory: the pattern may be sound.
    if (code == ONIGERR_MEMORY) error = std::move(error).with_detail(NotTheFilesFault());
    return tl::unexpected(std::move(error));
  }
  TokenizerRegex regex;
  // Copies of a TokenizerRegex share one compiled regex, freed with the last of them. The deleter
  // casts back because the header knows only `void`.
  regex.regex_ = std::shared_ptr<void>(raw, [](void* r) { onig_free(static_cast<OnigRegex>(r)); });
  return regex;
}

std::vector<std::pair<size_t, size_t>> TokenizerRegex::find_all(std::string_view text) const {
  std::vector<std::pair<size_t, size_t>> found;
  auto* regex = static_cast<OnigRegex>(regex_.get());
  // One region serves all the searches; the 1 in its deleter frees the struct as well as its
  // arrays.
  std::unique_ptr<OnigRegion, void (*)(OnigRegion*)> region(onig_region_new(),
                                                            [](OnigRegion* r) { onig_region_free(r, 1); });
  const auto* begin = reinterpret_cast<const OnigUChar*>(text.data());
  const auto* end = begin + text.size();
  size_t at = 0;
  while (at <= text.size()) {
    // Only the search start moves. The string start stays at `begin`, so look-behind and anchors
    // still see the text before `at`.
    const int r = onig_search(regex, begin, end, begin + at, end, region.get(), ONIG_OPTION_NONE);
    if (r < 0) break;  // no further match (or an engine error: nothing more is split)
    const auto start = static_cast<size_t>(region->beg[0]);
    const auto stop = static_cast<size_t>(region->end[0]);
    found.emplace_back(start, stop);
    // For `a*` on "ba" this gives [0,0), steps one character, gives [1,2), then [2,2) at the end
    // and stops there.
    if (stop > start) {
      at = stop;
    } else {
      if (stop >= text.size()) break;
      at = stop + utf8_char_length(static_cast<unsigned char>(text[stop]));
    }
  }
  return found;
}

}  // namespace lumolib::embedding
