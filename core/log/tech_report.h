// The tech-support report: a gzip-compressed tar archive with the output of a fixed list of
// commands about the host, its pppd set-up and the network state ("diag.txt"), and the user's log
// ("corvantis.log").
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The report's command for the profile store. Its section shows the file with the saved passwords
// masked (profileStoreTextMasked): they are stored in a reversible form whose key comes from fields
// of the same file. The process list likewise masks the passwords other processes were given.
inline constexpr const char* kTsrProfileStoreCommand = "cat ~/.corvantis";

// Writes the report for client version `version` to `outputPath` (taken literally, whatever
// characters it holds). 0 when the report was made, -1 for a null path or when the report text could
// not be created. A failed move to the output path is not detected. Run as root for a user through
// sudo or pkexec, the whole report is made by a child with that user's identity.
int generate_tsr(const char* version, const char* outputPath);

// The report's commands in order, for compatibility layout `layout` (0 the default layout, 1 and 2
// the layouts with ip-up.d and ip-down.d directories), with /sbin/ifconfig or ip for the
// interfaces.
[[nodiscard]] std::vector<std::string> tsrCommands(int layout, bool ifconfigReadable);

// `argv` of a process with the value of every -p/--password option replaced by "********", in each
// form the option parser takes: "-p secret", "-psecret", a cluster such as "-ap secret",
// "--password secret", "--password=secret" and the unambiguous starts of --password ("--pass=x").
[[nodiscard]] std::vector<std::string> maskPasswordArguments(std::vector<std::string> argv);

// The output of "ps awwux" with the password options of every process masked (maskPasswordArguments).
// A line's command is taken from /proc/<pid>/cmdline while that still matches what ps printed, so a
// password with blanks is masked whole; otherwise the words ps printed are masked.
[[nodiscard]] std::string maskProcessList(std::string_view text);
