/*
 * Turns archive bytes from the appliance (a gzip-compressed tar, a plain tar or a zip) into a list
 * of members, then writes those members under a directory. readTarGz inflates and hands the result
 * to readTar, which walks 512-byte headers and folds GNU long-name and pax path records into the
 * member that follows. readZip finds the end record, walks the central directory, and checks each
 * member's local header, sizes and CRC. Both readers stop at the first problem and return an
 * Unpacked that holds only an error; they reject links, device files, FIFOs, absolute paths and
 * ".." components, and they cap the total size and the member count. extractMembers then enters
 * directories one component at a time without following links, and it replaces each file by
 * unlinking it and creating it anew.
 */
#include "core/epc/agent_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>

#include "core/base/fd_io.h"
#include "core/base/unique_fd.h"

namespace epc {

namespace {

constexpr size_t kTarBlock = 512;
constexpr size_t kZipEndRecord = 22;
constexpr size_t kZipCentralEntry = 46;
constexpr size_t kZipLocalHeader = 30;
constexpr uint32_t kZipNoSize = 0xFFFFFFFFu;  // the sizes are in a zip64 record
// When the high byte of "version made by" equals this, the upper 16 bits of the external
// attributes hold a Unix st_mode (read at 630).
constexpr int kZipUnixHost = 3;

// Member names come from the appliance: shown with control characters masked.
std::string shown(std::string_view name) {
  // At most the first 200 bytes are shown; bytes below 0x20 and DEL become '?'.
  std::string out(name.substr(0, 200));
  for (char& c : out)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return out;
}

// Both readers return this at the first problem, so members collected before it are dropped.
Unpacked refused(std::string reason) {
  Unpacked u;
  u.error = std::move(reason);
  return u;
}

// --- gzip and deflate -----------------------------------------------------------------------------

// Inflates `in` (window bits as zlib takes them) into at most `limit` bytes; nullopt when the
// stream is damaged, incomplete or larger.
std::optional<std::string> inflateAll(std::string_view in, int windowBits, size_t limit) {
  // Zero-initialised, so zalloc, zfree and opaque are Z_NULL and zlib uses its default allocator.
  z_stream zs{};
  if (inflateInit2(&zs, windowBits) != Z_OK) return std::nullopt;
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  // avail_in is a uInt, so the input is clamped; a stream that needs more input than that then
  // reads as incomplete.
  zs.avail_in = static_cast<uInt>(std::min<size_t>(in.size(), UINT32_MAX));
  int rc = Z_OK;
  char chunk[65536];
  while (rc == Z_OK) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    rc = inflate(&zs, Z_NO_FLUSH);
    const size_t produced = sizeof chunk - zs.avail_out;
    // Checked before appending. With a limit of 100000 and 65536 bytes already held, a second full
    // 64 KiB chunk (131072 in total) fails here, and Z_MEM_ERROR marks that failure.
    if (out.size() + produced > limit) {
      rc = Z_MEM_ERROR;
      break;
    }
    out.append(chunk, produced);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) break;  // the input ended before the stream did
  }
  inflateEnd(&zs);
  // Only Z_STREAM_END counts: damaged data, the size cap and truncated input all give nullopt.
  // Bytes after the end of the stream are left unread.
  if (rc != Z_STREAM_END) return std::nullopt;
  return out;
}

// --- tar ------------------------------------------------------------------------------------------

std::string_view cString(std::string_view field) { return field.substr(0, field.find('\0')); }

// An octal number field; nullopt for anything else (base-256 sizes included: far too large here).
std::optional<uint64_t> octal(std::string_view field) {
  // Leading spaces are skipped, then the octal digits are read; only spaces or NULs may follow.
  // For example, "0000644 \0" gives 420. A field of only spaces gives nullopt.
  uint64_t value = 0;
  size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  bool digits = false;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
    // Multiplying a value above UINT64_MAX >> 3 by 8 would overflow.
    if (value > (UINT64_MAX >> 3)) return std::nullopt;
    value = value * 8 + static_cast<uint64_t>(field[i] - '0');
    digits = true;
  }
  for (; i < field.size(); ++i)
    if (field[i] != ' ' && field[i] != '\0') return std::nullopt;
  if (!digits) return std::nullopt;
  return value;
}

