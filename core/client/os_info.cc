#include "core/client/os_info.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/epc/epc_agent.h"

namespace {

constexpr int kAnswerSize = 256;
// Three escaped values of this size and the fixed text fit the buffer, so the text is never cut.
constexpr size_t kMaxEscapedValue = 1330;

// The value as the inside of a JSON string; escapes are never split when the budget cuts it.
std::string jsonString(std::string_view value) {
  std::string out;
  for (unsigned char c : value) {
    char escape[8];
    switch (c) {
      case '"':
        strcpy(escape, "\\\"");
        break;
      case '\\':
        strcpy(escape, "\\\\");
        break;
      case '\n':
        strcpy(escape, "\\n");
        break;
      case '\r':
        strcpy(escape, "\\r");
        break;
      case '\t':
        strcpy(escape, "\\t");
        break;
      default:
        if (c < 0x20) {
          snprintf(escape, sizeof escape, "\\u%04x", c);
        } else {
          escape[0] = static_cast<char>(c);
          escape[1] = '\0';
        }
    }
    if (out.size() + strlen(escape) > kMaxEscapedValue) break;
    out += escape;
  }
  return out;
}

}  // namespace

namespace os_info_internal {

std::string osInfoJson(std::string_view deviceId, std::string_view osName, std::string_view osVersion) {
  // "os" has always said OSX: the appliance keys its registration records on it.
  return "{\"os\":\"OSX\",\"deviceid\":\"" + jsonString(deviceId) + "\",\"detail\":{\"OS Name\":\"" +
         jsonString(osName) + "\",\"OS version\":\"" + jsonString(osVersion) + "\"}}";
}

}  // namespace os_info_internal

int getOsInfo(MallocPtr<char>* out) {
  char deviceId[kAnswerSize] = {};
  char osVersion[kAnswerSize] = {};
  char osName[kAnswerSize] = {};
  char unused[kAnswerSize] = {};
  (void)epcGetOsInfo(0, deviceId, kAnswerSize);
  (void)epcGetOsInfo(1, osVersion, kAnswerSize);
  (void)epcGetOsInfo(2, osName, kAnswerSize);
  (void)epcGetOsInfo(4, unused, kAnswerSize);
  const std::string text = os_info_internal::osInfoJson(deviceId, osName, osVersion);
  auto* buffer = static_cast<char*>(calloc(kOsInfoSize, 1));
  if (buffer) memcpy(buffer, text.data(), std::min(text.size(), kOsInfoSize - 1));
  if (out) out->reset(buffer);
  else free(buffer);
  return 1;
}
