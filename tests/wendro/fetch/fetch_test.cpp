// Fetch and index against a loopback HTTP server and local files: freshness,
// the content-type decision, bodies (chunked, compressed, redirected), the
// limits, and the refusals of unsafe sources.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>

#include "tests/support/http_fake.hpp"
#include "tests/wendro/fetch/support.hpp"
#include "wendro/fetch/convert.hpp"
#include "wendro/fetch/fetch_index.hpp"
#include "wendro/core/files.hpp"
#include "wendro/fetch/own_files.hpp"

namespace wendro::fetch {
namespace {

using namespace std::chrono_literals;
using testing::DataFolder;
using testing::fixture;

const std::string kHtml =
    "<html><head><title>Doc</title></head><body><p>A page with enough words to be a chunk of its own, "
    "and a second clause.</p></body></html>";

std::string gzip(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string zstd(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3));
  return out;
}

std::string error_of(const Result<Page>& page) { return page ? std::string("<no error>") : page.error().to_string(); }

class HttpFetch : public ::testing::Test {
 protected:
  DataFolder data;
  wendro::testing::HttpFake fake;
  std::string body = kHtml;
  void SetUp() override {
    auto& s = fake.server();
    s.Get("/doc", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(body, "text/html; charset=utf-8");
    });
    s.Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    s.Get("/odd", [](const httplib::Request&, httplib::Response& res) { res.status = 599; });
    s.Get("/notes.md", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("# Notes\n\nMarkdown body.", "application/x-unknown");
    });
    s.Get("/untyped", [](const httplib::Request&, httplib::Response& res) { res.set_content("<h1>Untyped</h1>", "application/octet-stream"); });
    s.Get("/pdf-as-html", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(wendro::testing::read_text(fixture("two_pages.pdf")), "text/html");
    });
    s.Get("/doc.docx", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(wendro::testing::read_text(fixture("two_paragraphs.docx")),
                      "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    });
    s.Get("/chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
        sink.write("first piece, ", 13);
        sink.write("second piece", 12);
        sink.done();
        return true;
      });
    });
    s.Get("/gzip", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "gzip");
      res.set_content(gzip("gzip body text"), "text/plain");
    });
    s.Get("/zstd", [](const httplib::Request&, httplib::Response& res) {
      res.set_header("Content-Encoding", "zstd");
      res.set_content(zstd("zstd body text"), "text/plain");
    });
    s.Get(R"(/hop/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const int n = std::stoi(req.matches[1]);
      if (n == 0) {
        res.set_content("arrived", "text/plain");
      } else {
        res.set_redirect("/hop/" + std::to_string(n - 1));
      }
    });
    s.Get("/to-metadata", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("http://169.254.169.254/latest/meta-data/");
    });
    s.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("ftp://127.0.0.1/x"); });
    s.Get("/huge-length", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kSizeLimit + 1, "text/plain", [](std::size_t offset, std::size_t length,
                                                                 httplib::DataSink& sink) {
        std::string block(std::min<std::size_t>(length, 65536), 'x');
        return sink.write(block.data(), block.size());
      });
    });
    s.Get("/huge-chunked", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
        if (offset > kSizeLimit + (1u << 20)) {
          sink.done();
          return true;
        }
        std::string block(1u << 20, 'y');
        return sink.write(block.data(), block.size());
      });
    });
    s.Get("/stall", [](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [](std::size_t offset, httplib::DataSink& sink) {
        if (offset == 0) return sink.write("begins, then", 12);
        for (int i = 0; i < 40 && sink.is_writable(); ++i) std::this_thread::sleep_for(50ms);
        sink.done();
        return true;
      });
    });
    fake.start();
  }
  std::string url(const std::string& path) const { return fake.url() + path; }
  std::size_t requests_to(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : fake.requests()) n += r.path == path;
    return n;
  }
};

