// The `fetch` tool: its descriptor, the reading and checking of its
// arguments, the resolution of each source, and the three answer bodies
// (full text, matching lines, passages) over the pages the document index
// gives.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "wendro/core/utf8.hpp"
#include "wendro/fetch/fetch_index.hpp"
#include "wendro/fetch/search.hpp"
#include "wendro/memory/ranking.hpp"
#include "wendro/mcp/tools.hpp"

namespace wendro::mcp {

// Reads the sources in parallel into pages and renders them in one of three ways: a query that is
// not blank picks passages, otherwise a non-empty pattern picks lines, otherwise the text itself
// comes back. The sources and the pattern are checked before any read starts, so a bad pattern
// costs no waiting. A source that cannot be read becomes a note at the end of the answer; the call
// fails as a whole when no page is left or the search itself fails. The fields context, start and
// limit each serve one of the three ways and are ignored in the others.
struct FetchParams {
  std::vector<std::string> source;
  std::optional<std::string> query;
  std::optional<std::string> pattern;
  std::optional<std::uint64_t> context;
  std::optional<std::uint64_t> start;
  std::optional<std::uint64_t> limit;
};

}  // namespace wendro::mcp

namespace wendro::codec {
template <>
struct Record<mcp::FetchParams> {
  using P = mcp::FetchParams;
  static constexpr std::string_view display = "FetchParams";
  // Only source is required; the choice between the three kinds of answer follows from which
  // optional fields are present.
  static constexpr auto fields = std::tuple{
      required("source", &P::source), optional("query", &P::query), optional("pattern", &P::pattern),
      optional("context", &P::context), optional("start", &P::start), optional("limit", &P::limit),
  };
};
}  // namespace wendro::codec

namespace wendro::mcp {

namespace fs = std::filesystem;

namespace {

// Shared by the schema and the check in run_fetch_tool.
constexpr std::size_t kSourceLimit = 10;

constexpr std::string_view kFetchDescription =
    "Read one or several web pages or local files: HTML, Markdown, plain text, PDF and DOCX. With `query`, returns "
    "only the passages that match its meaning: use it for a long page, and to look across several sources in one "
    "call. With `pattern`, returns the lines the regular expression matches; `context` adds the lines around each. "
    "With neither, returns the full text; a long text is cut and the answer names the offset to continue from. URLs "
    "are fetched without credentials: public pages only.";

using fetch::fetch_and_index_source;

// Turns each form of source into a URL for the index: web addresses and file URLs go there
// directly, and everything else is treated as a path and made absolute first. It runs on a thread
// of its own for each source, so it takes all it needs as arguments and shares nothing that
// changes.
Result<fetch::Page> resolve_and_fetch_source(const std::string& source, const fs::path& workdir) {
  if (source.starts_with("http://") || source.starts_with("https://")) {
    // Trailing slashes are dropped, so that /guide/ and /guide on one host ask the index for the
    // same page.
    std::string url = source;
    while (url.ends_with('/')) url.pop_back();
    return fetch_and_index_source(url);
  }
  // A file URL skips the path checks below.
  if (source.starts_with("file://")) return fetch_and_index_source(source);
  fs::path path;
  if (source.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    // Without this, an unset or empty HOME would turn the rest into a path relative to the
    // process.
    if (!home || !*home) return fail("Cannot determine home directory");
    path = fs::path(home) / source.substr(2);
  } else {
    path = fs::path(source);
    // Relative to the session's working directory, which need not be the one this process runs in.
    if (path.is_relative()) path = workdir / path;
  }
  std::error_code ec;
  // Resolves links and ".." parts, so different spellings of a path to one file give one URL. It
  // fails when the file does not exist, which is why the error speaks of a file not found.
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("File not found: {}", path.string())));
  if (fs::is_directory(canonical, ec))
    return fail(fmt::format("Source must be a single file or URL, not a directory: {}. Pass a specific file path (e.g. "
                            "file.md, page.html) or an http(s):// URL.",
                            canonical.string()));
  return fetch_and_index_source("file://" + canonical.string());
}

// Offsets and lengths are counted in characters, not bytes, so a cut never splits a UTF-8
// sequence. The same start applies to every page. There must be at least one page, as the budget
// is divided by their number.
std::string render_full_text(const std::vector<fetch::Page>& pages, std::uint64_t start) {
  // The pages share one budget evenly: one page may show 40000 characters, three pages 13333 each.
  // What a short page leaves over is not passed on.
  const std::uint64_t budget = 40000 / pages.size();
  std::string out;
  for (const auto& page : pages) {
    const std::uint64_t total = utf8::count_scalars(page.text);
    std::string_view piece;
    if (start < total) {
      // Turns the character offset into a byte offset by measuring the prefix that holds that many
      // characters.
      const std::string_view rest = std::string_view(page.text).substr(utf8::first_scalars(page.text, start).size());
      piece = utf8::first_scalars(rest, budget);
    }
    const std::uint64_t piece_chars = utf8::count_scalars(piece);
    out += fmt::format("{}\n{}\ntype: {}, {} characters\n\n{}\n", page.title, page.source,
                       fetch::content_type_short_name(page.content_type), total, piece);
    // A text of 100000 characters read alone from start=40000 shows up to 80000 and names
    // start=80000 as the next offset. An empty page with start=0 gets neither message.
    if (start + piece_chars < total) {
      const std::uint64_t cut = start + piece_chars;
      out += fmt::format(
          "\n[Cut at character {} of {}. Continue with start={}, or pass query to get only the passages you need.]\n", cut,
          total, cut);
    } else if (start > 0 && piece.empty()) {
      out += fmt::format("[Nothing at start={}: the text ends at character {}.]\n", start, total);
    }
    out += '\n';
  }
  return out;
}

