#include "core/profiles/profile_store.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "core/base/fd_io.h"
#include "core/base/user_files.h"
#include "core/client/settings.h"
#include "core/log/cvlog.h"
#include "core/profiles/password_protection.h"

namespace {

constexpr size_t kListStep = 10;
constexpr int kMaxPathLength = 127;
constexpr long kMtuMin = 128;
constexpr long kMtuMax = 16384;

// The profile array handed to callers: owned copies, always followed by a null entry.
class ProfileList {
 public:
  ProfileList() = default;
  ProfileList(const ProfileList&) = delete;
  ProfileList& operator=(const ProfileList&) = delete;
  ~ProfileList() { clear(); }

  CVProfile** array() {
    reserveFor(count_);
    return slots_.data();
  }
  [[nodiscard]] int count() const { return static_cast<int>(count_); }

  // Takes the copy over; an entry naming the same server, user and domain gives up its place.
  void add(CVProfile* copy) {
    for (size_t i = 0; i < count_; ++i) {
      if (profilesHaveSameUserDomainServer(slots_[i], copy)) {
        profileFree(&slots_[i]);
        slots_[i] = copy;
        return;
      }
    }
    reserveFor(count_ + 1);
    slots_[count_++] = copy;
  }

  void clear() {
    for (size_t i = 0; i < count_; ++i) profileFree(&slots_[i]);
    count_ = 0;
    std::vector<CVProfile*>().swap(slots_);
  }

 private:
  void reserveFor(size_t profiles) {
    if (slots_.size() > profiles) return;
    slots_.resize((profiles / kListStep + 1) * kListStep, nullptr);
  }

