#pragma once
// Builds tar archives in memory with libarchive's writer, for tests and benchmarks: ordinary
// packages and hostile ones (links, devices, traversal paths, duplicates, lying sizes). Entries
// whose type flag the writer cannot produce are written block by block (`UstarEntry`).

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace quor::testing {

struct TarEntry {
  enum class Kind { kFile, kDir, kSymlink, kHardlink, kCharDevice, kFifo, kSparse };
  std::string path;
  Kind kind = Kind::kFile;
  std::string data;         // file contents
  std::string link;         // symlink or hard link target
  std::uint64_t zeros = 0;  // extra zero bytes after `data`, written in blocks (large files)
};

inline TarEntry file_entry(std::string path, std::string data) {
  return {std::move(path), TarEntry::Kind::kFile, std::move(data), {}, 0};
}
inline TarEntry dir_entry(std::string path) {
  return {std::move(path), TarEntry::Kind::kDir, {}, {}, 0};
}

enum class Compression { kGzip, kNone, kDoubleGzip };

// The archive's bytes. Paths are written as given (the writer does not normalise them).
inline std::string build_tar(const std::vector<TarEntry>& entries,
                             Compression compression = Compression::kGzip) {
  archive* a = archive_write_new();
  archive_write_set_format_pax_restricted(a);
  if (compression != Compression::kNone) archive_write_add_filter_gzip(a);
  if (compression == Compression::kDoubleGzip) archive_write_add_filter_gzip(a);
  std::string out;
  auto write_cb = [](archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  if (archive_write_open(a, &out, nullptr, write_cb, nullptr) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  const std::string block(64 * 1024, '\0');
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.path.c_str());
    archive_entry_set_perm(entry, 0644);
    archive_entry_set_mtime(entry, 1700000000, 0);
    std::uint64_t size = 0;
    switch (e.kind) {
      case TarEntry::Kind::kFile:
        size = e.data.size() + e.zeros;
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(size));
        break;
      case TarEntry::Kind::kSparse:
        size = e.data.size();
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_size(entry, static_cast<la_int64_t>(size + 65536));
        archive_entry_sparse_add_entry(entry, 0, static_cast<la_int64_t>(size));
        break;
      case TarEntry::Kind::kDir:
        archive_entry_set_filetype(entry, AE_IFDIR);
        archive_entry_set_perm(entry, 0755);
        break;
      case TarEntry::Kind::kSymlink:
        archive_entry_set_filetype(entry, AE_IFLNK);
        archive_entry_set_symlink(entry, e.link.c_str());
        break;
      case TarEntry::Kind::kHardlink:
        archive_entry_set_filetype(entry, AE_IFREG);
        archive_entry_set_hardlink(entry, e.link.c_str());
        break;
      case TarEntry::Kind::kCharDevice:
        archive_entry_set_filetype(entry, AE_IFCHR);
        archive_entry_set_rdev(entry, 0x0103);
        break;
      case TarEntry::Kind::kFifo:
        archive_entry_set_filetype(entry, AE_IFIFO);
        break;
    }
    if (archive_write_header(a, entry) != ARCHIVE_OK) {
      throw std::runtime_error(archive_error_string(a));
    }
    if (size > 0 && (e.kind == TarEntry::Kind::kFile || e.kind == TarEntry::Kind::kSparse)) {
      archive_write_data(a, e.data.data(), e.data.size());
      for (std::uint64_t left = e.kind == TarEntry::Kind::kFile ? e.zeros : 0; left > 0;) {
        const std::size_t n = left < block.size() ? static_cast<std::size_t>(left) : block.size();
        archive_write_data(a, block.data(), n);
        left -= n;
      }
    }
    archive_entry_free(entry);
  }
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// `data` as a gzip stream (no tar inside).
inline std::string gzip_bytes(const std::string& data) {
  archive* a = archive_write_new();
  archive_write_set_format_raw(a);
  archive_write_add_filter_gzip(a);
  std::string out;
  auto write_cb = [](archive*, void* client, const void* buf, size_t n) -> la_ssize_t {
    static_cast<std::string*>(client)->append(static_cast<const char*>(buf), n);
    return static_cast<la_ssize_t>(n);
  };
  archive_write_open(a, &out, nullptr, write_cb, nullptr);
  archive_entry* entry = archive_entry_new();
  archive_entry_set_filetype(entry, AE_IFREG);
  archive_entry_set_size(entry, static_cast<la_int64_t>(data.size()));
  archive_write_header(a, entry);
  archive_write_data(a, data.data(), data.size());
  archive_entry_free(entry);
  archive_write_close(a);
  archive_write_free(a);
  return out;
}

// `data` as exactly one gzip member, as gzip(1) writes it: libarchive's writer pads its output
// with zeros to a whole block, which puts the stream's end somewhere before the file's end.
inline std::string gzip_member(const std::string& data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int r = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (r != Z_STREAM_END) throw std::runtime_error("deflate did not finish");
  return out;
}

// `unit` repeated `times` times as one gzip member, deflated a block at a time.
inline std::string gzip_repeated(const std::string& unit, std::uint64_t times) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  // Whole units, so that every take of the input ends on a unit's end.
  std::string units;
  while (units.size() < 64 * 1024) units += unit;
  std::uint64_t bytes = unit.size() * times;
  std::string out;
  std::string block(64 * 1024, '\0');
  int r = Z_OK;
  while (r != Z_STREAM_END) {
    if (zs.avail_in == 0 && bytes > 0) {
      const auto take = static_cast<uInt>(std::min<std::uint64_t>(bytes, units.size()));
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(units.data()));
      zs.avail_in = take;
      bytes -= take;
    }
    zs.next_out = reinterpret_cast<Bytef*>(block.data());
    zs.avail_out = static_cast<uInt>(block.size());
    r = deflate(&zs, bytes == 0 ? Z_FINISH : Z_NO_FLUSH);
    if (r != Z_OK && r != Z_STREAM_END && r != Z_BUF_ERROR) throw std::runtime_error("deflate");
    out.append(block.data(), block.size() - zs.avail_out);
  }
  deflateEnd(&zs);
  return out;
}

