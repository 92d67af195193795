/*
 * Supports the choice of a model: it looks for unset key variables, tries out a `provider:model`
 * pair by building its provider, reads a published model list, and reads and replaces the
 * configuration file. A model list goes from fetch_model_list to parse_model_catalog, which checks
 * its shape, and comes back to be sorted by time and reduced to names. Failures are handed back as
 * Result or Status values, and JSON parse exceptions are turned into such errors too.
 */
#include "wendro/config/model_choice.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "lumolib/evaluation/selection.hpp"
#include "lumolib/http/client.hpp"
#include "lumolib/http/status.hpp"
#include "lumolib/llm/factory.hpp"
#include "wendro/core/files.hpp"

namespace wendro::config {

std::vector<std::pair<std::string, std::vector<std::string>>> missing_key_variables(
    const std::vector<ProviderChoice>& choices) {
  std::vector<std::pair<std::string, std::vector<std::string>>> out;
  for (const auto& choice : choices) {
    std::vector<std::string> unset;
    for (const auto& variable : choice.key_variables)
      if (!env_var_present(variable.c_str())) unset.push_back(variable);
    // A choice with nothing unset is kept with an empty list, so the output matches `choices`
    // index by index.
    out.emplace_back(choice.name, std::move(unset));
  }
  return out;
}

// The pair is joined with a colon, so `openai` and `gpt-6-luna` are tried as `openai:gpt-6-luna`.
// The built provider is dropped at once; what counts is whether building it worked. A decision
// error is cut down to its message, while a main-model error is passed on whole.
Result<std::string> check_model_choice(bool for_decision, std::string_view provider, std::string_view model) {
  std::string reference = std::string(provider) + ":" + std::string(model);
  if (for_decision) {
    auto built = lumolib::evaluation::create_evaluation_provider(reference);
    if (!built) return fail(built.error().message());
  } else {
    auto built = lumolib::llm::ProviderFactory::get_provider_for_model(reference);
    if (!built) return tl::unexpected(std::move(built.error()));
  }
  return reference;
}

std::string model_choice_json(std::string_view reference) {
  nlohmann::ordered_json out;
  out["model"] = std::string(reference);
  // The reference must be valid UTF-8, because dump() throws on other bytes with its default
  // settings.
  return out.dump();
}

namespace {

// The member `name` of an object given once at most; a second one is an error.
struct ModelCatalogReader {
  static Result<std::vector<std::pair<std::string, std::int64_t>>> read(std::string_view body) {
    bool duplicate = false;
    // One list of names per open object, the innermost last. In {"data":[{"id":"a"},{"id":"b"}]}
    // each entry gets its own list, so the second `id` is no repeat.
    std::vector<std::vector<std::string>> keys_by_depth;
    // Repeats have to be caught during the parse, because the finished object holds one value per
    // name and no longer shows them.
    nlohmann::json::parser_callback_t check = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& value) {
      using E = nlohmann::json::parse_event_t;
      if (event == E::object_start) keys_by_depth.emplace_back();
      if (event == E::object_end && !keys_by_depth.empty()) keys_by_depth.pop_back();
      if (event == E::key && !keys_by_depth.empty()) {
        auto& keys = keys_by_depth.back();
        const auto& key = value.get_ref<const std::string&>();
        if (std::find(keys.begin(), keys.end(), key) != keys.end()) duplicate = true;
        keys.push_back(key);
      }
      // Returning false would make the parser discard the value; the callback only watches.
      return true;
    };
    nlohmann::json document;
    try {
      document = nlohmann::json::parse(body.begin(), body.end(), check);
    } catch (const nlohmann::json::exception& e) {
      return fail(std::string(e.what()));
    }
    // This covers the whole text, so a name repeated in an object that is not read further also
    // refuses the list.
    if (duplicate) return fail("a key is given twice");
    if (!document.is_object()) return fail("the model list is not an object");
    auto data = document.find("data");
    if (data == document.end()) return fail("missing field `data`");
    if (!data->is_array()) return fail("`data` is not a list");
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& entry : *data) {
      if (!entry.is_object()) return fail("an entry of `data` is not an object");
      auto id = entry.find("id");
      if (id == entry.end()) return fail("missing field `id`");
      if (!id->is_string()) return fail("`id` is not a string");
      // An entry without `created` counts as time 0 and so sorts behind those with a positive
      // time.
      std::int64_t created = 0;
      if (auto c = entry.find("created"); c != entry.end()) {
        // is_number_integer() is also true for unsigned values, and the parser stores non-negative
        // integers as unsigned, so this branch takes the negative ones. The next accepts up to
        // 9223372036854775807; one more, a fraction such as 1.5, or null is refused.
        if (c->is_number_integer() && !c->is_number_unsigned()) created = c->get<std::int64_t>();
        else if (c->is_number_unsigned() && c->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
          created = static_cast<std::int64_t>(c->get<std::uint64_t>());
        else return fail("`created` is not a signed 64-bit integer");
      }
      out.emplace_back(id->get<std::string>(), created);
    }
    return out;
  }
};

}  // namespace

Result<std::vector<std::pair<std::string, std::int64_t>>> parse_model_catalog(std::string_view body) {
  return ModelCatalogReader::read(body);
}

Result<std::vector<std::string>> fetch_model_list(const std::string& address, std::chrono::milliseconds limit) {
  lumolib::http::Request request;
  request.method = "GET";
  request.url = address;
  request.timeout = limit;
  // A body limit of 16 MiB, 16777216 bytes.
  request.max_body = 16u * 1024 * 1024;
  auto answer = lumolib::http::shared_http_client().send(request);
  if (!answer) return fail(lumolib::http::to_error(answer.error()));
  // Statuses outside 400 to 599 go on to the parser, so an answer of another kind fails there
  // unless its body is a model list.
  if (answer->status >= 400 && answer->status <= 599)
    return fail("HTTP " + lumolib::http::status_with_reason(answer->status));
  auto entries = parse_model_catalog(answer->body);
  if (!entries) return tl::unexpected(std::move(entries.error()));
  // Entries with times 5, 9, 5 come out as the 9, then the two 5s in the order the provider gave
  // them.
  std::stable_sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  std::vector<std::string> ids;
  for (auto& [id, created] : *entries) ids.push_back(std::move(id));
  return ids;
}

// Returns the bytes unparsed. The overload of the same name that takes a text parses it into a
// ConfigFile, so the argument's type decides which one runs.
Result<std::string> read_config_file(const std::filesystem::path& path) {
  auto read = files::read_file(path, {.max_size = files::kSettingsFileLimit});
  if (read) return read;
  return tl::unexpected(std::move(read.error()).context("Failed to read " + path.string()));
}

Status replace_config_file(const std::filesystem::path& path, std::string_view text, unsigned mode) {
  files::AtomicWriteOptions options;
  // The mask drops the file-type bits, so a full st_mode can be passed: 0100600 becomes 0600.
  options.force_mode = static_cast<mode_t>(mode & 07777);
  auto written = files::write_file_atomic(path, text, options);
  if (!written) return tl::unexpected(std::move(written.error()).context("failed to replace configuration at " + path.string()));
  return {};
}

}  // namespace wendro::config
