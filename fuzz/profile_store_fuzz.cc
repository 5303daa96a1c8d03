// The per-user store (~/.corvantis): loading a file any program may have written, saving, and
// loading again.
//
// The input is a list of lines, so seeds can be written by hand:
//   "F<line>"                           a line of the file on disk before the first load
//   "T<destination>\t<certificate>"     the user trusts a certificate always (SetTrustedCert)
//   "P<server>\t<user>\t<password>\t<domain>"   a profile is added
//   "D<server>\t<user>\t<password>\t<domain>"   the default profile of the save
//   "S<mtu>\t<pppSync>\t<dnsMode>\t<autoReconnect>\t<uninstallEpc>"   preferences
//
// Properties:
//  - whatever the file held, what loads saves to a text that loads and saves again to the same
//    text (the store reaches a fixed point in one save);
//  - the text a diagnostic report shows has every stored password masked, server and domain kept;
//  - after any trusted certificates, profiles and preferences are added, a save and a load give
//    back exactly the lists and preferences the process held: nothing is lost, reordered or changed
//    (values the line forms cannot carry, such as a line break or a "|" in a profile field, are
//    left out of the input).
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/client/settings.h"
#include "core/log/cvlog.h"
#include "core/profiles/profile.h"
#include "core/profiles/profile_store.h"
#include "fuzz/fuzz_support.h"

namespace {

std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == sep) out.emplace_back();
    else out.back() += c;
  }
  return out;
}

// What the process holds: the profile list, the trusted certificates, the preferences and the log
// thresholds.
struct Snapshot {
  std::vector<std::string> profiles;  // server, user, domain and password, joined by NUL bytes
  std::vector<std::string> certs;     // name, "=", certificate
  std::string prefs;
  bool operator==(const Snapshot&) const = default;
};

std::string profileKey(CVProfile* p) {
  return std::string(profileGetServer(p)) + '\0' + profileGetUsername(p) + '\0' + profileGetDomain(p) + '\0' +
         std::string(profileGetPlaintextPassword(p).view());
}

Snapshot held() {
  Snapshot s;
  CVProfile** list = profile_store_internal::profileList();
  for (int i = 0; list[i]; ++i) s.profiles.push_back(profileKey(list[i]));
  for (int i = 0; i < profile_store_internal::trustedCertCount(); ++i) {
    const TrustedCert* t = profile_store_internal::trustedCert(i);
    FUZZ_CHECK(t != nullptr && memchr(t->name, '\0', sizeof t->name) != nullptr);
    s.certs.push_back(std::string(t->name) + "=" + (t->certificate ? t->certificate : ""));
  }
  s.prefs = std::to_string(gSettings.autoReconnect) + "," + std::to_string(gSettings.mtu) + "," +
            std::to_string(gSettings.pppSync) + "," + std::to_string(gSettings.dnsMode) + "," +
            std::to_string(gSettings.uninstallEpcOnUninstall);
  for (int c = 0; c < kCvlogCategoryCount; ++c) s.prefs += "," + std::to_string(cvlogGetPriority(c));
  return s;
}

void checkSame(const Snapshot& got, const Snapshot& want, int line) {
  if (got == want) return;
  auto show = [](const Snapshot& s) {
    return "profiles " + fuzzsupport::show(s.profiles) + " certs " + fuzzsupport::show(s.certs) + " prefs " + s.prefs;
  };
  fuzzsupport::fail("the store holds what was saved", __FILE__, line, show(got) + "\n  vs\n  " + show(want));
}

// The store's text as a diagnostic report shows it: every stored password masked, nothing else.
void checkMasked(const std::string& saved) {
  const std::vector<std::string> lines = split(saved, '\n');
  const std::vector<std::string> masked = split(profileStoreTextMasked(saved), '\n');
  FUZZ_CHECK_EQ(masked.size(), lines.size());
  bool inProfiles = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].empty() && lines[i][0] == '[' && lines[i].back() == ']' && lines[i].find('|') == std::string::npos)
      inProfiles = lines[i] == "[profiles]";
    const std::vector<std::string> fields = split(lines[i], '|');
    if (inProfiles && fields.size() == 4 && fields[2] != "x") {
      // The user name may be masked as well (for a bracketed server the masker also covers where
      // the older ":" form would have its password); server and domain stay.
      const std::vector<std::string> got = split(masked[i], '|');
      FUZZ_CHECK_EQ(got.size(), size_t{4});
      FUZZ_CHECK_EQ(got[0], fields[0]);
      FUZZ_CHECK(got[1] == fields[1] || got[1] == "********");
      FUZZ_CHECK_EQ(got[2], std::string("********"));
      FUZZ_CHECK_EQ(got[3], fields[3]);
    } else if (lines[i].find('|') == std::string::npos) {
      FUZZ_CHECK_EQ(masked[i], lines[i]);
    }
  }
}

// Saves, returns the text written.
std::string save(CVProfile* defaultProfile, const std::string& path) {
  FUZZ_CHECK(saveProfiles(defaultProfile));
  return readFile(path);
}

