#pragma once
// A loopback model hub: the file route `/<owner>/<name>/resolve/<revision>/<path>`
// (and `/<owner>/<name>/raw/<revision>/<path>`, which answers the text alone)
// with revision resolution (a branch or a full commit id answers with its
// commit in `X-Repo-Commit`), the SHA-256 of every file as its ETag, 404 for a
// file the commit lacks, and optional redirects of a file's bytes to a second
// route, as the real hub sends large files elsewhere. Every request is recorded.
// Include only in test sources: it pulls in cpp-httplib.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "tests/support/http_fake.hpp"
#include "wendro/core/sha256.hpp"

namespace wendro::testing {

class HubFake {
 public:
  struct Repo {
    std::map<std::string, std::string> branches;              // branch -> commit
    std::map<std::string, std::map<std::string, std::string>> commits;  // commit -> path -> bytes
  };

  // With `tls`, it serves https://.
  explicit HubFake(const TlsFiles* tls = nullptr) : http_(tls) {
    auto& server = http_.server();
    // One request per connection: no idle connection keeps the server from stopping.
    server.set_keep_alive_max_count(1);
    server.Get(R"(/cdn/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      auto it = cdn_.find(req.matches[1].str());
      if (it == cdn_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    // The raw route serves a file's text directly, as the hub does for small files.
    server.Get(R"(/([^/]+)/([^/]+)/raw/([^/]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      ++downloads_[req.matches[4].str()];
      auto repo = repos_.find(req.matches[1].str() + "/" + req.matches[2].str());
      if (repo == repos_.end()) {
        res.status = 401;
        return;
      }
      std::string commit = req.matches[3].str();
      if (auto b = repo->second.branches.find(commit); b != repo->second.branches.end()) commit = b->second;
      auto files = repo->second.commits.find(commit);
      if (files == repo->second.commits.end() || !files->second.count(req.matches[4].str())) {
        res.status = 404;
        return;
      }
      res.set_content(files->second.at(req.matches[4].str()), "text/plain; charset=utf-8");
    });
    server.Get(R"(/([^/]+)/([^/]+)/resolve/([^/]+)/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      if (delay_.count() > 0) std::this_thread::sleep_for(delay_);
      std::lock_guard lock(mutex_);
      std::string id = req.matches[1].str() + "/" + req.matches[2].str();
      std::string revision = req.matches[3].str();
      std::string path = req.matches[4].str();
      ++downloads_[path];
      if (auto refusal = refusals_.count(path) ? refusals_.find(path) : refusals_.find("*"); refusal != refusals_.end()) {
        res.status = refusal->second;  // a mirror's answer for what it does not hold, a hub in trouble
        return;
      }
      auto repo = repos_.find(id);
      if (repo == repos_.end()) {
        res.status = 401;  // the hub answers an unknown repository as unauthorised
        return;
      }
      std::string commit = revision;
      if (auto b = repo->second.branches.find(revision); b != repo->second.branches.end()) commit = b->second;
      auto files = repo->second.commits.find(commit);
      if (files == repo->second.commits.end()) {
        res.status = 404;
        res.set_header("X-Error-Code", "RevisionNotFound");
        return;
      }
      res.set_header("X-Repo-Commit", commit);
      auto file = files->second.find(path);
      if (file == files->second.end()) {
        res.status = 404;
        res.set_header("X-Error-Code", "EntryNotFound");
        return;
      }
      std::string digest = wrong_digest_.count(path) ? std::string(64, '0') : wendro::sha256::hex_digest(file->second);
      if (redirect_to_.count(path)) {
        res.status = 302;
        res.set_header("X-Linked-Etag", "\"" + digest + "\"");
        res.set_header("Location", redirect_to_[path]);
        return;
      }
      if (redirected_.count(path)) {
        std::string key = commit + "/" + path;
        cdn_[key] = file->second;
        res.status = 302;
        res.set_header("X-Linked-Etag", "\"" + digest + "\"");
        res.set_header("Location", "/cdn/" + key);
        return;
      }
      res.set_header("ETag", "\"" + digest + "\"");
      if (auto cut = cut_after_.find(path); cut != cut_after_.end()) {
        // The whole length announced, the connection closed after the first bytes.
        const std::string sent = file->second.substr(0, cut->second);
        res.set_content_provider(file->second.size(), "application/octet-stream",
                                 [sent](std::size_t, std::size_t, httplib::DataSink& sink) {
                                   if (!sent.empty()) sink.write(sent.data(), sent.size());
                                   return false;
                                 });
        return;
      }
      res.set_content(file->second, "application/octet-stream");
    });
    http_.start();
  }
  ~HubFake() { http_.stop(); }
  HubFake(const HubFake&) = delete;
  HubFake& operator=(const HubFake&) = delete;

  // Publishes `files` as commit `commit` of `id`, with `branch` pointing at it.
  void publish(const std::string& id, const std::string& commit, std::map<std::string, std::string> files,
               const std::string& branch = "main") {
    std::lock_guard lock(mutex_);
    auto& repo = repos_[id];
    repo.commits[commit] = std::move(files);
    if (!branch.empty()) repo.branches[branch] = commit;
  }
  // The file's bytes are sent through a redirect to the /cdn route.
  void redirect(const std::string& path) {
    std::lock_guard lock(mutex_);
    redirected_.insert(path);
  }
  // The file's answer is a redirect to `location` (which is never served here).
  void redirect_elsewhere(const std::string& path, const std::string& location) {
    std::lock_guard lock(mutex_);
    redirect_to_[path] = location;
  }
  // The file's ETag names a SHA-256 its bytes do not have.
  void announce_wrong_digest(const std::string& path) {
    std::lock_guard lock(mutex_);
    wrong_digest_.insert(path);
  }
  // The file's body ends after its first `bytes`, its whole length
  // announced; nothing: sent whole again.
  void cut_after(const std::string& path, std::optional<std::size_t> bytes) {
    std::lock_guard lock(mutex_);
    if (bytes) cut_after_[path] = *bytes;
    else cut_after_.erase(path);
  }
  void set_delay(std::chrono::milliseconds delay) { delay_ = delay; }
  // The file's resolve request (every file's, for "*") is answered with
  // `status` alone, as a mirror or an object store answers for an object it
  // does not hold; 0: served again.
  void refuse(const std::string& path, int status) {
    std::lock_guard lock(mutex_);
    if (status) refusals_[path] = status;
    else refusals_.erase(path);
  }

  // The number of resolve requests for a repository path.
  int downloads_of(const std::string& path) const {
    std::lock_guard lock(mutex_);
    auto it = downloads_.find(path);
    return it == downloads_.end() ? 0 : it->second;
  }
  std::size_t request_count() const { return http_.requests().size(); }
  std::string url() const { return http_.url(); }

 private:
  HttpFake http_;
  mutable std::mutex mutex_;
  std::map<std::string, Repo> repos_;
  std::map<std::string, std::string> cdn_;
  std::map<std::string, int> downloads_;
  std::set<std::string> redirected_;
  std::map<std::string, std::string> redirect_to_;
  std::set<std::string> wrong_digest_;
  std::map<std::string, std::size_t> cut_after_;
  std::map<std::string, int> refusals_;
  std::chrono::milliseconds delay_{0};
};

}  // namespace wendro::testing
