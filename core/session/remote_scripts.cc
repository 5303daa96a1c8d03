/*
 * Downloads the scripts the appliance names into one private directory per slot under
 * kPostScriptRoot, and runs post-connection commands in a detached child. get_remote_scripts
 * readies each slot directory, clears old files from it, and fetches each name over its own
 * certificate-checked connection with the session cookie. composeScriptCommand accepts a file
 * under those directories only when every directory on its path, and the file itself, belongs to
 * this process's user and is not group- or other-writable. One atomic switch gates both
 * downloading and running.
 */
#include "core/session/remote_scripts.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/fd_io.h"
#include "core/base/front_end.h"
#include "core/base/invoking_user.h"
#include "core/base/printable.h"
#include "core/base/ossl_ptr.h"
#include "core/base/shell.h"
#include "core/base/unique_fd.h"
#include "core/log/cvlog.h"
#include "core/base/secret_buffer.h"
#include "core/session/cert_validation.h"
#include "core/session/cookie_request.h"
#include "core/session/http.h"
#include "core/session/tls_channel.h"

namespace {

constexpr size_t kRequestSize = 1024;
constexpr unsigned kBlockSize = 4096;
constexpr size_t kCommandSize = 512;
constexpr mode_t kScriptMode = 0755;

// Control bytes are the C0 codes and DEL. Bytes of 0x80 and above pass, so UTF-8 names are kept.
bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

bool hasControlChar(std::string_view text) {
  for (unsigned char c : text)
    if (isControl(c)) return true;
  return false;
}

// The directory at `path`, opened without following a symbolic link, when it is one that nobody
// but this process's user can have put files into; invalid (and the reason logged) otherwise.
UniqueFd openPrivateDir(const char* path) {
  // O_NOFOLLOW makes a symbolic link at the last component fail the open. The checks below run on
  // the opened descriptor, so the directory tested is the one handed back.
  UniqueFd fd(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "Refusing to use script directory %s: %s", path, strerror(errno));
    return {};
  }
  struct stat st;
  if (fstat(fd.get(), &st) != 0) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "Refusing to use script directory %s: %s", path, strerror(errno));
    return {};
  }
  // Ownership is compared with the effective user id, the same id under which the client creates
  // the scripts.
  if (st.st_uid != geteuid()) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "Refusing to use script directory %s: owned by another user", path);
    return {};
  }
  // A set group or other write bit rejects the directory even when it is owned by this user; read
  // and search bits are allowed.
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "Refusing to use script directory %s: writable by other users", path);
    return {};
  }
  return fd;
}

// Deletes every entry of the directory that is not a directory (links included, not followed).
void removeFilesIn(UniqueFd dirFd, const char* path) {
  // The descriptor leaves the UniqueFd because closedir will close it. When fdopendir fails, it is
  // closed here instead.
  int fd = dirFd.release();
  DIR* dir = fdopendir(fd);
  if (!dir) {
    close(fd);
    CVLOG(CVLOG_ERROR, CVLOG_GENERAL, "%s:cannot list %s: %s", __func__, path, strerror(errno));
    return;
  }
  while (const dirent* entry = readdir(dir)) {
    if (strcmp(entry->d_name, ".") == 0 || strcmp(entry->d_name, "..") == 0) continue;
    struct stat st;
    // Entries that cannot be stat'ed are skipped and subdirectories are kept. With
    // AT_SYMLINK_NOFOLLOW a link counts as a file, so the link is removed, not its target.
    if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    if (unlinkat(dirfd(dir), entry->d_name, 0) != 0)
      CVLOG(CVLOG_ERROR, CVLOG_GENERAL, "%s:cannot delete %s/%s: %s", __func__, path, entry->d_name, strerror(errno));
  }
  closedir(dir);
}

