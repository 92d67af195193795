// The page store: the page JSON, its zstd file, atomic saves and the sweep.
#include "wendro/fetch/page.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <cmath>
#include <system_error>

#include <fmt/format.h>
#include <zstd.h>

#include "wendro/codec/codec.hpp"
#include "wendro/config/folders.hpp"
#include "wendro/config/snapshots.hpp"
#include "wendro/core/files.hpp"
#include "wendro/core/log.hpp"
#include "wendro/core/rfc3339.hpp"
#include "wendro/core/sha256.hpp"

namespace wendro::fetch {

// Turns fetched pages into compressed files and back, and keeps each page's embedding vectors
// packed for searching. Saving goes from Page through the codec specialisations to JSON, then
// zstd, then an atomic write, and a successful save is followed by a sweep of old files. Loading
// runs the same path backwards, and a failure at any stage gives an empty result. The path
// overloads open the folder and hand over to the overloads that work on an open folder.
// ChunkVectors keeps values, row ends and row squares in step, so its three arrays must change
// together.
std::string format_utc_time(UtcTime time) {
  using namespace std::chrono;
  // Floor rounds towards the past, so the time of day is never negative even before 1970: one
  // nanosecond before the epoch falls on 1969-12-31 and prints as 23:59:59.999999999.
  const auto day = floor<days>(time);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> hms{time - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                hms.hours().count(), hms.minutes().count(), hms.seconds().count());
  const auto nanos = hms.subseconds().count();
  // The shortest of the three widths that loses nothing is chosen: 500000000 ns gives .500, 250000
  // ns gives .000250 and 1500 ns gives .000001500.
  if (nanos != 0) {
    if (nanos % 1000000 == 0) {
      out += fmt::format(".{:03}", nanos / 1000000);
    } else if (nanos % 1000 == 0) {
      out += fmt::format(".{:06}", nanos / 1000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += 'Z';
  return out;
}

}  // namespace wendro::fetch

namespace wendro::codec {

// The names stand in the order of the enumerators of ContentType, so a change to one list needs
// the same change in the other. Pages already stored hold these strings.
template <>
struct Enum<fetch::ContentType> {
  static constexpr std::array<std::string_view, 5> names = {"Html", "Markdown", "PlainText", "Pdf", "Docx"};
};

// Vector elements: 32-bit floats in their shortest round-trip form.
template <>
struct Codec<float> {
  static constexpr std::string_view expecting = "f32";
  static ReadResult<void> read(Source& src, float& out) {
    double value = 0;
    auto r = Codec<double>::read(src, value);
    if (!r) return r;
    out = static_cast<float>(value);
    return {};
  }
  static void write(Writer& w, float value) {
    // JSON has no spelling for infinity or NaN, and to_chars would produce text that breaks the
    // whole page, so null takes the value's place.
    if (!std::isfinite(value)) {
      w.null();
      return;
    }
    // The longest shortest-form float, such as -1.17549435e-38, takes 15 characters, so the
    // conversion cannot run out of room and its error code needs no check.
    char buffer[32];
    auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
    w.raw(std::string_view(buffer, static_cast<std::size_t>(end - buffer)));
  }
};

// The chunk vectors: an array of arrays of floats.
template <>
struct Codec<fetch::ChunkVectors> {
  static constexpr std::string_view expecting = "a sequence";
  static ReadResult<void> read(Source& src, fetch::ChunkVectors& out) {
    out.clear();
    std::vector<float> row;
    return detail::read_array(src, expecting, [&](Source& s) -> ReadResult<void> {
      // A row is added only once it has parsed completely. Going through push_back also recomputes
      // its square, which is why the squares are not part of the JSON. After a failure, the rows
      // read before it remain in the output.
      auto r = Codec<std::vector<float>>::read(s, row);
      if (r) out.push_back(row);
      return r;
    });
  }
  // Rows are views into one flat array, so the nested arrays are written by hand. Rows of {1, 0.5}
  // and {} come out as [[1,0.5],[]], and no rows at all as [].
  static void write(Writer& w, const fetch::ChunkVectors& value) {
    w.raw('[');
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i != 0) w.raw(',');
      w.raw('[');
      bool first = true;
      for (float x : value[i]) {
        if (!first) w.raw(',');
        first = false;
        Codec<float>::write(w, x);
      }
      w.raw(']');
    }
    w.raw(']');
  }
};

template <>
struct Codec<fetch::UtcTime> {
  static constexpr std::string_view expecting = "an RFC 3339 date and time";
  static ReadResult<void> read(Source& src, fetch::UtcTime& out) {
    std::string text;
    auto r = Codec<std::string>::read(src, text);
    if (!r) return r;
    auto instant = rfc3339::parse_instant(text);
    if (!instant) return read_fail(fmt::format("invalid date and time `{}`", text));
    out = fetch::UtcTime(std::chrono::seconds(instant->seconds) + std::chrono::nanoseconds(instant->nanos));
    return {};
  }
  static void write(Writer& w, fetch::UtcTime value) { w.string(fetch::format_utc_time(value)); }
};

template <>
struct Record<fetch::Chunk> {
  using C = fetch::Chunk;
  static constexpr std::string_view display = "Chunk";
  static constexpr auto fields = std::tuple{
      required("content", &C::content),
      optional("parent_content", &C::parent_content),
      required("section_path", &C::section_path),
  };
};

// These strings are the keys in the stored files, so renaming one changes the layout that
// page_from_json has to read back.
template <>
struct Record<fetch::Page> {
  using P = fetch::Page;
  static constexpr std::string_view display = "Page";
  static constexpr auto fields = std::tuple{
      required("format", &P::format),     required("source", &P::source),
      required("title", &P::title),       required("content_type", &P::content_type),
      required("content_hash", &P::content_hash), required("fetched", &P::fetched),
      optional("modified", &P::modified), required("text", &P::text),
      required("chunks", &P::chunks),     required("vectors", &P::vectors),
      required("embedding", &P::embedding),
  };
};

}  // namespace wendro::codec

namespace wendro::fetch {

namespace {

// Limits only the memory reserved up front from the size a frame header claims. Larger pages still
// decompress, with the output growing as data arrives.
constexpr std::size_t kPresizeLimit = 32u * 1024 * 1024;
constexpr int kCompressionLevel = 3;
// 30 days of 86400 seconds.
constexpr auto kSweepAge = std::chrono::seconds(2'592'000);

// Streams the input through a fixed buffer, so the result does not depend on the header stating a
// size. Frames that follow one another are joined, because the loop runs until the input is used
// up.
Result<std::string> decompress_page(std::string_view bytes) {
  std::string out;
  const auto stated = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
  if (stated != ZSTD_CONTENTSIZE_UNKNOWN && stated != ZSTD_CONTENTSIZE_ERROR)
    out.reserve(static_cast<std::size_t>(std::min<unsigned long long>(stated, kPresizeLimit)));
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), ZSTD_freeDCtx);
  if (!ctx) return fail("cannot create a zstd decompression context");
  ZSTD_inBuffer in{bytes.data(), bytes.size(), 0};
  std::string buffer(ZSTD_DStreamOutSize(), '\0');
  // Starts nonzero so that empty input still enters the flush loop below, where it is reported as
  // an unfinished frame instead of passing as an empty page.
  std::size_t last = 1;
  while (in.pos < in.size) {
    ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
    last = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(last)) return fail(ZSTD_getErrorName(last));
    out.append(buffer.data(), o.pos);
    if (o.pos == 0 && in.pos == in.size && last != 0) break;
  }
  // Flush whatever the last frame still holds.
  while (last != 0) {
    ZSTD_outBuffer o{buffer.data(), buffer.size(), 0};
    last = ZSTD_decompressStream(ctx.get(), &o, &in);
    if (ZSTD_isError(last)) return fail(ZSTD_getErrorName(last));
    out.append(buffer.data(), o.pos);
    // With no input left, a call that produces nothing while the decoder still expects more means
    // the file was cut short. A return of 0 means the frame is complete and ends the loop.
    if (o.pos == 0 && last != 0) return fail("the zstd stream ends inside a frame");
  }
  return out;
}

