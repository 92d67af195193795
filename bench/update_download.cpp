// One update run against a loopback release service with a 1 MB and a
// 200 MB archive: the archive is streamed to disk and hashed piece by piece,
// and extracted in pieces, so the peak resident size must not grow with it.
// Counters: peak_rss_mb (the process's peak after the run) and growth_mb
// (how much the run raised it).
#include <archive.h>
#include <archive_entry.h>
#include <benchmark/benchmark.h>
#include <sodium.h>
#include <openssl/evp.h>
#include <sys/resource.h>

#include <fmt/format.h>

#include <fstream>
#include <random>

#include "tests/support/http_fake.hpp"
#include "wendro/core/sha256.hpp"
#include "wendro/update/run.hpp"

namespace {

namespace fs = std::filesystem;
using namespace wendro;

// On Linux ru_maxrss is in kilobytes, so dividing by 1024 gives megabytes of 1024 kilobytes. It is
// the highest value since the process began and never falls, even after memory is freed.
double peak_rss_mb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// A .tar.gz whose `wendro` member is `size` bytes of noise, written in pieces.
void write_archive(const fs::path& path, size_t size) {
  // libarchive wants this order: filter and format first, then the open, then the entry's header,
  // then its data.
  struct archive* writer = archive_write_new();
  archive_write_add_filter_gzip(writer);
  archive_write_set_format_pax_restricted(writer);
  archive_write_open_filename(writer, path.c_str());
  struct archive_entry* entry = archive_entry_new();
  archive_entry_set_pathname(entry, "wendro");
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_perm(entry, 0755);
  // The size goes into the header ahead of the data, so the loop below must write exactly this
  // many bytes.
  archive_entry_set_size(entry, static_cast<la_int64_t>(size));
  archive_write_header(writer, entry);
  // The fixed seed gives the same bytes on each run, and noise hardly compresses, so the archive
  // stays about as large as its member.
  std::mt19937_64 noise(7);
  std::vector<uint64_t> piece(8192);
  for (size_t done = 0; done < size;) {
    for (auto& v : piece) v = noise();
    // A piece is 8192 * 8 = 65536 bytes. For 1,000,000 bytes the loop writes 15 full pieces and a
    // last one of 16960.
    size_t n = std::min(size - done, piece.size() * sizeof(uint64_t));
    archive_write_data(writer, piece.data(), n);
    done += n;
  }
  archive_entry_free(entry);
  archive_write_close(writer);
  archive_write_free(writer);
}

// Hashes the file in pieces of 64 KB, so that preparing the 200 MB archive does not itself raise
// the peak that the benchmark reports.
std::string file_digest(const fs::path& path) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::ifstream in(path, std::ios::binary);
  // A read that meets the end of the file reports failure though it may have filled part of the
  // buffer; the loop therefore also looks at gcount, or the last short piece would be missing from
  // the digest.
  std::vector<char> buffer(1 << 16);
  while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) EVP_DigestUpdate(ctx, buffer.data(), in.gcount());
  unsigned char out[32];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx, out, &len);
  EVP_MD_CTX_free(ctx);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", out[i]);
  return hex;
}

// Builds the archive, its manifest and a signature with a fresh key pair, serves them on the
// loopback, and then times the update steps. The argument is the member's size in units of
// 1,000,000 bytes.
void BM_UpdateRun(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0)) * 1000 * 1000;
  fs::path root = fs::temp_directory_path() / ("wendro-bench-update-" + std::to_string(::getpid()));
  fs::create_directories(root / "bin");
  const fs::path archive = root / "wendro.tar.gz";
  write_archive(archive, size);
  const auto archive_size = fs::file_size(archive);
  const std::string digest = file_digest(archive);
  unsigned char pk[32], sk[64];
  if (sodium_init() < 0) state.SkipWithError("sodium");
  crypto_sign_keypair(pk, sk);

  testing::HttpFake server;
  // The handlers hold these by reference, so the texts filled in after the server has started are
  // the ones they serve.
  std::string manifest, signature;
  server.server().Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(manifest, "application/json");
  });
  server.server().Get("/latest.json.sig", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(signature, "text/plain");
  });
  server.server().Get("/w.tar.gz", [&](const httplib::Request&, httplib::Response& res) {
    // Each request opens its own stream, and the shared pointer held by the provider keeps it open
    // until the answer is sent.
    auto in = std::make_shared<std::ifstream>(archive, std::ios::binary);
    res.set_content_provider(archive_size, "application/octet-stream",
                             [in](size_t offset, size_t length, httplib::DataSink& sink) {
                               // At most 64 KB is sent per call; the library calls again with the
                               // next offset until the whole length has gone out. The fake server
                               // thus never holds the archive in memory, which would count in this
                               // process's peak.
                               std::vector<char> buffer(std::min<size_t>(length, 1 << 16));
                               in->seekg(static_cast<std::streamoff>(offset));
                               in->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
                               sink.write(buffer.data(), static_cast<size_t>(in->gcount()));
                               return true;
                             });
  });
  server.start();
  // The manifest names the server's own address, so it is put together after the start, and it
  // must be complete before it is signed: the signature covers its exact bytes.
  manifest = R"({"version":"9.0.0","released":"2026-12-01","targets":{"x86_64-unknown-linux-gnu":{"url":")" +
             server.url() + R"(/w.tar.gz","sha256":")" + digest + "\"}}}";
  std::string raw(64, '\0');
  crypto_sign_detached(reinterpret_cast<unsigned char*>(raw.data()), nullptr,
                       reinterpret_cast<const unsigned char*>(manifest.data()), manifest.size(), sk);
  // The length from libsodium includes a closing zero byte: 64 bytes give 88 characters plus one,
  // 89 in all. The pop_back below drops that zero so that it is not served.
  signature.resize(sodium_base64_encoded_len(64, sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(signature.data(), signature.size(), reinterpret_cast<unsigned char*>(raw.data()), 64,
                    sodium_base64_VARIANT_ORIGINAL);
  signature.pop_back();

  update::UpdateContext context;
  context.base_url = server.url();
  std::copy(pk, pk + 32, context.release_key.begin());
  // Lower than the manifest's 9.0.0, so the manifest offers a newer version.
  context.current_version = "0.11.0";
  context.target = "x86_64-unknown-linux-gnu";
  context.program_path = root / "bin" / "wendro";
  // Taken after the archive was written and hashed, so the growth counter leaves out what the
  // preparation used.
  const double before = peak_rss_mb();
  for (auto _ : state) {
    // Puts the old content back before each run, so that there is a program file to replace.
    std::ofstream(context.program_path) << "old";
    auto outcome = update::run_update_steps(context);
    if (!outcome) state.SkipWithError(outcome.error().to_string().c_str());
  }
  state.counters["peak_rss_mb"] = peak_rss_mb();
  state.counters["growth_mb"] = peak_rss_mb() - before;
  server.stop();
  fs::remove_all(root);
}
// One iteration per size, the small one first: the peak never falls, so after the large run a
// small one could show no growth of its own.
BENCHMARK(BM_UpdateRun)->Arg(1)->Arg(200)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