  std::vector<CVProfile*> slots_;
  size_t count_ = 0;
};

void freeTrustedCert(TrustedCert* t) {
  free(t->certificate);
  free(t);
}
using TrustedCertPtr = std::unique_ptr<TrustedCert, CDeleter<freeTrustedCert>>;

// The store's contents: written by loadProfiles and the store's setters, in the thread of the front
// end that owns the store (the command line's, or the GUI's calls through the bridge); read through
// the store's getters only.
ProfileList gProfiles;
std::vector<TrustedCertPtr> gTrustedCerts;

enum class Section { None, Profiles, Preferences, TrustedCerts, Logging };

struct SectionHeader {
  const char* text;
  Section section;
};
constexpr SectionHeader kSectionHeaders[] = {
    {"[profiles]", Section::Profiles},
    {"[preferences]", Section::Preferences},
    {"[trustedcerts]", Section::TrustedCerts},
    {"[logging]", Section::Logging},
};

Section sectionFor(const char* line) {
  for (const auto& h : kSectionHeaders)
    if (strcmp(line, h.text) == 0) return h.section;
  return Section::None;
}

const char* boolText(long value) { return value ? "true" : "false"; }

// Copies `text` into a trusted-certificate name, cut to what the record holds.
void setCertName(TrustedCert& record, std::string_view text) {
  const size_t n = std::min(text.size(), sizeof record.name - 1);
  memcpy(record.name, text.data(), n);
  record.name[n] = '\0';
}

// --- preferences ---

void applyAutoReconnect(const char* value) { gSettings.autoReconnect = strcmp(value, "true") == 0; }

void applyMtu(const char* value) {
  char* end = nullptr;
  long mtu = strtol(value, &end, 10);
  if (end == value || mtu == 0) return;
  gSettings.mtu = static_cast<int32_t>(mtu < kMtuMin ? kMtuMin : mtu > kMtuMax ? kMtuMax : mtu);
}

// A mode the host cannot run is never taken from the file.
void applyPppSync(const char* value) {
  if (strcmp(value, "true") == 0 && gClientCapabilities.syncSupported) gSettings.pppSync = 1;
  if (strcmp(value, "false") == 0 && gClientCapabilities.asyncSupported) gSettings.pppSync = 0;
}

void applyDnsMode(const char* value) { gSettings.dnsMode = cvDnsModeFromString(value); }

void applyUninstallEpc(const char* value) { gSettings.uninstallEpcOnUninstall = strcmp(value, "true") == 0; }

struct PreferenceKey {
  const char* prefix;
  void (*apply)(const char* value);
};
constexpr PreferenceKey kPreferenceKeys[] = {
    {"autoReconnect=", applyAutoReconnect}, {"mtu=", applyMtu},
    {"pppSync=", applyPppSync},             {"dnsMode=", applyDnsMode},
    {"uninstallEpcOnUninstall=", applyUninstallEpc},
};

void applyPreferenceLine(const char* line) {
  const char* eq = strchr(line, '=');
  if (!eq) return;
  for (const auto& key : kPreferenceKeys) {
    if (strncmp(line, key.prefix, strlen(key.prefix)) == 0) {
      key.apply(eq + 1);
      return;
    }
  }
}

void applyLoggingLine(char* line) {
  char* eq = strchr(line, '=');
  if (!eq) return;
  *eq = '\0';
  cvlogSetPriority(cvlogCategoryWithName(line), cvlogPriorityWithName(eq + 1));
  *eq = '=';
}

// --- loading ---

void loadProfileLine(const char* line) {
  CVLOG(CVLOG_DEBUG, CVLOG_AUTH, "%s:Profile: \"%s\"", __func__, profileTextForLog(line).c_str());
  ProfilePtr profile(profileFromString(line));
  if (!profile) return;
  addProfile(profile.get());
  if (cvlogGetPriority(CVLOG_AUTH) <= CVLOG_DEBUG) {
    CVLOG(CVLOG_DEBUG, CVLOG_AUTH, "%s:Loaded profile: %s:%s:%s:%s", __func__, profileGetUsername(profile.get()),
          profileHasPassword(profile.get()) ? "..." : "x", profileGetServer(profile.get()),
          profileGetDomain(profile.get()));
  } else {
    CVLOG(CVLOG_INFO, CVLOG_CONFIG, "Loaded profile: %s", profileGetServer(profile.get()));
  }
}

void loadTrustedCertLine(char* line) {
  CVLOG(CVLOG_DEBUG, CVLOG_AUTH, "%s:Trustedcert: \"%s\"", __func__, line);
  char* eq = strchr(line, '=');
  if (!eq) return;
  TrustedCert record{};
  setCertName(record, std::string_view(line, static_cast<size_t>(eq - line)));
  record.certificate = eq + 1;
  addTrustedCert(&record, true);
}

// Reads one line without its newline; the buffer may hold a stored password, so it is wiped when
// it is given up.
class LineReader {
 public:
  explicit LineReader(FILE* file) : file_(file) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;
  ~LineReader() { secureFree(buffer_, capacity_); }

  char* next() {
    if (buffer_) secureWipe(buffer_, capacity_);
    ssize_t n = getline(&buffer_, &capacity_, file_);
    if (n < 0) return nullptr;
    if (n > 0 && buffer_[n - 1] == '\n') buffer_[n - 1] = '\0';
    return buffer_;
  }