Status save_page_file(const config::OpenFolder& folder, const Page& page) {
  const std::string json = page_to_json(page);
  // The bound covers the worst case, even data that does not shrink, so compression cannot fail
  // for lack of space. The string is cut to the real size afterwards.
  std::string compressed(ZSTD_compressBound(json.size()), '\0');
  const auto size = ZSTD_compress(compressed.data(), compressed.size(), json.data(), json.size(), kCompressionLevel);
  if (ZSTD_isError(size)) return fail(ZSTD_getErrorName(size));
  compressed.resize(size);
  const fs::path path = page_file_path(folder.path, page.source);
  // Only the file name is used, relative to the open descriptor; the full path serves the error
  // message. The write therefore lands in the folder that was opened, even if its path has since
  // come to mean another.
  if (auto written = files::write_file_atomic_at(folder.fd.get(), path.filename().string(), compressed, 0600);
      !written)
    return fail(Error(written.error()).context(fmt::format("write page file {}", path.string())));
  return {};
}

// A folder named by its path, open; none when it cannot be opened.
std::optional<config::OpenFolder> open_by_path(const fs::path& folder) {
  files::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  return config::OpenFolder{std::move(fd), folder};
}

}  // namespace

namespace {

// Four floats, added and multiplied lane by lane.
using SquareLanes = float __attribute__((vector_size(16)));

// Copies through memcpy because a row can begin at any offset in the shared array, so the address
// need not have the 16-byte alignment a direct vector load expects.
SquareLanes load_square_lanes(const float* at) {
  SquareLanes lanes;
  std::memcpy(&lanes, at, sizeof lanes);
  return lanes;
}

// Adds squares in eight independent lanes, then folds the lanes in a fixed order and adds the
// leftovers. A row of 10 floats takes one pass of 8 and two single steps. Float addition depends
// on order, so changing the grouping can change the last bits of the result, and with them what
// ChunkVectors equality compares.
float row_square(std::span<const float> row) {
  const std::size_t n = row.size();
  SquareLanes low{}, high{};
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const SquareLanes a = load_square_lanes(row.data() + i), b = load_square_lanes(row.data() + i + 4);
    low += a * a;
    high += b * b;
  }
  float sum = 0.0f;
  for (int k = 0; k < 4; ++k) sum += low[k];
  for (int k = 0; k < 4; ++k) sum += high[k];
  for (; i < n; ++i) sum += row[i] * row[i];
  return sum;
}

}  // namespace

