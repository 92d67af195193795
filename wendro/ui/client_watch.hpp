#pragma once
// Notices that the client of a running call has gone: it closed the
// connection or shut its sending side, or the connection broke. Bytes the
// client sends meanwhile (a pipelined next request) are left unread and do
// not count.
#include <stop_token>
#include <thread>

namespace wendro::ui {

class ClientWatch {
 public:
  // `fd` is the connection's socket; it must stay open while the watch lives.
  explicit ClientWatch(int fd) : fd_(fd) {}
  ~ClientWatch();
  ClientWatch(const ClientWatch&) = delete;
  ClientWatch& operator=(const ClientWatch&) = delete;

  // Raised once the client has gone. The first ask looks at the socket at
  // once and starts watching it; a call that never asks costs nothing.
  std::stop_token token();

 private:
  void watch();

  int fd_;
  bool started_ = false;
  int wake_ = -1;  // an eventfd that ends the watch
  std::stop_source gone_;
  std::thread thread_;
};

}  // namespace wendro::ui