bool checksumMatches(std::string_view header) {
  // The checksum field (bytes 148 to 155) is summed as eight spaces, that is 256, and every other
  // byte is summed unsigned.
  const auto stored = octal(header.substr(148, 8));
  if (!stored) return false;
  uint64_t sum = 0;
  for (size_t i = 0; i < kTarBlock; ++i)
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(header[i]);
  return sum == *stored;
}

// The "path" record of a pax extended header; nullopt when there is none.
std::optional<std::string> paxPath(std::string_view records) {
  // Each record is "<length> <key>=<value>\n", and the length covers the whole record. In "16
  // path=abcdefg\n", space is 2 and the record read is substr(3, 12), which is "path=abcdefg". A
  // later path record replaces an earlier one. A malformed length stops the parse but keeps what
  // was found.
  std::optional<std::string> path;
  while (!records.empty()) {
    const size_t space = records.find(' ');
    if (space == std::string_view::npos) break;
    const size_t length = static_cast<size_t>(strtoul(std::string(records.substr(0, space)).c_str(), nullptr, 10));
    if (length <= space + 1 || length > records.size()) break;
    const std::string_view record = records.substr(space + 1, length - space - 2);  // without the newline
    if (record.starts_with("path=")) path.emplace(record.substr(5));
    records.remove_prefix(length);
  }
  return path;
}

const char* specialTarType(char type) {
  switch (type) {
    case '1':
      return "a hard link";
    case '2':
      return "a symbolic link";
    case '3':
    case '4':
      return "a device file";
    case '6':
      return "a FIFO";
    default:
      return nullptr;
  }
}

// --- zip ------------------------------------------------------------------------------------------

uint32_t le16(std::string_view b, size_t at) {
  // Reads are unchecked and little-endian, so callers keep at + 1 (at + 3 for le32) inside b.
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8;
}
uint32_t le32(std::string_view b, size_t at) { return le16(b, at) | le16(b, at + 2) << 16; }

// A mode of 0 (a member not made on a Unix host) matches none of these, so such a member is a file
// or a directory.
const char* specialMode(mode_t mode) {
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device file";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return nullptr;
}

// --- extraction -----------------------------------------------------------------------------------

std::vector<std::string_view> components(std::string_view name) {
  // Empty parts and "." parts are dropped: "a//./b/" gives {"a", "b"}, and "./" gives none. The
  // loop runs while start <= size, so a final part after the last slash is kept.
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    const std::string_view part = name.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.push_back(part);
    start = slash + 1;
  }
  return parts;
}

// The directory `part` inside `dir`, made when missing; never a symbolic link.
UniqueFd enterDirectory(int dir, const std::string& part) {
  // EEXIST reuses a directory that is already there. O_NOFOLLOW makes a symbolic link at that name
  // fail, and O_DIRECTORY makes a plain file fail. Either failure gives an empty UniqueFd with
  // errno set.
  if (mkdirat(dir, part.c_str(), 0755) != 0 && errno != EEXIST) return {};
  return UniqueFd(openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

}  // namespace

// An empty result means the path is acceptable. ".." is matched only as a whole component, so
// "a..b" passes and "a/../b" does not.
std::string memberPathProblem(std::string_view name) {
  if (name.empty()) return "an empty path";
  if (name.front() == '/') return "an absolute path";
  if (name.find('\0') != std::string_view::npos) return "a NUL in its path";
  size_t start = 0;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    if (name.substr(start, slash - start) == "..") return "\"..\" in its path";
    start = slash + 1;
  }
  return {};
}

Unpacked readTarGz(std::string_view bytes) {
  // Window bits 15 + 16 make zlib expect a gzip wrapper. The unpacked tar is capped at
  // kMaxUnpackedBytes before it is parsed.
  std::optional<std::string> tar = inflateAll(bytes, 15 + 16, kMaxUnpackedBytes);
  if (!tar) return refused("not a complete gzip stream within the size limit");
  return readTar(*tar);
}

