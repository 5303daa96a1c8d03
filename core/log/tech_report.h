// The tech-support report: a gzip-compressed tar archive with the output of a fixed list of
// commands about the host, its pppd set-up and the network state ("diag.txt"), and the user's log
// ("corvantis.log").
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The report's command for the profile store. Its section shows the file with the saved passwords
// masked: they are stored in a reversible form whose key comes from fields of the same file.
inline constexpr const char* kTsrProfileStoreCommand = "cat ~/.corvantis";

// Writes the report for client version `version` to `outputPath` (taken literally, whatever
// characters it holds). 0 when the report was made, -1 for a null path or when the report text could
// not be created. A failed move to the output path is not detected.
int generate_tsr(const char* version, const char* outputPath);

// The report's commands in order, for compatibility layout `layout` (0 the default layout, 1 and 2
// the layouts with ip-up.d and ip-down.d directories), with /sbin/ifconfig or ip for the
// interfaces.
[[nodiscard]] std::vector<std::string> tsrCommands(int layout, bool ifconfigReadable);

// The profile store text with the password field (the third "|"-separated field of a profile
// line) of every profile replaced by "********"; all other lines unchanged.
[[nodiscard]] std::string redactProfileStore(std::string_view text);
