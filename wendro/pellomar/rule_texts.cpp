/*
 * Reads the texts a rule record points at, its artifact file and an optional script, into a
 * SyncedRule. Each path passes two checks: check_relative examines it as written, then read_inside
 * resolves links and confirms that the file lies under the record's folder. The first failure ends
 * the load.
 */
#include "wendro/pellomar/rule_texts.hpp"

#include <filesystem>

#include "wendro/core/files.hpp"
#include "wendro/core/utf8.hpp"
#include "wendro/supervisor/learning/evolution/registry.hpp"

namespace wendro::pellomar {

namespace fs = std::filesystem;

namespace {

// A relative path of plain components ('/' between them).
Status check_relative(std::string_view path) {
  if (path.empty()) return fail("the path is empty");
  if (path.front() == '/') return fail("the path is not relative");
  std::size_t start = 0;
  // The bound is <= so that a trailing slash is noticed: for "a/" the second pass starts at 2, the
  // size, and hands an empty component to the check.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (!evolution::is_plain_path_component(path.substr(start, end - start)))
      return fail("the path has a component that is not a plain name");
    start = end + 1;
  }
  return {};
}

// The whole text of `file`, which must resolve to a place inside `folder`.
Result<std::string> read_inside(const fs::path& folder, const fs::path& file) {
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return fail(errno_text(ec.value()));
  const fs::path real = fs::canonical(file, ec);
  if (ec) return fail(errno_text(ec.value()));
  // Compares whole components of resolved paths, so /x/rule1 is not taken as the parent of
  // /x/rule10/f. The root must be used up and something must follow it, so the folder itself is
  // refused.
  auto [r, f] = std::mismatch(root.begin(), root.end(), real.begin(), real.end());
  if (r != root.end() || f == real.end()) return fail("the file lies outside the rule's artifact folder");
  auto text = files::read_file(real);
  if (!text) return tl::unexpected(text.error());
  if (!utf8::valid(*text)) return fail("stream did not contain valid UTF-8");
  return std::move(*text);
}

}  // namespace

Result<SyncedRule> read_artifact_script(evolution::EvolutionRecord record) {
  auto artifact = evolution::artifact_file_path(record);
  if (!artifact) return tl::unexpected(artifact.error());
  auto folder = evolution::evolution_record_directory(record.id);
  if (!folder) return tl::unexpected(folder.error());
  const std::string text_failure = "Failed to read the text of rule " + record.id;
  if (auto ok = check_relative(record.artifact_path); !ok) return tl::unexpected(std::move(ok.error()).context(text_failure));
  auto native = read_inside(*folder, *artifact);
  if (!native) return tl::unexpected(std::move(native.error()).context(text_failure));
  SyncedRule rule;
  if (record.script_path) {
    const std::string script_failure = "Failed to read the script of rule " + record.id;
    if (auto ok = check_relative(*record.script_path); !ok)
      return tl::unexpected(std::move(ok.error()).context(script_failure));
    auto content = read_inside(*folder, *folder / *record.script_path);
    if (!content) return tl::unexpected(std::move(content.error()).context(script_failure));
    rule.script = GeneratedScript{*record.script_path, std::move(*content)};
  }
  rule.native = std::move(*native);
  // Moved last, because the paths and messages above still read from the record.
  rule.record = std::move(record);
  return rule;
}

}  // namespace wendro::pellomar