Unpacked readTar(std::string_view bytes) {
  Unpacked out;
  std::optional<std::string> longName;
  std::optional<std::string> extendedPath;
  size_t total = 0;
  size_t pos = 0;
  for (;;) {
    if (pos + kTarBlock > bytes.size()) {
      // An archive that ends exactly on a block boundary after at least one header is accepted.
      // Empty input, or a partial block, is refused.
      if (pos == bytes.size() && pos > 0) break;  // ended without the two zero blocks: tolerated
      return refused("truncated tar header");
    }
    const std::string_view header = bytes.substr(pos, kTarBlock);
    // The first all-zero block ends the archive; nothing after it is read.
    if (header.find_first_not_of('\0') == std::string_view::npos) break;
    if (!checksumMatches(header)) return refused("damaged tar header");
    const auto size = octal(header.substr(124, 12));
    // The subtraction cannot underflow, because pos + kTarBlock <= size was checked above.
    if (!size || *size > kMaxUnpackedBytes || bytes.size() - pos - kTarBlock < *size)
      return refused("tar member larger than the archive or the size limit");
    const std::string_view data = bytes.substr(pos + kTarBlock, static_cast<size_t>(*size));
    // The data is padded up to whole blocks: a size of 700 moves pos by 512 + 1024. The clamp
    // covers a last member whose padding is missing.
    pos += kTarBlock + (static_cast<size_t>(*size) + kTarBlock - 1) / kTarBlock * kTarBlock;
    pos = std::min(pos, bytes.size());

    std::string name(cString(header.substr(0, 100)));
    // POSIX ustar keeps a path prefix here; the older GNU layout ("ustar  ") keeps other fields.
    if (header.substr(257, 6) == std::string_view("ustar\0", 6)) {
      const std::string_view prefix = cString(header.substr(345, 155));
      if (!prefix.empty()) name = std::string(prefix) + "/" + name;
    }
    const char type = header[156];
    // The 'L' and 'x' records apply only to the next real member. A pax path takes precedence over
    // a GNU long name, and both are cleared at 563 so that they never carry further.
    if (type == 'L') {
      longName.emplace(cString(data));
      continue;
    }
    if (type == 'x') {
      if (auto path = paxPath(data)) extendedPath = std::move(path);
      continue;
    }
    if (type == 'K' || type == 'g') continue;  // a link's long target; global defaults
    if (extendedPath)
      name = std::move(*extendedPath);
    else if (longName)
      name = std::move(*longName);
    extendedPath.reset();
    longName.reset();

    if (const char* special = specialTarType(type)) return refused("member \"" + shown(name) + "\" is " + special);
    ArchiveMember member;
    // Type '5', or a plain-file type whose name ends in '/', is a directory. '0', NUL and '7' are
    // files; any other type is refused.
    if (type == '5' || ((type == '0' || type == '\0') && name.ends_with('/'))) {
      member.kind = ArchiveMember::Kind::Directory;
    } else if (type != '0' && type != '\0' && type != '7') {
      return refused("member \"" + shown(name) + "\" has an unsupported type");
    }
    if (std::string problem = memberPathProblem(name); !problem.empty())
      return refused("member \"" + shown(name) + "\" has " + problem);
    // Only the permission, setuid, setgid and sticky bits are kept. An unreadable field gives
    // 0644.
    member.mode = static_cast<mode_t>(octal(header.substr(100, 8)).value_or(0644) & 07777);
    member.name = std::move(name);
    if (member.kind == ArchiveMember::Kind::File) member.data.assign(data);
    total += member.data.size();
    // total counts file data only. The count is checked before the push, so at most
    // kMaxArchiveMembers members are kept.
    if (total > kMaxUnpackedBytes || out.members.size() >= kMaxArchiveMembers)
      return refused("archive larger than the size limit");
    out.members.push_back(std::move(member));
  }
  return out;
}