// A file inside the download directories is run only when every directory from the root down to
// it, and the file itself, can only have been written by this process's user.
bool isTrustedDownloadedFile(const std::string& path) {
  const std::string root = kPostScriptRoot;
  if (!openPrivateDir(root.c_str())) return false;
  // The path must begin with the root and a slash, as isInsideDownloadDirs checks first. For
  // <root>/3/run.sh, pos starts at '3', the loop checks <root>/3, and run.sh is checked as a file
  // below.
  size_t pos = root.size() + 1;
  for (size_t slash; (slash = path.find('/', pos)) != std::string::npos; pos = slash + 1) {
    std::string_view part(path.data() + pos, slash - pos);
    // Empty, '.' and '..' components are refused, so the path cannot step outside the root.
    if (part.empty() || part == "." || part == "..") return false;
    if (!openPrivateDir(path.substr(0, slash).c_str())) return false;
  }
  struct stat st;
  // lstat keeps a link from standing in for the file. Only a regular file owned by this user, and
  // not group- or other-writable, passes.
  if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & (S_IWGRP | S_IWOTH))) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "Refusing to run %s: not a script file of this user",
              printable(path.c_str()).c_str());
    return false;
  }
  return true;
}

bool isInsideDownloadDirs(std::string_view path) {
  std::string_view root = kPostScriptRoot;
  // The byte after the root must be a slash, so a sibling such as <root>x does not count. The size
  // test keeps that index inside the path.
  return path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/';
}

// The GET for `name` with the session cookie; nullopt when it does not fit the request's fixed
// buffer (a cut request would carry a cut cookie or ask for another file).
std::optional<SecretBuffer> scriptRequest(const char* destination, const SessionToken& token, const char* name) {
  std::optional<SecretBuffer> request =
      cookieGetRequest(std::string("/cgi-bin/sslvpnclient?scriptdownload=") + name, destination, token);
  if (!request) {
    CVLOG(CVLOG_ERROR, CVLOG_GENERAL, "%s:session token could not be read", __func__);
    return std::nullopt;
  }
  if (request->size() >= kRequestSize) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "Script name \"%s\" too long for the script request",
              printable(name).c_str());
    return std::nullopt;
  }
  return request;
}

// Saves what follows the answer's header into `fd`.
bool receiveScript(SSL* conn, int fd) {
  std::array<char, kBlockSize> block;
  http::HeaderEnd headerEnd;
  bool inHeader = true;
  bool ok = true;
  for (bool first = true;; first = false) {
    // The header may end anywhere within a block, even several reads in. HeaderEnd keeps its state
    // across feeds and gives the body's offset in the chunk where the header ends.
    int n = cv_ssl_read(conn, block.data(), kBlockSize);
    if (n <= 0) {
      // A failed or closed first read is a failure. Once anything has arrived, the end of the
      // stream ends the download successfully.
      ok = !first;
      break;
    }
    std::string_view data(block.data(), static_cast<size_t>(n));
    if (inHeader) {
      size_t body = headerEnd.feed(data);
      if (body == std::string_view::npos) {
        data = {};
      } else {
        inHeader = false;
        data.remove_prefix(body);
      }
    }
    if (!data.empty() && writeFully(fd, data.data(), data.size()) != 0) {
      CVLOG(CVLOG_ERROR, CVLOG_GENERAL, "%s:write: %s", __func__, strerror(errno));
      ok = false;
      break;
    }
    // A read shorter than a full block is taken as the end of the answer.
    if (static_cast<unsigned>(n) < kBlockSize) break;
  }
  secureWipe(block.data(), block.size());
  return ok;
}

bool downloadTo(SSL_CTX* ctx, char* destination, const SessionToken& token, int timeout, const char* name,
                const char* savePath) {
  if (!name || !savePath) return false;
  // The name goes into the request line as it stands: a line break in it would add headers.
  if (hasControlChar(name)) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "Refusing script name \"%s\" from the appliance", printable(name).c_str());
    return false;
  }
  std::optional<SecretBuffer> request = scriptRequest(destination, token, name);
  // The request is built before connecting, so a name that does not fit costs no connection.
  if (!request) return false;
  SslConnPtr conn(get_ssl_conn(ctx, destination));
  if (!conn || ValidateServerCertificate(conn.get(), destination, 0) != 1) {
    CVLOG(CVLOG_ERROR, CVLOG_CONNECT, "error verifing server's certificat");
    return false;
  }
  const bool written = sslWriteAll(conn.get(), request->data(), static_cast<int>(request->size()));
  // The request carries the session cookie and is released once it has been written.
  request.reset();
  if (!written) {
    CVLOG(CVLOG_ERROR, CVLOG_GENERAL, "%s:can't write to remote site", __func__);
    return false;
  }
  if (!awaitAnswer(conn.get(), timeout)) return false;
  // Created 0600 so no other user can read or change it while it fills. O_NOFOLLOW refuses a link
  // placed at the save path, and O_TRUNC drops any older content.
  UniqueFd file(open(savePath, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) {
    CVLOG(CVLOG_ERROR, CVLOG_GENERAL, "%s:cannot create %s: %s", __func__, savePath, strerror(errno));
    return false;
  }
  if (!receiveScript(conn.get(), file.get())) return false;
  // The file is made 0755 only once it is complete. A failed chmod is logged, but the download
  // still counts.
  if (fchmod(file.get(), kScriptMode) != 0)
    CVLOG(CVLOG_ERROR, CVLOG_GENERAL, "%s:chmod %s: %s", __func__, savePath, strerror(errno));
  return true;
}

