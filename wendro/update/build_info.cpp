// What the build carries: the release date, the release service's address
// and the pinned release key. Set by CMake cache variables.
#include "wendro/update/run.hpp"

namespace wendro::update {

std::optional<std::string> build_release_date() {
  std::string date = WENDRO_RELEASE_DATE_TEXT;
  if (date.empty()) return std::nullopt;
  return date;
}

std::string built_in_base_url() { return WENDRO_UPDATE_BASE_URL_TEXT; }

std::string pinned_release_key_text() { return WENDRO_RELEASE_KEY_TEXT; }

}  // namespace wendro::update
