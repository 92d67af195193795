#include "tests/support/http_fake.hpp"

#include <gtest/gtest.h>

namespace wendro::testing {

void prime_http_library() {
  static std::once_flag once;
  std::call_once(once, [] {
    httplib::Server server;
    server.set_keep_alive_max_count(1);
    server.Get("/", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    const int port = server.bind_to_any_port("127.0.0.1");
    std::thread thread([&] { server.listen_after_bind(); });
    {
      httplib::Client client("127.0.0.1", port);
      auto answer = client.Get("/");
      EXPECT_TRUE(answer && answer->status == 200) << "the library's first request on a throwaway server failed";
    }
    server.stop();
    thread.join();
  });
}

}  // namespace wendro::testing