// Atomic, so the switch can be set and read from different threads without a data race. Scripts
// are allowed until it is turned off.
std::atomic<bool> gApplianceScriptsAllowed{true};

}  // namespace

void setApplianceScriptsAllowed(bool allowed) { gApplianceScriptsAllowed.store(allowed); }
bool applianceScriptsAllowed() { return gApplianceScriptsAllowed.load(); }

bool isPlainScriptName(std::string_view name) {
  // A name must be a single path component, so the save path stays inside its slot directory.
  if (name.empty() || name == "." || name == "..") return false;
  for (unsigned char c : name)
    if (c == '/' || isControl(c)) return false;
  return true;
}

bool isPrivateScriptDir(const char* path) { return path && openPrivateDir(path).valid(); }

bool ensurePrivateScriptDir(const char* path) {
  if (!path) return false;
  // Only a newly made directory gets the explicit chmod. An existing one is accepted only through
  // the private-directory check, which also runs on the new one.
  if (mkdir(path, kScriptMode) == 0) {
    UniqueFd fd(open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The umask may have taken bits the scripts need to be usable by other users.
    if (fd && fchmod(fd.get(), kScriptMode) != 0)
      CVLOG(CVLOG_ERROR, CVLOG_GENERAL, "%s:chmod %s: %s", __func__, path, strerror(errno));
  } else if (errno != EEXIST) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "Cannot create script directory %s: %s", path, strerror(errno));
    return false;
  }
  return isPrivateScriptDir(path);
}

std::string postScriptDir(int slot) { return std::string(kPostScriptRoot) + "/" + std::to_string(slot); }

int download_scriptfile(SSL_CTX* ctx, char* destination, const SessionToken& token, int timeout, char* name,
                        const char* savePath) {
  bool ok = downloadTo(ctx, destination, token, timeout, name, savePath);
  // Any failure removes whatever is at the save path, so no partial script is left to be run.
  if (!ok && savePath) unlink(savePath);
  return ok ? 1 : 0;
}

int get_remote_scripts(SSL_CTX* ctx, char* destination, const SessionToken& token, int timeout,
                       const RemoteScriptEntry* remoteScriptsTable) {
  if (!remoteScriptsTable) return 0;
  if (!applianceScriptsAllowed()) {
    // With scripts turned off, the notice is logged once, and only when some slot names a script.
    for (int slot = 0; slot < kMaxScripts; ++slot) {
      if (remoteScriptsTable[slot].name[0] == '\0') continue;
      cvlogUser(CVLOG_NOTICE, CVLOG_GENERAL, "Scripts from the appliance are turned off; none is downloaded.");
      break;
    }
    return 0;
  }
  // The root must pass the private check before any slot directory inside it is touched.
  if (!ensurePrivateScriptDir(kPostScriptRoot)) return 0;
  for (int slot = 0; slot < kMaxScripts; ++slot) {
    const char* text = remoteScriptsTable[slot].name;
    // strnlen bounds the read to the name field, so a field without a terminating zero is still
    // read within its entry.
    const std::string_view names(text, strnlen(text, sizeof remoteScriptsTable[slot].name));
    const std::string dir = postScriptDir(slot);

    struct stat st;
    // An existing slot directory is emptied of files even when the slot now names nothing, and it
    // is skipped if it fails the private check. A missing directory is created only for a slot
    // that has names.
    if (lstat(dir.c_str(), &st) == 0) {
      UniqueFd dirFd = openPrivateDir(dir.c_str());
      if (!dirFd) continue;
      removeFilesIn(std::move(dirFd), dir.c_str());
    } else if (!names.empty() && !ensurePrivateScriptDir(dir.c_str())) {
      continue;
    }

    // Names are split on '|'. For example, "a.sh||b.sh" yields a.sh, an empty piece that is
    // skipped, and b.sh; moving pos past each bar ends the loop after the last piece.
    for (size_t pos = 0; pos < names.size();) {
      size_t bar = names.find('|', pos);
      if (bar == std::string_view::npos) bar = names.size();
      const std::string name(names.substr(pos, bar - pos));
      pos = bar + 1;
      if (name.empty()) continue;
      if (!isPlainScriptName(name)) {
        cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "Refusing script name \"%s\" from the appliance",
                  printable(name.c_str()).c_str());
        continue;
      }
      const std::string savePath = dir + "/" + name;
      frontEnd().showMessage("download file: " + name + ", save in :" + savePath + "\n");
      std::string nameArg = name;
      if (download_scriptfile(ctx, destination, token, timeout, nameArg.data(), savePath.c_str()))
        cvlogUser(CVLOG_NOTICE, CVLOG_GENERAL, "script file \"%s\" downloaded", name.c_str());
      else
        cvlogUser(CVLOG_NOTICE, CVLOG_GENERAL, "download script file \"%s\" failed", name.c_str());
    }
  }
  // Returns 0 on every path; each script's outcome is only logged.
  return 0;
}

