#include "wendro/supervisor/authorizer/guards.hpp"

#include <re2/re2.h>

namespace wendro::supervisor::authorizer {

const re2::RE2& address_regex() { static const re2::RE2 p("x"); return p; }
const re2::RE2& quoted_address_regex() { return address_regex(); }
const re2::RE2& delivery_binding_regex() { return address_regex(); }
const re2::RE2& recipient_correction_regex() { return address_regex(); }
std::vector<std::string_view> find_all_matches(const re2::RE2&, std::string_view) { return {}; }
Status check_delivery_target(const std::vector<record::StandingRule>&, const InstructionSource&, std::string_view) {
  return {};
}
Status check_delivery_guard(const std::vector<record::StandingRule>&, const std::vector<InstructionSource>&) {
  return {};
}

}  // namespace wendro::supervisor::authorizer
