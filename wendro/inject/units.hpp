#pragma once
// An instruction document cut into units: the sections under its headings,
// short sections folded into a neighbour, long ones cut into parts of at most
// `max_unit_tokens` tokens.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wendro/session/inject_state.hpp"

namespace wendro::inject {

// The units of one document in document order, with id, rev, path,
// headings, text, mentions and lines filled in.
std::vector<session::InjectUnit> build_document_units(std::string_view path, std::string_view text,
                                                      std::uint64_t max_unit_tokens,
                                                      std::uint64_t min_section_tokens);

// The first `n` lower-case hex digits of the SHA-256 of the text.
std::string short_sha256_hex(std::string_view text, std::size_t n);

}  // namespace wendro::inject