TEST_F(HttpFetch, StoredPageFreshnessAndKeptVectors) {
  const std::string source = url("/doc");
  auto page = fetch_and_index_source(source);
  ASSERT_TRUE(page) << error_of(page);
  EXPECT_EQ(page->source, source);
  EXPECT_EQ(page->title, "Doc");
  EXPECT_EQ(page->content_type, ContentType::Html);
  EXPECT_FALSE(page->modified);
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].header("User-Agent"), "wendro/0.11.0");
  EXPECT_EQ(fake.requests()[0].header("Accept"), "text/markdown, text/html;q=0.9, */*;q=0.8");

  // Fresh: no request.
  ASSERT_TRUE(fetch_and_index_source(source));
  EXPECT_EQ(requests_to("/doc"), 1u);

  // 59 minutes old: still fresh; 61 minutes: fetched again, and the same
  // text keeps its vectors.
  auto folder = *pages_dir();
  auto aged = [&](std::chrono::minutes age, bool with_vectors) {
    Page stored = *load_page(folder, source);
    stored.fetched = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()) - age;
    if (with_vectors) {
      stored.vectors.assign(stored.chunks.size(), {1, 2, 3});
      stored.embedding = "rev";
    }
    save_page(folder, stored);
  };
  aged(59min, false);
  ASSERT_TRUE(fetch_and_index_source(source));
  EXPECT_EQ(requests_to("/doc"), 1u);
  aged(61min, true);
  auto again = fetch_and_index_source(source);
  ASSERT_TRUE(again);
  EXPECT_EQ(requests_to("/doc"), 2u);
  EXPECT_EQ(again->embedding, "rev");
  EXPECT_FALSE(again->vectors.empty());
  EXPECT_GT(again->fetched, page->fetched);

  // A changed text gives a new page without vectors.
  body = "<html><head><title>Doc</title></head><body><p>Another text, long enough to make one chunk of a page."
         "</p></body></html>";
  aged(61min, true);
  auto changed = fetch_and_index_source(source);
  ASSERT_TRUE(changed);
  EXPECT_TRUE(changed->vectors.empty());
  EXPECT_TRUE(changed->embedding.empty());
  EXPECT_EQ(load_page(folder, source)->text, changed->text);
}

TEST_F(HttpFetch, ContentTypeDecision) {
  struct Case {
    std::string path;
    ContentType type;
    std::string text_start;
  } cases[] = {
      {"/doc", ContentType::Html, "A page with enough words"},
      {"/notes.md", ContentType::Markdown, "# Notes"},
      {"/untyped", ContentType::Html, "# Untyped"},
      {"/pdf-as-html", ContentType::Pdf, "First page of the fixture"},
      {"/doc.docx", ContentType::Docx, "One\nTwo"},
  };
  for (const auto& c : cases) {
    auto page = fetch_and_index_source(url(c.path));
    ASSERT_TRUE(page) << c.path << ": " << error_of(page);
    EXPECT_EQ(page->content_type, c.type) << c.path;
    EXPECT_TRUE(page->text.starts_with(c.text_start)) << c.path << ": " << page->text;
  }
}

TEST_F(HttpFetch, FailuresStoreNothing) {
  struct Case {
    std::string source;
    std::string error;  // the whole text, or its beginning when it ends in ": "
  } cases[] = {
      {url("/missing"), "HTTP error: 404 Not Found"},
      {url("/odd"), "HTTP error: 599 <unknown status code>"},
      {"ftp://x", "Invalid URL: must start with http:// or https://, got: ftp://x"},
      {"  HTTP://x  ", "Invalid URL: must start with http:// or https://, got: HTTP://x"},
      {"   ", "URL cannot be empty"},
      {"http://127.0.0.1:1/closed", "Failed to fetch URL: "},
      {url("/hop/11"), "Failed to fetch URL: "},
      {url("/to-metadata"), "Failed to fetch URL: 169.254.169.254 is a link-local address, which is never fetched"},
      {url("/to-ftp"), "Failed to fetch URL: "},
      {url("/huge-length"), "Response too large: more than 52428800 bytes"},
      {url("/huge-chunked"), "Response too large: more than 52428800 bytes"},
  };
  for (const auto& c : cases) {
    const std::string error = error_of(fetch_and_index_source(c.source));
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(error.starts_with(c.error)) << c.source << ": " << error;
    } else {
      EXPECT_EQ(error, c.error) << c.source;
    }
    EXPECT_FALSE(load_page(*pages_dir(), c.source)) << c.source;
  }
  set_request_timeout(300ms);
  const std::string stalled = error_of(fetch_and_index_source(url("/stall")));
  set_request_timeout(30s);
  EXPECT_TRUE(stalled.starts_with("Failed to read response body: ")) << stalled;
}

