/*
 * Makes sure pppd's scripts run this client's route scripts, through setupIpScript. It rejects a
 * bad script name first. If the exact hook line is already present, it only sets the mode. If an
 * older hook is present, sed rewrites it. If the script exists without a hook, the hook block is
 * inserted above the last "exit" by way of a temporary copy. If the script is missing, a new one
 * is generated. makeHookLine builds the shell test on pppd's sixth argument, and makeSedHookLine
 * escapes that line for sed.
 */
#include "core/netconf/hook_scripts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/base/front_end.h"
#include "core/base/shell.h"
#include "core/base/unique_fd.h"
#include "core/client/file_utils.h"
#include "core/log/cvlog.h"

namespace {

const char* orNull(const char* s) { return s ? s : "<NULL>"; }
const char* boolText(bool b) { return b ? "true" : "false"; }

// Route script names come from the installer's fixed table; anything else must not reach a hook
// line, where it would be run by root at every link-up.
bool isScriptName(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  return true;
}

}  // namespace

std::string makeHookLine(const char* name) {
  // A null or refused name leaves the script part empty rather than letting its text into the
  // line.
  const std::string n = name && isScriptName(name) ? name : "";
  // "=" and not "==": the pppd scripts are often run by a POSIX sh (dash on Debian), whose test
  // rejects "==" and so would never run the route script.
  return "[ \"$6\" = \"corvantis\" ] && [ -x /etc/ppp/" + n + " ] && /etc/ppp/" + n + " \"$@\"";
}