 private:
  FILE* file_;
  char* buffer_ = nullptr;
  size_t capacity_ = 0;
};

// --- saving ---

void appendFormat(SecretBuffer& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void appendFormat(SecretBuffer& out, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list copy;
  va_copy(copy, ap);
  int n = vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  if (n > 0) {
    const size_t old = out.size();
    out.resize(old + static_cast<size_t>(n));
    // resize keeps a NUL after the contents, so the terminator vsnprintf writes has room.
    vsnprintf(out.data() + old, static_cast<size_t>(n) + 1, format, ap);
  }
  va_end(ap);
}

bool appendProfileLine(SecretBuffer& out, CVProfile* profile) {
  MallocPtr<char> line = profileToString(profile);
  if (!line) return false;
  CVLOG(CVLOG_DEBUG, CVLOG_AUTH, "%s:Writing profile: %s", "saveProfiles", profileTextForLog(line.get()).c_str());
  out.append(std::string_view(line.get()));
  out.push_back('\n');
  secureFreeString(line.release());
  return true;
}

bool renderStore(CVProfile* defaultProfile, SecretBuffer& out) {
  out.append(std::string_view("[profiles]\n"));
  if (defaultProfile && !appendProfileLine(out, defaultProfile)) return false;
  CVProfile** profiles = gProfiles.array();
  for (int i = 0; profiles[i]; ++i) {
    if (defaultProfile && profilesHaveSameUserDomainServer(profiles[i], defaultProfile)) continue;
    if (!appendProfileLine(out, profiles[i])) return false;
  }
  appendFormat(out, "\n[preferences]\n");
  appendFormat(out, "autoReconnect=%s\n", boolText(gSettings.autoReconnect));
  appendFormat(out, "mtu=%d\n", gSettings.mtu);
  appendFormat(out, "pppSync=%s\n", boolText(gSettings.pppSync));
  appendFormat(out, "dnsMode=%s\n", cvDnsModeToString(static_cast<unsigned>(gSettings.dnsMode)));
  appendFormat(out, "uninstallEpcOnUninstall=%s\n", boolText(gSettings.uninstallEpcOnUninstall));
  appendFormat(out, "\n[trustedcerts]\n");
  for (const auto& cert : gTrustedCerts) {
    CVLOG(CVLOG_DEBUG, CVLOG_AUTH, "%s:%s=%s", "saveProfiles", cert->name, cert->certificate ? cert->certificate : "");
    appendFormat(out, "%s=%s\n", cert->name, cert->certificate ? cert->certificate : "");
  }
  appendFormat(out, "\n[logging]\n");
  for (int c = 0; c < kCvlogCategoryCount; ++c)
    appendFormat(out, "%s=%s\n", cvlogCategoryNames[c], cvlogPriorityNames[cvlogGetPriority(c)]);
  return true;
}

constexpr const char* kStoreName = ".corvantis";

// The home directory the store lives in, when the store has a usable path at all.
std::optional<UserDir> storeDir() {
  if (profile_store_internal::storePath().empty()) return std::nullopt;
  return openHomeDir();
}

// A name for the new content next to the store that nobody has taken.
UniqueFd createTempFile(const UserDir& dir, std::string& name) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    randomizeBytes(random, sizeof random);
    char suffix[16];
    snprintf(suffix, sizeof suffix, "%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2], random[3],
             random[4], random[5]);
    name = std::string(kStoreName) + "." + suffix;
    UniqueFd fd = openOwnedFile(dir.fd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL, dir.owner, S_IRUSR | S_IWUSR);
    if (fd || errno != EEXIST) return fd;
  }
  return {};
}

// The store is replaced as a whole: the new content goes to a private file next to it, which is
// renamed over the old one only once it is complete on disk. A full disk or a crash while writing
// leaves the previous profiles and trusted certificates as they were. Everything happens relative to
// the home directory's descriptor and belongs to the user the client acts for, so nothing the user
// planted there (a link, a hard link) is written through. Returns 0 or an errno value.
int replaceStore(const UserDir& dir, const SecretBuffer& content) {
  std::string temp;
  UniqueFd fd = createTempFile(dir, temp);
  if (!fd) return errno;
  auto fail = [&dir, &temp](int err) {
    unlinkat(dir.fd.get(), temp.c_str(), 0);
    return err;
  };
  if (int err = writeFully(fd.get(), content.data(), content.size())) return fail(err);
  if (fsync(fd.get()) != 0) return fail(errno);
  if (close(fd.release()) != 0) return fail(errno);
  if (renameat(dir.fd.get(), temp.c_str(), dir.fd.get(), kStoreName) != 0) return fail(errno);
  // Make the rename itself durable.
  (void)fsync(dir.fd.get());
  return 0;
}

}  // namespace

std::string profile_store_internal::storePath() {
  const char* home = getenv("HOME");
  if (!home) return {};
  char path[kMaxPathLength + 1];
  int n = snprintf(path, sizeof path, "%s/.corvantis", home);
  // A cut path would name some other file.
  if (n < 0 || n > kMaxPathLength) return {};
  return path;
}