TEST_F(HttpFetch, BodiesChunkedCompressedRedirected) {
  struct Case {
    std::string path;
    std::string text;
  } cases[] = {
      {"/chunked", "first piece, second piece"},
      {"/gzip", "gzip body text"},
      {"/zstd", "zstd body text"},
      {"/hop/10", "arrived"},
  };
  for (const auto& c : cases) {
    auto page = fetch_and_index_source(url(c.path));
    ASSERT_TRUE(page) << c.path << ": " << error_of(page);
    EXPECT_EQ(page->text, c.text) << c.path;
  }
}

TEST(AddressRules, Classes) {
  struct Case {
    std::string address;
    AddressClass kind;
  } cases[] = {
      {"127.0.0.1", AddressClass::Private},     {"10.1.2.3", AddressClass::Private},
      {"172.16.0.1", AddressClass::Private},    {"172.32.0.1", AddressClass::Public},
      {"192.168.1.1", AddressClass::Private},   {"169.254.169.254", AddressClass::LinkLocal},
      {"93.184.216.34", AddressClass::Public},  {"::1", AddressClass::Private},
      {"fd12::1", AddressClass::Private},       {"fe80::1", AddressClass::LinkLocal},
      {"fd00:ec2::254", AddressClass::LinkLocal}, {"::ffff:169.254.1.1", AddressClass::LinkLocal},
      {"::ffff:10.0.0.1", AddressClass::Private}, {"2606:4700::1", AddressClass::Public},
  };
  for (const auto& c : cases) {
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (c.address.find(':') == std::string::npos) {
      auto* in = reinterpret_cast<sockaddr_in*>(&storage);
      in->sin_family = AF_INET;
      inet_pton(AF_INET, c.address.c_str(), &in->sin_addr);
      length = sizeof(sockaddr_in);
    } else {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
      in6->sin6_family = AF_INET6;
      inet_pton(AF_INET6, c.address.c_str(), &in6->sin6_addr);
      length = sizeof(sockaddr_in6);
    }
    EXPECT_EQ(classify_address(&storage, length), c.kind) << c.address;
  }
}

TEST(LocalFetch, LimitsTypesAndRefusals) {
  DataFolder data;
  wendro::testing::TempDir files;
  auto make = [&](const std::string& name, std::size_t size, char fill) {
    const fs::path path = files / name;
    wendro::testing::write_text(path, std::string(size, fill));
    return path.string();
  };
  // Spaces: a file of as many empty lines costs a sanitized build minutes.
  const std::string exact = make("exact.txt", kSizeLimit, ' ');
  const std::string over = make("over.txt", kSizeLimit + 1, ' ');
  auto read = fetch_and_index_source("file://" + exact);
  ASSERT_TRUE(read) << error_of(read);
  EXPECT_EQ(read->text.size(), kSizeLimit);
  EXPECT_EQ(error_of(fetch_and_index_source("file://" + over)), "File too large: 52428801 bytes (max 52428800 bytes)");

  EXPECT_EQ(fetch_and_index_source(make("NOTES", 60, 'n'))->content_type, ContentType::PlainText);
  EXPECT_EQ(fetch_and_index_source(make("readme.MD", 60, 'm'))->content_type, ContentType::Markdown);
  EXPECT_TRUE(error_of(fetch_and_index_source("file://" + (files / "absent.md").string())).starts_with("File not found: "));

  // Neither a FIFO nor a device is read (nor waited on).
  const fs::path fifo = files / "pipe.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(error_of(fetch_and_index_source("file://" + fifo.string())),
            "Not a regular file, so not read: " + fifo.string());
  EXPECT_EQ(error_of(fetch_and_index_source("/dev/zero")), "Not a regular file, so not read: /dev/zero");

  // Wendro's own folders are not read as documents.
  const fs::path key = data.root / "data" / "config" / "keys.toml";
  wendro::testing::write_text(key, "secret = 1\n");
  EXPECT_TRUE(error_of(fetch_and_index_source("file://" + key.string())).starts_with("Refused: ")) << key;
  EXPECT_FALSE(fs::exists(page_file_path(*pages_dir(), "file://" + key.string())));
}

