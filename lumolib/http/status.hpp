#pragma once
// Standard reason phrases of HTTP status codes.
#include <cstdint>
#include <string>
#include <string_view>

namespace lumolib::http {

// The reason phrase of a status ("Not Found"); empty for a code without one.
std::string_view reason_phrase(uint16_t status);
// "404 Not Found", or just the number for a code without a phrase.
std::string status_with_reason(uint16_t status);

}  // namespace lumolib::http