// Prints matching lines with c lines around each, in the manner of grep: ":" after the number of a
// match, "-" after that of a context line. The counts run over all pages together, while line
// numbers and windows begin anew on each page.
std::string render_line_body(const std::vector<fetch::Page>& pages, const RE2& pattern, std::uint64_t context) {
  // Clamped before it is used, so the divisor below stays between 1 and 11 whatever the caller
  // sends.
  const std::size_t c = static_cast<std::size_t>(std::min<std::uint64_t>(context, 5));
  // Wider context allows fewer matches: 100 with none, 20 with two lines on each side, 9 with
  // five.
  const std::size_t cap = 100 / (2 * c + 1);
  std::size_t total = 0;
  std::size_t shown = 0;
  struct Shown {
    const std::string* source;
    std::size_t number;
    bool matches;
    std::string text;
  };
  std::vector<Shown> kept;
  for (const auto& page : pages) {
    std::vector<std::string_view> lines;
    std::string_view text = page.text;
    std::size_t at = 0;
    // A newline at the very end of the text does not add an empty last line, so the numbers agree
    // with those of an editor.
    while (at < text.size()) {
      std::size_t end = text.find('\n', at);
      std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
      // The carriage return of a CRLF line would otherwise keep a pattern ending in "$" from
      // matching.
      if (line.ends_with('\r')) line.remove_suffix(1);
      lines.push_back(line);
      if (end == std::string_view::npos) break;
      at = end + 1;
    }
    // The index after the last line already kept from this page.
    std::size_t window_end = 0;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (!RE2::PartialMatch(lines[i], pattern)) continue;
      ++total;
      // The match was counted just above, so the total stays complete even when the match opens no
      // new window.
      if (i >= window_end && shown >= cap) continue;
      // Starts where the last window ended, so no line is kept twice. With c=2 and matches at
      // indexes 4 and 6, the first window keeps 2 to 6 and the second adds 7 and 8.
      const std::size_t from = std::max(i >= c ? i - c : 0, window_end);
      const std::size_t to = std::min(lines.size(), i + c + 1);
      for (std::size_t j = from; j < to; ++j) {
        const bool matches = RE2::PartialMatch(lines[j], pattern);
        if (matches) ++shown;
        kept.push_back({&page.source, j + 1, matches, memory::truncate_chars(utf8::trim_space(lines[j]), 300)});
      }
      window_end = std::max(window_end, to);
    }
  }
  if (kept.empty()) return "No line matches.\n";
  std::string out;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    const Shown& line = kept[k];
    // A new source gets its own heading. Within one source, a jump in the line numbers is marked
    // with "--", but only when context was asked for.
    if (k == 0 || *kept[k - 1].source != *line.source) {
      out += fmt::format("{}\n", *line.source);
    } else if (c > 0 && line.number != kept[k - 1].number + 1) {
      out += "--\n";
    }
    out += fmt::format("{}{} {}\n", line.number, line.matches ? ":" : "-", line.text);
  }
  if (shown < total)
    out += fmt::format("{} lines match; the first {} are shown. Narrow the pattern to see the rest.\n", total, shown);
  return out;
}

// Prints the passages in the order given. Each names its source and the path of headings that
// leads to it.
std::string render_passages(const std::vector<fetch::PagePassage>& passages) {
  if (passages.empty())
    return "No passage is close to the query in meaning or holds all its words. Reword the query, or leave it out to "
           "read the text.\n";
  std::string out;
  for (const auto& passage : passages) {
    std::string path = passage.title;
    for (const auto& heading : passage.section_path) path += " > " + heading;
    // The score is shown as a rounded percentage: 0.734 becomes 73%.
    out += fmt::format("{}\n{}\nrelevance {}%\n{}\n\n", passage.source, path,
                       static_cast<long long>(std::lround(static_cast<double>(passage.score) * 100.0)), passage.text);
  }
  return out;
}

}  // namespace

