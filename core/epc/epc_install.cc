/*
 * Finds which endpoint-control agent the appliance serves and which one is installed, and installs
 * the served one. getEpcVersion and installEpcAgent each open their own TLS connection, send a
 * request carrying the session cookie and read the answer in blocks. parseVersionAnswer reads the
 * version answer. For the package answer, copyPackage strips the header and writes the body to a
 * newly created file under /tmp. installEpcAgent then reads that file back whole and unpacks the
 * bytes, as the sudo invoker when there is one; once created, the file is unlinked on every
 * return. getEpcInstallVersion reads the agent directory's installed-version file, and
 * epcCompareVersion compares two dotted versions by number.
 */
#include "core/epc/epc_install.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/base/fd_io.h"
#include "core/base/invoking_user.h"
#include "core/base/secret_buffer.h"
#include "core/base/unique_fd.h"
#include "core/epc/agent_archive.h"
#include "core/epc/epc_agent.h"
#include "core/epc/epc_exchange.h"
#include "core/log/cvlog.h"
#include "core/session/http.h"
#include "core/session/tls_channel.h"

namespace {

constexpr const char* kVersionQuery = "/cgi-bin/sslvpnclient?epcversionquery=cvx";
constexpr std::string_view kSecondGenerationKey = "OPSWAT_VERSION: ";
constexpr std::string_view kFirstGenerationKey = "CV_LINUX_EPC_VER: ";
// A second-generation version word is taken from at most this many characters, before the ';' cut
// and the caller's size limit apply.
constexpr size_t kMaxVersionWord = 127;
// Only this many bytes of an installed-version file are read and parsed.
constexpr size_t kVersionFileRead = 128;
// In a version.properties file, the line end after VERSION= is looked for only within this many
// characters; past them the value runs to the caller's size limit.
constexpr size_t kVersionPropertiesLine = 32;
// Each side of epcCompareVersion is cut to this many characters, which is kEpcVersionSize less its
// terminating NUL.
constexpr size_t kMaxComparedVersion = 31;
// A package larger than this is refused, and so is an answer header that has not ended by then.
constexpr size_t kMaxPackageBytes = 128u * 1024 * 1024;
constexpr size_t kMaxAnswerHead = 64u * 1024;
// A random name that already exists is retried up to this many times before createDownloadFile
// gives up.
constexpr int kTempFileAttempts = 16;

// --- version comparison ---------------------------------------------------------------------------

struct Component {
  // The number atoi reads from the component: 0 for an empty or non-numeric one, and only the
  // leading digits of one such as "3rc1".
  int value;
  bool last;  // the text ends with this component
};

// Reads the component that starts at pos and moves pos past its dot, or to the end of the text for
// the last one. For "4.10" from 0: part "4", pos 2, last false; then part "10", pos 4, last true.
// An empty text gives a single component, 0, that is last.
Component nextComponent(std::string_view text, size_t& pos) {
  const size_t dot = text.find('.', pos);
  const std::string part(text.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos));
  pos = dot == std::string_view::npos ? text.size() : dot + 1;
  return {atoi(part.c_str()), dot == std::string_view::npos};
}

// --- download -------------------------------------------------------------------------------------

struct DownloadFile {
  UniqueFd fd;
  std::string path;
};

// "/tmp/OESIS<n>.tgz" or "/tmp/EpcAgent<n>.zip", created here and now: an existing file or link of
// that name is never opened.
DownloadFile createDownloadFile(bool secondGeneration) {
  // Only a name collision (EEXIST) earns another try. Any other open failure ends the loop and
  // leaves its errno for the caller's message, and so does a failed RAND_bytes.
  for (int attempt = 0; attempt < kTempFileAttempts; ++attempt) {
    unsigned number = 0;
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&number), sizeof number) != 1) break;
    char path[64];
    snprintf(path, sizeof path, secondGeneration ? "/tmp/OESIS%u.tgz" : "/tmp/EpcAgent%u.zip", number);
    // O_EXCL makes the open fail if the name already exists in any form, and O_NOFOLLOW means a
    // symbolic link of that name is never followed. Mode 0600 leaves the file to its owner alone.
    UniqueFd fd(open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd) return {std::move(fd), path};
    if (errno != EEXIST) break;
  }
  return {};
}