// `bytes` zero bytes as one gzip member.
inline std::string gzip_zeros(std::uint64_t bytes) {
  return gzip_repeated(std::string(1, '\0'), bytes);
}

// `bytes` zero bytes as gzip members of 64 MiB, one after another (gzip readers read them as one
// stream): about a thousandth of their decompressed size, and quick to build however large.
inline std::string gzip_zero_members(std::uint64_t bytes) {
  constexpr std::uint64_t kMember = 64ull << 20;
  std::string out;
  if (bytes >= kMember) {
    static const std::string member = gzip_zeros(kMember);
    for (; bytes >= kMember; bytes -= kMember) out += member;
  }
  if (bytes > 0) out += gzip_zeros(bytes);
  return out;
}

// A package bomb: a gzip stream holding a tar of one 5-byte file, then `tail` zero bytes after
// the tar's end.
inline std::string zero_tail_package(std::uint64_t tail) {
  return gzip_member(build_tar({file_entry("hello.txt", "hello")}, Compression::kNone)) +
         gzip_zero_members(tail);
}

// `bytes` pseudo-random bytes, the same for the same `seed`; they do not compress.
inline std::string noise_bytes(std::size_t bytes, unsigned seed) {
  std::mt19937 random(seed);
  std::string data(bytes, '\0');
  for (auto& c : data) c = static_cast<char>(random());
  return data;
}

// A package of `files` files of `bytes` random bytes each below "pkg/bin", with a manifest naming
// the first. Random bytes do not compress, so the gzip stream is about as long as the tar.
inline std::string noise_package(int files, std::size_t bytes) {
  std::mt19937 random(static_cast<unsigned>(files));
  std::vector<TarEntry> entries = {file_entry("pkg/MANIFEST.json", R"({"entrypoint": "bin/f0"})")};
  for (int i = 0; i < files; ++i) {
    std::string data(bytes, '\0');
    for (auto& c : data) c = static_cast<char>(random());
    entries.push_back(file_entry("pkg/bin/f" + std::to_string(i), std::move(data)));
  }
  return gzip_member(build_tar(entries, Compression::kNone));
}

// `tops` entries of the archive's own top directory ("./"), then one file: a package whose
// headers take far more room than the entries counted.
inline std::string top_directories_then_file(std::size_t tops, const std::string& name,
                                             const std::string& data) {
  std::vector<TarEntry> entries(tops, dir_entry("./"));
  entries.push_back(file_entry(name, data));
  return build_tar(entries);
}

// Ways to damage a gzip stream that ends where its file ends (`gzip_member`): cut it to 90%, drop
// the trailer's last 4 bytes (the length), or change the stored CRC-32 or length so that they no
// longer match the data.
enum class GzipDamage { kCut, kTrailerCut, kCrc, kLength };