Unpacked readZip(std::string_view bytes) {
  if (bytes.size() < kZipEndRecord) return refused("not a zip archive");
  // The end record sits behind the central directory, followed only by its comment.
  size_t end = std::string_view::npos;
  // A comment may be up to 65535 bytes long, so the end record starts within the last 22 + 65535
  // bytes. The scan runs backwards from size - 22 down to lowest inclusive and takes the last
  // signature it finds.
  const size_t lowest = bytes.size() > kZipEndRecord + 65535 ? bytes.size() - kZipEndRecord - 65535 : 0;
  for (size_t at = bytes.size() - kZipEndRecord + 1; at-- > lowest;) {
    if (bytes.substr(at, 4) == std::string_view("PK\x05\x06", 4)) {
      end = at;
      break;
    }
  }
  if (end == std::string_view::npos) return refused("not a zip archive");
  const uint32_t count = le16(bytes, end + 10);
  const uint32_t directorySize = le32(bytes, end + 12);
  const uint32_t directoryOffset = le32(bytes, end + 16);
  // These all-ones values mark fields that live in zip64 records.
  if (directoryOffset == kZipNoSize || directorySize == kZipNoSize || count == 0xFFFF)
    return refused("zip64 archives are not supported");
  // The directory must lie wholly before the end record. The 64-bit sum cannot overflow.
  if (static_cast<uint64_t>(directoryOffset) + directorySize > end) return refused("damaged zip directory");
  if (count > kMaxArchiveMembers) return refused("archive has too many members");

  Unpacked out;
  size_t total = 0;
  size_t pos = directoryOffset;
  for (uint32_t i = 0; i < count; ++i) {
    // An overrun of the extra field or comment at 625 is caught here on the next entry.
    if (pos + kZipCentralEntry > end || bytes.substr(pos, 4) != std::string_view("PK\x01\x02", 4))
      return refused("damaged zip directory");
    const uint32_t madeBy = le16(bytes, pos + 4);
    const uint32_t flags = le16(bytes, pos + 8);
    const uint32_t method = le16(bytes, pos + 10);
    const uint32_t crc = le32(bytes, pos + 16);
    const uint32_t compressedSize = le32(bytes, pos + 20);
    const uint32_t size = le32(bytes, pos + 24);
    const size_t nameLength = le16(bytes, pos + 28);
    const size_t extraLength = le16(bytes, pos + 30);
    const size_t commentLength = le16(bytes, pos + 32);
    const uint32_t attributes = le32(bytes, pos + 38);
    const uint32_t localOffset = le32(bytes, pos + 42);
    if (pos + kZipCentralEntry + nameLength > end) return refused("damaged zip directory");
    const std::string name(bytes.substr(pos + kZipCentralEntry, nameLength));
    pos += kZipCentralEntry + nameLength + extraLength + commentLength;

    // Bit 0 of the general-purpose flags marks an encrypted member.
    if (flags & 1u) return refused("member \"" + shown(name) + "\" is encrypted");
    if (compressedSize == kZipNoSize || size == kZipNoSize || localOffset == kZipNoSize)
      return refused("zip64 archives are not supported");
    const auto mode = static_cast<mode_t>((madeBy >> 8) == kZipUnixHost ? attributes >> 16 : 0);
    if (const char* special = specialMode(mode)) return refused("member \"" + shown(name) + "\" is " + special);
    if (std::string problem = memberPathProblem(name); !problem.empty())
      return refused("member \"" + shown(name) + "\" has " + problem);

    ArchiveMember member;
    member.name = name;
    member.mode = (mode & 07777) ? (mode & 07777) : 0644;
    // name is non-empty here, because memberPathProblem refuses an empty name. Directories skip
    // the data checks and add nothing to total.
    if (name.back() == '/' || S_ISDIR(mode)) {
      member.kind = ArchiveMember::Kind::Directory;
      out.members.push_back(std::move(member));
      continue;
    }
    // The data start comes from the local header's own name and extra lengths (offsets 26 and 28),
    // which can differ from the central directory's.
    if (static_cast<uint64_t>(localOffset) + kZipLocalHeader > bytes.size() ||
        bytes.substr(localOffset, 4) != std::string_view("PK\x03\x04", 4))
      return refused("damaged zip member \"" + shown(name) + "\"");
    const size_t dataStart = localOffset + kZipLocalHeader + le16(bytes, localOffset + 26) + le16(bytes, localOffset + 28);
    if (dataStart > bytes.size() || bytes.size() - dataStart < compressedSize)
      return refused("damaged zip member \"" + shown(name) + "\"");
    // The declared size is checked before inflating. inflateAll is then held to that size, and the
    // exact length is required at 656.
    if (total + size > kMaxUnpackedBytes) return refused("archive larger than the size limit");
    const std::string_view stored = bytes.substr(dataStart, compressedSize);
    if (method == 0) {
      if (compressedSize != size) return refused("damaged zip member \"" + shown(name) + "\"");
      member.data.assign(stored);
    } else if (method == 8) {
      // Method 8 is raw deflate: negative window bits mean no zlib header.
      std::optional<std::string> inflated = inflateAll(stored, -15, size);
      if (!inflated || inflated->size() != size) return refused("damaged zip member \"" + shown(name) + "\"");
      member.data = std::move(*inflated);
    } else {
      return refused("member \"" + shown(name) + "\" uses an unsupported compression");
    }
    const uLong actual = crc32(0L, reinterpret_cast<const Bytef*>(member.data.data()), static_cast<uInt>(member.data.size()));
    if (actual != crc) return refused("damaged zip member \"" + shown(name) + "\"");
    total += member.data.size();
    out.members.push_back(std::move(member));
  }
  return out;
}

