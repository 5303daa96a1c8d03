// The description of this host that device registration sends to the appliance: a JSON object
// with the host facts the EPC agent library reports.
#pragma once

#include <string>
#include <string_view>

#include "core/base/unique_fd.h"

inline constexpr size_t kOsInfoSize = 4096;

// Stores through `out` a zeroed kOsInfoSize-byte buffer holding
// {"os":"OSX","deviceid":"<kind 0>","detail":{"OS Name":"<kind 2>","OS version":"<kind 1>"}}
// with the agent's answers (empty where the agent gave none). Always 1.
int getOsInfo(MallocPtr<char>* out);

namespace os_info_internal {

// The object for the three values, each escaped for a JSON string; always shorter than
// kOsInfoSize and valid JSON whatever the values hold.
[[nodiscard]] std::string osInfoJson(std::string_view deviceId, std::string_view osName, std::string_view osVersion);

}  // namespace os_info_internal
