// The team server's start-up, its connections (plain or TLS) and the request
// gate in front of the API router. Connections wait for their next request
// in the shared accept loop's waiting room, the TLS handshake, the key
// look-up and the body of an API request included, and the gate's refusals
// are written there; a request that is in is served on a thread of its own,
// its answer goes back to the room, which writes it, and every socket wait
// ends at a deadline.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "lumolib/http/client.hpp"
#include "wendro/activity/writer.hpp"
#include "wendro/config/folders.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/core/detached_threads.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/http_intake.hpp"
#include "wendro/core/http_stream.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/stop_signals.hpp"
#include "wendro/core/terminal.hpp"
#include "wendro/embeddings/shared.hpp"
#include "wendro/instance/api.hpp"
#include "wendro/instance/instance.hpp"
#include "wendro/supervisor/authorizer/state.hpp"
#include "wendro/update/run.hpp"

namespace wendro::instance {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
namespace fs = std::filesystem;

namespace {

constexpr auto kLimit = std::chrono::seconds(30);
constexpr std::size_t kBodyLimit = 4 * 1024 * 1024;
constexpr std::size_t kHeaderLimit = 64 * 1024;
// Requests served at once.
constexpr std::size_t kMaxRequests = 256;
// Room for the bodies of requests being read or served at once: sixteen of
// the largest, beside 8 MiB kept for small bodies and 4 MiB for short ones
// whose bytes are all there.
constexpr std::size_t kSmallRoom = 8 * 1024 * 1024;
constexpr std::size_t kExpressRoom = 4 * 1024 * 1024;
constexpr std::size_t kBodyBudget = 16 * (kHeaderLimit + kBodyLimit) + kSmallRoom + kExpressRoom;
// What serving the requests holds beside their bodies, by their counts
// (core/request_slots.hpp): 96 MiB, of which 32 MiB for small requests (a
// body of up to a megabyte); a body of the largest size takes nearly all of
// the other 64 MiB, beside small ones.
constexpr ServiceRoom kService = service_room(96 * 1024 * 1024, 32 * 1024 * 1024);

void say_plain(std::string_view text) { std::fprintf(stderr, "%.*s\n", static_cast<int>(text.size()), text.data()); }

void say_blue(std::string_view text) {
  std::fprintf(stderr, "%s\n", terminal::paint_text(terminal::color_output_enabled(), "\x1b[94m", text).c_str());
}

// A connection's debug line, said once per burst of the same line: a crowd
// ends thousands of connections a minute.
void blue_debug_line(const std::string& text) {
  if (!config::debug_log_enabled()) return;
  log::once_per_burst(text, &say_blue);
}


using SslCtxPtr = std::shared_ptr<SSL_CTX>;

std::string ssl_error_text() {
  unsigned long code = ERR_get_error();
  if (code == 0) return "unknown TLS library error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

int no_password(char*, int, int, void*) { return 0; }

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
                void*) {
  static const unsigned char offered[] = "\x08http/1.1";
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, offered, sizeof offered - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
    return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

// Reads every PEM section of the file in order; `take` gets the name and DER
// bytes. The file is read as every file a setting names (a named pipe is
// refused at once), and its text is wiped once its sections are taken.
template <typename Take>
Status read_pem_sections(const std::string& path, Take take) {
  auto text = files::read_file(path, {.max_size = files::kSettingsFileLimit});
  if (!text) return fail(std::move(text.error()));
  struct Wiped {
    std::string& text;
    ~Wiped() { OPENSSL_cleanse(text.data(), text.size()); }
  } wiped{*text};
  BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
  if (!bio) return fail(ssl_error_text());
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      unsigned long err = ERR_peek_last_error();
      BIO_free(bio);
      if (ERR_GET_REASON(err) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return {};
      }
      return fail(ssl_error_text());
    }
    bool done = take(std::string(name), data, len);
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (done) {
      BIO_free(bio);
      return {};
    }
  }
}

Result<SslCtxPtr> load_instance_tls(const config::InstanceConfig& config) {
  if (config.tls_cert.empty() && config.tls_key.empty()) return SslCtxPtr{};
  if (config.tls_cert.empty() || config.tls_key.empty())
    return fail("Set both `tls_cert` and `tls_key` in the `[instance]` section, or neither.");
  std::vector<X509*> chain;
  auto free_chain = [&] {
    for (X509* c : chain) X509_free(c);
    chain.clear();
  };
  auto certs = read_pem_sections(config.tls_cert, [&](const std::string& name, const unsigned char* data, long len) {
    if (name == "CERTIFICATE" || name == "X509 CERTIFICATE" || name == "TRUSTED CERTIFICATE") {
      const unsigned char* p = data;
      if (X509* cert = d2i_X509(nullptr, &p, len)) chain.push_back(cert);
    }
    return false;
  });
  if (!certs) {
    free_chain();
    return fail(Error(certs.error()).context("Failed to read the certificate file " + config.tls_cert));
  }
  EVP_PKEY* key = nullptr;
  auto keys = read_pem_sections(config.tls_key, [&](const std::string& name, const unsigned char* data, long len) {
    if (name != "RSA PRIVATE KEY" && name != "PRIVATE KEY" && name != "EC PRIVATE KEY") return false;
    const unsigned char* p = data;
    if (name == "PRIVATE KEY") {
      PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
      if (info) key = EVP_PKCS82PKEY(info);
      PKCS8_PRIV_KEY_INFO_free(info);
    } else {
      key = d2i_PrivateKey(name == "RSA PRIVATE KEY" ? EVP_PKEY_RSA : EVP_PKEY_EC, nullptr, &p, len);
    }
    return true;
  });
  if (!keys || !key) {
    free_chain();
    if (key) EVP_PKEY_free(key);
    Error error("Failed to read the private key file " + config.tls_key);
    if (!keys) error = std::move(error).caused_by(keys.error());
    return fail(error);
  }
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SslCtxPtr owned(ctx, SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_default_passwd_cb(ctx, no_password);
  SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
  bool fits = !chain.empty() && SSL_CTX_use_certificate(ctx, chain[0]) == 1;
  for (std::size_t i = 1; fits && i < chain.size(); ++i) {
    X509_up_ref(chain[i]);
    if (SSL_CTX_add_extra_chain_cert(ctx, chain[i]) != 1) {
      X509_free(chain[i]);
      fits = false;
    }
  }
  fits = fits && SSL_CTX_use_PrivateKey(ctx, key) == 1 && SSL_CTX_check_private_key(ctx) == 1;
  std::string why = fits ? std::string() : chain.empty() ? std::string("no certificate in the chain") : ssl_error_text();
  free_chain();
  EVP_PKEY_free(key);
  if (!fits)
    return fail(Error("The certificate and the private key do not fit together").caused_by(why));
  return owned;
}

Result<tcp::endpoint> check_instance_listen(const std::string& text) {
  auto refuse = [&](std::string cause) {
    return fail(Error(fmt::format("`listen` in the `[instance]` section is not an address and port: {}", text))
                    .caused_by(std::move(cause)));
  };
  std::string host, port;
  if (text.starts_with('[')) {
    auto close = text.find("]:");
    if (close == std::string::npos) return refuse("invalid socket address syntax");
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    auto colon = text.rfind(':');
    if (colon == std::string::npos) return refuse("invalid socket address syntax");
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string::npos) return refuse("invalid socket address syntax");
  }
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
      std::stoul(port) > 65535)
    return refuse("invalid socket address syntax");
  error_code ec;
  asio::ip::address address;
  if (text.starts_with('['))
    address = asio::ip::make_address_v6(host, ec);
  else
    address = asio::ip::make_address_v4(host, ec);
  if (ec) return refuse("invalid socket address syntax");
  return tcp::endpoint(address, static_cast<unsigned short>(std::stoul(port)));
}