// True when the answer head's status line says 200: anything else is an error page, not a package.
bool answerIsOk(std::string_view head) {
  const size_t space = head.find(' ');
  // For "HTTP/1.1 200 OK" the first space is at 8 and the four characters after it are "200 ". Any
  // other code, such as 302 or 404, is refused.
  return head.starts_with("HTTP/") && space != std::string_view::npos && head.substr(space + 1, 4) == "200 ";
}

// Copies the body of the answer whose first block is `block` into `fd`. The number of bytes written,
// or nullopt after a write failure (told to the user).
std::optional<size_t> copyPackage(SSL* conn, SecretBuffer& block, int fd) {
  // The answer head is collected across blocks until the blank line that ends it is seen.
  std::string head;
  bool inHead = true;
  size_t written = 0;
  for (;;) {
    const size_t length = block.size();
    std::string_view data = block.view();
    if (inHead) {
      // The search resumes three bytes before the old end, so a "\r\n\r\n" split across two blocks
      // (say "\r\n\r" then "\n") is still found without rescanning the whole head.
      const size_t searchFrom = head.size() >= 3 ? head.size() - 3 : 0;
      head.append(data);
      const size_t end = head.find("\r\n\r\n", searchFrom);
      if (end == std::string::npos) {
        // A block shorter than epc::kBlockSize is the last one, so a head still open at that point
        // will never end. A head longer than kMaxAnswerHead is given up too. written is still 0
        // here, so the caller sees an empty download.
        if (length < epc::kBlockSize || head.size() > kMaxAnswerHead) {
          cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "EPC: failed to download EPC agent file");
          return written;
        }
        // The whole block belongs to the head, so nothing is written this round.
        data = {};
      } else {
        inHead = false;
        if (!answerIsOk(head)) {
          cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "EPC: failed to download EPC agent file");
          return written;
        }
        // The body starts after the blank line, and its first bytes are the rest of the
        // accumulated head. data now points into head, which is why head is cleared only after the
        // write below.
        data = std::string_view(head).substr(end + 4);
      }
    }
    // The limit counts body bytes only. Going over it returns 0, which the caller treats like an
    // empty download.
    if (written + data.size() > kMaxPackageBytes) {
      cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "EPC: failed to download EPC agent file");
      return 0;
    }
    if (!data.empty() && writeFully(fd, data.data(), data.size()) != 0) {
      cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "EPC: failed to wirte the file");
      return std::nullopt;
    }
    written += data.size();
    // Cleared only after the write, because data may view head's buffer. From here on each block
    // is written straight from block.
    if (!inHead) head.clear();
    // Stops after a short block, which is taken as the end of the answer, or when reading the next
    // block fails. In both cases the bytes written so far are the result.
    if (length < epc::kBlockSize || !epc::readFirstBlock(conn, block)) return written;
  }
}

