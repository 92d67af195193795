// The `fetch` tool of the real `wendro mcp` over a loopback web server and
// local files: answers, the stored page files, freshness, limits and the
// reading of damaged and aged page files.
#include <gtest/gtest.h>
#include <zstd.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <map>
#include <regex>
#include <sstream>

#include "tests/support/connect_proxy.hpp"
#include "tests/support/harness.hpp"
#include "tests/support/http_fake.hpp"
#include "tests/support/test_ca.hpp"
#include "tests/wendro/embeddings/model_fixture.hpp"
#include "wendro/core/sha256.hpp"
#include "wendro/memory/embedding_model.hpp"

namespace wendro {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

std::string line(const json& message) { return message.dump() + "\n"; }

std::string initialize() {
  return line({{"jsonrpc", "2.0"},
               {"id", 0},
               {"method", "initialize"},
               {"params", {{"protocolVersion", "2025-06-18"}, {"capabilities", json::object()},
                           {"clientInfo", {{"name", "e2e"}, {"version", "1"}}}}}}) +
         line({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
}

std::string fetch_call(int id, json arguments) {
  return line({{"jsonrpc", "2.0"},
               {"id", id},
               {"method", "tools/call"},
               {"params", {{"name", "fetch"}, {"arguments", std::move(arguments)}}}});
}

std::string decompress(const std::string& bytes) {
  std::string out(ZSTD_getFrameContentSize(bytes.data(), bytes.size()), '\0');
  out.resize(ZSTD_decompress(out.data(), out.size(), bytes.data(), bytes.size()));
  return out;
}

const std::string kArticle = wendro::testing::read_text(fs::path(WENDRO_FIXTURES_DIR) / "fetch" / "article.html");

class FetchTool : public ::testing::Test {
 protected:
  testing::Sandbox sandbox;
  fs::path project = sandbox.root / "proj";
  testing::HttpFake web;
  std::string err;

  void SetUp() override {
    fs::create_directories(project);
    web.server().Get("/doc", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(kArticle, "text/html; charset=utf-8");
    });
    web.server().Get("/missing", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    web.server().Get("/pdf", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(testing::read_text(fs::path(WENDRO_FIXTURES_DIR) / "fetch" / "two_pages.pdf"), "text/html");
    });
    web.start();
  }

  // One `wendro mcp` run over the calls; the answers by id (text, isError).
  std::map<int, std::pair<std::string, bool>> run(const std::vector<json>& calls) {
    std::string input = initialize();
    for (std::size_t i = 0; i < calls.size(); ++i) input += fetch_call(static_cast<int>(i) + 1, calls[i]);
    auto options = sandbox.options();
    options.cwd = project;
    options.stdin_data = input;
    options.timeout = std::chrono::seconds(60);
    auto result = testing::run_wendro({"mcp"}, options);
    EXPECT_EQ(result.status, 0) << result.err;
    err = result.err;
    std::map<int, std::pair<std::string, bool>> answers;
    std::istringstream lines(result.out);
    for (std::string text; std::getline(lines, text);) {
      json message = json::parse(text);
      if (!message.contains("id") || !message["id"].is_number() || !message.contains("result")) continue;
      const json& r = message["result"];
      if (r.contains("content"))
        answers[message["id"].get<int>()] = {r["content"][0]["text"].get<std::string>(), r.value("isError", false)};
    }
    return answers;
  }

  fs::path page_file(const std::string& source) const {
    return sandbox.data() / "cache" / "pages" / (sha256::hex_digest(source) + ".json.zst");
  }
  std::size_t requests_to(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : web.requests()) n += r.path == path;
    return n;
  }
};

TEST_F(FetchTool, WebPageAnswerPageFileAndFreshness) {
  const std::string source = web.url() + "/doc";
  // Two runs one after the other (calls of one run are served at the same time).
  auto answers = run({{{"source", {source + "/"}}}});
  answers[2] = run({{{"source", {source}}}})[1];
  ASSERT_EQ(answers.size(), 2u);
  const auto& [text, is_error] = answers[1];
  EXPECT_FALSE(is_error);
  EXPECT_TRUE(text.starts_with("Field Guide to Lanterns\n" + source + "\ntype: html, ")) << text;
  EXPECT_NE(text.find(" characters\n\n# Field Guide to Lanterns\n\nLanterns have lit"), std::string::npos) << text;
  EXPECT_EQ(text.find("Subscribe"), std::string::npos);
  EXPECT_EQ(answers[2].first, text);
  EXPECT_EQ(requests_to("/doc"), 1u);

  const std::string json_text = decompress(testing::read_text(page_file(source)));
  EXPECT_TRUE(json_text.starts_with(R"({"format":1,"source":")" + source + "\",")) << json_text.substr(0, 80);
  EXPECT_NE(json_text.find(R"("content_type":"Html")"), std::string::npos);
  EXPECT_NE(json_text.find(R"("modified":null)"), std::string::npos);
  EXPECT_EQ(fs::status(page_file(source)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Matching lines of the stored page, without a request.
  auto lines = run({{{"source", {source}}, {"pattern", "wick"}}});
  EXPECT_EQ(lines[1].first.substr(0, lines[1].first.find('\n')), source);
  EXPECT_NE(lines[1].first.find(": An oil lantern draws paraffin up a cotton **wick**;"), std::string::npos)
      << lines[1].first;
  EXPECT_EQ(requests_to("/doc"), 1u);
}

TEST_F(FetchTool, FailuresAndThePdfSignature) {
  const std::string missing = web.url() + "/missing";
  auto answers = run({{{"source", {missing}}},
                      {{"source", {"ftp://x"}}},
                      {{"source", {web.url() + "/pdf", missing}}}});
  EXPECT_EQ(answers[1], std::make_pair("Not read: " + missing + ": HTTP error: 404 Not Found", true));
  EXPECT_FALSE(fs::exists(page_file(missing)));
  // Not an http(s) address, so the tool reads it as a path in the working folder.
  EXPECT_TRUE(answers[2].first.starts_with("Not read: ftp://x: File not found: ")) << answers[2].first;
  EXPECT_FALSE(answers[3].second);
  EXPECT_TRUE(answers[3].first.starts_with("First page of the fixture\n" + web.url() + "/pdf\ntype: pdf, "));
  EXPECT_TRUE(answers[3].first.ends_with("\nNot read: " + missing + ": HTTP error: 404 Not Found\n"));
  EXPECT_NE(decompress(testing::read_text(page_file(web.url() + "/pdf"))).find(R"("content_type":"Pdf")"),
            std::string::npos);
}

TEST_F(FetchTool, LocalFilesLimitsAndDocx) {
  const fs::path exact = project / "exact.txt";
  const fs::path over = project / "over.txt";
  // Spaces: a file of as many empty lines costs a sanitized build minutes.
  testing::write_text(exact, std::string(52428800, ' '));
  testing::write_text(over, std::string(52428801, ' '));
  fs::copy_file(fs::path(WENDRO_FIXTURES_DIR) / "fetch" / "two_paragraphs.docx", project / "two.docx");
  auto answers = run({{{"source", {"over.txt"}}}, {{"source", {"exact.txt"}}}, {{"source", {"two.docx"}}}});
  EXPECT_EQ(answers[1],
            std::make_pair(std::string("Not read: over.txt: File too large: 52428801 bytes (max 52428800 bytes)"), true));
  EXPECT_FALSE(answers[2].second);
  EXPECT_TRUE(answers[2].first.starts_with("Untitled\nfile://" + exact.string() + "\ntype: text, 52428800 characters\n"))
      << answers[2].first.substr(0, 200);
  EXPECT_EQ(answers[3].first, "One\nfile://" + (project / "two.docx").string() + "\ntype: docx, 7 characters\n\nOne\nTwo\n\n");
}

TEST_F(FetchTool, DamagedAndAgedPageFiles) {
  ASSERT_EQ(sandbox.run({"serve", "--stdio"}, "").status, 0);  // writes the default configuration
  testing::replace_in_config(sandbox, "log_level = \"info\"", "log_level = \"debug\"");
  const std::string source = web.url() + "/doc";
  const fs::path pages = sandbox.data() / "cache" / "pages";
  testing::write_text(page_file(source), "damaged, not zstd");
  const fs::path old_file = pages / "old.json.zst";
  const fs::path young_file = pages / "young.json.zst";
  testing::write_text(old_file, "x");
  testing::write_text(young_file, "x");
  const auto now = fs::file_time_type::clock::now();
  fs::last_write_time(old_file, now - std::chrono::hours(24 * 31));
  fs::last_write_time(young_file, now - std::chrono::hours(24 * 29));

  auto answers = run({{{"source", {source}}}});
  EXPECT_FALSE(answers[1].second) << answers[1].first;
  EXPECT_EQ(requests_to("/doc"), 1u);
  EXPECT_NE(err.find("fetch: page file " + page_file(source).string() + " is not readable, fetching again"),
            std::string::npos)
      << err;
  EXPECT_TRUE(decompress(testing::read_text(page_file(source))).starts_with(R"({"format":1,)"));
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_TRUE(fs::exists(young_file));
}

TEST_F(FetchTool, QueryWithoutAnEmbeddingModel) {
  // The query needs the shared embedding model; without it the page is named
  // in a note and the call fails.
  const std::string source = web.url() + "/doc";
  auto answers = run({{{"source", {source}}, {"query", "how is a wick trimmed"}}});
  EXPECT_TRUE(answers[1].second);
  EXPECT_TRUE(answers[1].first.starts_with("Not read: " + source + ": ")) << answers[1].first;
}

TEST_F(FetchTool, QueryRanksPassagesWithTheEmbeddingModel) {
  testing::install_model_fixture(sandbox.root / "cache");
  const std::string source = web.url() + "/doc";
  const json query = {{"source", {source}}, {"query", "how do I trim the wick"}, {"limit", 10}};
  const auto [text, is_error] = run({query})[1];
  ASSERT_FALSE(is_error) << text << err;

  // Every passage is "source\npath\nrelevance N%\nexcerpt" and one blank line.
  const std::regex head("([^\n]+)\nrelevance (\\d+)%\n");
  std::map<std::string, std::string> excerpts;  // by path
  const std::string opening = source + "\n";
  ASSERT_TRUE(text.starts_with(opening) && text.ends_with("\n\n")) << text;
  for (std::size_t at = opening.size(); at < text.size();) {
    std::size_t next = text.find("\n\n" + opening, at);
    next = next == std::string::npos ? text.size() : next + 2;
    const std::string block = text.substr(at, next - at - 2);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(block, m, head, std::regex_constants::match_continuous)) << block;
    EXPECT_LE(std::stoi(m[2]), 100) << block;
    const std::string excerpt = m.suffix();
    EXPECT_FALSE(excerpt.empty()) << block;
    excerpts[m[1]] = excerpt;
    at = next + opening.size();
  }
  EXPECT_GE(excerpts.size(), 2u) << text;
  // The section holding the words comes with its own text only.
  std::string oil;
  for (const auto& [path, excerpt] : excerpts)
    if (path.starts_with("Field Guide to Lanterns > ") && path.ends_with(" > Oil lanterns")) oil = excerpt;
  EXPECT_NE(oil.find("Trim the wick flat before lighting"), std::string::npos) << text;
  EXPECT_EQ(oil.find("candle lantern"), std::string::npos) << text;

  // The page file carries a vector of the model's length per chunk, stamped
  // with the model's revision.
  const json page = json::parse(decompress(testing::read_text(page_file(source))));
  EXPECT_EQ(page["embedding"], std::string(memory::kEmbeddingModelRevision));
  ASSERT_GE(page["chunks"].size(), 2u);
  ASSERT_EQ(page["vectors"].size(), page["chunks"].size());
  for (const json& vector : page["vectors"]) {
    ASSERT_EQ(vector.size(), memory::kEmbeddingDimension);
    double square = 0;
    for (const json& x : vector) square += x.get<double>() * x.get<double>();
    EXPECT_NEAR(square, 1.0, 1e-3);
  }

  // A later run reads the stored vectors back: same answer, no new request.
  EXPECT_EQ(run({query})[1], std::make_pair(text, false));
  EXPECT_EQ(requests_to("/doc"), 1u);
}

// The tool behind HTTPS_PROXY: through a loopback CONNECT proxy in front of
// a loopback TLS site (its certificate trusted inside the run's own mount
// namespace), each page and each refusal is the site's own and a redirect is
// followed through a tunnel of its own; a proxy that refuses the tunnel is
// said as the proxy's.
TEST(FetchToolBehindAProxy, EachAnswerIsTheSitesOwn) {
  testing::Sandbox sandbox;
  const fs::path project = sandbox.root / "proj";
  fs::create_directories(project);
  testing::TestCa ca;
  const auto trust = testing::trusting_launcher(ca);
  if (trust.refused) GTEST_SKIP() << *trust.refused;
  const auto tls = ca.server();
  testing::HttpFake site(&tls);
  site.server().Get("/page", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("the page itself", "text/plain");
  });
  site.server().Get("/gone", [](const httplib::Request&, httplib::Response& res) { res.status = 410; });
  site.server().Get("/moved", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/page"); });
  site.start();
  testing::ConnectProxy proxy;
  auto tool = [&](const std::vector<std::string>& sources) {
    std::string input = initialize();
    for (std::size_t i = 0; i < sources.size(); ++i)
      input += fetch_call(static_cast<int>(i) + 1, {{"source", {sources[i]}}});
    auto options = sandbox.options();
    options.cwd = project;
    options.stdin_data = input;
    options.env["HTTPS_PROXY"] = proxy.url();
    options.launcher = trust.launcher;
    return testing::run_wendro({"mcp"}, options);
  };
  // The answers' texts in the order of the calls.
  auto answers = [](const std::string& out) {
    std::map<int, std::string> texts;
    std::istringstream lines(out);
    for (std::string text; std::getline(lines, text);) {
      const json message = json::parse(text, nullptr, false);
      if (message.is_object() && message.contains("result") && message["result"].contains("content"))
        texts[message["id"].get<int>()] = message["result"]["content"][0]["text"].get<std::string>();
    }
    std::vector<std::string> ordered;
    for (const auto& [id, text] : texts) ordered.push_back(text);
    return ordered;
  };
  const auto pages = answers(tool({site.url() + "/page", site.url() + "/gone", site.url() + "/moved"}).out);
  ASSERT_EQ(pages.size(), 3u);
  EXPECT_TRUE(pages[0].starts_with("the page itself\n")) << pages[0];
  EXPECT_EQ(pages[1], "Not read: " + site.url() + "/gone: HTTP error: 410 Gone");
  EXPECT_TRUE(pages[2].starts_with("the page itself\n")) << pages[2];
  EXPECT_EQ(proxy.tunnels().size(), 3u);

  proxy.refuse(403);
  const std::string target = "https://localhost:" + std::to_string(testing::free_port());
  const auto refused = answers(tool({target + "/page"}).out);
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0], "Not read: " + target + "/page: Failed to fetch URL: the proxy at " + proxy.url() +
                            " refused the tunnel to " + target + ": 403");
}

}  // namespace
}  // namespace wendro