// The byte stream of one connection, plain or TLS (then it owns the TLS
// session, not the socket): reads and writes that do not wait.
class Stream {
 public:
  Stream(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {
    // An answer goes out in as many writes as the peer takes, from a buffer
    // that shrinks as it goes.
    if (ssl_) SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  }
  ~Stream() {
    if (ssl_) SSL_free(ssl_);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  bool tls() const { return ssl_ != nullptr; }

  // One step of the TLS handshake: done, a wait, or dropped after the
  // failure's debug line.
  http_intake::Read handshake_step() {
    int r = SSL_accept(ssl_);
    if (r == 1) return http_intake::Read::data;
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) return http_intake::Read::wait_read;
    if (e == SSL_ERROR_WANT_WRITE) return http_intake::Read::wait_write;
    blue_debug_line("TLS handshake failed: " + ssl_error_text());
    return http_intake::Read::dropped;
  }

  // Takes what has come, or with `peek` looks at it and leaves it.
  http_intake::Read read_now(char* data, std::size_t size, std::size_t& got, error_code& ec, bool peek = false) {
    using http_intake::Read;
    if (!ssl_) return http_intake::read_socket(fd_, data, size, got, ec, peek);
    int r = peek ? SSL_peek(ssl_, data, static_cast<int>(size)) : SSL_read(ssl_, data, static_cast<int>(size));
    if (r > 0) {
      got = static_cast<std::size_t>(r);
      return Read::data;
    }
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_ZERO_RETURN) return Read::end;
    if (e == SSL_ERROR_WANT_READ) return Read::wait_read;
    if (e == SSL_ERROR_WANT_WRITE) return Read::wait_write;
    const bool closed = e == SSL_ERROR_SYSCALL && errno == 0;
    ERR_clear_error();
    if (closed) return Read::end;
    ec = beast::http::error::partial_message;
    return Read::failed;
  }