ChunkVectors::ChunkVectors(std::initializer_list<std::vector<float>> rows) {
  for (const auto& row : rows) push_back(row);
}

// Counts the values first so that each array is allocated once.
ChunkVectors::ChunkVectors(const std::vector<std::vector<float>>& rows) {
  std::size_t values = 0;
  for (const auto& row : rows) values += row.size();
  reserve(rows.size(), values);
  for (const auto& row : rows) push_back(row);
}

// Row ends are running totals: adding rows of 3 and 2 values leaves ends 3 and 5, so the second
// row spans positions 3 to 5. An empty row repeats the previous end.
void ChunkVectors::push_back(std::span<const float> row) {
  values_.insert(values_.end(), row.begin(), row.end());
  ends_.push_back(values_.size());
  squares_.push_back(row_square(row));
}

// Needs at least one row. The last end is dropped first, so that the new last end is the length
// the values must be cut back to, or 0 when no row remains.
void ChunkVectors::pop_back() {
  ends_.pop_back();
  squares_.pop_back();
  values_.resize(ends_.empty() ? 0 : ends_.back());
}

void ChunkVectors::clear() {
  values_.clear();
  ends_.clear();
  squares_.clear();
}

void ChunkVectors::assign(std::size_t count, const std::vector<float>& row) {
  clear();
  reserve(count, count * row.size());
  for (std::size_t i = 0; i < count; ++i) push_back(row);
}

void ChunkVectors::reserve(std::size_t rows, std::size_t values) {
  ends_.reserve(rows);
  squares_.reserve(rows);
  values_.reserve(values);
}

std::string_view content_type_short_name(ContentType type) {
  switch (type) {
    case ContentType::Html: return "html";
    case ContentType::Markdown: return "markdown";
    case ContentType::PlainText: return "text";
    case ContentType::Pdf: return "pdf";
    case ContentType::Docx: return "docx";
  }
  // Reached only by a value outside the enumerators. Without a default case, a compiler that
  // checks enum switches can report a newly added type.
  return "html";
}

std::string_view content_type_stored_name(ContentType type) { return codec::enum_name(type); }

std::string hash_sha256_hex(std::string_view bytes) { return sha256::hex_digest(bytes); }

Result<fs::path> pages_dir() {
  auto cache = config::cache_dir();
  if (!cache) return fail(cache.error());
  return *cache / "pages";
}