inline std::string damage_gzip(std::string gz, GzipDamage damage) {
  switch (damage) {
    case GzipDamage::kCut:
      gz.resize(gz.size() * 9 / 10);
      break;
    case GzipDamage::kTrailerCut:
      gz.resize(gz.size() - 4);
      break;
    case GzipDamage::kCrc:
      gz[gz.size() - 8] ^= 0x01;
      break;
    case GzipDamage::kLength:
      gz[gz.size() - 4] ^= 0x01;
      break;
  }
  return gz;
}

// One tar entry as written by hand: a ustar header block with any type flag, then the data.
struct UstarEntry {
  std::string name;
  char type_flag = '0';
  std::string data;
};

// One ustar header block for an entry of `size` data bytes (below 8 GiB).
inline std::string ustar_header(const std::string& name, char type_flag, std::uint64_t size) {
  auto put_octal = [](std::string& block, std::size_t at, std::size_t digits, std::uint64_t value) {
    for (std::size_t i = digits; i-- > 0; value >>= 3)
      block[at + i] = static_cast<char>('0' + (value & 7));
  };
  std::string block(512, '\0');
  if (name.size() > 100) throw std::invalid_argument("ustar name over 100 bytes");
  if (size >= (1ull << 33)) throw std::invalid_argument("ustar size of 8 GiB or more");
  name.copy(block.data(), name.size());
  put_octal(block, 100, 7, 0644);  // mode
  put_octal(block, 108, 7, 0);     // uid
  put_octal(block, 116, 7, 0);     // gid
  put_octal(block, 124, 11, size);
  put_octal(block, 136, 11, 1700000000);  // mtime
  block[156] = type_flag;
  std::memcpy(block.data() + 257,
              "ustar\0"
              "00",
              8);
  std::memset(block.data() + 148, ' ', 8);
  std::uint64_t sum = 0;
  for (unsigned char c : block) sum += c;
  put_octal(block, 148, 6, sum);
  block[154] = '\0';
  return block;
}

// One pax extended-header record, "<length> <key>=<value>\n", its length counting itself.
inline std::string pax_record(const std::string& key, const std::string& value) {
  const std::string body = " " + key + "=" + value + "\n";
  std::size_t length = body.size() + 1;
  while (std::to_string(length).size() + body.size() != length) ++length;
  return std::to_string(length) + body;
}

// The entries' blocks and the two zero blocks that end an archive, gzip-compressed.
inline std::string build_ustar(const std::vector<UstarEntry>& entries) {
  std::string tar;
  for (const auto& e : entries) {
    tar += ustar_header(e.name, e.type_flag, e.data.size());
    tar += e.data;
    tar.resize((tar.size() + 511) / 512 * 512, '\0');
  }
  tar.append(1024, '\0');
  return gzip_bytes(tar);
}

// Files, each after a pax extended header that holds only a comment of `comment_bytes` bytes:
// records that describe the entry after them and count as no entry of their own.
inline std::string pax_comments_then_files(
    const std::vector<std::pair<std::string, std::string>>& files, std::size_t comment_bytes) {
  std::vector<UstarEntry> entries;
  for (const auto& [name, data] : files) {
    entries.push_back(
        {"PaxHeader/" + name, 'x', pax_record("comment", std::string(comment_bytes, 'c'))});
    entries.push_back({name, '0', data});
  }
  return build_ustar(entries);
}

// A package bomb of metadata: `headers` header blocks of the archive's own top directory ("./"),
// with no end marker, as if the run never ended. Gzip members of 16 MiB of headers, one after
// another: about a two-hundredth of their decompressed size, and quick to build however long.
inline std::string top_directory_run(std::uint64_t headers) {
  constexpr std::uint64_t kMember = 32 * 1024;
  const std::string header = ustar_header("./", '5', 0);
  std::string out;
  if (headers >= kMember) {
    static const std::string member = gzip_repeated(header, kMember);
    for (; headers >= kMember; headers -= kMember) out += member;
  }
  if (headers > 0) out += gzip_repeated(header, headers);
  return out;
}

// A package of one file of `bytes` zero bytes, as large as its limits allow and slow to read,
// yet about a thousandth of that on the wire.
inline std::string zero_file_package(std::uint64_t bytes) {
  const std::uint64_t padded = (bytes + 511) / 512 * 512;
  return gzip_member(ustar_header("zeros.bin", '0', bytes)) + gzip_zero_members(padded + 1024);
}

}  // namespace quor::testing