// dirFd itself is neither moved nor closed. At the first failure, error is set and false is
// returned, and files already written stay in place. For "a/b/c.txt" the loop enters a and b; for
// the directory "a/b/" it enters both.
bool extractMembers(int dirFd, const std::vector<ArchiveMember>& members, std::string& error) {
  for (const ArchiveMember& member : members) {
    const std::vector<std::string_view> parts = components(member.name);
    if (parts.empty()) continue;  // "./" and the like
    const size_t directories = member.kind == ArchiveMember::Kind::Directory ? parts.size() : parts.size() - 1;
    // A duplicate, so each reassignment of parent closes only copies and never dirFd.
    UniqueFd parent(fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    for (size_t i = 0; i < directories && parent; ++i) parent = enterDirectory(parent.get(), std::string(parts[i]));
    if (!parent) {
      error = "cannot make the directory for \"" + shown(member.name) + "\": " + strerror(errno);
      return false;
    }
    if (member.kind == ArchiveMember::Kind::Directory) continue;

    // A new file in place of whatever stood there: never written through an existing link, special
    // file or second name, and a library mapped by a running process keeps its old contents.
    const std::string leaf(parts.back());
    // ENOENT just means nothing stood there. A directory at that name makes unlinkat fail and
    // stops the extraction.
    if (unlinkat(parent.get(), leaf.c_str(), 0) != 0 && errno != ENOENT) {
      error = "cannot replace \"" + shown(member.name) + "\": " + strerror(errno);
      return false;
    }
    // O_EXCL and O_NOFOLLOW make creation fail if anything reappeared at the name since the
    // unlink. The file starts at 0600 until its contents are written.
    UniqueFd file(openat(parent.get(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    // The result of writeFully is used as an errno value, with 0 meaning success.
    int err = file ? writeFully(file.get(), member.data.data(), member.data.size()) : errno;
    // The bits are limited to 0755, and owner read and write are always added: 04777 becomes 0755,
    // and 0444 becomes 0644.
    if (err == 0 && fchmod(file.get(), (member.mode & 0755) | 0600) != 0) err = errno;
    if (err != 0) {
      error = "cannot write \"" + shown(member.name) + "\": " + strerror(err);
      return false;
    }
  }
  return true;
}

}  // namespace epc
