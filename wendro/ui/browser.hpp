#pragma once
// Opening the record page in the user's browser.
//
// The address carries the key, and a process's arguments can be read by
// every user of the machine; so the browser is handed a private file that
// forwards to the address, never the address itself.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "wendro/core/result.hpp"

namespace wendro::ui {

// The forwarding file, removed when this goes away (when the server stops).
class BrowserRedirect {
 public:
  explicit BrowserRedirect(std::filesystem::path path) : path_(std::move(path)) {}
  BrowserRedirect(BrowserRedirect&& other) noexcept : path_(std::move(other.path_)) { other.path_.clear(); }
  BrowserRedirect& operator=(BrowserRedirect&&) = delete;
  BrowserRedirect(const BrowserRedirect&) = delete;
  ~BrowserRedirect();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes the forwarding file (0600) and asks `xdg-open` to open it, without
// waiting for the browser. When that cannot be done, one line on standard
// error says so; the server runs all the same.
std::optional<BrowserRedirect> open_in_browser(const std::string& address, std::uint16_t port);

}  // namespace wendro::ui