// Hashing gives any source, whatever its length or characters, a fixed name of 64 hex digits plus
// the extension. The same source always maps to the same file, so a new save replaces the old
// page.
fs::path page_file_path(const fs::path& folder, std::string_view source) {
  return folder / (hash_sha256_hex(source) + ".json.zst");
}

std::string page_to_json(const Page& page) {
  std::string out;
  (void)codec::write_json(out, page);
  return out;
}

Result<Page> page_from_json(std::string_view json) {
  auto page = codec::read_json<Page>(json);
  if (!page) return page;
  // Runs after the fields have been read, so a layout that lacks required ones is already refused
  // by the codec; this catches pages that parse but carry another format number.
  if (page->format != 1) return fail(fmt::format("unknown page format {}", page->format));
  return page;
}

Result<config::OpenFolder> open_pages_dir() {
  auto data = config::open_data_dir();
  if (!data) return fail(std::move(data.error()));
  auto cache = config::open_folder_in(*data, "cache");
  if (!cache) return fail(std::move(cache.error()));
  return config::open_folder_in(*cache, "pages");
}

// A missing file returns nothing without a log line, while a damaged one may be logged. The caller
// gets the same empty result for both.
std::optional<Page> load_page(const config::OpenFolder& folder, std::string_view source) {
  const fs::path path = page_file_path(folder.path, source);
  auto bytes = files::read_file_at(folder.fd.get(), path.filename());
  if (!bytes) return std::nullopt;
  auto json = decompress_page(*bytes);
  // Carries a decompression error over into the page result, so one branch below handles both
  // kinds of unreadable file.
  Result<Page> page = json ? page_from_json(*json) : Result<Page>(fail(json.error()));
  if (!page) {
    if (config::debug_log_enabled())
      log::write(log::Level::debug, fmt::format("fetch: page file {} is not readable, fetching again", path.string()));
    return std::nullopt;
  }
  return std::move(*page);
}

std::optional<Page> load_page(const fs::path& folder, std::string_view source) {
  auto open = open_by_path(folder);
  if (!open) return std::nullopt;
  return load_page(*open, source);
}

// Sweeps only after a successful save. The page just written has a fresh modification time, so the
// sweep leaves it in place.
void save_page(const config::OpenFolder& folder, const Page& page) {
  if (auto saved = save_page_file(folder, page); !saved) {
    log::failure(fmt::format("fetch: the page of {} was not saved: {}", page.source, saved.error().to_string()));
    return;
  }
  sweep_page_folder(folder);
}

void save_page(const fs::path& folder, const Page& page) {
  auto made = files::create_dirs(folder);
  auto open = made ? open_by_path(folder) : std::nullopt;
  if (!open) {
    Error cause = made ? Error(errno_text(errno)) : made.error();
    log::failure(fmt::format("fetch: the page of {} was not saved: {}", page.source,
                             std::move(cause).context(fmt::format("create page folder {}", folder.string())).to_string()));
    return;
  }
  save_page(*open, page);
}

void sweep_page_folder(const config::OpenFolder& folder) {
  // Opens the folder anew instead of using the caller's descriptor, because the directory stream
  // takes ownership of what it is given and moves its read position. The caller's descriptor stays
  // open and unmoved.
  files::UniqueFd listed(::openat(folder.fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  DIR* dir = listed.get() >= 0 ? ::fdopendir(listed.get()) : nullptr;
  if (!dir) return;
  // Ownership passes to the stream only once fdopendir has succeeded; before that, the early
  // return leaves closing to the wrapper. The closedir at the end then closes it exactly once.
  listed.release();
  const auto now = std::chrono::system_clock::now();
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    struct stat st{};
    // Links are judged by their own age, not their target's. Directories are passed over, as are
    // entries that can no longer be examined, for instance because another process just removed
    // them.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    const auto written = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                        std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    // Names are not checked, so any old entry other than a directory goes, not just page files. An
    // entry dated in the future is kept, as is one exactly 30 days old. A failed removal is
    // ignored and can be tried again by a later sweep.
    if (written <= now && now - written > kSweepAge) ::unlinkat(::dirfd(dir), entry->d_name, 0);
  }
  ::closedir(dir);
}

void sweep_page_folder(const fs::path& folder) {
  if (auto open = open_by_path(folder)) sweep_page_folder(*open);
}

}  // namespace wendro::fetch