std::string makeSedHookLine(const char* name) {
  std::string out;
  // Backslashes are escaped as well as "&" and "/", so "[ -x /etc/ppp/r ] && x" becomes "[ -x
  // \/etc\/ppp\/r ] \&\& x".
  for (char c : makeHookLine(name)) {
    if (c == '&' || c == '/' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

void writeRouteHook(FILE* file, const char* name) {
  CVLOG(CVLOG_TRACE, CVLOG_ROUTING, "%s:%d:%s", __func__, __LINE__, orNull(name));
  fprintf(file, "\n%s\n", kHookMarker);
  fprintf(file, "%s\n\n", makeHookLine(name).c_str());
}

bool generateIpScript(const char* path, const char* name) {
  CVLOG(CVLOG_TRACE, CVLOG_ROUTING, "%s:%d:%s", __func__, __LINE__, orNull(path));
  // The "e" flag opens the file close-on-exec, so the shell commands run later do not inherit it.
  FILE* file = fopen(path, "we");
  if (!file) {
    frontEnd().showMessage(std::string("can't write to script file: ") + path + "\n");
    return false;
  }
  fputs("#!/bin/bash -\n", file);
  writeRouteHook(file, name);
  fclose(file);
  // The mode is set only after fclose, once the whole script is written; pppd runs only an
  // executable script.
  chmod(path, 0755);
  CVLOG(CVLOG_INFO, CVLOG_CONFIG, "Generated %s with proper CV hooks", path);
  return true;
}

bool addHookLineToScript(const char* path, const char* name) {
  CVLOG(CVLOG_DEBUG, CVLOG_CONFIG, "%s:ipScriptPath = %s", __func__, orNull(path));
  // The block goes above the last line that ends the script, so that it still runs.
  const int lastExit = indexOfSubstringInFile("exit", path, false);

  UniqueFile in(fopen(path, "re"));
  if (!in) return false;
  char tempPath[] = "/tmp/cvtemp.XXXXXX";
  // mkstemp fills in the XXXXXX part and creates the file exclusively with mode 0600.
  UniqueFd tempFd(mkstemp(tempPath));
  if (!tempFd) return false;
  UniqueFile out(fdopen(tempFd.get(), "w"));
  if (!out) {
    unlink(tempPath);
    return false;
  }
  (void)tempFd.release();

  char* line = nullptr;
  size_t capacity = 0;
  int index = 0;
  for (ssize_t n; (n = getline(&line, &capacity, in.get())) >= 0; ++index) {
    if (index == lastExit) writeRouteHook(out.get(), name);
    fwrite(line, 1, static_cast<size_t>(n), out.get());
  }
  free(line);
  // With no exit line, the block goes at the end, where it still runs.
  if (lastExit < 0) writeRouteHook(out.get(), name);
  in.reset();
  out.reset();

  (void)runShellCommand("/bin/cp %s %s.pre-sslvpn", {path, path});
  (void)runShellCommand("/bin/cp %s %s", {tempPath, path});
  chmod(path, 0755);
  unlink(tempPath);
  CVLOG(CVLOG_INFO, CVLOG_CONFIG, "Added CV hooks to %s; original backed up at %s.pre-sslvpn", path, path);
  return true;
}

bool ipScriptContainsLegacyRouteHook(const char* path) {
  // Both "sslvpnroute" and the older "sslvpn.route".
  const bool found = grep("sslvpn\\.\\?route", path) == 1;
  CVLOG(CVLOG_DEBUG, CVLOG_CONFIG, "%s:Returning %s", __func__, boolText(found));
  return found;
}

bool updateLegacyIpScript(const char* path, const char* hookLine, const char* sedHookLine) {
  CVLOG(CVLOG_DEBUG, CVLOG_CONFIG, "%s:ipScriptPath = %s", __func__, orNull(path));
  if (!path || !hookLine || !sedHookLine) return false;
  // The replacement sits inside the single-quoted sed expression.
  if (strpbrk(sedHookLine, "'\n") != nullptr) return false;
  // Every line naming a route script becomes the hook line; old "corvantis -c" lines go.
  const std::string cmd = std::string("sed -i.cvbak -e 's/^.*sslvpn\\.\\{0,1\\}route.*$/") + sedHookLine +
                          "/' -e '/corvantis -c/d' " + shellWord(path);
  CVLOG(CVLOG_DEBUG, CVLOG_CONFIG, "%s:cmd = %s", __func__, cmd.c_str());
  (void)runShell(cmd);
  // Success is judged by the hook line now being present as a whole line, not by sed's status.
  if (indexOfLineInFile(hookLine, path, true) < 0) return false;
  CVLOG(CVLOG_INFO, CVLOG_CONFIG, "Updated existing CV hooks in %s; original backed up at %s.cvbak", path, path);
  return true;
}

bool setupIpScript(const char* ipScriptPath, const char* routeScriptName) {
  const char* fn = __func__;
  CVLOG(CVLOG_DEBUG, CVLOG_CONFIG, "%s:ipScriptPath = %s", fn, orNull(ipScriptPath));
  CVLOG(CVLOG_DEBUG, CVLOG_CONFIG, "%s:routeScriptName = %s", fn, orNull(routeScriptName));
  bool result = false;
  // The name is checked before any file is touched; a null path or name gives false.
  if (ipScriptPath && routeScriptName && isScriptName(routeScriptName)) {
    const std::string hookLine = makeHookLine(routeScriptName);
    if (indexOfLineInFile(hookLine.c_str(), ipScriptPath, true) >= 0) {
      CVLOG(CVLOG_DEBUG, CVLOG_CONFIG, "%s:%s already contains proper hook line; nothing to do", fn, ipScriptPath);
      // Even when the hook is already present, the mode is reset so pppd can run the script.
      chmod(ipScriptPath, 0755);
      result = true;
    } else if (fileExists(ipScriptPath)) {
      chmod(ipScriptPath, 0755);
      result = ipScriptContainsLegacyRouteHook(ipScriptPath)
                   ? updateLegacyIpScript(ipScriptPath, hookLine.c_str(), makeSedHookLine(routeScriptName).c_str())
                   : addHookLineToScript(ipScriptPath, routeScriptName);
    } else {
      result = generateIpScript(ipScriptPath, routeScriptName);
    }
  }
  CVLOG(CVLOG_DEBUG, CVLOG_CONFIG, "%s:Returning %s", fn, boolText(result));
  return result;
}

void removeSslvpnRouteScripts() {
  static constexpr const char* kCommands[] = {
      "rm -f /etc/ppp/sslvpnroute*",           "rm -f /etc/ppp/ip-up.d/sslvpnroute*",
      "rm -f /etc/ppp/ip-down.d/sslvpnroute*", "rm -f /etc/ppp/ipv6-up.d/sslvpnroute*",
      "rm -f /etc/ppp/ipv6-down.d/sslvpnroute*",
      // Scripts of the older naming.
      "rm -f /etc/ppp/sslvpn.route*", "rm -f /etc/ppp/ip-up.d/sslvpn.route*", "rm -f /etc/ppp/ip-down.d/sslvpn.route*",
      "rm -f /etc/ppp/ipv6-up.d/sslvpn.route*", "rm -f /etc/ppp/ipv6-down.d/sslvpn.route*"};
  // Each command goes through the shell so the "*" expands; rm -f makes a missing script no error.
  for (const char* cmd : kCommands) (void)runShellCommand(cmd, {});
}
