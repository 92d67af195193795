// The page store: the page JSON and its reading rules, the compressed file,
// atomic 0600 saves and the 30-day sweep.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zstd.h>

#include <chrono>
#include <cmath>
#include <limits>

#include "tests/wendro/fetch/support.hpp"
#include "wendro/fetch/page.hpp"

namespace wendro::fetch {
namespace {

using namespace std::chrono;
using testing::DataFolder;

// The tests measure the page store against one fixed page, first as JSON text alone and then as
// files below a temporary data folder. The page's content hash is computed from its text, so the
// two agree. Its vectors, embedding and modified time stay unset, and the tests rely on that: the
// JSON edits search for the empty forms, and a test that needs vectors adds its own. Tests that
// touch the disk create a DataFolder first, since it sets the environment variable that names the
// data folder.
Page sample_page() {
  Page page;
  page.source = "http://127.0.0.1:8080/doc";
  page.title = "Doc";
  page.content_type = ContentType::Html;
  page.text = "# Doc\n\nText.";
  page.content_hash = hash_sha256_hex(page.text);
  page.fetched = UtcTime(sys_days(year{2026} / 12 / 18)) + hours(12) + milliseconds(500);
  page.chunks = {{"Doc\n\nText.", std::nullopt, {}}, {"Doc > A\n\nMore.", std::string("parent"), {"A"}}};
  return page;
}

// Sizes the buffer from the content size in the frame header, so it works only on frames that
// record it; the second resize cuts the string to the count actually decompressed.
std::string decompress(const std::string& bytes) {
  std::string out(ZSTD_getFrameContentSize(bytes.data(), bytes.size()), '\0');
  out.resize(ZSTD_decompress(out.data(), out.size(), bytes.data(), bytes.size()));
  return out;
}

TEST(PageStore, JsonLayoutAndTimes) {
  Page page = sample_page();
  // One vector for each of the two chunks. The values pin how floats are printed: 0.1f must come
  // out as 0.1 without the digits a widening to double would add, and 1.0f as a bare 1.
  page.vectors = {{0.1f, -2.5f, 1e-7f}, {1.0f, 0.0f, 3.0f}};
  page.embedding = "rev";
  const std::string json = page_to_json(page);
  EXPECT_TRUE(json.starts_with(R"({"format":1,"source":"http://127.0.0.1:8080/doc","title":"Doc","content_type":"Html",)"))
      << json;
  EXPECT_NE(json.find(R"("fetched":"2026-12-18T12:00:00.500Z","modified":null,)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"({"content":"Doc\n\nText.","parent_content":null,"section_path":[]})"), std::string::npos);
  EXPECT_NE(json.find(R"("vectors":[[0.1,-2.5,1e-07],[1,0,3]],"embedding":"rev"})"), std::string::npos) << json;
  auto back = page_from_json(json);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, page);

  // The fraction takes no digits, or three, six or nine, whichever is the shortest that loses
  // nothing: 1500 microseconds need six and give .001500.
  EXPECT_EQ(format_utc_time(UtcTime(sys_days(year{2026} / 1 / 2)) + hours(12)), "2026-01-02T12:00:00Z");
  EXPECT_EQ(format_utc_time(UtcTime(sys_days(year{2026} / 1 / 2)) + microseconds(1500)), "2026-01-02T00:00:00.001500Z");
  EXPECT_EQ(format_utc_time(UtcTime(sys_days(year{2026} / 1 / 2)) + nanoseconds(7)), "2026-01-02T00:00:00.000000007Z");
  // An offset is read and turned into UTC.
  std::string shifted = json;
  // 24 is the length of the timestamp being replaced. 14:00 at +02:00 is 12:00 UTC, the page's own
  // time.
  shifted.replace(shifted.find("2026-12-18T12:00:00.500Z"), 24, "2026-12-18T14:00:00.500+02:00");
  auto read = page_from_json(shifted);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->fetched, page.fetched);
}

TEST(PageStore, ReadingRules) {
  const std::string good = page_to_json(sample_page());
  // Replaces the first match only. The searched text must occur in the JSON, otherwise replace
  // throws on the npos position.
  auto edit = [&](const std::string& from, const std::string& to) {
    std::string text = good;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // Unknown keys, trailing whitespace and an absent optional field are accepted; a repeated key, a
  // missing embedding, another format number or a content type in the wrong case is not. The
  // readable [[1,2.5e0]] case has one vector for two chunks, so reading does not require the
  // counts to match.
  struct Case {
    std::string json;
    bool readable;
  } cases[] = {
      {edit(R"("format":1,)", R"("format":1,"extra":[1,{"a":2}],)"), true},
      {edit(R"("modified":null,)", ""), true},
      {good + " \n", true},
      {good + "x", false},
      {edit(R"(,"embedding":"")", ""), false},
      {edit(R"("format":1)", R"("format":2)"), false},
      {edit(R"("format":1,)", R"("format":1,"title":"Again",)"), false},
      {edit(R"("content_type":"Html")", R"("content_type":"html")"), false},
      {edit(R"("vectors":[])", R"("vectors":[[1,null]])"), false},
      {edit(R"("vectors":[])", R"("vectors":[[1,2.5e0]])"), true},
      {edit(R"(,"parent_content":null)", ""), true},
  };
  for (const auto& c : cases) EXPECT_EQ(page_from_json(c.json).has_value(), c.readable) << c.json;
}

TEST(PageStore, SaveLoadSweep) {
  DataFolder data;
  auto folder = pages_dir();
  ASSERT_TRUE(folder);
  EXPECT_EQ(*folder, data.pages());
  // Sources are not normalised: a trailing slash alone makes another page with its own file.
  EXPECT_NE(page_file_path(*folder, "http://a/b"), page_file_path(*folder, "http://a/b/"));
  EXPECT_EQ(page_file_path(*folder, "x").filename(), hash_sha256_hex("x") + ".json.zst");

  fs::create_directories(*folder);
  const fs::path old_file = *folder / "old.json.zst";
  const fs::path young_file = *folder / "young.json.zst";
  const fs::path future_file = *folder / "future.json.zst";
  for (const auto& f : {old_file, young_file, future_file}) wendro::testing::write_text(f, "x");
  const auto now = fs::file_time_type::clock::now();
  // 31 and 29 days lie on either side of the 30-day limit. The future time gives a negative age,
  // which must not count as old.
  fs::last_write_time(old_file, now - hours(24 * 31));
  fs::last_write_time(young_file, now - hours(24 * 29));
  fs::last_write_time(future_file, now + hours(24));

  Page page = sample_page();
  // Saving also runs the sweep, so the three files have to be in place with their times set before
  // this call.
  save_page(*folder, page);
  const fs::path path = page_file_path(*folder, page.source);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(decompress(wendro::testing::read_text(path)), page_to_json(page));
  EXPECT_FALSE(fs::exists(old_file));
  EXPECT_TRUE(fs::exists(young_file));
  EXPECT_TRUE(fs::exists(future_file));

  auto loaded = load_page(*folder, page.source);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(*loaded, page);
  EXPECT_FALSE(load_page(*folder, "http://never.saved/"));

  // A vector value that is not finite is written as null, and the page then
  // counts as absent.
  page.vectors = {{std::numeric_limits<float>::quiet_NaN()}, {1}};
  // This goes to the same path as the good page saved above, so the failed load also shows that
  // the earlier page is no longer served.
  save_page(*folder, page);
  EXPECT_FALSE(load_page(*folder, page.source));
  // Bytes that are not zstd count as absent as well.
  wendro::testing::write_text(path, "not zstd at all");
  EXPECT_FALSE(load_page(*folder, page.source));
}

// The page folder is opened inside the data folder the process holds, and
// pages go through it: a move of the data folder, or a link pointed
// elsewhere, between opening and saving leaves the page in the folder
// opened and nothing at the path (nor in the link's new folder), also once a
// folder stands there again.
TEST(PageStore, PagesGoIntoTheFolderOpenedWhereverItWent) {
  for (const bool repoint : {false, true}) {
    SCOPED_TRACE(repoint ? "the link pointed elsewhere" : "the folder moved");
    DataFolder data;
    const fs::path opened = data.root / "data";
    const fs::path named = repoint ? data.root / "link" : opened;
    fs::create_directories(opened);
    if (repoint) fs::create_directory_symlink(opened, named);
    // Declared after DataFolder so that it overrides the variable set there, and is undone first
    // when the scope ends.
    wendro::testing::ScopedEnv env{{"WENDRO_DATA_DIR", named.string()}};
    // Must come before the move below; the returned folder is what later saves and loads go
    // through.
    auto folder = open_pages_dir();
    ASSERT_TRUE(folder) << folder.error().to_string();
    const fs::path other = data.root / (repoint ? "other" : "moved");
    const fs::path now = wendro::testing::move_or_repoint(opened, named, repoint, other);
    if (!repoint) fs::create_directories(opened);  // an empty folder where it was

    const Page page = sample_page();
    save_page(*folder, page);
    // The page is looked for where the opened folder now stands, which is the new place after a
    // move and the unchanged one after a repoint.
    EXPECT_TRUE(fs::exists(page_file_path(now / "cache" / "pages", page.source)));
    EXPECT_EQ(load_page(*folder, page.source), page);
    EXPECT_TRUE(fs::is_empty(repoint ? other : opened));
    // Opening again still reaches the page although the configured path now leads to an empty
    // folder, and it must not create anything there either.
    auto again = open_pages_dir();
    ASSERT_TRUE(again);
    EXPECT_EQ(load_page(*again, page.source), page);
    EXPECT_TRUE(fs::is_empty(repoint ? other : opened));
  }
}

TEST(PageStore, SaveIntoAFolderThatCannotBeMadeLeavesNothing) {
  DataFolder data;
  // A regular file in the parent's place makes creating the folder fail whatever the user's
  // permissions, even for root.
  wendro::testing::write_text(data.root / "blocker", "a file");
  save_page(data.root / "blocker" / "pages", sample_page());  // logged, not thrown
  EXPECT_FALSE(fs::exists(data.root / "blocker" / "pages"));
}

}  // namespace
}  // namespace wendro::fetch
