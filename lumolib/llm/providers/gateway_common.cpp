#include "lumolib/llm/providers/gateway_common.hpp"

#include "lumolib/http/status.hpp"

namespace lumolib::llm {

std::string status_text(uint16_t status) {
  std::string_view phrase = http::reason_phrase(status);
  return std::to_string(status) + " " + (phrase.empty() ? std::string("<unknown status code>") : std::string(phrase));
}

}  // namespace lumolib::llm
