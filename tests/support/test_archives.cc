/*
 * Builds archive bytes in memory. Tar headers are filled field by field at fixed offsets in
 * 512-byte blocks. For zip, each entry gets a local header at once and a central-directory record
 * collected in a second string, appended after the last member. zlib supplies deflate, gzip
 * framing and CRC-32. The agent packages and installs read the tests' agent library or program
 * from CV_TEST_EPC_LIBRARY and CV_TEST_EPC_PROGRAM and pair it with a version file and the plan.
 */
#include "tests/support/test_archives.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace cvtest {

namespace {

constexpr size_t kBlock = 512;

// Writes width-1 zero-padded octal digits and leaves the field's last byte alone; e.g. width 8 and
// mode 0644 give "0000644". A value with more digits keeps only its leading width-1 digits.
void putOctal(std::string& header, size_t at, size_t width, unsigned long value) {
  char field[32];
  snprintf(field, sizeof field, "%0*lo", static_cast<int>(width - 1), value);
  memcpy(&header[at], field, width - 1);
}

char tarType(ArchiveEntry::Kind kind) {
  switch (kind) {
    case ArchiveEntry::Kind::Directory:
      return '5';
    case ArchiveEntry::Kind::Symlink:
      return '2';
    case ArchiveEntry::Kind::HardLink:
      return '1';
    case ArchiveEntry::Kind::CharDevice:
      return '3';
    case ArchiveEntry::Kind::Fifo:
      return '6';
    case ArchiveEntry::Kind::PaxHeader:
      return 'x';
    case ArchiveEntry::Kind::LongName:
      return 'L';
    case ArchiveEntry::Kind::File:
      break;
  }
  return '0';
}

// Hard links and the tar-only kinds become regular files in a zip.
mode_t zipTypeBits(ArchiveEntry::Kind kind) {
  switch (kind) {
    case ArchiveEntry::Kind::Directory:
      return S_IFDIR;
    case ArchiveEntry::Kind::Symlink:
      return S_IFLNK;
    case ArchiveEntry::Kind::CharDevice:
      return S_IFCHR;
    case ArchiveEntry::Kind::Fifo:
      return S_IFIFO;
    case ArchiveEntry::Kind::File:
    case ArchiveEntry::Kind::HardLink:
    case ArchiveEntry::Kind::PaxHeader:
    case ArchiveEntry::Kind::LongName:
      break;
  }
  return S_IFREG;
}

// windowBits picks the framing: 15 + 16 adds the gzip header and trailer, while -15 gives the raw
// deflate a zip member holds. The buffer gets deflateBound plus slack so that one Z_FINISH call
// can finish.
std::string deflated(std::string_view bytes, int windowBits) {
  z_stream zs{};
  deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, bytes.size()) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

void le16(std::string& out, uint32_t v) {
  out += static_cast<char>(v & 0xff);
  out += static_cast<char>((v >> 8) & 0xff);
}
// Low byte first: 0x04034b50 appends 50 4b 03 04.
void le32(std::string& out, uint32_t v) {
  le16(out, v & 0xffff);
  le16(out, v >> 16);
}

std::string fileBytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, std::string_view data, std::filesystem::perms perms) {
  std::ofstream(path, std::ios::binary) << data;
  std::filesystem::permissions(path, perms);
}

}  // namespace

// Names and link targets longer than 100 bytes are cut, and a LongName entry before a member
// carries a long name. uid and gid are 0 and the mtime is fixed, so the same entries always give
// the same bytes.
std::string tarArchive(const std::vector<ArchiveEntry>& entries) {
  std::string out;
  for (const ArchiveEntry& e : entries) {
    std::string header(kBlock, '\0');
    memcpy(&header[0], e.name.data(), std::min<size_t>(e.name.size(), 100));
    putOctal(header, 100, 8, e.mode);
    putOctal(header, 108, 8, 0);
    putOctal(header, 116, 8, 0);
    // Only these kinds have data blocks; for the others size is 0 and data goes into the link-name
    // field.
    const bool hasData = e.kind == ArchiveEntry::Kind::File || e.kind == ArchiveEntry::Kind::PaxHeader ||
                         e.kind == ArchiveEntry::Kind::LongName;
    putOctal(header, 124, 12, hasData ? e.data.size() : 0);
    putOctal(header, 136, 12, 1700000000);
    header[156] = tarType(e.kind);
    if (!hasData) memcpy(&header[157], e.data.data(), std::min<size_t>(e.data.size(), 100));
    memcpy(&header[257], "ustar\0" "00", 8);
    // The checksum is summed with its own field as eight spaces and written as six octal digits,
    // keeping the two spaces after them.
    memset(&header[148], ' ', 8);
    unsigned long sum = 0;
    for (unsigned char c : header) sum += c;
    putOctal(header, 148, 7, sum);
    out += header;
    if (hasData) {
      out += e.data;
      // Pads to a whole block: 700 bytes get 324 zero bytes and reach 1024; an exact multiple of
      // 512 gets none.
      out.append((kBlock - e.data.size() % kBlock) % kBlock, '\0');
    }
  }
  // Two zero blocks end the archive.
  out.append(2 * kBlock, '\0');
  return out;
}

