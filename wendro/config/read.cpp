// The strict read of config.toml into ConfigFile, and validate_config_file.
#include "wendro/config/config_file.hpp"
#include "wendro/config/internal.hpp"
#include "wendro/config/field_tables.hpp"
#include "wendro/config/template.hpp"
#include "wendro/toml/document.hpp"
#include "wendro/toml/read.hpp"

namespace wendro::config {

namespace {

// Only the layout version; every other key is ignored.
struct VersionProbe {
  std::uint32_t version = 0;
};

}  // namespace
}  // namespace wendro::config

namespace wendro::codec {
template <>
struct Record<config::VersionProbe> {
  static constexpr std::string_view display = "ConfigFile";
  static constexpr auto fields = std::tuple{required("version", &config::VersionProbe::version)};
};
}  // namespace wendro::codec

namespace wendro::config {

// The enumerator's value is the index, so the names must stand in the order of the enumerators,
// counted from 0 without gaps; the two functions below rely on the same.
std::string_view log_level_name(LogLevel level) { return codec::Enum<LogLevel>::names[static_cast<int>(level)]; }
std::string_view reasoning_effort_name(ReasoningEffort effort) {
  return codec::Enum<ReasoningEffort>::names[static_cast<int>(effort)];
}
std::string_view request_transport_name(RequestTransport transport) {
  return codec::Enum<RequestTransport>::names[static_cast<int>(transport)];
}

namespace {

Result<ConfigFile> read_parsed(const toml::Document& doc) {
  // The version is read before the other fields, so a text of another layout is refused for its
  // version and not for fields this layout does not know.
  auto probe = toml::read_document<VersionProbe>(doc);
  if (!probe) return fail(std::move(probe.error()).context("Failed to read the configuration version"));
  // Only an exact match passes: an older text is refused as well as a newer one, so upgrades have
  // to run before this read.
  if (probe->version != kLayoutVersion)
    return fail("configuration version " + std::to_string(probe->version) +
                " is not supported, this release reads version " + std::to_string(kLayoutVersion));
  return toml::read_document<ConfigFile>(doc);
}

}  // namespace

Result<ConfigFile> read_config_file(std::string_view text) {
  auto doc = toml::Document::parse(std::string(text));
  // A syntax error gets the same context as a failed version read, since parsing is the first part
  // of finding the version.
  if (!doc) return fail(std::move(doc.error()).context("Failed to read the configuration version"));
  return read_parsed(*doc);
}

Result<LoadedConfig> validate_config_file(std::string_view text) {
  auto file = read_config_file(text);
  if (!file) return tl::unexpected(file.error());
  // Values are checked once the whole text has been read into fields, so a text with both kinds of
  // mistake reports the read error first.
  auto loaded = check_config_values(std::move(*file));
  if (!loaded) return fail(loaded.error().to_string());
  return loaded;
}

}  // namespace wendro::config