// Wendro's own files are refused for what they are, whatever name reaches
// them: a hard link outside its folders is the same file, also for a
// configuration file kept elsewhere and its backup; a page stored before is
// not served either. A document with two links of its own is read.
TEST(LocalFetch, OwnFilesAreRefusedByTheirIdentity) {
  DataFolder data;
  wendro::testing::TempDir files;
  const fs::path own = data.root / "data";
  const fs::path settings = data.root / "settings";
  wendro::testing::ScopedEnv config_path{{"WENDRO_CONFIG_PATH", (settings / "w.toml").string()}};
  wendro::testing::write_text(own / "config" / ".env", "STAVRIN_API_KEY=sk-own-0123\n");
  wendro::testing::write_text(own / "sessions" / "s1.json", "{\"secret\": \"sk-own-0123\"}\n");
  wendro::testing::write_text(own / "learning" / "proj" / "developer" / "lesson.md", "# Lesson\n\nsk-own-0123\n");
  wendro::testing::write_text(settings / "w.toml", "version = 6\n# sk-own-0123\n");
  wendro::testing::write_text(settings / "w.toml.v5.0123abcd.bak", "version = 5\n# sk-own-0123\n");
  const std::vector<std::pair<fs::path, std::string>> links = {
      {own / "config" / ".env", "env.txt"},
      {own / "sessions" / "s1.json", "record.txt"},
      {own / "learning" / "proj" / "developer" / "lesson.md", "lesson.md"},
      {settings / "w.toml", "settings.txt"},
      {settings / "w.toml.v5.0123abcd.bak", "backup.txt"},
  };
  std::vector<std::string> refused;
  for (const auto& [target, name] : links) {
    fs::create_hard_link(target, files / name);
    refused.push_back((files / name).string());
  }
  fs::create_symlink(files / "env.txt", files / "env.md");
  refused.push_back((files / "env.md").string());

  // A page an earlier read stored under one of these sources, as fresh as the file.
  struct stat st{};
  ASSERT_EQ(::stat(refused[0].c_str(), &st), 0);
  Page stored;
  stored.format = 1;
  stored.source = "file://" + refused[0];
  stored.title = "env";
  stored.text = "STAVRIN_API_KEY=sk-own-0123";
  stored.fetched = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  stored.modified = UtcTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  save_page(*pages_dir(), stored);

  for (const std::string& path : refused) {
    SCOPED_TRACE(path);
    EXPECT_EQ(error_of(fetch_and_index_source("file://" + path)),
              "Refused: " + path +
                  " is a file of wendro's own data or configuration folder under another name, which is not read as "
                  "a document");
  }

  const fs::path document = files / "doc.md";
  wendro::testing::write_text(document, "# Notes\n\nThe user's own notes, kept under two names of their own.");
  fs::create_hard_link(document, files / "doc-copy.md");
  auto read = fetch_and_index_source("file://" + (files / "doc-copy.md").string());
  ASSERT_TRUE(read) << error_of(read);
  EXPECT_EQ(read->title, "Notes");
}

