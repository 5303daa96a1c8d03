// Archives made at test time: gzip-compressed tar and zip files with whatever members a test needs,
// hostile ones included (absolute paths, "..", links, devices), and the agent packages an appliance
// serves, built from the tests' own agent library and program.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace cvtest {

struct ArchiveEntry {
  // PaxHeader and LongName (tar only) carry `data` as the extended header's records or the long
  // name of the member that follows.
  enum class Kind { File, Directory, Symlink, HardLink, CharDevice, Fifo, PaxHeader, LongName };
  std::string name;
  std::string data{};         // a file's contents; a link's target
  Kind kind = Kind::File;
  mode_t mode = 0644;
};

// A POSIX (ustar) tar archive.
std::string tarArchive(const std::vector<ArchiveEntry>& entries);
std::string gzipped(std::string_view bytes);
inline std::string tgzArchive(const std::vector<ArchiveEntry>& entries) { return gzipped(tarArchive(entries)); }
// A zip archive made on "Unix" (modes in the external attributes), members deflated or stored.
std::string zipArchive(const std::vector<ArchiveEntry>& entries, bool deflate = true);

// The second-generation package: libCorvantisEpc.so (the tests' agent library), "version" and the
// agent's plan (agent_plan.h).
std::string agentLibraryPackage(std::string_view version, std::string_view plan);
// The first-generation package: epcagent (the tests' agent program), "version.properties" with
// "VERSION=<version>" and the plan.
std::string agentProgramPackage(std::string_view version, std::string_view plan);

// The agent files laid out directly (as an earlier install would have left them) in `agentDir`.
void installAgentLibrary(const std::string& agentDir, std::string_view version, std::string_view plan);
void installAgentProgram(const std::string& agentDir, std::string_view version, std::string_view plan);

}  // namespace cvtest
