/*
 * A key pair made on the spot signs text, and a list of members in memory becomes a finished
 * archive, so a test can play a release service without stored keys or files. A test signs the
 * exact manifest bytes with sign() and gives pk to the code under test, while make_archive
 * supplies the bytes to serve. Each TestKey makes its own pair, so a signature verifies only
 * against the pk of the same object.
 */
#pragma once
// A throwaway release key, signed manifests and archives built in memory,
// for tests of the update run.
#include <archive.h>
#include <archive_entry.h>
#include <sodium.h>

#include <string>
#include <vector>

namespace wendro::update::testing {

struct TestKey {
  unsigned char pk[32];
  unsigned char sk[64];
  TestKey() {
    // A result of 1 means libsodium was already set up, so only a negative value is a failure and
    // one process can make many keys.
    if (sodium_init() < 0) throw 1;
    crypto_sign_keypair(pk, sk);
  }
  std::string raw_signature(const std::string& message) const {
    std::string sig(64, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(sig.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    return sig;
  }
  std::string sign(const std::string& message) const { return base64(raw_signature(message)); }
  static std::string base64(const std::string& bytes) {
    // This length includes the closing NUL: 64 signature bytes need 89 here, and the resize below
    // leaves 88 characters.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
  }
};

struct ArchiveMember {
  std::string name;
  std::string content;
  enum class Kind { file, folder, symlink, fifo } kind = Kind::file;
  std::string link_target = {};
};

// A .tar.gz (zip = false) or .zip archive of the members.
inline std::string make_archive(const std::vector<ArchiveMember>& members, bool zip = false) {
  std::vector<char> buffer(64 * 1024 * 1024);
  size_t used = 0;
  struct archive* writer = archive_write_new();
  if (zip) {
    archive_write_set_format_zip(writer);
  } else {
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
  }
  archive_write_open_memory(writer, buffer.data(), buffer.size(), &used);
  for (const auto& m : members) {
    struct archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, m.name.c_str());
    switch (m.kind) {
      case ArchiveMember::Kind::file:
        archive_entry_set_filetype(entry, AE_IFREG);
        // The size must be set before the header is written, because libarchive takes no more body
        // bytes than the header declares.
        archive_entry_set_size(entry, static_cast<la_int64_t>(m.content.size()));
        break;
      case ArchiveMember::Kind::folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
      case ArchiveMember::Kind::symlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, m.link_target.c_str());
        break;
      case ArchiveMember::Kind::fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
    }
    archive_entry_set_perm(entry, 0644);
    archive_write_header(writer, entry);
    if (m.kind == ArchiveMember::Kind::file) archive_write_data(writer, m.content.data(), m.content.size());
    archive_entry_free(entry);
  }
  // Closing writes out what is still buffered and the end of the archive, so `used` is final only
  // after it.
  archive_write_close(writer);
  archive_write_free(writer);
  return std::string(buffer.data(), used);
}

}  // namespace wendro::update::testing