// The layers of an overlay, from its options as the mount table writes
// them (lines recorded from the kernel's table): a comma, a space or a
// backslash in a path comes as an octal escape, a ':' that is part of a
// path after a backslash; data-only layers follow "::"; the `+` forms name
// one layer each, taken as they stand. The work folder shows no file. A
// layer given relative to the folder the mount was made from stays as it
// was given.
TEST(LocalFetch, OverlayLayersFromTheMountTable) {
  using Part = OverlayLayer::Part;
  const OverlayLayer::Part lower = Part::lower, data = Part::data, upper = Part::upper;
  const std::vector<std::pair<std::string, std::vector<OverlayLayer>>> cases = {
      {R"(rw,lowerdir=/tmp/o/l2\134:x\134\054y:/tmp/o/l3,upperdir=/tmp/o/u,workdir=/tmp/o/w)",
       {{"/tmp/o/l2:x,y", lower}, {"/tmp/o/l3", lower}, {"/tmp/o/u", upper}}},
      {R"(rw,lowerdir=/tmp/o/l,upperdir=/tmp/o/u\134\0541,workdir=/tmp/o/w,uuid=on)",
       {{"/tmp/o/l", lower}, {"/tmp/o/u,1", upper}}},
      {R"(ro,lowerdir=/tmp/o/l::/tmp/o/p\134:q)", {{"/tmp/o/l", lower}, {"/tmp/o/p:q", data}}},
      {R"(ro,lowerdir+=/tmp/o/p:q,lowerdir+=/tmp/o/l\134x,datadir+=/tmp/o/d)",
       {{"/tmp/o/p:q", lower}, {"/tmp/o/l\\x", lower}, {"/tmp/o/d", data}}},
      {R"(rw,lowerdir=/home/a\040b/data/:/srv,upperdir=relative,workdir=/w)",
       {{"/home/a b/data", lower}, {"/srv", lower}, {"relative", upper}}},
      {R"(rw,lowerdir=data:./data/config:..,upperdir=r/u,workdir=r/w,uuid=on)",
       {{"data", lower}, {"./data/config", lower}, {"..", lower}, {"r/u", upper}}},
      {R"(rw,lowerdir=a\134\054b:c\134:d,upperdir=data,workdir=r/w2,uuid=on)",
       {{"a,b", lower}, {"c:d", lower}, {"data", upper}}},
      {"rw,relatime", {}},
  };
  for (const auto& [options, layers] : cases) EXPECT_EQ(overlay_layers(options), layers) << options;
}

// Runs `body` in a child process with a mount namespace of its own (made as
// root, else as root of a user namespace of its own), its mounts private to
// it: the lines the body gives, or why the kernel refused the namespace or
// one of the body's mounts.
struct ChildRun {
  std::optional<std::string> refused;
  std::vector<std::string> lines;
};

std::optional<std::string> enter_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0) {
    const std::string uid = std::to_string(::getuid()), gid = std::to_string(::getgid());
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
      return std::string("the kernel makes no mount namespace here: ") + std::strerror(errno);
    wendro::testing::write_text("/proc/self/setgroups", "deny");
    wendro::testing::write_text("/proc/self/uid_map", "0 " + uid + " 1");
    wendro::testing::write_text("/proc/self/gid_map", "0 " + gid + " 1");
  }
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return std::string("the mounts cannot be made private: ") + std::strerror(errno);
  return std::nullopt;
}

ChildRun in_mount_namespace(const std::function<std::optional<std::string>(std::vector<std::string>&)>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {std::string("no pipe: ") + std::strerror(errno), {}};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::vector<std::string> lines;
    std::optional<std::string> refused = enter_mount_namespace();
    if (!refused) refused = body(lines);
    std::string out = refused ? "\x01" + *refused : std::string();
    for (const std::string& line : lines) out += line + '\0';
    (void)files::write_all(pipe_fds[1], out);
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string got;
  char buffer[4096];
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) != 0;)
    if (n > 0) got.append(buffer, static_cast<std::size_t>(n));
    else if (errno != EINTR) break;
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildRun run;
  if (got.starts_with('\x01')) {
    run.refused = got.substr(1);
    return run;
  }
  for (std::size_t at = 0, end; (end = got.find('\0', at)) != std::string::npos; at = end + 1)
    run.lines.push_back(got.substr(at, end - at));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ADD_FAILURE() << "the child ended with status " << status;
  return run;
}