CVProfile** load() {
  int count = -1;
  CVProfile** list = loadProfiles(&count);
  FUZZ_CHECK(list != nullptr);
  int n = 0;
  while (list[n]) ++n;
  FUZZ_CHECK_EQ(count, n);
  return list;
}

// A field as the line forms can carry it.
std::string carried(std::string s, const char* notAllowed) {
  std::erase_if(s, [&](char c) { return c == '\n' || c == '\0' || strchr(notAllowed, c) != nullptr; });
  return s;
}

ProfilePtr makeProfile(const std::vector<std::string>& f) {
  auto field = [&](size_t i) {
    std::string s = i < f.size() ? carried(f[i], "|") : std::string();
    return s == "x" ? std::string() : s;  // "x" stands for an empty field
  };
  ProfilePtr p(profileNew());
  FUZZ_CHECK(p != nullptr);
  profileSetServer(p.get(), field(0).c_str());
  profileSetUsername(p.get(), field(1).c_str());
  profileSetDomain(p.get(), field(3).c_str());
  profileSetPlaintextPassword(p.get(), field(2).c_str());
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string home = [] {
    fuzzsupport::quietStdout();
    // A private HOME on a memory file system where there is one: every save syncs the file.
    std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    dir += "/cvfuzz-store.XXXXXX";
    if (!mkdtemp(dir.data())) abort();
    setenv("HOME", dir.c_str(), 1);
    atexit([] {
      const char* h = getenv("HOME");
      if (!h) return;
      unlink((std::string(h) + "/.corvantis").c_str());
      rmdir(h);
    });
    return dir;
  }();
  const std::string path = home + "/.corvantis";

  // A fresh process as far as the store is concerned.
  freeProfiles();
  initGlobalSettings();
  initClientCapabilities();
  cvlogSetAllPriorities(CVLOG_INFO);
  profileSetUid(1000);
  unlink(path.c_str());

  const std::vector<std::string> lines = split(std::string(reinterpret_cast<const char*>(data), size), '\n');
  std::string file;
  for (const std::string& line : lines)
    if (!line.empty() && line[0] == 'F') file += line.substr(1) + "\n";

  // Whatever the file holds reaches a fixed point in one save.
  if (!file.empty()) {
    {
      std::ofstream out(path, std::ios::binary);
      out << file;
    }
    load();
    const Snapshot loaded = held();
    const std::string first = save(nullptr, path);
    load();
    checkSame(held(), loaded, __LINE__);
    FUZZ_CHECK_EQ(save(nullptr, path), first);
  }

  // Changes on top, saved and loaded back.
  ProfilePtr defaultProfile;
  for (const std::string& line : lines) {
    if (line.empty()) continue;
    const std::vector<std::string> f = split(line.substr(1), '\t');
    switch (line[0]) {
      case 'T': {
        // The name is cut at its first "=" when read, and a line ends the entry.
        const std::string destination = carried(f[0], "="), certificate = carried(f.size() > 1 ? f[1] : "", "");
        SetTrustedCert(destination.c_str(), certificate.c_str());
        // The entry for the host (the first one of that name in any case) now has this certificate,
        // and the destination, with any port, is trusted with it when the names match exactly.
        std::string name(profile_store_internal::destinationWithoutPort(destination));
        name = name.substr(0, kTrustedCertNameSize - 1);
        bool found = false;
        for (int i = 0; i < profile_store_internal::trustedCertCount() && !found; ++i) {
          const TrustedCert* t = profile_store_internal::trustedCert(i);
          if (strcasecmp(t->name, name.c_str()) != 0) continue;
          found = true;
          FUZZ_CHECK_EQ(std::string(t->certificate ? t->certificate : ""), certificate);
          FUZZ_CHECK_EQ(IsDestTrusted(destination.c_str(), certificate.c_str()), name == t->name);
        }
        FUZZ_CHECK(found);
        break;
      }
      case 'P':
        addProfile(makeProfile(f).get());
        break;
      case 'D':
        defaultProfile = makeProfile(f);
        break;
      case 'S': {
        auto number = [&](size_t i) { return i < f.size() ? atoi(f[i].c_str()) : 0; };
        gSettings.mtu = std::clamp(number(0), 128, 16384);
        gSettings.pppSync = number(1) & 1;
        gSettings.dnsMode = std::clamp(number(2), 0, 2);
        gSettings.autoReconnect = number(3) & 1;
        gSettings.uninstallEpcOnUninstall = number(4) & 1;
        break;
      }
      default:
        break;
    }
  }
  // The save adds the default profile and writes it first.
  if (defaultProfile) addProfile(defaultProfile.get());
  Snapshot want = held();
  if (defaultProfile) {
    const std::string key = profileKey(defaultProfile.get());
    CVProfile** list = profile_store_internal::profileList();
    for (int i = 0; list[i]; ++i) {
      if (!profilesHaveSameUserDomainServer(list[i], defaultProfile.get())) continue;
      want.profiles.erase(want.profiles.begin() + i);
      want.profiles.insert(want.profiles.begin(), key);
      break;
    }
  }
  const std::string saved = save(defaultProfile.get(), path);
  checkMasked(saved);
  load();
  checkSame(held(), want, __LINE__);
  FUZZ_CHECK_EQ(save(nullptr, path), saved);
  return 0;
}
