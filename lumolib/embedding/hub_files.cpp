/*
 * Tracks the model files one load takes from the hub cache and, when the load fails over what they
 * hold, has the hub client forget them. fetch and fetch_if_present record files in taken_, and
 * does_not_load later walks that list, so only a file taken through them can be removed. Error
 * details steer the outcome: FilesDoNotLoad carries the names at fault, while NotTheFilesFault, or
 * the same flag inside FilesDoNotLoad, keeps the files in place.
 */
#include "lumolib/embedding/hub_files.hpp"

#include <algorithm>
#include <cstdlib>
#include <new>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lumolib/llm/log_event.hpp"
#include "wendro/core/files.hpp"

namespace lumolib::embedding {

namespace fs = std::filesystem;
using wendro::Error;
using wendro::Result;

namespace {

constexpr std::string_view kHubFilesTarget = "lumolib::embedding::provider::huggingface";

// A JSON file of a model larger than this holds no configuration.
constexpr std::uint64_t kMaxTakenJsonBytes = 16ull << 20;

// A file that cannot be read, is over the bound or is not valid JSON counts as holding no object:
// parse is told not to throw and gives a discarded value, for which is_object is false.
bool holds_json_object(const fs::path& path) {
  auto text = read_bounded_file(path, kMaxTakenJsonBytes);
  return text && nlohmann::json::parse(*text, nullptr, false).is_object();
}

std::string without_trailing_slashes(std::string endpoint) {
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

// "a", "a and b", "a, b and c".
std::string listed(const std::vector<std::string>& names) {
  std::string out;
  // The test for the first name precedes the test for the last, so a single name, which is both,
  // gets no " and " before it.
  for (std::size_t i = 0; i < names.size(); ++i)
    out += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
  return out;
}

bool among(const std::vector<std::string>& names, const std::string& name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

}  // namespace

Error files_do_not_load(std::vector<std::string> files, Error error) {
  // Worked out while `error` is still whole, and stored in the new detail, so that
  // is_not_the_files_fault can answer from that detail alone.
  const bool not_their_fault = is_not_the_files_fault(error);
  return std::move(error).with_detail(FilesDoNotLoad(std::move(files), not_their_fault));
}

bool is_not_the_files_fault(const Error& error) {
  const auto* marked = error.find_detail<FilesDoNotLoad>();
  return error.find_detail<NotTheFilesFault>() != nullptr || (marked && marked->not_their_fault);
}

Error resource_failure(std::string_view what, const std::exception& e) {
  // The type of the exception decides the wording; both kinds get the NotTheFilesFault mark, so
  // does_not_load removes nothing for them.
  const bool memory = dynamic_cast<const std::bad_alloc*>(&e) != nullptr;
  return Error(memory ? fmt::format("{} ran out of memory", what)
                      : fmt::format("{} could not get a system resource: {}", what, e.what()))
      .with_detail(NotTheFilesFault());
}

Error files_stay_in_cache(std::string_view repo, Error error) {
  return std::move(error).context(fmt::format(
      "the files of {} in the model cache did not load for a cause other than what they hold: they stay in the cache",
      repo));
}

Result<fs::path> TakenFiles::fetch(std::string_view file, Holds holds) {
  auto got = hub_.fetch_file(repo_, file);
  if (!got) return tl::unexpected(std::move(got.error()));
  Taken taken{std::string(file), got->path, got->downloaded, {}, holds == Holds::json_object};
  // The file's state at this moment is kept for hub_.forget. A file whose state cannot be read is
  // still returned, but does_not_load will not find it in taken_.
  if (::stat(got->path.c_str(), &taken.seen) == 0) taken_.push_back(std::move(taken));
  return std::move(got->path);
}

Result<std::optional<fs::path>> TakenFiles::fetch_if_present(std::string_view file, Holds holds) {
  auto got = fetch(file, holds);
  if (got) return std::optional<fs::path>(std::move(*got));
  if (is_not_in_repository(got.error())) return std::optional<fs::path>();
  const std::optional<std::string> untold = untold_of_the_file(got.error());
  // False while taken_ is empty, so a first file without an answer does not fail the load by
  // itself. One downloaded file is enough to turn the same answer into a failure.
  const bool from_the_hub =
      std::any_of(taken_.begin(), taken_.end(), [](const Taken& taken) { return taken.downloaded; });
  if (!untold || from_the_hub) return tl::unexpected(std::move(got.error()));
  const std::string said = fmt::format("{} of {} is not in the model cache, and {}, which tells nothing of the file: "
                                       "the load goes on without it",
                                       file, repo_.id, *untold);
  // A machine without the hub says nothing of each file it lacks; a refusal is said.
  if (untold_with_a_status(got.error())) lumolib::llm::log_warning(kHubFilesTarget, said);
  else lumolib::llm::log_debug(kHubFilesTarget, said);
  // Kept so that a caller that ends up with no file at all can ask untold for the reason.
  untold_.emplace_back(std::string(file), *untold);
  return std::optional<fs::path>();
}

std::optional<std::string> TakenFiles::untold(std::string_view file) const {
  for (const auto& [name, said] : untold_)
    if (name == file) return said;
  return std::nullopt;
}

Result<std::string> TakenFiles::read(std::string_view file, const fs::path& path, std::uint64_t max_bytes,
                                     std::string context) {
  auto bytes = read_bounded_file(path, max_bytes);
  if (bytes) return bytes;
  Error error = std::move(bytes.error());
  if (!context.empty()) error = std::move(error).context(std::move(context));
  // Only a file over `max_bytes` is treated as broken and removed; any other read failure may
  // pass, and keeps the file.
  if (wendro::files::is_too_large(error)) return tl::unexpected(does_not_load({std::string(file)}, std::move(error)));
  return tl::unexpected(std::move(error));
}

Error TakenFiles::does_not_load(Error error, std::string_view prefix) {
  const auto* marked = error.find_detail<FilesDoNotLoad>();
  // Without a list of names there is nothing to remove: the error gains at most the note that the
  // files stay.
  if (!marked) return is_not_the_files_fault(error) ? files_stay_in_cache(repo_.id, std::move(error)) : error;
  std::vector<std::string> broken;
  // `marked` points into `error`, so the names are copied out before `error` is moved below. With
  // the prefix "onnx/", the name "model.onnx" becomes "onnx/model.onnx".
  for (const std::string& name : marked->files) broken.push_back(std::string(prefix) + name);
  return does_not_load(std::move(broken), std::move(error));
}

Error TakenFiles::does_not_load(std::vector<std::string> broken, Error error) {
  if (is_not_the_files_fault(error))
    return std::move(error).context(fmt::format(
        "{} of {} in the model cache did not load for a cause other than what {}: {} in the cache",
        listed(broken), repo_.id, broken.size() == 1 ? "it holds" : "they hold",
        broken.size() == 1 ? "it stays" : "they stay"));
  // The files this load downloaded came with a broken file only when that
  // one was downloaded too: a file left broken in the cache from before says
  // nothing of what the hub sends now.
  const bool downloaded_broken = std::any_of(taken_.begin(), taken_.end(), [&](const Taken& taken) {
    return taken.downloaded && among(broken, taken.file);
  });
  for (const Taken& taken : taken_) {
    const bool failed = among(broken, taken.file);
    const bool came_with = downloaded_broken && taken.downloaded;
    // A file goes for one of three reasons: it is named as broken, it was downloaded along with a
    // broken one, or it should hold a JSON object and holds none. If a downloaded tokenizer.json
    // is broken, a config.json downloaded with it goes too, while a sound one already in the cache
    // stays.
    if (!failed && !came_with && !(taken.json_object && !holds_json_object(taken.path))) continue;
    hub_.forget(repo_, taken.file, taken.seen);
    // The same file can be in taken_ more than once, as each fetch adds an entry; the check keeps
    // it from being named twice in the message.
    if (!failed && !among(others_, taken.file)) others_.push_back(taken.file);
  }
  const bool one = broken.size() == 1;
  std::string with;
  if (!others_.empty()) with = ", with " + listed(others_) + " that came with " + (one ? "it" : "them");
  const char* named = std::getenv("HF_ENDPOINT");
  // The variable is mentioned only when it really gives the address in use; slashes at its end are
  // dropped first, so that they alone do not make the two differ.
  const bool from_variable = named && *named && hub_.endpoint() == without_trailing_slashes(named);
  return std::move(error).context(fmt::format(
      "{} of {} in the model cache {} not load: {} removed from the cache{}, and the next start downloads {} "
      "again from the model hub at {}{}",
      listed(broken), repo_.id, one ? "does" : "do", one ? "it was" : "they were", with,
      one && others_.empty() ? "it" : "them", hub_.endpoint(), from_variable ? " (HF_ENDPOINT)" : ""));
}

}  // namespace lumolib::embedding
