/*
 * Runs a short-lived server and client in this process and sends four requests through them, one
 * for each lazily built part of the library. Each answer is checked, so a path that was not really
 * taken ends the process instead of leaving the priming incomplete.
 */
#include "tests/support/http_fake.hpp"

#include <cstdio>
#include <cstdlib>

namespace wendro::testing {

namespace {

// Does not return, so the checks below can go on to use a result after testing it.
[[noreturn]] void priming_failed(const char* what) {
  std::fprintf(stderr, "prime_http_library: %s on a throwaway loopback server failed\n", what);
  std::abort();
}

}  // namespace

void prime_http_library() {
  static std::once_flag once;
  // A second caller arriving meanwhile blocks until the first has finished, so it cannot start its
  // own server halfway through.
  std::call_once(once, [] {
    httplib::Server server;
    server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    // A chunked answer (also what an event stream is) builds the string that
    // ends it.
    server.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
        sink.write("ok", 2);
        sink.done();
        return true;
      });
    });
    // Reading a multipart body builds the parser's header name and pattern;
    // the upload is sent chunked, which builds the client's own end string.
    server.Post("/multipart", [](const httplib::Request& req, httplib::Response& res,
                                 const httplib::ContentReader& reader) {
      // Both branches read the body to its end. The plain-text upload takes the second and is
      // answered "0", which is why only its status is checked below.
      std::size_t parts = 0;
      if (req.is_multipart_form_data())
        reader([&](const httplib::MultipartFormData&) { return ++parts, true; },
               [](const char*, std::size_t) { return true; });
      else
        reader([](const char*, std::size_t) { return true; });
      res.set_content(std::to_string(parts), "text/plain");
    });
    // Bound before the thread starts, so the client has its port.
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    {
      httplib::Client client("127.0.0.1", port);
      auto plain = client.Get("/");
      if (!plain || plain->status != 200 || plain->body != "ok") priming_failed("a plain request");
      auto chunked = client.Get("/chunked");
      if (!chunked || chunked->status != 200 || chunked->body != "ok") priming_failed("a chunked answer");
      auto multipart = client.Post("/multipart", httplib::MultipartFormDataItems{{"request", "{}", "", "application/json"}});
      if (!multipart || multipart->status != 200 || multipart->body != "1") priming_failed("a multipart request");
      auto upload = client.Post(
          "/multipart",
          [](std::size_t, httplib::DataSink& sink) {
            sink.write("ok", 2);
            sink.done();
            return true;
          },
          "text/plain");
      if (!upload || upload->status != 200) priming_failed("a chunked request");
    }
    // The thread uses `server` by reference, so it must be joined before this scope ends.
    server.stop();
    thread.join();
  });
}

}  // namespace wendro::testing