  http_intake::Read write_now(const char* data, std::size_t size, std::size_t& sent, error_code& ec) {
    using http_intake::Read;
    if (!ssl_) return http_intake::write_socket(fd_, data, size, sent, ec);
    int r = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 20)));
    if (r > 0) {
      sent = static_cast<std::size_t>(r);
      return Read::data;
    }
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ) return Read::wait_read;
    if (e == SSL_ERROR_WANT_WRITE) return Read::wait_write;
    ERR_clear_error();
    ec = beast::http::error::partial_message;
    return Read::failed;
  }

  // Bytes of a record the TLS layer has read and not handed on yet.
  std::size_t buffered() const { return ssl_ ? static_cast<std::size_t>(std::max(SSL_pending(ssl_), 0)) : 0; }

  void shutdown_write() {
    if (ssl_) SSL_shutdown(ssl_);
    ::shutdown(fd_, SHUT_WR);
  }

 private:
  int fd_;
  SSL* ssl_;
};

struct Answer {
  unsigned status = 200;
  std::string content_type;
  std::optional<std::string> cache_control;
  std::string body;
};

Answer api_failure(unsigned status, std::string_view message) {
  return Answer{status, "application/json", "no-store", ui::api_error_json(ui::ApiError{std::string(message)})};
}

bool visible_ascii(std::string_view value) {
  for (unsigned char c : value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

std::optional<std::string> bearer_key(std::optional<std::string_view> header) {
  if (!header || !visible_ascii(*header)) return std::nullopt;
  if (header->size() < 7 || !header->starts_with("Bearer ")) return std::nullopt;
  std::string_view rest = header->substr(7);
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  return std::string(rest);
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() + 0 && i + 2 <= text.size() - 1 + 0 && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // Bytes that are not UTF-8 become the replacement character.
  std::string valid;
  for (std::size_t i = 0; i < out.size();) {
    unsigned char c = static_cast<unsigned char>(out[i]);
    std::size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= out.size();
    for (std::size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(out[i + k]) & 0xC0) == 0x80;
    if (!ok) {
      valid += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    valid.append(out, i, len);
    i += len;
  }
  return valid;
}

// The target's path with "." and ".." segments resolved (also percent-encoded)
// and backslashes read as slashes; none when the target is not a path.
std::optional<std::string> resolve_path(std::string_view path) {
  if (path.empty() || (path.front() != '/' && path.front() != '\\')) return std::nullopt;
  for (unsigned char c : path)
    if (c <= 0x20 || c == 0x7f) return std::nullopt;
  std::string text(path);
  for (char& c : text)
    if (c == '\\') c = '/';
  std::vector<std::string> out;
  std::size_t start = 1;
  bool trailing = false;
  for (;;) {
    auto cut = text.find('/', start);
    std::string segment = text.substr(start, cut == std::string::npos ? std::string::npos : cut - start);
    std::string lower;
    for (char c : segment) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    const bool last = cut == std::string::npos;
    if (lower == "." || lower == "%2e") {
      trailing = last;
    } else if (lower == ".." || lower == ".%2e" || lower == "%2e." || lower == "%2e%2e") {
      if (!out.empty()) out.pop_back();
      trailing = last;
    } else {
      out.push_back(segment);
      trailing = false;
    }
    if (last) break;
    start = cut + 1;
  }
  std::string result;
  for (const auto& s : out) result += "/" + s;
  if (trailing || result.empty()) result += "/";
  return result;
}

std::map<std::string, std::string> parse_query(std::string_view query) {
  std::map<std::string, std::string> out;
  std::size_t start = 0;
  while (start <= query.size()) {
    auto cut = query.find('&', start);
    std::string_view pair = query.substr(start, cut == std::string_view::npos ? std::string_view::npos : cut - start);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      std::string name = form_decode(pair.substr(0, eq));
      std::string value = eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1));
      out[name] = value;
    }
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  return out;
}

class Connection : public http_intake::Connection {
 public:
  // `keys` is the store's reader that the waiting room looks keys up on.
  Connection(int fd, SSL* ssl, StatePtr state, StorePtr keys)
      : http_intake::Connection(fd),
        stream_(fd, ssl),
        handshake_done_(ssl == nullptr),
        state_(std::move(state)),
        keys_(std::move(keys)) {}

  // What the head alone decides is answered in the waiting room: a head
  // that cannot be read, a coding that is not, an unknown page, a target
  // that is no path, a key that opens nothing, a body declared over the
  // limit. The key of an API request is looked up here, once: who holds it
  // goes to the router. Only a request with such a key has its body read,
  // there too; no byte of any other is read or given room.
  http_intake::Intake head_in(const http_intake::Parser& request) override {
    using http_intake::Intake;
    holder_.reset();
    if (auto refusal = head_refusal(request)) {
      if (!refusal->answer) return Intake{Intake::Next::answered};
      if (!refusal->keep) {
        refuse(*refusal->answer);
        return Intake{Intake::Next::answered};
      }
      respond(*refusal->answer, true);
      return Intake{Intake::Next::answered, {}, true};
    }
    const Head head = head_of(request);
    if (!head.api || !head.has_body) return Intake{};
    return Intake{Intake::Next::read_body, http_intake::BodyRule{kBodyLimit, kLimit}};
  }

  // A body that did not come whole is refused in the waiting room.
  bool body_failed() override {
    refuse(body_refusal(request_error()));
    return true;
  }

  bool serve() override {
    try {
      return handle_instance_request();
    } catch (const std::exception& e) {
      // One connection's failure never ends the server.
      blue_debug_line(std::string("HTTP connection ended with an error: ") + e.what());
      return false;
    }
  }

  // The TLS handshake runs first, in the waiting room; then the request's
  // bytes.
  http_intake::Read read_now(char* data, std::size_t size, std::size_t& got, error_code& ec) override {
    if (auto step = handshake(); step != http_intake::Read::data) return step;
    return stream_.read_now(data, size, got, ec);
  }

  http_intake::Read peek_now(char* data, std::size_t size, std::size_t& got, error_code& ec) override {
    if (auto step = handshake(); step != http_intake::Read::data) return step;
    return stream_.read_now(data, size, got, ec, true);
  }

  http_intake::Read write_now(const char* data, std::size_t size, std::size_t& sent, error_code& ec) override {
    return stream_.write_now(data, size, sent, ec);
  }

  std::size_t buffered() const override { return stream_.buffered(); }

  void end_output() override { stream_.shutdown_write(); }

  void write_failed(const error_code& ec) override {
    blue_debug_line("HTTP connection ended with an error: " + http_intake::ended_why(ec, "timed out writing the response"));
  }

  void head_failed(const error_code& ec, bool got_some) override {
    if (!handshake_done_) {
      if (ec == beast::error::timeout) blue_debug_line("TLS handshake took too long");
      return;
    }
    if (!got_some && (ec == http::error::end_of_stream || ec == beast::error::timeout)) return;
    blue_debug_line("HTTP connection ended with an error: " + http_intake::ended_why(ec, "the request head took too long"));
  }

 private:
  // What the gate looks at in a request's head.
  struct Head {
    std::string_view target;
    std::string_view raw_path;  // the target's path as sent
    bool api = false;
    bool has_body = false;
  };

  // An answer the head alone decides: none to close without one; `keep`
  // when the connection stays open after it (the request has no body).
  struct Refusal {
    std::optional<Answer> answer;
    bool keep = false;
  };

  template <typename Header>
  static std::optional<std::string> key_of(const Header& header) {
    auto auth = header.find(http::field::authorization);
    if (auth == header.end()) return std::nullopt;
    return bearer_key(std::string_view(auth->value()));
  }

  static Head head_of(const http_intake::Parser& parser) {
    const auto& header = parser.get();
    Head head;
    head.target = std::string_view(header.target().data(), header.target().size());
    head.raw_path = head.target.substr(0, head.target.find('?'));
    head.api = head.raw_path == "/v1" || head.raw_path.starts_with("/v1/");
    head.has_body = http_intake::has_body(parser);
    return head;
  }

  // What the gate answers from the head alone, in its order, or none when
  // the request goes on: a static page, or an API request whose key opens
  // the API (its holder is kept for the router).
  std::optional<Refusal> head_refusal(const http_intake::Parser& parser) {
    auto ec = request_error();
    if (!parser.is_header_done()) {
      head_failed(ec, parser.got_some());
      if (http_intake::malformed(ec)) return Refusal{Answer{400, "", std::nullopt, ""}};
      return Refusal{};
    }
    const Head head = head_of(parser);
    // A body whose end cannot be told, or that comes in a coding not read
    // here: nothing after the head is read as a request.
    if (unsigned status = http_intake::refused_coding(ec))
      return Refusal{Answer{status, "", head.api ? std::optional<std::string>("no-store") : std::nullopt, ""}};
    const auto& header = parser.get();
    // A request may name its host once only, whatever it asks: a second
    // Host header could tell a proxy one name and this server another.
    if (header.count(http::field::host) > 1)
      return Refusal{head.api ? api_failure(400, "The request names its host more than once.")
                              : Answer{400, "", std::nullopt, ""}};
    if (!head.api) {
      if (header.method() == http::verb::get && ui::serve_static_asset(head.raw_path)) return std::nullopt;
      return Refusal{Answer{404, "", std::nullopt, ""}, !head.has_body && keeps_alive(header)};
    }
    if (!resolve_path(head.raw_path)) return Refusal{api_failure(400, "The request target is not valid.")};
    KeyCheck checked = check_key(*keys_, key_of(header));
    if (checked.refusal)
      return Refusal{Answer{checked.refusal->status, "application/json", "no-store", std::move(checked.refusal->body)},
                     !head.has_body && keeps_alive(header)};
    holder_ = std::move(checked.holder);
    auto length = parser.content_length();
    if (length && *length > kBodyLimit) return Refusal{api_failure(413, "The request body is too large.")};
    return std::nullopt;
  }

  // The answer to a body that did not come whole: too slow, no room for it
  // in time, its connection given to another at the limit, or too large,
  // broken off or malformed (which the gate does not tell apart). A 503 for
  // want of room is said once per burst of its cause at the default level.
  static Answer body_refusal(const error_code& ec) {
    if (ec == beast::error::timeout) return api_failure(408, "The request body took too long to arrive.");
    http_intake::report_refused(ec, config::info_logging_enabled(), &say_plain);
    if (http_intake::found_no_room(ec))
      return api_failure(503, "The server has no room for the request body now. Try again shortly.");
    if (http_intake::gave_place(ec))
      return api_failure(503,
                         "The server holds as many connections as it may, and this request brought the least for its "
                         "time. Try again shortly.");
    return api_failure(413, "The request body is too large.");
  }

  // An answer to HEAD carries a body the client does not read: the
  // connection ends after it.
  template <typename Header>
  static bool keeps_alive(const Header& header) {
    return header.version() == 11 && header.keep_alive() && header.method() != http::verb::head;
  }

  // One request that the room has read (its body too when `head_in` asked
  // for it): answered, and true when the connection stays open for the next.
  bool handle_instance_request() {
    auto& parser = request();
    auto ec = request_error();
    // The room answers these from the head; this is for a head it could not
    // judge there.
    if (!parser.is_header_done() || http_intake::refused_coding(ec)) {
      if (auto refusal = head_refusal(parser); refusal && refusal->answer) return refuse(*refusal->answer);
      return false;
    }
    auto& header = parser.get();
    const Head head = head_of(parser);
    const std::string method(header.method_string());
    const bool keep_alive = keeps_alive(header);

    if (!head.api) {
      Answer answer{404, "", std::nullopt, ""};
      if (method == "GET")
        if (auto asset = ui::serve_static_asset(head.raw_path))
          answer = Answer{200, std::string(asset->content_type), std::string(asset->cache_control),
                          std::string(asset->bytes)};
      if (head.has_body) return refuse(answer);
      respond(answer, keep_alive);
      return keep_alive;
    }
    std::optional<std::string> path = resolve_path(head.raw_path);
    if (!path) return refuse(api_failure(400, "The request target is not valid."));
    std::string body;
    auto length = parser.content_length();
    if (length && *length > kBodyLimit) return refuse(api_failure(413, "The request body is too large."));
    if (head.has_body) {
      if (ec || !parser.is_done()) return refuse(body_refusal(ec));
      body = std::move(parser.get().body());
    }
    TeamApiRequest request;
    request.method = method;
    request.path = *path;
    if (auto q = head.target.find('?'); q != std::string_view::npos)
      request.query = parse_query(head.target.substr(q + 1));
    request.key = key_of(header);
    request.holder = std::exchange(holder_, std::nullopt);
    request.body = std::move(body);
    ApiAnswer routed;
    try {
      routed = route_team_api_request(state_, request);
    } catch (const std::exception& e) {
      ApiFailure failure = internal_failure(Error(e.what()));
      routed = ApiAnswer{failure.status, ui::api_error_json(ui::ApiError{failure.message})};
    }
    Answer answer{routed.status, routed.status == 204 ? "" : "application/json", "no-store", std::move(routed.body)};
    respond(answer, keep_alive);
    return keep_alive;
  }

  void respond(const Answer& answer, bool keep_alive) {
    http::response<http::string_body> response(static_cast<http::status>(answer.status), 11);
    if (!answer.content_type.empty()) response.set(http::field::content_type, answer.content_type);
    if (answer.cache_control) response.set(http::field::cache_control, *answer.cache_control);
    response.set("content-security-policy", "default-src 'self'; frame-ancestors 'none'");
    response.set("x-content-type-options", "nosniff");
    response.set("referrer-policy", "no-referrer");
    response.keep_alive(keep_alive);
    response.body() = answer.body;
    response.prepare_payload();
    send(http_stream::response_text(response));
  }

  // Answers and closes without reading the rest of the request; unread bytes
  // are drained for a moment so the peer sees the answer, not a reset.
  bool refuse(const Answer& answer) {
    respond(answer, false);
    linger(std::chrono::seconds(2), 8 * 1024 * 1024);
    return false;
  }

  // The TLS handshake's next step, or data once it is done.
  http_intake::Read handshake() {
    if (handshake_done_) return http_intake::Read::data;
    auto step = stream_.handshake_step();
    if (step != http_intake::Read::data) return step;
    handshake_done_ = true;
    restart_wait();
    return step;
  }

  Stream stream_;
  bool handshake_done_;
  StatePtr state_;
  StorePtr keys_;
  // Who holds the request's key, as `head_in` found it.
  std::optional<KeyHolder> holder_;
};

}  // namespace