// Reads exactly size bytes from offset 0 with pread, whatever the descriptor's position after the
// writes. EINTR is retried; a file shorter than size (a read returning 0) or a read error gives
// nullopt.
std::optional<std::string> readBack(int fd, size_t size) {
  std::string bytes(size, '\0');
  size_t got = 0;
  while (got < size) {
    const ssize_t n = pread(fd, bytes.data() + got, size - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return bytes;
}

// Unpacks as the user the agent is for: a child with the invoking user's identity under sudo.
bool unpackForUser(std::string_view package, bool secondGeneration, std::string& error) {
  const SudoInvoker sudo = sudoInvoker();
  if (sudo.state == SudoState::Invalid) {
    error = "SUDO_UID does not name a usable user";
    return false;
  }
  // Without sudo, the package is unpacked in this process, with no child.
  if (sudo.state == SudoState::NotSudo) return epc::unpackAgentPackage(package, secondGeneration, error);
  // The child reports back through a string: empty means success, and a failure comes as "!" plus
  // the reason, so a failure with an empty reason still differs from success.
  const auto answer = runAsUser(sudo.user, [&] {
    std::string why;
    return epc::unpackAgentPackage(package, secondGeneration, why) ? std::string() : "!" + why;
  });
  // An absent answer means the child produced no report at all, as opposed to refusing the
  // package.
  if (!answer) {
    error = "the unpacking process failed";
    return false;
  }
  if (!answer->empty()) {
    error = answer->substr(1);
    return false;
  }
  return true;
}

}  // namespace

namespace epc {

// limit leaves room for the NUL of the caller's buffer: with versionSize 32, at most 31 characters
// are kept. The second-generation key is looked for first, so an answer that carries both keys
// counts as second generation.
VersionAnswer parseVersionAnswer(std::string_view block, int versionSize) {
  VersionAnswer answer;
  const size_t limit = versionSize > 0 ? static_cast<size_t>(versionSize) - 1 : 0;
  if (size_t at = block.find(kSecondGenerationKey); at != std::string_view::npos) {
    std::string_view rest = block.substr(at + kSecondGenerationKey.size());
    // Whitespace after the key is skipped. A key followed by nothing but whitespace, or by nothing
    // at all, is a format error.
    const size_t start = rest.find_first_not_of(" \t\r\n\v\f");
    if (start == std::string_view::npos) {
      answer.failure = "OESIS version format error";
      return answer;
    }
    rest.remove_prefix(start);
    // The word ends at whitespace, is capped at kMaxVersionWord, then is cut at ';' and finally to
    // limit. "OPSWAT_VERSION: 4.3.1;build" gives "4.3.1".
    std::string_view word = rest.substr(0, std::min(rest.find_first_of(" \t\r\n\v\f"), kMaxVersionWord));
    word = word.substr(0, word.find(';'));
    answer.ok = true;
    answer.secondGeneration = true;
    answer.version.assign(word.substr(0, limit));
    return answer;
  }
  if (size_t at = block.find(kFirstGenerationKey); at != std::string_view::npos) {
    const std::string_view rest = block.substr(at + kFirstGenerationKey.size());
    const size_t end = rest.find(';');
    // The first-generation value must end with ';' within limit characters, and no whitespace is
    // skipped. "CV_LINUX_EPC_VER: 1.0.5;" gives "1.0.5". With versionSize 32, a value of 32
    // characters before the ';' is refused rather than cut.
    if (end == std::string_view::npos || end > limit || versionSize <= 0) {
      answer.failure = "failed to retrieve epc agent version";
      return answer;
    }
    answer.ok = true;
    answer.version.assign(rest.substr(0, end));
    return answer;
  }
  answer.failure = "Version header not found";
  return answer;
}

std::string installedVersion(std::string_view content, bool secondGeneration, int versionSize) {
  // As in parseVersionAnswer, limit is versionSize - 1. It is 0 when versionSize is not positive,
  // which gives an empty version.
  const size_t limit = versionSize > 0 ? static_cast<size_t>(versionSize) - 1 : 0;
  content = content.substr(0, kVersionFileRead);
  // Anything from the first NUL byte on is ignored.
  content = content.substr(0, content.find('\0'));
  // The second-generation file holds only the version, which is taken as it stands up to limit
  // characters.
  if (secondGeneration) return std::string(content.substr(0, limit));
  const size_t at = content.find("VERSION=");
  if (at == std::string_view::npos) return {};
  // 8 is the length of "VERSION=". The value is first cut to limit, and a line end within its
  // first kVersionPropertiesLine characters ends it sooner: "VERSION=1.2.3\nX=1" gives "1.2.3".
  std::string_view value = content.substr(at + 8, limit);
  const size_t lineEnd = value.substr(0, kVersionPropertiesLine).find_first_of("\r\n");
  if (lineEnd != std::string_view::npos) value = value.substr(0, lineEnd);
  return std::string(value);
}

std::string agentPackageName(bool secondGeneration, std::string_view machine) {
  // Any machine name that begins with "x86_64" gets the 64-bit package. Every other name gets the
  // plain one, including the empty name used when uname fails.
  const bool x86_64 = machine.starts_with("x86_64");
  if (secondGeneration) return x86_64 ? "OPSWAT-Linux64.tgz" : "OPSWAT-Linux.tgz";
  return x86_64 ? "Epc_Linux_x86_64.zip" : "Epc_Linux.zip";
}

bool unpackAgentPackage(std::string_view package, bool secondGeneration, std::string& error) {
  // The whole archive is read and checked in memory before the agent directory is opened, so a
  // package that cannot be read extracts nothing.
  const Unpacked unpacked = secondGeneration ? readTarGz(package) : readZip(package);
  if (!unpacked.ok()) {
    error = unpacked.error;
    return false;
  }
  UniqueFd dir = openEpcAgentDirectory(true);
  if (!dir) {
    error = std::string("cannot open the agent directory: ") + strerror(errno);
    return false;
  }
  if (!extractMembers(dir.get(), unpacked.members, error)) return false;
  if (!secondGeneration) {
    // The file is opened with O_NOFOLLOW and checked to be a regular file, so a link of that name
    // is not followed. Adding 0111 makes it executable for owner, group and others and keeps the
    // other mode bits; a failure here is ignored.
    UniqueFd agent(openat(dir.get(), kEpcAgentProgram, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (agent && fstat(agent.get(), &st) == 0 && S_ISREG(st.st_mode))
      (void)fchmod(agent.get(), (st.st_mode & 07777) | 0111);
  }
  return true;
}

}  // namespace epc

int epcCompareVersion(const char* serverVersion, const char* localVersion) {
  // A null pointer counts as an empty version, and each side is cut to kMaxComparedVersion
  // characters before the comparison.
  const std::string_view server = std::string_view(serverVersion ? serverVersion : "").substr(0, kMaxComparedVersion);
  const std::string_view local = std::string_view(localVersion ? localVersion : "").substr(0, kMaxComparedVersion);
  size_t s = 0, l = 0;
  for (;;) {
    const Component a = nextComponent(server, s);
    const Component b = nextComponent(local, l);
    // Components are compared as numbers, so "1.10" is newer than "1.9".
    if (a.value != b.value) return a.value > b.value ? 1 : -1;
    if (a.last && b.last) return 0;
    // The side that runs out first is the older, even if the rest of the other side is zeros:
    // server "1.2" against local "1.2.0" gives -1.
    if (a.last || b.last) return a.last ? -1 : 1;
  }
}

int getEpcVersion(SSL_CTX* ctx, const char* host, const SessionToken& token, char* version,
                  int* secondGeneration, int versionSize, int timeoutSeconds) {
  // Cleared first, so every failure return leaves the generation at 0.
  if (secondGeneration) *secondGeneration = 0;
  std::string destination = host ? host : "";
  SslConnPtr conn = epc::openConnection(ctx, destination, __func__, __LINE__);
  if (!conn) return 1;
  if (!epc::sendCookieRequest(conn.get(), kVersionQuery, destination, token)) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "can't write to remote site");
    return 1;
  }
  if (!awaitAnswer(conn.get(), timeoutSeconds)) return 1;
  SecretBuffer block;
  // Only the first block is read; the version header is looked for in it alone.
  if (!epc::readFirstBlock(conn.get(), block)) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "failed to retrieve epc agent version");
    return 1;
  }
  const epc::VersionAnswer answer = epc::parseVersionAnswer(block.view(), versionSize);
  if (!answer.ok) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "%s", answer.failure);
    return 1;
  }
  // snprintf keeps at most versionSize - 1 characters and always adds the NUL. A null buffer or a
  // size that is not positive skips the copy.
  if (version && versionSize > 0) snprintf(version, static_cast<size_t>(versionSize), "%s", answer.version.c_str());
  if (secondGeneration) *secondGeneration = answer.secondGeneration ? 1 : 0;
  return 0;
}

