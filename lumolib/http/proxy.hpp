#pragma once
// The proxy a request goes through, as libcurl picks it from the
// environment for every call of the HTTP client: `<scheme>_proxy` (also in
// capitals, but for `HTTP_PROXY`, which libcurl never reads), else
// `all_proxy`/`ALL_PROXY`; `no_proxy`/`NO_PROXY` naming the host sends it
// straight. A variable set but empty names no proxy. The WebSocket transport
// opens its connections through the same proxy (`open_tunnel`), so that a
// machine that reaches the network only through a proxy reaches every
// vendor.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "lumolib/http/client.hpp"

namespace lumolib::http {

// The proxy the environment names for addresses of `scheme` ("http" or
// "https"), as written there; nothing when none is named.
std::optional<std::string> proxy_from_environment(std::string_view scheme);

// A proxy's address for texts: "scheme://host:port", never its user name or
// password; a proxy written without a scheme is an http:// one.
std::string describe_proxy(std::string_view proxy);

// "the proxy at … refused the tunnel to …: 403", the proxy named by the
// environment for `url`'s scheme.
std::string proxy_refusal_text(std::string_view url, long status);

// A TCP connection to `host`:`port`, for a connection of its own (a
// WebSocket): through the proxy the environment names for `scheme` (the
// tunnel opened with CONNECT, or through a SOCKS proxy), or straight where
// NO_PROXY names the host. Nothing when the environment names no proxy for
// `scheme`, for the caller to connect straight itself. The descriptor is the
// caller's, close-on-exec. A proxy that refuses the tunnel fails with
// `ErrorKind::Connect` and `Error::proxy_status`; an https:// proxy, which
// would wrap the tunnel in a TLS session of its own, is refused.
Result<std::optional<int>> open_tunnel(std::string_view scheme, std::string_view host, std::string_view port,
                                       std::chrono::milliseconds limit);

}  // namespace lumolib::http