Status run_instance(const config::LoadedConfig& loaded, bool admin_key) {
  auto data = config::data_dir();
  if (!data) return fail(data.error());
  const fs::path db_path = *data / "instance.sqlite";
  std::error_code ec;
  if (!fs::exists(db_path, ec)) {
    for (const char* folder : {"sessions", "learning"}) {
      std::error_code list_ec;
      fs::directory_iterator it(*data / folder, list_ec);
      if (!list_ec && it != fs::directory_iterator())
        return fail(fmt::format(
            "{} holds a person's sessions or lessons. A team server keeps its own store: run it with a data "
            "directory of its own, for example `WENDRO_DATA_DIR=/var/lib/wendro-team wendro instance`",
            data->string()));
    }
  }
  auto store = open_instance_store(db_path);
  if (!store) return fail(store.error());
  if (admin_key) {
    auto key = replace_admin_key(**store);
    if (!key) return fail(key.error());
    std::fprintf(stdout, "New admin key, shown only now. The old one no longer works:\n%s\n", key->c_str());
    std::fflush(stdout);
    return {};
  }
  auto endpoint = check_instance_listen(loaded.instance.listen);
  if (!endpoint) return fail(endpoint.error());
  auto tls = load_instance_tls(loaded.instance);
  if (!tls) return fail(tls.error());
  const std::string address = http_stream::endpoint_text(*endpoint);
  if (!*tls && !http_stream::is_loopback(endpoint->address()))
    return fail(fmt::format(
        "{} is not a loopback address, so the server would send keys and lessons in plain text. Set `tls_cert` "
        "and `tls_key` in the `[instance]` section, or listen on 127.0.0.1 behind a proxy that serves HTTPS.",
        address));
  auto state = std::make_shared<InstanceState>(InstanceState{loaded, *data, *store});
  // The waiting room looks keys up on a connection of its own, so a call
  // that holds the store's lock never holds up the room.
  auto keys = open_instance_reader(db_path);
  if (!keys) return fail(keys.error());
  auto has_key = instance_has_admin_key(**store);
  if (!has_key) return fail(has_key.error());
  if (!*has_key) {
    auto key = replace_admin_key(**store);
    if (!key) return fail(key.error());
    std::fprintf(stdout,
                 "Admin key, shown only now. Keep it: the server holds only its hash. `wendro instance admin-key` "
                 "replaces it.\n%s\n",
                 key->c_str());
    std::fflush(stdout);
  }
  config::install_config(loaded);
  activity::init_activity_log(*data / "activity.jsonl", loaded.activity.timeline_days);
  StopSignals signals;
  if (loaded.learning.enabled || supervisor::authorizer::similarity_usable(loaded)) embeddings::spawn_embedding_warmup();
  update::start_background_update_check(loaded);

  asio::io_context io;
  tcp::acceptor acceptor(io);
  if (auto listening = http_stream::listen_on(acceptor, *endpoint, true, address); !listening) return listening;
  if (config::info_logging_enabled()) {
    std::string line = fmt::format("The team server is listening on {}://{}", *tls ? "https" : "http", address);
    std::fprintf(stderr, "%s\n", terminal::paint_text(terminal::color_output_enabled(), terminal::kCyan, line).c_str());
  }
  http_intake::Settings settings;
  settings.slots = kMaxRequests;
  settings.idle = kLimit;
  settings.head = kLimit;
  settings.head_limit = kHeaderLimit;
  settings.write = kLimit;
  settings.body_budget = kBodyBudget;
  settings.small_room = kSmallRoom;
  settings.express_room = kExpressRoom;
  settings.service = kService;
  settings.closed_at_limit = [](std::size_t connections, std::size_t descriptors) {
    http_intake::report_closed_at_limit(connections, descriptors, config::info_logging_enabled(), &say_plain);
  };
  SslCtxPtr shared_tls = *tls;
  Status served = http_intake::serve(
      acceptor.native_handle(), signals.fd(), settings,
      [&](int fd) -> std::unique_ptr<http_intake::Connection> {
        SSL* ssl = nullptr;
        if (shared_tls) {
          ssl = SSL_new(shared_tls.get());
          if (!ssl || SSL_set_fd(ssl, fd) != 1) {
            if (ssl) SSL_free(ssl);
            return nullptr;
          }
        }
        return std::make_unique<Connection>(fd, ssl, state, *keys);
      },
      [](int error_number) -> Status {
        log::once_per_burst(fmt::format("Failed to accept a connection: {}", std::strerror(error_number)), &red_line);
        return {};
      });
  // The widening and rule-synthesis jobs, the warm-up and the update check
  // run on threads of their own: each ends before the process does, which
  // would otherwise tear down what they still use, and the activity records
  // they handed over are written. The calls they may be inside (a question
  // to a model) end at once, and none starts a new one.
  lumolib::http::end_all_calls();
  detached_threads::stop_all();
  activity::flush_activity_records();
  // An owner of the shared model stops serving it.
  embeddings::stop_embedding_service();
  return served;
}

}  // namespace wendro::instance