// An overlay mounted with its layers given relative to the folder it was
// mounted from, as the mount table keeps them: where that folder is found
// again (the folder above the mount point, or this process's working
// folder) by the identity of the overlay's topmost layer, each layer is
// checked there, so wendro's files through it are refused and the user's
// are read; where it is not, nothing is read through the overlay.
TEST(LocalFetch, OverlaysOfRelativeLayersAreCheckedWhereTheyWereMounted) {
  DataFolder data;
  wendro::testing::TempDir elsewhere;
  const fs::path top = data.root.path();  // the folder holding the data folder
  const std::string key = "STAVRIN_API_KEY=sk-own-0123";
  wendro::testing::write_text(top / "data" / "config" / ".env", key + "\n");
  wendro::testing::write_text(top / "proj" / "notes.md", "# Notes\n\nThe user's notes, read through an overlay.\n");
  wendro::testing::write_text(top / "root" / "notes.md", "# Notes\n\nThe user's notes, beside a data folder.\n");
  wendro::testing::write_text(top / "root" / "data" / "config" / ".env", key + "\n");
  for (const char* folder : {"a,b", "c:d"}) fs::create_directories(top / folder);
  enum class Expect { own, read, unplaced };
  struct Case {
    std::string from;  // the folder the mount is made from, inside `top`
    std::string options;
    fs::path point;   // from `from`
    fs::path source;  // read once mounted
    Expect expect;
  };
  const fs::path away = elsewhere.path();
  const std::vector<Case> cases = {
      {"", "lowerdir=data,upperdir=r/u1,workdir=r/w1", "r/m1", top / "r/m1/config/.env", Expect::own},
      {"", "lowerdir=./data,upperdir=r/u2,workdir=r/w2", "r/m2", top / "r/m2/config/.env", Expect::own},
      {"", "lowerdir=data/config,upperdir=r/u3,workdir=r/w3", "r/m3", top / "r/m3/.env", Expect::own},
      {"", "lowerdir=proj,upperdir=data,workdir=r/w4", "r/m4", top / "r/m4/config/.env", Expect::own},
      {"", "lowerdir=a\\,b:data,upperdir=r/u5,workdir=r/w5", "r/m5", top / "r/m5/config/.env", Expect::own},
      {"", "lowerdir=c\\:d:data", "r/m6", top / "r/m6/config/.env", Expect::own},
      {"r", "lowerdir=..,upperdir=u7,workdir=w7", "m7", top / "r/m7/data/config/.env", Expect::own},
      {"", "lowerdir=proj,upperdir=r/u8,workdir=r/w8", "r/m8", top / "r/m8/notes.md", Expect::read},
      {"", "lowerdir=data,upperdir=r/u9,workdir=r/w9", away / "m9", away / "m9/config/.env", Expect::unplaced},
      {"", "lowerdir=proj,upperdir=r/u10,workdir=r/w10", away / "m10", away / "m10/notes.md", Expect::unplaced},
      {"", "lowerdir=root,upperdir=r/u12,workdir=r/w12", away / "m12", away / "m12/notes.md", Expect::unplaced},
  };
  for (const Case& c : cases) {
    const fs::path from = top / c.from;
    const std::string point = c.point.string();
    fs::create_directories(c.point.is_absolute() ? c.point : from / c.point);
    for (const std::string option : {"upperdir=", "workdir="})
      if (const auto at = c.options.find(option); at != std::string::npos)
        fs::create_directories(from / c.options.substr(at + option.size(), c.options.find(',', at) - at - option.size()));
  }
  const ChildRun run = in_mount_namespace([&](std::vector<std::string>& lines) -> std::optional<std::string> {
    for (const Case& c : cases) {
      if (::chdir((top / c.from).c_str()) != 0 ||
          ::mount("overlay", c.point.c_str(), "overlay", 0, c.options.c_str()) != 0)
        return "the kernel mounts no overlay " + c.options + " here: " + std::strerror(errno);
    }
    if (::chdir("/") != 0) return std::string("no working folder");
    for (const Case& c : cases) {
      auto page = fetch_and_index_source(c.source.string());
      lines.push_back(page ? "read: " + page->text : error_of(page));
    }
    // A data folder that lies on such an overlay itself (a container's
    // root): its files are told by the overlay's own identities, and the
    // user's files on it are read.
    ::setenv("WENDRO_DATA_DIR", (away / "m12" / "data").c_str(), 1);
    for (const char* file : {"notes.md", "data/config/.env"}) {
      auto page = fetch_and_index_source((away / "m12" / file).string());
      lines.push_back(page ? "read: " + page->text : error_of(page));
    }
    return std::nullopt;
  });
  if (run.refused) GTEST_SKIP() << *run.refused;
  ASSERT_EQ(run.lines.size(), cases.size() + 2);
  EXPECT_TRUE(run.lines[cases.size()].starts_with("read: # Notes")) << run.lines[cases.size()];
  EXPECT_EQ(run.lines[cases.size() + 1], "Refused: " + (away / "m12/data/config/.env").string() +
                                             " lies inside wendro's own data or configuration folder, which is not "
                                             "read as a document");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.options + " at " + c.point.string());
    EXPECT_EQ(run.lines[i].find("sk-own-0123"), std::string::npos);
    const std::string source = c.source.string();
    switch (c.expect) {
      case Expect::own:
        EXPECT_EQ(run.lines[i], "Refused: " + source +
                                    " is a file of wendro's own data or configuration folder under another name, "
                                    "which is not read as a document");
        break;
      case Expect::read: EXPECT_TRUE(run.lines[i].starts_with("read: # Notes")) << run.lines[i]; break;
      case Expect::unplaced:
        EXPECT_EQ(run.lines[i], "Refused: " + source +
                                    " is read through an overlay whose layers were given relative to the folder it "
                                    "was mounted from, which cannot be told, so it may show wendro's own files; "
                                    "mount it with absolute layer paths to read through it");
        break;
    }
  }
}

