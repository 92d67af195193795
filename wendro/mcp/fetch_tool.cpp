// The `fetch` tool: its descriptor, the reading and checking of its
// arguments and the resolution of each source. Fetching and indexing the
// pages is the document index's work, which this build does not have yet.
#include <cstdlib>
#include <filesystem>
#include <future>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <re2/re2.h>

#include "wendro/core/utf8.hpp"
#include "wendro/mcp/tools.hpp"

namespace wendro::mcp {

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
  static constexpr auto fields = std::tuple{
      required("source", &P::source), optional("query", &P::query), optional("pattern", &P::pattern),
      optional("context", &P::context), optional("start", &P::start), optional("limit", &P::limit),
  };
};
}  // namespace wendro::codec

namespace wendro::mcp {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSourceLimit = 10;

constexpr std::string_view kFetchDescription =
    "Read one or several web pages or local files: HTML, Markdown, plain text, PDF and DOCX. With `query`, returns "
    "only the passages that match its meaning: use it for a long page, and to look across several sources in one "
    "call. With `pattern`, returns the lines the regular expression matches; `context` adds the lines around each. "
    "With neither, returns the full text; a long text is cut and the answer names the offset to continue from. URLs "
    "are fetched without credentials: public pages only.";

// The document index: fetching, converting, chunking and storing one
// source. Not part of this build yet; every source answers so.
Result<std::string> fetch_and_index_source(const std::string& source) {
  (void)source;
  return fail("document fetch is not available in this build yet");
}

Result<std::string> resolve_and_fetch_source(const std::string& source, const fs::path& workdir) {
  if (source.starts_with("http://") || source.starts_with("https://")) {
    std::string url = source;
    while (url.ends_with('/')) url.pop_back();
    return fetch_and_index_source(url);
  }
  if (source.starts_with("file://")) return fetch_and_index_source(source);
  fs::path path;
  if (source.starts_with("~/")) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return fail("Cannot determine home directory");
    path = fs::path(home) / source.substr(2);
  } else {
    path = fs::path(source);
    if (path.is_relative()) path = workdir / path;
  }
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format("File not found: {}", path.string())));
  if (fs::is_directory(canonical, ec))
    return fail(fmt::format("Source must be a single file or URL, not a directory: {}. Pass a specific file path (e.g. "
                            "file.md, page.html) or an http(s):// URL.",
                            canonical.string()));
  return fetch_and_index_source("file://" + canonical.string());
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

RpcOutcome run_fetch_tool(const nlohmann::json& arguments, const McpServer& server, const RequestContext& context) {
  auto read = codec::read_value<FetchParams>(arguments);
  if (!read) return tl::unexpected(unreadable_params(read.error()));
  const FetchParams& p = *read;
  auto binding = bind_client_session(server, context);
  if (!binding) return tl::unexpected(binding.error());

  std::vector<std::string> sources;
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
    options.set_log_errors(false);
    RE2 compiled(*p.pattern, options);
    if (!compiled.ok()) return text_tool_result(true, "pattern: not a regular expression: " + compiled.error());
    if (has_query) return text_tool_result(true, "pass query or pattern, not both");
  }

  std::vector<std::future<Result<std::string>>> fetches;
  for (const auto& source : sources)
    fetches.push_back(std::async(std::launch::async, resolve_and_fetch_source, source, binding->workdir));
  // Until the document index is part of the build no source gives a page,
  // so every call ends with one note per source.
  std::vector<std::string> notes;
  for (std::size_t i = 0; i < fetches.size(); ++i) {
    auto page = fetches[i].get();
    if (!page) notes.push_back(fmt::format("Not read: {}: {}", sources[i], page.error().to_string()));
  }
  return text_tool_result(true, fmt::format("{}", fmt::join(notes, "\n")));
}

}  // namespace wendro::mcp