nlohmann::json fetch_tool_descriptor() {
  using J = nlohmann::json;
  J properties = {
      {"source",
       {{"type", "array"},
        {"items", {{"type", "string"}}},
        {"minItems", 1},
        {"maxItems", kSourceLimit},
        {"description",
         fmt::format("What to read: a list of 1 to {}, such as [\"https://example.com/guide\"]. Each is an http(s) URL, "
                     "an absolute path, a path relative to the working directory, or file:///path, and names one page "
                     "or file, never a folder.",
                     kSourceLimit)}}},
      {"query",
       {{"type", "string"},
        {"description",
         "Return only the passages that match this, by meaning. Write it as the question you want answered."}}},
      {"pattern",
       {{"type", "string"},
        {"description", "Return only the lines this regular expression matches. For exact names, codes and versions."}}},
      {"context",
       {{"type", "integer"},
        {"minimum", 0},
        {"maximum", 5},
        {"description", "With pattern: how many lines before and after each matching line to return too. Default 0."}}},
      {"start",
       {{"type", "integer"},
        {"minimum", 0},
        {"description", "Full text only: the character offset to continue from, as a cut answer names it."}}},
      {"limit",
       {{"type", "integer"},
        {"minimum", 1},
        {"maximum", 10},
        {"description", "With query: the most passages to return."}}},
  };
  return tool_descriptor("fetch", {"Fetch", true, false, true, true}, kFetchDescription,
                         J{{"type", "object"}, {"properties", std::move(properties)}, {"required", {"source"}}});
}

RpcOutcome run_fetch_tool(std::string_view arguments, const McpServer& server, const RequestContext& context) {
  auto read = read_tool_params<FetchParams>(arguments);
  if (!read) return tl::unexpected(read.error());
  const FetchParams& p = *read;
  auto binding = bind_client_session(server, context);
  if (!binding) return tl::unexpected(binding.error());

  std::vector<std::string> sources;
  // Blank entries are dropped before the count is checked, so ten sources and an empty string
  // still pass.
  for (const auto& s : p.source)
    if (!utf8::is_blank(s)) sources.emplace_back(utf8::trim_space(s));
  if (sources.empty()) return text_tool_result(true, "source: at least one URL or file is required");
  if (sources.size() > kSourceLimit)
    return text_tool_result(true, fmt::format("source: one call reads at most {} sources and this one names {}",
                                              kSourceLimit, sources.size()));
  const bool has_query = p.query && !utf8::is_blank(*p.query);
  if (p.pattern && !p.pattern->empty()) {
    // Linear-time matching; look-around and back-references do not compile.
    RE2::Options options;
    // A bad pattern is reported in the answer, so RE2 need not log it as well.
    options.set_log_errors(false);
    RE2 compiled(*p.pattern, options);
    if (!compiled.ok()) return text_tool_result(true, "pattern: not a regular expression: " + compiled.error());
    if (has_query) return text_tool_result(true, "pass query or pattern, not both");
  }

  std::vector<std::future<Result<fetch::Page>>> fetches;
  // The arguments are copied into each task. If this function leaves early, the futures wait in
  // their destructors for the reads still running.
  for (const auto& source : sources)
    fetches.push_back(std::async(std::launch::async, resolve_and_fetch_source, source, binding->workdir));
  std::vector<std::string> notes;
  std::vector<fetch::Page> pages;
  // Collected in the order of the sources, not in the order of arrival, so the index also finds
  // the right name for a failed read.
  for (std::size_t i = 0; i < fetches.size(); ++i) {
    auto page = fetches[i].get();
    if (!page) {
      notes.push_back(fmt::format("Not read: {}: {}", sources[i], page.error().to_string()));
    } else {
      pages.push_back(std::move(*page));
    }
  }
  if (has_query) {
    std::vector<fetch::Page> indexed;
    for (auto& page : pages) {
      // The search compares vectors, so a page that cannot get them is left out with a note and
      // the others are still searched.
      if (auto ensured = fetch::ensure_page_vectors(page); !ensured) {
        notes.push_back(fmt::format("Not read: {}: {}", page.source, ensured.error().to_string()));
      } else {
        indexed.push_back(std::move(page));
      }
    }
    pages = std::move(indexed);
  }
  if (pages.empty()) return text_tool_result(true, fmt::format("{}", fmt::join(notes, "\n")));

  std::string body;
  if (has_query) {
    // Points into pages, which must not grow or be moved from while the search uses it.
    std::vector<const fetch::Page*> view;
    for (const auto& page : pages) view.push_back(&page);
    // A limit outside the range is brought into it rather than refused: 0 becomes 1, 50 becomes
    // 10, and none given means 5.
    const std::size_t limit = static_cast<std::size_t>(std::clamp<std::uint64_t>(p.limit.value_or(5), 1, 10));
    auto passages = fetch::search_page_passages(view, utf8::trim_space(*p.query), limit);
    if (!passages) return text_tool_result(true, passages.error().to_string());
    body = render_passages(*passages);
  } else if (p.pattern && !p.pattern->empty()) {
    RE2::Options options;
    options.set_log_errors(false);
    // Compiled a second time because the first object lived only inside the check; the same
    // pattern and options have already compiled there.
    RE2 compiled(*p.pattern, options);
    body = render_line_body(pages, compiled, p.context.value_or(0));
  } else {
    body = render_full_text(pages, p.start.value_or(0));
  }
  for (const auto& note : notes) {
    body += note;
    body += '\n';
  }
  return text_tool_result(false, body);
}

}  // namespace wendro::mcp
