/*
 * Turns raw request text into checked values, and errors into the failures and JSON bodies that
 * routes answer with. Query values and path parts share one percent decoder and differ only in
 * whether a plus sign means a space. Two further helpers refuse an unsuitable data directory and
 * run one SQL statement with a single text parameter.
 */
#include "wendro/ui/api.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "wendro/activity/sqlite.hpp"
#include "wendro/codec/writer.hpp"
#include "wendro/core/utf8.hpp"

namespace wendro::ui {

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%hh" escapes (and "+" as a space when asked); none when an escape
// is cut or the result is not UTF-8.
std::optional<std::string> percent_decode(std::string_view raw, bool plus_is_space) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must be inside the text: "%4" is cut and gives none, while "%41" gives 4 * 16
      // + 1 = 65, the letter A.
      if (i + 2 >= raw.size()) return std::nullopt;
      int high = hex_digit(raw[i + 1]);
      int low = hex_digit(raw[i + 2]);
      if (high < 0 || low < 0) return std::nullopt;
      out.push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // Checked once over the whole result, because one character may be spread over several escapes,
  // as in "%C3%A9".
  if (!utf8::valid(out)) return std::nullopt;
  return out;
}

}  // namespace

ApiFailure new_api_failure(std::uint16_t status, std::string message) { return ApiFailure{status, std::move(message)}; }

ApiFailure api_failure_from_error(const Error& error) { return ApiFailure{500, error.to_string()}; }

std::string api_error_json(const ApiError& error) {
  std::string out;
  codec::Writer w(out);
  w.raw('{');
  w.key("error");
  w.string(error.error);
  w.raw('}');
  return out;
}

std::optional<std::string> query_value(const std::optional<std::string>& query, std::string_view name) {
  if (!query) return std::nullopt;
  std::string_view rest = *query;
  for (;;) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    // The name is compared undecoded, and a parameter without "=" does not match. The split is at
    // the first "=", so "a=b=c" has the value "b=c".
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      // For "days=%zz&days=7" the first value fails to decode and the search goes on to 7.
      if (auto value = percent_decode(pair.substr(eq + 1), true)) return value;
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<std::string> decode_address_part(std::string_view raw) { return percent_decode(raw, false); }

Result<std::uint32_t> parse_days_query(const std::optional<std::string>& value) {
  if (!value) return 30u;
  std::string_view text = *value;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return fail(std::string(kDaysMessage));
  std::uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return fail(std::string(kDaysMessage));
    number = number * 10 + static_cast<std::uint64_t>(c - '0');
    // Checking after each digit keeps number within 32 bits before the next multiplication, so a
    // long run of digits cannot wrap the 64-bit value.
    if (number > 0xFFFFFFFFull) return fail(std::string(kDaysMessage));
  }
  if (number < 1 || number > 366) return fail(std::string(kDaysMessage));
  return static_cast<std::uint32_t>(number);
}

Status refuse_instance_data_dir(const std::filesystem::path& data_dir) {
  // lstat does not follow links, so a link with this name counts even when its target is gone.
  struct stat st{};
  if (::lstat((data_dir / "instance.sqlite").c_str(), &st) != 0) return {};
  return fail(fmt::format(
      "{} is a team server's data directory, so a person's sessions cannot use it. Give the team server its own data "
      "directory, or set WENDRO_DATA_DIR to another one for your own sessions.",
      data_dir.string()));
}

Status execute_sql_text(activity::Connection& conn, const std::string& sql, std::string_view parameter) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return fail(std::move(stmt.error()));
  if (auto r = stmt->bind(1, parameter); !r) return r;
  return stmt->run();
}

}  // namespace wendro::ui
