// The only translation unit that includes oniguruma: its <oniguruma.h> clashes
// with the POSIX <regex.h> that GoogleTest pulls in.
#include "wendro/tokens/pretokenizer.hpp"

#include <oniguruma.h>

#include <mutex>
#include <string>

namespace wendro::tokens {

namespace {

// UTF-8 source; \s is spelt \p{White_Space} so no engine setting can change it.
constexpr std::string_view kPattern =
    "'(?:[sS\xC5\xBF]|[dD]|[mM]|[tT]|[lL][lL]|[vV][eE]|[rR][eE])"
    "|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+"
    "|\\p{N}{1,3}"
    "| ?[^\\p{White_Space}\\p{L}\\p{N}]+[\\r\\n]*"
    "|\\p{White_Space}+\\z"
    "|\\p{White_Space}*[\\r\\n]"
    "|\\p{White_Space}+(?!\\P{White_Space})"
    "|\\p{White_Space}";

std::once_flag g_onig_init;

// The length of the UTF-8 character at s[p] (valid input assumed), at least 1.
std::size_t char_length(const unsigned char* s, std::size_t p, std::size_t n) {
  const unsigned char b = s[p];
  std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  return len <= n - p ? len : n - p;
}

}  // namespace

struct Pretokenizer::Engine {
  regex_t* regex = nullptr;
  ~Engine() {
    if (regex) onig_free(regex);
  }
};

Pretokenizer::Pretokenizer() = default;
Pretokenizer::~Pretokenizer() = default;

Result<std::unique_ptr<Pretokenizer>> Pretokenizer::create() {
  std::call_once(g_onig_init, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
  auto engine = std::make_unique<Engine>();
  OnigErrorInfo info{};
  const auto* pattern = reinterpret_cast<const UChar*>(kPattern.data());
  const int rc = onig_new(&engine->regex, pattern, pattern + kPattern.size(), ONIG_OPTION_NONE,
                          ONIG_ENCODING_UTF8, ONIG_SYNTAX_ONIGURUMA, &info);
  if (rc != ONIG_NORMAL) {
    engine->regex = nullptr;
    UChar message[ONIG_MAX_ERROR_MESSAGE_LEN];
    onig_error_code_to_str(message, rc, &info);
    return fail("could not compile the pre-tokeniser pattern: " +
                std::string(reinterpret_cast<const char*>(message)));
  }
  std::unique_ptr<Pretokenizer> result(new Pretokenizer());
  result->engine_ = std::move(engine);
  return result;
}

std::size_t Pretokenizer::engine_piece(const unsigned char* s, std::size_t p, std::size_t n) const {
  // The pattern matches at every position of valid UTF-8; should the engine
  // still refuse (a resource limit), the character alone becomes the piece.
  const int len = onig_match(engine_->regex, s, s + n, s + p, nullptr, ONIG_OPTION_NONE);
  if (len > 0) return static_cast<std::size_t>(len);
  return char_length(s, p, n);
}

}  // namespace wendro::tokens