// The data folder moved while wendro runs, or the link that names it pointed
// at another folder, and a folder made at the configured path since (the
// next `wendro config` makes one): that folder is wendro's too, by its path
// and by its files' identity, as the one opened stays.
TEST(LocalFetch, AFolderMadeAtTheConfiguredPathSinceIsWendros) {
  for (const bool repoint : {false, true}) {
    SCOPED_TRACE(repoint ? "the link pointed elsewhere" : "the folder moved");
    DataFolder data;
    wendro::testing::TempDir files;
    const fs::path opened = data.root / "data";
    const fs::path named = repoint ? data.root / "link" : opened;
    wendro::testing::write_text(opened / "config" / ".env", "STAVRIN_API_KEY=sk-own-0123\n");
    if (repoint) fs::create_directory_symlink(opened, named);
    wendro::testing::ScopedEnv env{{"WENDRO_DATA_DIR", named.string()}};
    wendro::testing::write_text(files / "a.md", "# A\n\nThe user's notes, read while the folders are held.");
    ASSERT_TRUE(fetch_and_index_source((files / "a.md").string()));

    const fs::path now =
        wendro::testing::move_or_repoint(opened, named, repoint, data.root / (repoint ? "other" : "moved"));
    wendro::testing::write_text(named / "config" / ".env", "STAVRIN_API_KEY=sk-new-4567\n");
    fs::create_hard_link(named / "config" / ".env", files / "env.txt");
    const std::string inside = fs::canonical(named / "config" / ".env").string();
    const std::vector<std::pair<std::string, std::string>> refused = {
        {inside, " lies inside wendro's own data or configuration folder, which is not read as a document"},
        {(now / "config" / ".env").string(),
         " lies inside wendro's own data or configuration folder, which is not read as a document"},
        {(files / "env.txt").string(),
         " is a file of wendro's own data or configuration folder under another name, which is not read as a "
         "document"},
    };
    for (const auto& [path, why] : refused) EXPECT_EQ(error_of(fetch_and_index_source(path)), "Refused: " + path + why);
    wendro::testing::write_text(files / "b.md", "# B\n\nThe user's notes, read after the move.");
    EXPECT_TRUE(fetch_and_index_source((files / "b.md").string()));
  }
}

