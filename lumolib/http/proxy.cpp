/*
 * Reads the proxy variables, words proxy failures, and has libcurl open a bare TCP connection for
 * a caller that speaks its own protocol on it. The environment lookup comes first and decides the
 * rest: with no proxy named, `open_tunnel` returns an empty optional before libcurl is touched.
 * Otherwise one easy handle makes the connection, and a duplicate of its socket outlives the
 * handle. Error texts take the proxy only through `describe_proxy`, which leaves credentials out.
 * No state is kept between calls except the one-time libcurl initialisation.
 */
#include "lumolib/http/proxy.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "wendro/core/ascii.hpp"

namespace lumolib::http {

namespace {

const char* variable(const std::string& name) { return std::getenv(name.c_str()); }

std::string with_scheme(std::string_view proxy) {
  if (proxy.find("://") != std::string_view::npos) return std::string(proxy);
  return "http://" + std::string(proxy);
}

std::string scheme_of(std::string_view proxy) {
  const auto end = proxy.find("://");
  if (end == std::string_view::npos) return "http";
  std::string scheme;
  for (char c : proxy.substr(0, end)) scheme += wendro::ascii::lower(c);
  return scheme;
}

}  // namespace

// For "https" the order is https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY; the first variable that
// is set wins.
std::optional<std::string> proxy_from_environment(std::string_view scheme) {
  std::string name;
  for (char c : scheme) name += wendro::ascii::lower(c);
  name += "_proxy";
  const char* value = variable(name);
  // libcurl never reads HTTP_PROXY in capitals: a CGI program's environment
  // has it from the request's Proxy header.
  if (!value && name != "http_proxy") {
    std::string upper;
    for (char c : name) upper += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    value = variable(upper);
  }
  if (!value) value = variable("all_proxy");
  if (!value) value = variable("ALL_PROXY");
  // The fallbacks above test for a missing variable, not an empty one, so an empty https_proxy
  // ends the search and yields no proxy even when all_proxy has a value.
  if (!value || !*value) return std::nullopt;
  return std::string(value);
}

std::string describe_proxy(std::string_view proxy) {
  CURLU* handle = curl_url();
  if (!handle) return "(invalid proxy address)";
  std::string out = "(invalid proxy address)";
  // The flag lets schemes the URL parser does not support itself, such as socks5, be described
  // too.
  if (curl_url_set(handle, CURLUPART_URL, with_scheme(proxy).c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(handle, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(handle, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      out = std::string(scheme) + "://" + host;
      if (curl_url_get(handle, CURLUPART_PORT, &port, 0) == CURLUE_OK) out += ":" + std::string(port);
    }
    // Parts that were not fetched are still null, which curl_free accepts.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(handle);
  return out;
}

std::string proxy_refusal_text(std::string_view url, long status) {
  const std::string target = describe_target(url);
  const auto scheme_end = target.find("://");
  std::optional<std::string> proxy =
      scheme_end == std::string::npos ? std::nullopt : proxy_from_environment(target.substr(0, scheme_end));
  return (proxy ? "the proxy at " + describe_proxy(*proxy) : std::string("the proxy")) + " refused the tunnel to " +
         target + ": " + std::to_string(status);
}

Result<std::optional<int>> open_tunnel(std::string_view scheme, std::string_view host, std::string_view port,
                                       std::chrono::milliseconds limit) {
  std::optional<std::string> proxy = proxy_from_environment(scheme);
  if (!proxy) return std::optional<int>();
  const std::string target = std::string(scheme) + "://" +
                             (host.find(':') != std::string_view::npos ? "[" + std::string(host) + "]"
                                                                       : std::string(host)) +
                             ":" + std::string(port);
  const std::string proxy_scheme = scheme_of(*proxy);
  if (proxy_scheme == "https")
    return tl::unexpected(Error(ErrorKind::Connect, "connection to " + target + " through the proxy at " +
                                                        describe_proxy(*proxy) +
                                                        " not made: a WebSocket does not go through an https:// proxy"));
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return tl::unexpected(Error(ErrorKind::Other, "failed to build HTTP client"));
  CURL* easy = handle.get();
  char error_text[CURL_ERROR_SIZE] = {0};
  // Only the connection is made: to the proxy, with CONNECT through it (or
  // straight where NO_PROXY names the host); nothing is sent on it.
  const std::string url = "http://" + target.substr(target.find("://") + 3) + "/";
  // The URL is http whatever `scheme` is, so libcurl starts no TLS with the server and leaves that
  // to the caller.
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  // Set explicitly because the http URL would otherwise make libcurl look up the proxy for http
  // instead of the one for `scheme`.
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy->c_str());
  // Without this an http URL would not get a CONNECT through an HTTP proxy.
  curl_easy_setopt(easy, CURLOPT_HTTPPROXYTUNNEL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECT_ONLY, 1L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_text);
  // libcurl takes 0 as "use the default", not "no time left", so a limit of 0 or less becomes 1
  // ms.
  const long limit_ms = static_cast<long>(std::max<long long>(1, limit.count()));
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, limit_ms);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, limit_ms);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(easy, CURLOPT_USERAGENT, current_user_agent()->c_str());
  const CURLcode code = curl_easy_perform(easy);
  if (code != CURLE_OK) {
    long connect_code = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_CONNECTCODE, &connect_code);
    // 0 means no CONNECT answer came. A 403 is reported as a refusal with its status, while a
    // failure after a 200 falls through to the general error.
    if (connect_code != 0 && (connect_code < 200 || connect_code > 299)) {
      Error refused(ErrorKind::Connect, proxy_refusal_text(target, connect_code));
      refused.proxy_status = static_cast<uint16_t>(connect_code);
      return tl::unexpected(std::move(refused));
    }
    const ErrorKind kind = code == CURLE_OPERATION_TIMEDOUT ? ErrorKind::Timeout : ErrorKind::Connect;
    return tl::unexpected(Error(kind, "connection to " + target + " through the proxy at " + describe_proxy(*proxy) +
                                          " failed: " +
                                          (error_text[0] ? std::string(error_text) : curl_easy_strerror(code))));
  }
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD)
    return tl::unexpected(Error(ErrorKind::Other, "connection to " + target + " through the proxy at " +
                                                      describe_proxy(*proxy) + " gave no socket"));
  // The handle closes its own descriptor; the connection lives on in ours.
  const int own = ::fcntl(socket, F_DUPFD_CLOEXEC, 0);
  if (own < 0)
    return tl::unexpected(Error(ErrorKind::Other, "connection to " + target + ": " + wendro::errno_text(errno)));
  return std::optional<int>(own);
}

}  // namespace lumolib::http
