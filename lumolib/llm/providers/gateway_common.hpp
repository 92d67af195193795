#pragma once
// Small pieces the gateway providers share: the status text of their error
// messages and the bound on a quoted answer body.
#include <cstddef>
#include <cstdint>
#include <string>

namespace lumolib::llm {

// Answer bodies quoted in error texts keep this many characters at most.
inline constexpr std::size_t kGatewayQuotedBodyChars = 4096;

// "404 Not Found"; "599 <unknown status code>" for a code without a phrase.
std::string status_text(uint16_t status);

}  // namespace lumolib::llm