int getEpcInstallVersion(char* version, int versionSize, int secondGeneration) {
  // Cleared up front, so every path, including the not-installed one, leaves an empty string
  // rather than stale text.
  if (version && versionSize > 0) version[0] = '\0';
  UniqueFd dir = openEpcAgentDirectory(false);
  const char* name = secondGeneration ? kEpcVersionFile : kEpcVersionPropertiesFile;
  // O_NOFOLLOW refuses a link in place of the file, and O_NONBLOCK keeps the open from waiting on
  // a FIFO of that name.
  UniqueFd file(dir ? openat(dir.get(), name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC) : -1);
  if (!file) {
    // A file there that cannot be opened (a link, say) still counts as an installed agent.
    struct stat st;
    // AT_SYMLINK_NOFOLLOW makes the existence check see a link itself, not what it points to.
    if (!dir || fstatat(dir.get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      CVLOG(CVLOG_INFO, CVLOG_EPC, "EPC Agent not installed");
      return 1;
    }
    return 0;
  }
  char content[kVersionFileRead];
  ssize_t n;
  // A single read of at most kVersionFileRead bytes, retried only on EINTR. A failed or empty read
  // gives an empty version but still returns 0.
  do {
    n = read(file.get(), content, sizeof content);
  } while (n < 0 && errno == EINTR);
  const std::string found =
      n > 0 ? epc::installedVersion(std::string_view(content, static_cast<size_t>(n)), secondGeneration != 0, versionSize)
            : std::string();
  if (version && versionSize > 0) snprintf(version, static_cast<size_t>(versionSize), "%s", found.c_str());
  if (!secondGeneration) CVLOG(CVLOG_INFO, CVLOG_EPC, "Find EPC Agent local version:%s", found.c_str());
  return 0;
}

int installEpcAgent(SSL_CTX* ctx, const char* host, const SessionToken& token, int secondGeneration,
                    int timeoutSeconds) {
  cvlogUser(CVLOG_INFO, CVLOG_GENERAL, "Installing EPC Agent...");
  std::string destination = host ? host : "";
  SslConnPtr conn = epc::openConnection(ctx, destination, __func__, __LINE__);
  if (!conn) return 1;

  utsname machine{};
  const std::string package =
      epc::agentPackageName(secondGeneration != 0, uname(&machine) == 0 ? std::string_view(machine.machine) : "");
  // The request target is "/" plus the package name, for example "/OPSWAT-Linux64.tgz".
  if (!epc::sendCookieRequest(conn.get(), "/" + package, destination, token)) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "EPC: can't write to remote site");
    return 1;
  }

  // The file is created only after the request has been sent, so a failed request leaves nothing
  // in /tmp.
  DownloadFile download = createDownloadFile(secondGeneration != 0);
  if (!download.fd) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "EPC: cannot create the download file: %s", strerror(errno));
    return 1;
  }
  // The package is of no use once unpacked, and no use at all when the download failed.
  struct Remove {
    // A reference to download.path, which is declared earlier and so outlives this guard. From
    // here on, its destructor unlinks the file on every return, success included.
    const std::string& path;
    ~Remove() { unlink(path.c_str()); }
  } removeDownload{download.path};
  cvlogUser(CVLOG_DEBUG, CVLOG_GENERAL, "EPC: download temp file path:%s", download.path.c_str());

  size_t written = 0;
  // If no answer comes, written stays 0 and the install fails below, after the connection is
  // closed.
  if (awaitAnswer(conn.get(), timeoutSeconds)) {
    SecretBuffer block;
    if (!epc::readFirstBlock(conn.get(), block)) {
      cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "EPC: failed to retrieve epc agent version");
      return 1;
    }
    const std::optional<size_t> copied = copyPackage(conn.get(), block, download.fd.get());
    if (!copied) return 1;
    written = *copied;
  }
  conn.reset();
  cvlogUser(CVLOG_DEBUG, CVLOG_GENERAL, "EPC: download package size:%ld", static_cast<long>(written));
  // Nothing of a failed or empty download is ever unpacked, let alone run.
  if (written == 0) return 1;

  // The package is read back through the descriptor that wrote it rather than reopened by path, so
  // the bytes unpacked are the bytes downloaded.
  const std::optional<std::string> bytes = readBack(download.fd.get(), written);
  std::string error;
  // The unpacking error text is logged only when the read-back succeeded; otherwise a fixed reason
  // is logged.
  if (!bytes || !unpackForUser(*bytes, secondGeneration != 0, error)) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "EPC: agent package refused: %s", bytes ? error.c_str() : "cannot read it back");
    return 1;
  }
  return 0;
}