std::string gzipped(std::string_view bytes) { return deflated(bytes, 15 + 16); }

std::string zipArchive(const std::vector<ArchiveEntry>& entries, bool deflate) {
  std::string out;
  std::string directory;
  for (const ArchiveEntry& e : entries) {
    // Directories get a trailing slash and no data.
    const std::string name = e.kind == ArchiveEntry::Kind::Directory && !e.name.ends_with('/') ? e.name + "/" : e.name;
    const std::string& data = e.kind == ArchiveEntry::Kind::Directory ? std::string() : e.data;
    // Only non-empty files are deflated; everything else is stored (method 0).
    const bool compress = deflate && e.kind == ArchiveEntry::Kind::File && !data.empty();
    const std::string stored = compress ? deflated(data, -15) : data;
    // The CRC-32 and the second size cover the uncompressed data; the first size covers the stored
    // bytes.
    const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size())));
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint32_t method = compress ? 8 : 0;

    le32(out, 0x04034b50);
    le16(out, 20);
    le16(out, 0);
    le16(out, method);
    le16(out, 0);
    le16(out, 0x21);
    le32(out, crc);
    le32(out, static_cast<uint32_t>(stored.size()));
    le32(out, static_cast<uint32_t>(data.size()));
    le16(out, static_cast<uint32_t>(name.size()));
    le16(out, 0);
    out += name;
    out += stored;

    le32(directory, 0x02014b50);
    // Upper byte 3 names Unix as the host, so readers take the mode from the high 16 bits of the
    // external attributes.
    le16(directory, (3u << 8) | 20);
    le16(directory, 20);
    le16(directory, 0);
    le16(directory, method);
    le16(directory, 0);
    le16(directory, 0x21);
    le32(directory, crc);
    le32(directory, static_cast<uint32_t>(stored.size()));
    le32(directory, static_cast<uint32_t>(data.size()));
    le16(directory, static_cast<uint32_t>(name.size()));
    le16(directory, 0);
    le16(directory, 0);
    le16(directory, 0);
    le16(directory, 0);
    // Type bits and mode go in the upper half: a 0644 file gives (S_IFREG | 0644) << 16.
    le32(directory, static_cast<uint32_t>(zipTypeBits(e.kind) | e.mode) << 16);
    le32(directory, offset);
    directory += name;
  }
  // The end record follows the central directory: disk numbers 0, the entry count twice as 16
  // bits, then the directory's size and offset and an empty comment.
  const uint32_t directoryOffset = static_cast<uint32_t>(out.size());
  out += directory;
  le32(out, 0x06054b50);
  le16(out, 0);
  le16(out, 0);
  le16(out, static_cast<uint32_t>(entries.size()));
  le16(out, static_cast<uint32_t>(entries.size()));
  le32(out, static_cast<uint32_t>(directory.size()));
  le32(out, directoryOffset);
  le16(out, 0);
  return out;
}

std::string agentLibraryPackage(std::string_view version, std::string_view plan) {
  // The library member is 0755; version and plan take the default 0644.
  return tgzArchive({{"libCorvantisEpc.so", fileBytes(CV_TEST_EPC_LIBRARY), ArchiveEntry::Kind::File, 0755},
                     {"version", std::string(version)},
                     {"test-agent-plan", std::string(plan)}});
}

std::string agentProgramPackage(std::string_view version, std::string_view plan) {
  return zipArchive({{"epcagent", fileBytes(CV_TEST_EPC_PROGRAM)},
                     {"version.properties", "VERSION=" + std::string(version) + "\n"},
                     {"test-agent-plan", std::string(plan)}});
}

// permissions() sets the modes exactly, whatever the umask; existing files are overwritten.
void installAgentLibrary(const std::string& agentDir, std::string_view version, std::string_view plan) {
  using std::filesystem::perms;
  std::filesystem::create_directories(agentDir);
  writeFile(agentDir + "/libCorvantisEpc.so", fileBytes(CV_TEST_EPC_LIBRARY), perms(0755));
  writeFile(agentDir + "/version", version, perms(0644));
  writeFile(agentDir + "/test-agent-plan", plan, perms(0644));
}

void installAgentProgram(const std::string& agentDir, std::string_view version, std::string_view plan) {
  using std::filesystem::perms;
  std::filesystem::create_directories(agentDir);
  writeFile(agentDir + "/epcagent", fileBytes(CV_TEST_EPC_PROGRAM), perms(0755));
  writeFile(agentDir + "/version.properties", "VERSION=" + std::string(version) + "\n", perms(0644));
  writeFile(agentDir + "/test-agent-plan", plan, perms(0644));
}

}  // namespace cvtest
