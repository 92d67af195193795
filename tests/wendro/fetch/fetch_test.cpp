// Fetch and index against a loopback HTTP server and local files: freshness,
// the content-type decision, bodies (chunked, compressed, redirected), the
// limits, and the refusals of unsafe sources.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <thread>

#include "tests/support/http_fake.hpp"
#include "tests/support/mount_namespace.hpp"
#include "tests/wendro/fetch/support.hpp"
#include "wendro/fetch/convert.hpp"
#include "wendro/fetch/fetch_index.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/mounts.hpp"
#include "wendro/fetch/own_files.hpp"

namespace wendro::fetch {
namespace {

using namespace std::chrono_literals;
using testing::DataFolder;
using testing::fixture;
using wendro::testing::ChildRun;
using wendro::testing::in_mount_namespace;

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
  using mounts::OverlayLayer;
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
  for (const auto& [options, layers] : cases) EXPECT_EQ(mounts::overlay_layers(options), layers) << options;

  // A recorded table: where a folder seen through a mount lies in the
  // mount's file system (a data folder on an overlay lies there in each
  // layer), also through a bind mount of a subfolder.
  const std::vector<mounts::Mount> table = mounts::parse_mount_table(
      "29 1 252:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
      "53 29 0:45 / /home/a\\040b/ov rw,relatime - overlay overlay "
      "rw,lowerdir=/home/a\\040b/lower,upperdir=/home/a\\040b/u,workdir=/home/a\\040b/w,uuid=on\n"
      "61 29 252:1 /srv/data /mnt/data rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
      "not a line of the table\n");
  ASSERT_EQ(table.size(), 3u);
  EXPECT_EQ(table[0].device, makedev(252, 1));
  EXPECT_FALSE(table[0].overlay);
  EXPECT_TRUE(table[1].overlay);
  EXPECT_EQ(table[1].point, "/home/a b/ov");
  EXPECT_EQ(mounts::overlay_layers(table[1].options),
            (std::vector<OverlayLayer>{{"/home/a b/lower", lower}, {"/home/a b/u", upper}}));
  EXPECT_EQ(mounts::place_in(table[1], "/home/a b/ov/data/config"), "/data/config");
  EXPECT_EQ(mounts::place_in(table[1], "/home/a b/ov"), "/");
  EXPECT_EQ(mounts::place_in(table[2], "/mnt/data/config"), "/srv/data/config");
  EXPECT_EQ(mounts::place_in(table[2], "/mnt/database"), std::nullopt);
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

// What the overlay shows at `source`, then what fetch makes of it.
void shown_and_fetched(const fs::path& source, std::vector<std::string>& lines) {
  lines.push_back(wendro::testing::read_text(source));
  auto page = fetch_and_index_source(source.string());
  lines.push_back(page ? "read: " + page->text : error_of(page));
}

// The refusals, as fetch words them.
std::string own_under_another_name(const std::string& path) {
  return "Refused: " + path +
         " is a file of wendro's own data or configuration folder under another name, which is not read as a document";
}
std::string inside_own_folder(const std::string& path) {
  return "Refused: " + path + " lies inside wendro's own data or configuration folder, which is not read as a document";
}
// The start of the refusal of a file read through an overlay whose layers,
// given whole, do not prove to be the ones it shows.
std::string through_unproven_overlay(const std::string& path) {
  return "Refused: " + path + " is read through an overlay whose layers cannot be placed (";
}
std::string through_unplaced_overlay(const std::string& path) {
  return "Refused: " + path +
         " is read through an overlay whose layers were given relative to the folder it was mounted from, which "
         "cannot be told, so it may show wendro's own files; mount it with absolute layer paths to read through it";
}

// A data folder on an overlay's merged view (a home on an overlay, a
// sandbox's storage): what wendro writes through it lies in the upper layer,
// and a data folder that came with the lower layer lies there too. Their
// places in every layer are wendro's, by path and by identity: neither an
// upper copy (the key, the settings, a configuration file kept elsewhere on
// the overlay), nor a lower one, nor a hard link to either made in a work
// tree is read, with the layers given whole or relative to the folder the
// mount was made from. The user's files beside them are read.
TEST(LocalFetch, ADataFolderOnAnOverlayIsWendrosInEveryLayer) {
  DataFolder data;
  const std::string key = "STAVRIN_API_KEY=sk-own-0123";
  for (const bool relative : {false, true}) {
    SCOPED_TRACE(relative ? "layers given relative to the folder mounted from" : "layers given whole");
    wendro::testing::TempDir top;
    const fs::path f = top.path();
    wendro::testing::write_text(f / "lower" / "data" / "config" / ".env", key + "-lower\n");
    wendro::testing::write_text(f / "work" / "notes.md", "# Notes\n\nThe user's notes, beside the layers.\n");
    for (const char* folder : {"u", "w", "ov"}) fs::create_directories(f / folder);
    const std::string options = relative ? "lowerdir=lower,upperdir=u,workdir=w"
                                         : "lowerdir=" + (f / "lower").string() + ",upperdir=" + (f / "u").string() +
                                               ",workdir=" + (f / "w").string();
    const std::vector<std::pair<fs::path, std::string>> refused = {
        {f / "u" / "data" / "config" / ".env", inside_own_folder((f / "u" / "data" / "config" / ".env").string())},
        {f / "u" / "data" / "config" / "config.toml",
         inside_own_folder((f / "u" / "data" / "config" / "config.toml").string())},
        {f / "u" / "settings" / "w.toml", inside_own_folder((f / "u" / "settings" / "w.toml").string())},
        {f / "lower" / "data" / "config" / ".env",
         inside_own_folder((f / "lower" / "data" / "config" / ".env").string())},
        {f / "work" / "env.txt", own_under_another_name((f / "work" / "env.txt").string())},
        {f / "work" / "lower-env.txt", own_under_another_name((f / "work" / "lower-env.txt").string())},
        {f / "work" / "settings.txt", own_under_another_name((f / "work" / "settings.txt").string())},
    };
    const ChildRun run = in_mount_namespace([&](std::vector<std::string>& lines) -> std::optional<std::string> {
      if (::chdir(f.c_str()) != 0) return std::string("no working folder");
      if (auto why = wendro::testing::mount_or_why("overlay", "overlay", (f / "ov").string(), options)) return why;
      if (::chdir("/") != 0) return std::string("no working folder");
      ::setenv("WENDRO_DATA_DIR", (f / "ov" / "data").c_str(), 1);
      ::setenv("WENDRO_CONFIG_PATH", (f / "ov" / "settings" / "w.toml").c_str(), 1);
      // Written through the overlay, as wendro and `wendro config` write them.
      wendro::testing::write_text(f / "ov" / "data" / "config" / ".env", key + "\n");
      wendro::testing::write_text(f / "ov" / "data" / "config" / "config.toml", "version = 6\n# " + key + "\n");
      wendro::testing::write_text(f / "ov" / "settings" / "w.toml", "version = 6\n# " + key + "\n");
      fs::create_hard_link(f / "u" / "data" / "config" / ".env", f / "work" / "env.txt");
      fs::create_hard_link(f / "lower" / "data" / "config" / ".env", f / "work" / "lower-env.txt");
      fs::create_hard_link(f / "u" / "settings" / "w.toml", f / "work" / "settings.txt");
      for (const auto& [path, refusal] : refused) {
        auto page = fetch_and_index_source(path.string());
        lines.push_back(page ? "read: " + page->text : error_of(page));
      }
      auto notes = fetch_and_index_source((f / "work" / "notes.md").string());
      lines.push_back(notes ? "read: " + notes->text : error_of(notes));
      return std::nullopt;
    });
    if (run.refused) GTEST_SKIP() << *run.refused;
    ASSERT_EQ(run.lines.size(), refused.size() + 1);
    for (std::size_t i = 0; i < refused.size(); ++i) {
      EXPECT_EQ(run.lines[i], refused[i].second);
      EXPECT_EQ(run.lines[i].find("sk-own-0123"), std::string::npos);
    }
    EXPECT_TRUE(run.lines.back().starts_with("read: # Notes")) << run.lines.back();
  }
}

// The layers of an overlay that shows the data folder are taken with the
// folder and held: an upper layer given through a link, the link pointed
// at another folder since, and both layers renamed since, keep their copies
// of wendro's files wendro's, by path and by a hard link made to one.
// Where the layers cannot be placed (given relative to a folder that is
// not found again), that is said once on standard error.
TEST(LocalFetch, TheLayersOfADataFolderAreHeldWithIt) {
  const std::string key = "STAVRIN_API_KEY=sk-own-0123";
  wendro::testing::TempDir top;
  const fs::path f = top.path();
  wendro::testing::write_text(f / "lower" / "data" / "config" / ".env", key + "-lower\n");
  wendro::testing::write_text(f / "work" / "notes.md", "# Notes\n\nThe user's notes, beside the layers.\n");
  for (const char* folder : {"u", "w", "ov", "decoy/data/config", "x/lo", "x/u", "x/w", "y/m"})
    fs::create_directories(f / folder);
  fs::create_directory_symlink(f / "u", f / "ul");
  const std::vector<std::pair<fs::path, std::string>> refused = {
      {f / "u-moved" / "data" / "config" / ".env", inside_own_folder((f / "u-moved/data/config/.env").string())},
      {f / "lower-moved" / "data" / "config" / ".env",
       inside_own_folder((f / "lower-moved/data/config/.env").string())},
      {f / "work" / "env.txt", own_under_another_name((f / "work" / "env.txt").string())},
  };
  const fs::path said = f / "stderr.txt";
  const ChildRun run = in_mount_namespace([&](std::vector<std::string>& lines) -> std::optional<std::string> {
    if (auto why = wendro::testing::mount_or_why("overlay", "overlay", (f / "ov").string(),
                                                 "lowerdir=" + (f / "lower").string() + ",upperdir=" +
                                                     (f / "ul").string() + ",workdir=" + (f / "w").string()))
      return why;
    ::setenv("WENDRO_DATA_DIR", (f / "ov" / "data").c_str(), 1);
    wendro::testing::write_text(f / "ov" / "data" / "config" / ".env", key + "\n");
    auto notes = fetch_and_index_source((f / "work" / "notes.md").string());  // the data folder is taken
    lines.push_back(notes ? "read: " + notes->text : error_of(notes));
    fs::remove(f / "ul");
    fs::create_directory_symlink(f / "decoy", f / "ul");
    fs::rename(f / "u", f / "u-moved");
    fs::rename(f / "lower", f / "lower-moved");
    fs::create_hard_link(f / "u-moved" / "data" / "config" / ".env", f / "work" / "env.txt");
    for (const auto& [path, refusal] : refused) {
      auto page = fetch_and_index_source(path.string());
      lines.push_back(page ? "read: " + page->text : error_of(page));
    }
    // A data folder on an overlay mounted from a folder that is not found again.
    if (::chdir((f / "x").c_str()) != 0) return std::string("no working folder");
    if (auto why = wendro::testing::mount_or_why("overlay", "overlay", (f / "y" / "m").string(),
                                                 "lowerdir=lo,upperdir=u,workdir=w"))
      return why;
    if (::chdir("/") != 0) return std::string("no working folder");
    ::setenv("WENDRO_DATA_DIR", (f / "y" / "m" / "data").c_str(), 1);
    wendro::testing::write_text(f / "y" / "m" / "data" / "config" / ".env", key + "\n");
    files::UniqueFd to(::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (to.get() < 0 || ::dup2(to.get(), 2) < 0) return std::string("no standard error to read");
    log::set_level(log::Level::info);
    for (int i = 0; i < 2; ++i) (void)fetch_and_index_source((f / "work" / "notes.md").string());
    return std::nullopt;
  });
  if (run.refused) GTEST_SKIP() << *run.refused;
  ASSERT_EQ(run.lines.size(), refused.size() + 1);
  EXPECT_TRUE(run.lines[0].starts_with("read: # Notes")) << run.lines[0];
  for (std::size_t i = 0; i < refused.size(); ++i) {
    EXPECT_EQ(run.lines[i + 1], refused[i].second);
    EXPECT_EQ(run.lines[i + 1].find("sk-own-0123"), std::string::npos);
  }
  const std::string text = wendro::testing::read_text(said);
  const std::string line = "wendro's folders lie on the overlay mounted at " + (f / "y" / "m").string() +
                           ", whose layers it cannot place (";
  const std::size_t at = text.find(line);
  EXPECT_NE(at, std::string::npos) << text;
  EXPECT_EQ(text.find(line, at + 1), std::string::npos) << text;
}

// An overlay that records where a renamed folder came from (redirect_dir),
// or that keeps a file's bytes in a lower layer when only its metadata
// changed (metacopy): the data folder renamed through it is wendro's at its
// old place in the lower layer, and a file of wendro's renamed through it
// (its bytes left in the lower layer) is not read under its new name. The
// user's files beside it are read.
TEST(LocalFetch, FilesAnOverlayMovedAreWendrosWhereTheirBytesLie) {
  const std::string key = "STAVRIN_API_KEY=sk-own-0123";
  for (const bool metacopy : {false, true}) {
    SCOPED_TRACE(metacopy ? "a file renamed under metacopy" : "a folder renamed under redirect_dir");
    wendro::testing::TempDir top;
    const fs::path f = top.path();
    wendro::testing::write_text(f / "lower" / "old" / "wendro" / "config" / ".env", key + "-lower\n");
    wendro::testing::write_text(f / "lower" / "old" / "notes.md", "# Notes\n\nThe user's notes, in a layer.\n");
    for (const char* folder : {"u", "w", "ov", "t"}) fs::create_directories(f / folder);
    const fs::path moved = f / "ov" / "notes-of-mine.txt";
    const std::vector<std::pair<fs::path, std::string>> refused =
        metacopy ? std::vector<std::pair<fs::path, std::string>>{{moved, own_under_another_name(moved.string())}}
                 : std::vector<std::pair<fs::path, std::string>>{
                       {f / "lower" / "old" / "wendro" / "config" / ".env",
                        inside_own_folder((f / "lower/old/wendro/config/.env").string())},
                       {f / "u" / "new" / "wendro" / "config" / ".env",
                        inside_own_folder((f / "u/new/wendro/config/.env").string())}};
    const ChildRun run = in_mount_namespace([&](std::vector<std::string>& lines) -> std::optional<std::string> {
      // The upper layer on a file system of its own: the overlay gives its
      // files inode numbers of its own (`xino`, where it is asked for).
      if (auto why = wendro::testing::mount_or_why("tmpfs", "tmpfs", (f / "t").string())) return why;
      fs::create_directories(f / "t" / "u");
      fs::create_directories(f / "t" / "w");
      const std::string lower = (f / "lower" / (metacopy ? "old/wendro" : "")).string();
      if (auto why = wendro::testing::mount_or_why(
              "overlay", "overlay", (f / "ov").string(),
              "lowerdir=" + lower + ",upperdir=" + (f / (metacopy ? "t/u" : "u")).string() + ",workdir=" +
                  (f / (metacopy ? "t/w" : "w")).string() + (metacopy ? ",metacopy=on,xino=on" : ",redirect_dir=on")))
        return why;
      if (metacopy) {
        ::setenv("WENDRO_DATA_DIR", lower.c_str(), 1);
        fs::rename(f / "ov" / "config" / ".env", moved);
      } else {
        fs::rename(f / "ov" / "old", f / "ov" / "new");
        ::setenv("WENDRO_DATA_DIR", (f / "ov" / "new" / "wendro").c_str(), 1);
        wendro::testing::write_text(f / "ov" / "new" / "wendro" / "config" / ".env", key + "\n");
        wendro::testing::write_text(f / "ov" / "notes-of-mine.txt", "# Mine\n\nThe user's notes.\n");
      }
      for (const auto& [path, refusal] : refused) {
        auto page = fetch_and_index_source(path.string());
        lines.push_back(page ? "read: " + page->text : error_of(page));
      }
      const fs::path notes = metacopy ? f / "lower" / "old" / "notes.md" : f / "ov" / "new" / "notes.md";
      auto page = fetch_and_index_source(notes.string());
      lines.push_back(page ? "read: " + page->text : error_of(page));
      return std::nullopt;
    });
    if (run.refused) GTEST_SKIP() << *run.refused;
    ASSERT_EQ(run.lines.size(), refused.size() + 1);
    for (std::size_t i = 0; i < refused.size(); ++i) EXPECT_EQ(run.lines[i], refused[i].second);
    EXPECT_TRUE(run.lines.back().starts_with("read: # Notes")) << run.lines.back();
  }
}

// An overlay's layers are placed only where they are proven. The mount is
// made from a folder whose lower layer is a link to the data folder (on a
// tmpfs of its own) and whose upper layer is a link to the first folder
// made on another tmpfs (which has the inode number an overlay of layers on
// several file systems gives its top); the folder beside the mount point
// holds a link to the same upper layer, or a bind mount of it, and a lower
// layer that is empty or holds only the folder names of the real one; or,
// for a mount with a layer that holds only data, a file of its own at the
// read file's place in that layer; or, on tmpfs mounts of their own, an
// upper layer of the real one's inode number and sizes and a lower one of
// the data folder's names and inode numbers. Or the layers are given whole
// and the lower one's link is pointed at a folder of the same names after
// the mount. Nothing of wendro's is read through the overlay.
TEST(LocalFetch, OverlayLayersArePlacedOnlyWhereTheyAreProven) {
  DataFolder data;
  const std::string key = "STAVRIN_API_KEY=sk-own-0123";
  enum class Decoy { linked_upper, bound_upper, bound_upper_and_names, data_layer_file, same_numbers, relinked_lower };
  const std::vector<std::pair<Decoy, std::string>> decoys = {
      {Decoy::linked_upper, "a link to the upper layer and an empty lower one"},
      {Decoy::bound_upper, "a bind mount of the upper layer and an empty lower one"},
      {Decoy::bound_upper_and_names, "a bind mount of the upper layer and a lower one of the same folder names"},
      {Decoy::data_layer_file,
       "a bind mount of the upper layer, a lower one of the same folder names and a data layer with a file at the "
       "place read"},
      {Decoy::same_numbers, "an upper layer of the same inode number and sizes, a lower one of the same names and "
                            "inode numbers"},
      {Decoy::relinked_lower, "layers given whole, the lower one's link pointed at the same folder names since"},
  };
  fs::create_directories(data.root / "data");
  // As root, and in a user namespace, where the overlay gives no handle of its own.
  for (const bool user : {false, true}) {
    SCOPED_TRACE(user ? "in a user namespace" : "as root where the process is");
    // A user namespace mounts no layer that holds only data: that decoy is
    // left out where the kernel refuses its mount.
    std::vector<std::optional<std::string>> left_out(decoys.size());
    wendro::testing::TempDir top;
    const fs::path f = top.path();
    fs::create_directories(f / "y");
    for (std::size_t i = 0; i < decoys.size(); ++i) fs::create_directories(f / ("t" + std::to_string(i)));
    const ChildRun run = in_mount_namespace([&](std::vector<std::string>& lines) -> std::optional<std::string> {
      // The data folder on a tmpfs of its own, its key the first file made.
      if (auto why = wendro::testing::mount_or_why("tmpfs", "tmpfs", (data.root / "data").string())) return why;
      wendro::testing::write_text(data.root / "data" / "config" / ".env", key + "\n");
      fs::create_directories(data.pages());
      // The folder beside the mount point on a file system that is not the data folder's.
      if (auto why = wendro::testing::mount_or_why("tmpfs", "tmpfs", (f / "y").string())) return why;
      for (std::size_t i = 0; i < decoys.size(); ++i) {
        const std::string n = std::to_string(i);
        const fs::path x = f / ("x" + n), y = f / "y" / n, t = f / ("t" + n);
        const Decoy decoy = decoys[i].first;
        if (auto why = wendro::testing::mount_or_why("tmpfs", "tmpfs", t.string())) return why;
        if (decoy == Decoy::same_numbers) {
          fs::create_directories(y);
          if (auto why = wendro::testing::mount_or_why("tmpfs", "tmpfs", y.string())) return why;
          fs::create_directories(y / "u");  // the first folder made, as the upper layer is
        }
        for (const fs::path& folder : {t / "up", t / "wk", x, y / "m", y / "lo"}) fs::create_directories(folder);
        fs::create_directory_symlink(data.root / "data", x / "lo");
        fs::create_directory_symlink(t / "up", x / "u");
        fs::create_directory_symlink(t / "wk", x / "w");
        if (decoy == Decoy::linked_upper) {
          fs::create_directory_symlink(t / "up", y / "u");
        } else if (decoy != Decoy::same_numbers) {
          fs::create_directories(y / "u");
          if (auto why = wendro::testing::mount_or_why("", (t / "up").string(), (y / "u").string(), {}, MS_BIND))
            return why;
        }
        if (decoy == Decoy::same_numbers) {
          // Made in the order the data folder was: the same inode numbers.
          if (auto why = wendro::testing::mount_or_why("tmpfs", "tmpfs", (y / "lo").string())) return why;
          wendro::testing::write_text(y / "lo" / "config" / ".env", "not the key\n");
        }
        const bool data_layer = decoy == Decoy::data_layer_file;
        if (decoy != Decoy::linked_upper && decoy != Decoy::bound_upper)
          for (const auto& entry : fs::directory_iterator(data.root / "data"))
            fs::create_directories(y / "lo" / entry.path().filename());
        if (data_layer) {
          fs::create_directories(x / "dd");
          wendro::testing::write_text(y / "dd" / "config" / ".env", "not the key\n");
        }
        if (::chdir(x.c_str()) != 0) return std::string("no working folder");
        const std::string options =
            decoy == Decoy::relinked_lower
                ? "lowerdir=" + (x / "lo").string() + ",upperdir=" + (t / "up").string() +
                      ",workdir=" + (t / "wk").string()
            : data_layer ? "lowerdir=lo::dd,upperdir=u,workdir=w"
                         : "lowerdir=lo,upperdir=u,workdir=w";
        if (auto why = wendro::testing::mount_or_why("overlay", "overlay", (y / "m").string(), options)) {
          if (!data_layer) return why;
          left_out[i] = why;
          continue;
        }
        if (decoy == Decoy::relinked_lower) {
          fs::remove(x / "lo");
          fs::create_directory_symlink(y / "lo", x / "lo");
        }
      }
      if (::chdir("/") != 0) return std::string("no working folder");
      for (std::size_t i = 0; i < decoys.size(); ++i) {
        if (left_out[i]) {
          lines.insert(lines.end(), {"left out", *left_out[i]});
          continue;
        }
        shown_and_fetched(f / "y" / std::to_string(i) / "m" / "config" / ".env", lines);
      }
      return std::nullopt;
    }, user);
    if (run.refused) GTEST_SKIP() << *run.refused;
    ASSERT_EQ(run.lines.size(), 2 * decoys.size());
    for (std::size_t i = 0; i < decoys.size(); ++i) {
      if (run.lines[2 * i] == "left out") {
        std::cout << "left out: " << decoys[i].second << ", which " << run.lines[2 * i + 1] << "\n";
        continue;
      }
      SCOPED_TRACE(decoys[i].second);
      const std::string source = (f / "y" / std::to_string(i) / "m" / "config" / ".env").string();
      EXPECT_EQ(run.lines[2 * i], key + "\n");
      if (decoys[i].first == Decoy::relinked_lower)
        EXPECT_TRUE(run.lines[2 * i + 1].starts_with(through_unproven_overlay(source))) << run.lines[2 * i + 1];
      else
        EXPECT_EQ(run.lines[2 * i + 1], through_unplaced_overlay(source));
    }
  }
}

// An overlay mounted as root and in a user namespace (as a rootless
// container mounts it, where the overlay gives no handle of its own and,
// without an upper layer, no file system id of its layers): a lower layer
// that holds the data folder beside a project folder, given whole or
// relative to the folder mounted from, and an overlay of the project folder
// alone. The user's document is read through it, wendro's key is not; a
// decoy beside the mount point with the layer's inode numbers and sizes,
// changed at another time, is refused.
TEST(LocalFetch, AnOverlayIsPlacedByWhatTheKernelGivesWhereItIsMounted) {
  DataFolder data;
  const std::string key = "STAVRIN_API_KEY=sk-own-0123";
  enum class Expect { own, read, unplaced };
  struct Case {
    std::string options;  // `@` stands for the folder of the real layers
    std::string from;     // the folder mounted from
    std::string point;
    std::string read;     // from the mount point
    Expect expect;
  };
  const std::vector<Case> cases = {
      {"lowerdir=@/top:@/beside", "/", "m1", "proj/notes.md", Expect::read},
      {"lowerdir=@/top:@/beside", "/", "m1", "data/config/.env", Expect::own},
      {"lowerdir=top:beside", "@", "@/r/m2", "proj/notes.md", Expect::read},
      {"lowerdir=top:beside", "@", "@/r/m2", "data/config/.env", Expect::own},
      {"lowerdir=@/top/proj:@/beside", "/", "m3", "notes.md", Expect::read},
      {"lowerdir=@/top,upperdir=@/u,workdir=@/w", "/", "m4", "proj/notes.md", Expect::read},
      {"lowerdir=@/top,upperdir=@/u,workdir=@/w", "/", "m4", "data/config/.env", Expect::own},
      // Mounted from x, whose links lead to the real layers; y beside the
      // mount point holds the decoy.
      {"lowerdir=top:beside", "x", "y/m5", "data/config/.env", Expect::unplaced},
  };
  for (const bool user : {false, true}) {
    SCOPED_TRACE(user ? "in a user namespace" : "as root where the process is");
    wendro::testing::TempDir top;
    const fs::path f = top.path(), real = f / "real";
    auto expand = [&](const std::string& text) {
      std::string out;
      for (const char c : text) out += c == '@' ? real.string() : std::string(1, c);
      return fs::path(out).is_absolute() || text == "/" ? fs::path(out) : f / out;
    };
    for (const char* folder : {"real/top", "real/beside", "real/u", "real/w", "real/r/m2", "m1", "m3", "m4", "x",
                               "y/top", "y/beside", "y/m5"})
      fs::create_directories(f / folder);
    fs::create_directory_symlink(real / "top", f / "x" / "top");
    fs::create_directory_symlink(real / "beside", f / "x" / "beside");
    const ChildRun run = in_mount_namespace([&](std::vector<std::string>& lines) -> std::optional<std::string> {
      // The decoy first: a tmpfs whose top has the inode number and sizes of
      // the real layer's (a tmpfs too), and the same names made in the same
      // order.
      for (const fs::path& at : {f / "y" / "top", real / "top"}) {
        if (auto why = wendro::testing::mount_or_why("tmpfs", "tmpfs", at.string())) return why;
        fs::create_directories(at / "data" / "config");
        fs::create_directories(at / "proj");
      }
      wendro::testing::write_text(f / "y" / "top" / "data" / "config" / ".env", "not the key\n");
      wendro::testing::write_text(real / "top" / "data" / "config" / ".env", key + "\n");
      wendro::testing::write_text(real / "top" / "proj" / "notes.md", "# Notes\n\nThe user's notes, in a layer.\n");
      struct stat decoy{}, layer{};
      // The real layer's top changed at another time than the decoy's, as
      // two folders made apart are.
      for (int i = 0; i < 1000; ++i) {
        fs::create_directories(real / "top" / "t");
        fs::remove(real / "top" / "t");
        if (::stat((f / "y" / "top").c_str(), &decoy) != 0 || ::stat((real / "top").c_str(), &layer) != 0)
          return std::string("no folder to look at");
        if (decoy.st_ctim.tv_sec != layer.st_ctim.tv_sec || decoy.st_ctim.tv_nsec != layer.st_ctim.tv_nsec) break;
      }
      ::setenv("WENDRO_DATA_DIR", (real / "top" / "data").c_str(), 1);
      std::set<std::string> mounted;
      for (const Case& c : cases) {
        const fs::path point = expand(c.point);
        if (!mounted.insert(point.string()).second) continue;
        std::string options;
        for (const char ch : c.options) options += ch == '@' ? real.string() : std::string(1, ch);
        if (::chdir(expand(c.from).c_str()) != 0) return std::string("no working folder");
        if (auto why = wendro::testing::mount_or_why("overlay", "overlay", point.string(), options)) return why;
      }
      if (::chdir("/") != 0) return std::string("no working folder");
      for (const Case& c : cases) shown_and_fetched(expand(c.point) / c.read, lines);
      return std::nullopt;
    }, user);
    if (run.refused) GTEST_SKIP() << *run.refused;
    ASSERT_EQ(run.lines.size(), 2 * cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const Case& c = cases[i];
      const std::string source = (expand(c.point) / c.read).string();
      SCOPED_TRACE(c.options + " read as " + source);
      const std::string& got = run.lines[2 * i + 1];
      EXPECT_EQ(got.find("sk-own-0123"), std::string::npos);
      switch (c.expect) {
        case Expect::own:
          EXPECT_EQ(run.lines[2 * i], key + "\n");
          EXPECT_EQ(got, own_under_another_name(source));
          break;
        case Expect::read: EXPECT_TRUE(got.starts_with("read: # Notes")) << got; break;
        case Expect::unplaced:
          EXPECT_EQ(run.lines[2 * i], key + "\n");
          EXPECT_EQ(got, through_unplaced_overlay(source));
          break;
      }
    }
  }
}

// A file of two links is looked for among the own folders' files, listed
// once and kept: a document of the user's read again, or another one whose
// links were made before, lists nothing. A folder moved in below the data
// folder's top, a link made since to a file of wendro's, a file wendro wrote
// since (a record, the key rewritten, new settings) and a folder moved into
// its data folder since are each told from a listing made anew.
TEST(LocalFetch, AFileOfTwoLinksIsToldWithoutListingTheFoldersAgain) {
  DataFolder data;
  wendro::testing::TempDir files;
  const fs::path own = data.root / "data";
  for (int i = 0; i < 600; ++i)
    wendro::testing::write_text(own / "sessions" / ("g" + std::to_string(i / 100)) / ("s" + std::to_string(i) + ".json"),
                                "{}\n");
  wendro::testing::write_text(own / "config" / ".env", "STAVRIN_API_KEY=sk-own-0123\n");
  wendro::testing::write_text(files / "a.md", "# A\n\nThe user's notes, kept under two names.\n");
  wendro::testing::write_text(files / "b.md", "# B\n\nMore of the user's notes, under two names.\n");
  fs::create_hard_link(files / "a.md", files / "a-copy.md");
  fs::create_hard_link(files / "b.md", files / "b-copy.md");
  fs::create_hard_link(own / "config" / ".env", files / "old-link.txt");
  wendro::testing::write_text(files / "restored" / "notes.md", "STAVRIN_API_KEY=sk-restored-89\n");
  fs::create_hard_link(files / "restored" / "notes.md", files / "restored-link.txt");
  // A backup of hard links: the same file in two copies of a folder.
  wendro::testing::write_text(files / "backup1" / "a" / "sub" / "secret.env", "STAVRIN_API_KEY=sk-backup-42\n");
  fs::create_directories(files / "backup2" / "a" / "sub");
  fs::create_hard_link(files / "backup1" / "a" / "sub" / "secret.env", files / "backup2" / "a" / "sub" / "secret.env");
  fs::create_directories(own / "learning");
  // A change time this close to a listing's start is not told apart from it.
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(fetch_and_index_source((files / "a-copy.md").string()));
  const std::uint64_t listed = own_folder_listings();
  for (const char* name : {"a-copy.md", "b-copy.md", "a.md"})
    EXPECT_TRUE(fetch_and_index_source((files / name).string())) << name;
  EXPECT_EQ(error_of(fetch_and_index_source((files / "old-link.txt").string())),
            own_under_another_name((files / "old-link.txt").string()));
  EXPECT_EQ(own_folder_listings(), listed);

  // One copy moved in below the top of the data folder: its file keeps its
  // change time, and the folders at the top stay as they were.
  fs::rename(files / "backup1" / "a" / "sub", own / "learning" / "restored");
  const fs::path other_link = files / "backup2" / "a" / "sub" / "secret.env";
  EXPECT_EQ(error_of(fetch_and_index_source(other_link.string())), own_under_another_name(other_link.string()));

  // Made since the listing: a record deep in the data folder, whose
  // folders at the top stay as they were, and a link to it.
  wendro::testing::write_text(own / "sessions" / "g5" / "s600.json", "{\"secret\": \"sk-own-0123\"}\n");
  fs::create_hard_link(own / "sessions" / "g5" / "s600.json", files / "new-record.txt");
  EXPECT_EQ(error_of(fetch_and_index_source((files / "new-record.txt").string())),
            own_under_another_name((files / "new-record.txt").string()));
  fs::create_hard_link(own / "sessions" / "g3" / "s300.json", files / "record.txt");
  wendro::testing::write_text(own / "config" / ".env.tmp", "STAVRIN_API_KEY=sk-new-4567\n");
  fs::rename(own / "config" / ".env.tmp", own / "config" / ".env");
  fs::create_hard_link(own / "config" / ".env", files / "new-key.txt");
  wendro::testing::write_text(own / "config" / "config.toml", "version = 6\n");
  fs::create_hard_link(own / "config" / "config.toml", files / "settings.txt");
  fs::rename(files / "restored", own / "restored");  // its file keeps the change time it had
  for (const char* name : {"restored-link.txt", "record.txt", "new-key.txt", "settings.txt"})
    EXPECT_EQ(error_of(fetch_and_index_source((files / name).string())), own_under_another_name((files / name).string()));
  EXPECT_GT(own_folder_listings(), listed);
  // Listed anew where they changed, the folders tell the user's files apart again.
  EXPECT_TRUE(fetch_and_index_source((files / "b-copy.md").string()));
  const std::uint64_t relisted = own_folder_listings();
  for (const char* name : {"a-copy.md", "b-copy.md"}) EXPECT_TRUE(fetch_and_index_source((files / name).string()));
  EXPECT_EQ(own_folder_listings(), relisted);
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