std::string_view profile_store_internal::destinationWithoutPort(std::string_view destination) {
  if (!destination.empty() && destination.front() == '[') {
    size_t colon = destination.rfind(':');
    if (colon != std::string_view::npos && colon > 0 && destination[colon - 1] == ']')
      return destination.substr(0, colon);
    return destination;
  }
  size_t colon = destination.find(':');
  // Two or more colons without brackets: a bare IPv6 address, which carries no port.
  if (colon == std::string_view::npos || destination.find(':', colon + 1) != std::string_view::npos)
    return destination;
  return destination.substr(0, colon);
}

int profile_store_internal::trustedCertCount() { return static_cast<int>(gTrustedCerts.size()); }

const TrustedCert* profile_store_internal::trustedCert(int index) {
  return index >= 0 && static_cast<size_t>(index) < gTrustedCerts.size() ? gTrustedCerts[index].get() : nullptr;
}

CVProfile** profile_store_internal::profileList() { return gProfiles.array(); }

std::string profileStoreTextMasked(std::string_view text) {
  constexpr std::string_view kMask = "********";
  std::string out;
  out.reserve(text.size());
  Section section = Section::None;
  while (!text.empty()) {
    const size_t eol = text.find('\n');
    const std::string line(text.substr(0, eol));
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    // The loader's view of the line decides what it is; a "|" line out of its section may still be a
    // profile someone moved, so its password is masked too.
    bool entry = false;
    if (const Section next = sectionFor(line.c_str()); next != Section::None)
      section = next;
    else
      entry = section != Section::None;
    const bool profileLine = (entry && section == Section::Profiles) || line.find('|') != std::string::npos;
    out += profileLine ? profileTextMasked(line, kMask) : line;
    if (eol != std::string_view::npos) out += '\n';
  }
  return out;
}

CVProfile** loadProfiles(int* count) {
  CVLOG(CVLOG_TRACE, CVLOG_AUTH, "%s:%d", __func__, __LINE__);
  CVLOG(CVLOG_INFO, CVLOG_CONFIG, "%s", "Loading saved profiles...");
  freeProfiles();

  const std::optional<UserDir> dir = storeDir();
  if (!dir) return nullptr;
  UniqueFd fd = openOwnedFile(dir->fd.get(), kStoreName, O_RDONLY, dir->owner);
  UniqueFile file(fd ? fdopen(fd.get(), "r") : nullptr);
  if (!file) return nullptr;
  (void)fd.release();

  Section section = Section::None;
  LineReader reader(file.get());
  while (char* line = reader.next()) {
    // Only a line that is exactly one of the headers switches sections. Saved entries may start
    // with "[" themselves (a server or trusted destination such as "[fe80::1%eth0]:443"); read as
    // a header, such a line would drop itself and every later entry of its section, and the next
    // save would delete them from disk.
    if (const Section next = sectionFor(line); next != Section::None) {
      section = next;
      continue;
    }
    switch (section) {
      case Section::Profiles:
        if (*line) loadProfileLine(line);
        break;
      case Section::TrustedCerts:
        if (*line) loadTrustedCertLine(line);
        break;
      case Section::Preferences:
        CVLOG(CVLOG_DEBUG, CVLOG_CONFIG, "%s:Preference: \"%s\"", __func__, line);
        applyPreferenceLine(line);
        break;
      case Section::Logging:
        CVLOG(CVLOG_DEBUG, CVLOG_CONFIG, "%s:Logging: \"%s\"", __func__, line);
        applyLoggingLine(line);
        break;
      case Section::None:
        break;
    }
  }
  file.reset();

  CVLOG(CVLOG_INFO, CVLOG_CONFIG, "%s", "Done.");
  if (count) *count = gProfiles.count();
  CVLOG(CVLOG_DEBUG, CVLOG_CONFIG, "%s:autoReconnect = %s", __func__, boolText(gSettings.autoReconnect));
  CVLOG(CVLOG_DEBUG, CVLOG_CONFIG, "%s:mtu = %d", __func__, gSettings.mtu);
  CVLOG(CVLOG_DEBUG, CVLOG_CONFIG, "%s:pppSync = %s", __func__, boolText(gSettings.pppSync));
  return gProfiles.array();
}

