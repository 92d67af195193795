#pragma once
// Fetch and index: one source (an http(s) URL or a local file) turned into
// an up-to-date stored page.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "wendro/core/result.hpp"
#include "wendro/fetch/page.hpp"

namespace wendro::fetch {

inline constexpr std::string_view kFetchUserAgent = "wendro/0.11.0";
inline constexpr std::string_view kFetchAccept = "text/markdown, text/html;q=0.9, */*;q=0.8";

bool is_local_source(std::string_view source);
Result<std::string> local_source_path(std::string_view source);
std::optional<ContentType> content_type_from_extension(std::string_view source);
std::optional<ContentType> content_type_from_mime(std::string_view value);

// Blocks the calling thread; the conversion runs on a worker thread.
Result<Page> fetch_and_index_source(const std::string& source);

// Whether a connection to this address may be made: never to a link-local
// or metadata address, and to a loopback or private one only when the
// exchange began at such an address. Exposed for the tests.
// The whole-exchange limit of a request, 30 seconds; tests shorten it.
void set_request_timeout(std::chrono::milliseconds limit);

enum class AddressClass { Public, Private, LinkLocal };
AddressClass classify_address(const void* sockaddr, std::size_t length);

}  // namespace wendro::fetch