// What a pseudo-file system shows (a process's environment, the kernel's
// state) is no document: refused by the file system it lies on, however the
// path reaches it, and never served from a page stored before.
TEST(LocalFetch, PseudoFilesAreRefusedByTheirFileSystem) {
  DataFolder data;
  wendro::testing::TempDir files;
  const fs::path link = files / "notes.md";
  fs::create_symlink("/proc/self/environ", link);
  struct Case {
    std::string source;
    std::string path;  // as the refusal names it
    std::string file_system;
  };
  const std::vector<Case> cases = {
      {"/proc/self/environ", "/proc/self/environ", "proc"},
      {"file:///proc/self/environ", "/proc/self/environ", "proc"},
      {"/proc/self/cmdline", "/proc/self/cmdline", "proc"},
      {"/proc/1/environ", "/proc/1/environ", "proc"},
      {"file:///proc/self/root/proc/self/status", "/proc/self/root/proc/self/status", "proc"},
      {"file://" + link.string(), link.string(), "proc"},
      {"/sys/kernel/uevent_seqnum", "/sys/kernel/uevent_seqnum", "sysfs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    EXPECT_EQ(error_of(fetch_and_index_source(c.source)),
              "Refused: " + c.path + " lies on " + c.file_system +
                  ", a pseudo-file system that shows the system's own state as files; only documents on a real file "
                  "system are read");
  }
  EXPECT_EQ(error_of(fetch_and_index_source("/proc/self/fd")), "Not a regular file, so not read: /proc/self/fd");

  // A page an earlier read stored under such a source, as fresh as the file.
  struct stat st{};
  ASSERT_EQ(::stat("/proc/self/cmdline", &st), 0);
  Page stored;
  stored.format = 1;
  stored.source = "/proc/self/cmdline";
  stored.title = "cmdline";
  stored.text = "SECRET_FROM_BEFORE";
  stored.fetched = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  stored.modified = UtcTime(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  save_page(*pages_dir(), stored);
  ASSERT_TRUE(load_page(*pages_dir(), "/proc/self/cmdline"));
  EXPECT_TRUE(error_of(fetch_and_index_source("/proc/self/cmdline")).starts_with("Refused: /proc/self/cmdline lies on"));

  // A tmpfs of its own holds documents like any other file system.
  if (fs::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0) {
    const fs::path shared = fs::path("/dev/shm") / ("wendro-fetch-" + std::to_string(::getpid()) + ".md");
    wendro::testing::write_text(shared, "# Shared\n\nA document kept in shared memory, long enough for a chunk.");
    auto read = fetch_and_index_source("file://" + shared.string());
    fs::remove(shared);
    ASSERT_TRUE(read) << error_of(read);
    EXPECT_EQ(read->title, "Shared");
  }
}

TEST(LocalFetch, ModificationTimeDecides) {
  DataFolder data;
  wendro::testing::TempDir files;
  const fs::path path = files / "doc.md";
  wendro::testing::write_text(path, "# Doc\n\nThe first version of this document, long enough for a chunk.");
  const std::string source = "file://" + path.string();
  auto first = fetch_and_index_source(source);
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->modified);
  Page stored = *first;
  stored.vectors.assign(stored.chunks.size(), {1, 2});
  stored.embedding = "rev";
  save_page(*pages_dir(), stored);

  // Same modification time: served from the page, the file is not read.
  const auto mtime = fs::last_write_time(path);
  wendro::testing::write_text(path, "# Doc\n\nA second version that the page does not know about yet at all.");
  fs::last_write_time(path, mtime);
  auto served = fetch_and_index_source(source);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->text, first->text);

  // Touched with the first content again: new modification time, vectors kept.
  wendro::testing::write_text(path, first->text);
  fs::last_write_time(path, mtime + std::chrono::seconds(5));
  auto touched = fetch_and_index_source(source);
  ASSERT_TRUE(touched);
  EXPECT_NE(touched->modified, first->modified);
  EXPECT_EQ(touched->embedding, "rev");
  EXPECT_EQ(load_page(*pages_dir(), source)->modified, touched->modified);
}

}  // namespace
}  // namespace wendro::fetch