bool saveProfiles(CVProfile* defaultProfile) {
  CVLOG(CVLOG_TRACE, CVLOG_AUTH, "%s:%d", __func__, __LINE__);
  cvlogUser(CVLOG_INFO, CVLOG_GENERAL, "Saving profiles/preferences...");
  if (defaultProfile) {
    addProfile(defaultProfile);
    CVLOG(CVLOG_DEBUG, CVLOG_AUTH, "%s:%s", __func__, "Added default profile");
  }

  const std::string path = profile_store_internal::storePath();
  CVLOG(CVLOG_DEBUG, CVLOG_AUTH, "%s:Opening %s\n", __func__, path.c_str());
  int err = path.empty() ? ENAMETOOLONG : 0;
  std::optional<UserDir> dir;
  if (!err) {
    errno = 0;
    if (!(dir = openHomeDir())) err = errno ? errno : EPERM;
  }
  if (!err) {
    SecretBuffer content;
    err = renderStore(defaultProfile, content) ? replaceStore(*dir, content) : ENOMEM;
  }
  if (err) {
    cvlogUser(CVLOG_ERROR, CVLOG_GENERAL, "Error saving profiles/preferences: %s", strerror(err));
    return false;
  }
  CVLOG(CVLOG_DEBUG, CVLOG_AUTH, "%s:Closing %s\n", __func__, path.c_str());
  cvlogUser(CVLOG_INFO, CVLOG_GENERAL, "Done saving profiles/preferences");
  return true;
}

void addProfile(CVProfile* profile) {
  if (!profile) return;
  CVProfile* copy = profileCopy(profile);
  if (copy) gProfiles.add(copy);
}

void freeProfiles() {
  gProfiles.clear();
  std::vector<TrustedCertPtr>().swap(gTrustedCerts);
}

int deleteAllSavedProfiles() {
  CVLOG(CVLOG_INFO, CVLOG_GENERAL, "%s", "Deleting saved profiles");
  int result = 0;
  if (const std::optional<UserDir> dir = storeDir();
      dir && unlinkat(dir->fd.get(), kStoreName, 0) != 0 && errno != ENOENT)
    result = -1;
  freeProfiles();
  return result;
}

void addTrustedCert(TrustedCert* record, bool copy) {
  if (!record) return;
  TrustedCertPtr owned;
  if (!copy) owned.reset(record);
  for (auto& entry : gTrustedCerts) {
    if (strcasecmp(entry->name, record->name) != 0) continue;
    char* certificate = copy ? (record->certificate ? strdup(record->certificate) : nullptr)
                             : std::exchange(record->certificate, nullptr);
    if (record->certificate && !certificate) return;
    free(entry->certificate);
    entry->certificate = certificate;
    return;
  }
  if (copy) {
    owned.reset(static_cast<TrustedCert*>(calloc(1, sizeof(TrustedCert))));
    if (!owned) return;
    setCertName(*owned, std::string_view(record->name, strnlen(record->name, sizeof record->name)));
    owned->certificate = record->certificate ? strdup(record->certificate) : nullptr;
    if (record->certificate && !owned->certificate) return;
  }
  if (gTrustedCerts.size() == gTrustedCerts.capacity()) gTrustedCerts.reserve(gTrustedCerts.size() + kListStep);
  gTrustedCerts.push_back(std::move(owned));
}

void SetTrustedCert(const char* destination, const char* certificate) {
  if (!destination || !certificate) return;
  TrustedCert record{};
  setCertName(record, profile_store_internal::destinationWithoutPort(destination));
  record.certificate = const_cast<char*>(certificate);
  // Same host (ignoring case): the entry takes the new certificate; otherwise a new entry.
  addTrustedCert(&record, true);
}

bool IsDestTrusted(const char* destination, const char* certificate) {
  if (!destination || !certificate) return false;
  TrustedCert host{};
  setCertName(host, profile_store_internal::destinationWithoutPort(destination));
  for (const auto& entry : gTrustedCerts) {
    if (strcmp(entry->name, host.name) == 0 && entry->certificate && strcmp(entry->certificate, certificate) == 0)
      return true;
  }
  return false;
}
