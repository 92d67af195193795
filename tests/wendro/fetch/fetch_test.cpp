// Fetch and index against a loopback HTTP server and local files: freshness,
// the content-type decision, bodies (chunked, compressed, redirected), the
// limits, and the refusals of unsafe sources.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "tests/support/http_fake.hpp"
#include "tests/wendro/fetch/support.hpp"
#include "wendro/fetch/convert.hpp"
#include "wendro/fetch/fetch_index.hpp"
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
// one layer each, taken as they stand. The work folder shows no file.
TEST(LocalFetch, OverlayLayersFromTheMountTable) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {R"(rw,lowerdir=/tmp/o/l2\134:x\134\054y:/tmp/o/l3,upperdir=/tmp/o/u,workdir=/tmp/o/w)",
       {"/tmp/o/l2:x,y", "/tmp/o/l3", "/tmp/o/u"}},
      {R"(rw,lowerdir=/tmp/o/l,upperdir=/tmp/o/u\134\0541,workdir=/tmp/o/w,uuid=on)", {"/tmp/o/l", "/tmp/o/u,1"}},
      {R"(ro,lowerdir=/tmp/o/l::/tmp/o/p\134:q)", {"/tmp/o/l", "/tmp/o/p:q"}},
      {R"(ro,lowerdir+=/tmp/o/p:q,lowerdir+=/tmp/o/l\134x,datadir+=/tmp/o/d)", {"/tmp/o/p:q", "/tmp/o/l\\x", "/tmp/o/d"}},
      {R"(rw,lowerdir=/home/a\040b/data/:/srv,upperdir=relative,workdir=/w)", {"/home/a b/data", "/srv"}},
      {"rw,relatime", {}},
  };
  for (const auto& [options, layers] : cases) EXPECT_EQ(overlay_layers(options), layers) << options;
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
