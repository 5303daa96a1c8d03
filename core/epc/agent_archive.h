// Unpacking the appliance's agent packages (a gzip-compressed tar or a zip archive) into the agent
// directory, and nothing else: an archive with a member that is a link, a device or any other
// special file, or whose path is absolute or climbs out with "..", is refused as a whole before
// anything is written. Reading is pure (bytes in, members out) so it can be fuzzed; writing goes
// through a directory descriptor and never follows a symbolic link.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace epc {

// Upper bounds that keep a hostile package from exhausting memory.
inline constexpr size_t kMaxUnpackedBytes = 256u * 1024 * 1024;
inline constexpr size_t kMaxArchiveMembers = 10000;

struct ArchiveMember {
  enum class Kind { File, Directory };
  std::string name;  // as stored, "/"-separated
  Kind kind = Kind::File;
  mode_t mode = 0644;  // permission bits as stored
  std::string data;    // a file's contents
};

struct Unpacked {
  std::vector<ArchiveMember> members;
  std::string error;  // why the archive is refused; empty when it is usable
  [[nodiscard]] bool ok() const { return error.empty(); }
};

[[nodiscard]] Unpacked readTarGz(std::string_view bytes);
[[nodiscard]] Unpacked readTar(std::string_view bytes);
[[nodiscard]] Unpacked readZip(std::string_view bytes);

// Why a member path cannot be unpacked (empty, absolute, ".."), or an empty text when it can.
[[nodiscard]] std::string memberPathProblem(std::string_view name);

// Writes the members below the directory `dirFd`: directories with mode 0755, files replaced (never
// written through an existing file, link or special file) with their stored permission bits
// limited to 0755 and at least 0600. False with the reason in `error` at the first failure.
[[nodiscard]] bool extractMembers(int dirFd, const std::vector<ArchiveMember>& members, std::string& error);

}  // namespace epc