std::optional<std::string> composeScriptCommand(const char* path, const char* args, const char* dir) {
  // A null or empty path gives an empty command, not a refusal. runScript then still forks, but
  // runs nothing.
  if (!path || !*path) return std::string();
  std::string command;
  const bool hasDir = dir && *dir;
  if (hasDir) command.append("cd ").append(shellWord(dir)).append(";");
  // Any path outside the download root is used as command text as it stands. In both branches args
  // are appended unquoted.
  if (isInsideDownloadDirs(path)) {
    // A downloaded file is run as a file: its name is the appliance's, but it is no command text.
    if (!isTrustedDownloadedFile(path)) return std::nullopt;
    command.append(shellWord(path));
  } else {
    command.append(path);
  }
  if (args && *args) command.append(" ").append(args);
  // The command buffer has always been 512 bytes; a cut command would run something else.
  if (command.size() >= kCommandSize) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "Post-connection script command too long; not run");
    return std::nullopt;
  }
  return command;
}

int runScript(const char* path, const char* args, const char* dir) {
  if (!applianceScriptsAllowed()) {
    if (path && *path)
      cvlogUser(CVLOG_NOTICE, CVLOG_GENERAL, "Script from the appliance not run (scripts are turned off): %s",
                printable(path).c_str());
    return -1;
  }
  std::optional<std::string> command = composeScriptCommand(path, args, dir);
  if (!command) return -1;
  CVLOG(CVLOG_DEBUG, CVLOG_GENERAL, "%s:cmd = %s", __func__, command->c_str());
  pid_t pid = fork();
  if (pid < 0) CVLOG(CVLOG_ERROR, CVLOG_GENERAL, "%s:fork: %s", __func__, strerror(errno));
  // The parent returns the first child's pid, or the negative fork result already logged. That
  // child forks again and exits at once, so the command runs in the grandchild.
  if (pid != 0) return pid;

  // The children leave with _exit: the client's exit handling belongs to the client alone.
  if (fork() != 0) _exit(0);
  // The grandchild's standard streams point at /dev/null, so the command cannot use the client's
  // terminal. The extra descriptor is closed unless it already is one of the three.
  int devNull = open("/dev/null", O_RDWR);
  if (devNull >= 0) {
    dup2(devNull, STDIN_FILENO);
    dup2(devNull, STDOUT_FILENO);
    dup2(devNull, STDERR_FILENO);
    if (devNull > STDERR_FILENO) close(devNull);
  }
  // The appliance's command runs with the rights of the user the client acts for, never root's, and
  // without the client's environment.
  if (!enterUserChild()) _exit(0);
  // Reached only when the switch to the user succeeded. An empty command runs nothing, and the
  // grandchild still ends through _exit.
  if (!command->empty()) (void)runShell(*command);
  _exit(0);
}
