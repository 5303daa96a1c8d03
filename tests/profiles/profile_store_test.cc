/*
 * Tests the profile store: reading the ".corvantis" file under HOME into profiles, preferences,
 * log levels and trusted certificates, writing them back, and the text helpers for trusted
 * destinations and diagnostic reports. Each fixture test points HOME at a fresh temporary
 * directory, resets the global settings and client capabilities, and fixes the profile uid at 1000
 * so the uid part of every password key is known. Most tests write raw store text with writeStore,
 * read it through load() as "server/user/domain" strings, or call saveProfiles and compare the
 * exact file text. gSettings, the trusted-certificate table and the log priorities are globals
 * shared with the code under test, so the table-driven loops reset them by hand before each case.
 */
#include "core/profiles/profile_store.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/client/settings.h"
#include "core/log/cvlog.h"
#include "tests/support/local_users.h"
#include "tests/support/temp_dir.h"

namespace {

using profile_store_internal::destinationWithoutPort;

class ProfileStoreTest : public ::testing::Test {
 protected:
  // HOME is set first, so every later store read or write in the test goes to the temporary
  // directory rather than the real home.
  void SetUp() override {
    setenv("HOME", home.path().c_str(), 1);
    initGlobalSettings();
    initClientCapabilities();
    profileSetUid(1000);
  }
  // freeProfiles also empties the trusted-certificate table, as the trusted-destination test
  // shows, so no test sees another's profiles or trust.
  void TearDown() override { freeProfiles(); }

  std::string storeFile() const { return home.file(".corvantis"); }
  void writeStore(const std::string& content) const { home.write(".corvantis", content); }
  std::string store() const { return readFile(storeFile()); }

  // Loads and returns "server/user/domain" per profile.
  std::vector<std::string> load() {
    // Starting at -1 lets the check below catch a loadProfiles that returns entries without
    // setting the count.
    int count = -1;
    CVProfile** profiles = loadProfiles(&count);
    std::vector<std::string> out;
    // A null array means the store file could not be read; the "<no file>" marker keeps that apart
    // from a file holding no profiles, which gives an empty vector.
    if (!profiles) return {"<no file>"};
    // The returned array ends at its first null pointer, so that terminator is what bounds the
    // loop, not the count.
    for (int i = 0; profiles[i]; ++i) {
      out.push_back(std::string(profileGetServer(profiles[i])) + "/" + profileGetUsername(profiles[i]) + "/" +
                    profileGetDomain(profiles[i]));
    }
    EXPECT_EQ(count, static_cast<int>(out.size()));
    return out;
  }

  // Lists the temporary home without "." and "..", so a save test can check that no temporary file
  // was left next to the store.
  std::vector<std::string> dirEntries() const {
    std::vector<std::string> names;
    if (DIR* d = opendir(home.path().c_str())) {
      while (dirent* e = readdir(d))
        if (std::string name = e->d_name; name != "." && name != "..") names.push_back(name);
      closedir(d);
    }
    return names;
  }

  TempDir home;
};

// The password is set after server, user and domain; a null password leaves the profile without
// one, which the text form writes as "x".
ProfilePtr makeProfile(const char* server, const char* user, const char* domain, const char* password = nullptr) {
  ProfilePtr p(profileNew());
  profileSetServer(p.get(), server);
  profileSetUsername(p.get(), user);
  profileSetDomain(p.get(), domain);
  profileSetPlaintextPassword(p.get(), password);
  return p;
}

using Lines = std::vector<std::string>;

// A missing store is reported only by the null return: the count keeps the caller's 42.
TEST_F(ProfileStoreTest, MissingFileGivesNullAndLeavesCount) {
  int count = 42;
  EXPECT_EQ(loadProfiles(&count), nullptr);
  EXPECT_EQ(count, 42);
}

// Each case rewrites the whole file and checks which lines become profiles: lines before any
// header are ignored; duplicates are matched ignoring case and the later line wins with its own
// casing; only known headers switch sections, so "[2001:db8::1]:443|..." stays an entry and
// "[foo]" is a malformed entry that is skipped; lines under [logging] never become profiles; the
// older colon form still parses.
TEST_F(ProfileStoreTest, SectionsDecideWhatLoads) {
  struct Case {
    const char* name;
    const char* file;
    Lines want;
  };
  const Case kCases[] = {
      {"no headers loads nothing", "vpn|alice|x|D\nmtu=1400\n", {}},
      {"duplicates: later line wins",
       "[profiles]\nVPN.example.com|Alice|x|D\nvpn.example.com|alice|x|d\n",
       {"vpn.example.com/alice/d"}},
      {"only the known headers switch sections: [foo] is a (malformed) entry",
       "[profiles]\n[2001:db8::1]:443|bob|x|D\n\n[foo]\nvpn|carol|x|D\n[logging]\nx|y|x|z\n[profiles]\nlast|dave|x|D\n",
       {"[2001:db8::1]:443/bob/D", "vpn/carol/D", "last/dave/D"}},
      {"malformed lines are skipped", "[profiles]\nvpn|alice\nok|bob|x|D\n", {"ok/bob/D"}},
      {"old colon form", "[profiles]\nvpn:alice:x:D\n", {"vpn/alice/D"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The mtu is reset and checked after each load, proving that the "mtu=1400" line outside
    // [preferences] is not applied.
    gSettings.mtu = 1280;
    writeStore(c.file);
    EXPECT_EQ(load(), c.want);
    EXPECT_EQ(gSettings.mtu, 1280);
  }
}

// The loaded mtu is clamped to the range 128..16384: "100" and "-5" become 128, "20000" and an
// overflowing number become 16384, while "0" and non-numeric text leave the prior 1280.
TEST_F(ProfileStoreTest, MtuLimits) {
  struct Case {
    const char* value;
    int want;
  };
  constexpr Case kCases[] = {{"100", 128},  {"20000", 16384}, {"0", 1280},  {"abc", 1280},
                             {"1400", 1400}, {"-5", 128},      {"128", 128}, {"99999999999999999999", 16384}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    gSettings.mtu = 1280;
    writeStore(std::string("[preferences]\nmtu=") + c.value + "\n");
    load();
    EXPECT_EQ(gSettings.mtu, c.want);
  }
}

// "true" sets pppSync only when the host supports sync, "false" clears it only when async is
// supported; any other text leaves the old value, so "yes" keeps 1.
TEST_F(ProfileStoreTest, PppSyncHonoursCapabilities) {
  struct Case {
    const char* name;
    int sync, async;
    uint8_t before;
    const char* value;
    uint8_t want;
  };
  constexpr Case kCases[] = {
      {"true with sync", 1, 1, 0, "true", 1},
      {"true on async-only host", 0, 1, 0, "true", 0},
      {"false with async", 1, 1, 1, "false", 0},
      {"false on sync-only host", 1, 0, 1, "false", 1},
      {"other text", 1, 1, 1, "yes", 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Capabilities are globals read during the load, so each case sets both before writing the
    // file.
    gClientCapabilities.syncSupported = c.sync;
    gClientCapabilities.asyncSupported = c.async;
    gSettings.pppSync = c.before;
    writeStore(std::string("[preferences]\npppSync=") + c.value + "\n");
    load();
    EXPECT_EQ(gSettings.pppSync, c.want);
  }
}

// Unknown preference lines such as "bogus" are ignored, dnsMode "onlyLocal" maps to 2, and a
// logging line with an unknown category or an unknown level is skipped, so dns keeps the info
// priority set beforehand.
TEST_F(ProfileStoreTest, OtherPreferencesAndLogLevels) {
  gSettings.autoReconnect = 1;
  writeStore(
      "[preferences]\nautoReconnect=false\ndnsMode=onlyLocal\nuninstallEpcOnUninstall=true\nbogus\n"
      "[logging]\ngeneral=debug\nauth=error\nnosuch=trace\ndns=nosuch\n");
  // Setting every priority to info first gives a known value to compare the untouched categories
  // against.
  cvlogSetAllPriorities(CVLOG_INFO);
  load();
  EXPECT_EQ(gSettings.autoReconnect, 0);
  EXPECT_EQ(gSettings.dnsMode, 2);
  EXPECT_EQ(gSettings.uninstallEpcOnUninstall, 1);
  EXPECT_EQ(cvlogGetPriority(CVLOG_GENERAL), CVLOG_DEBUG);
  EXPECT_EQ(cvlogGetPriority(CVLOG_AUTH), CVLOG_ERROR);
  EXPECT_EQ(cvlogGetPriority(CVLOG_DNS), CVLOG_INFO);

  // An unrecognised dnsMode does not keep the earlier 2 but resets the mode to 0.
  writeStore("[preferences]\ndnsMode=whatever\n");
  load();
  EXPECT_EQ(gSettings.dnsMode, 0);
}

// Pins the exact saved layout: [profiles], [preferences], [trustedcerts] and [logging] in that
// order, each later one after a blank line, the trusted host written without its port, and every
// log category listed with its level name. The default profile given to saveProfiles is written
// even though it was never added to the list.
TEST_F(ProfileStoreTest, SaveWritesTheFormatAndReadsBack) {
  gSettings.mtu = 1400;
  gSettings.pppSync = 1;
  gSettings.dnsMode = 1;
  cvlogSetAllPriorities(CVLOG_INFO);
  cvlogSetPriority(CVLOG_DNS, CVLOG_TRACE);
  auto def = makeProfile("10.0.0.1", "alice", "LocalDomain", "secret");
  SetTrustedCert("10.0.0.1:4433", "SHA1[AA:BB]");
  ASSERT_TRUE(saveProfiles(def.get()));

  EXPECT_EQ(store(),
            "[profiles]\n"
            "10.0.0.1|alice|C6F48E4E8F4348C9|LocalDomain\n"
            "\n[preferences]\n"
            "autoReconnect=true\nmtu=1400\npppSync=true\ndnsMode=onlyRemote\nuninstallEpcOnUninstall=false\n"
            "\n[trustedcerts]\n"
            "10.0.0.1=SHA1[AA:BB]\n"
            "\n[logging]\n"
            "general=info\nconnect=info\nauth=info\ntraffic=info\nrouting=info\ndns=trace\nhttps=info\n"
            "jni=info\ngui=info\nconfig=info\nepc=info\n");

  // Profiles, trust and settings are all cleared before the reload, so each value checked below
  // must have come from the file.
  freeProfiles();
  initGlobalSettings();
  int count = 0;
  CVProfile** profiles = loadProfiles(&count);
  ASSERT_NE(profiles, nullptr);
  ASSERT_EQ(count, 1);
  EXPECT_EQ(std::string(profileGetPlaintextPassword(profiles[0]).view()), "secret");
  // With one profile loaded, the entry after it is the null terminator.
  EXPECT_EQ(profiles[1], nullptr);
  EXPECT_EQ(gSettings.mtu, 1400);
  EXPECT_EQ(gSettings.dnsMode, 1);
  EXPECT_TRUE(IsDestTrusted("10.0.0.1", "SHA1[AA:BB]"));
}

// The default goes first, and a listed profile with the same server, user and domain ignoring case
// ("b.example.com/bob/D" against "B.EXAMPLE.COM/Bob/d") is left out, so it appears once, with the
// default's casing.
TEST_F(ProfileStoreTest, DefaultProfileFirstAndOnlyOnce) {
  auto a = makeProfile("a.example.com", "alice", "D");
  auto b = makeProfile("b.example.com", "bob", "D");
  auto c = makeProfile("c.example.com", "carol", "D");
  addProfile(a.get());
  addProfile(b.get());
  addProfile(c.get());
  auto def = makeProfile("B.EXAMPLE.COM", "Bob", "d", "pw");
  ASSERT_TRUE(saveProfiles(def.get()));
  EXPECT_EQ(load(), (Lines{"B.EXAMPLE.COM/Bob/d", "a.example.com/alice/D", "c.example.com/carol/D"}));

  // Without a default the list order is kept; a profile for a listed connection takes its place.
  freeProfiles();
  addProfile(a.get());
  addProfile(b.get());
  addProfile(c.get());
  addProfile(def.get());
  // With no default, def replaces the matching entry b at b's position instead of being appended.
  ASSERT_TRUE(saveProfiles(nullptr));
  EXPECT_EQ(load(), (Lines{"a.example.com/alice/D", "B.EXAMPLE.COM/Bob/d", "c.example.com/carol/D"}));
}

// Twenty-five entries force the in-memory array to grow; load() checks both the null terminator
// and the count.
TEST_F(ProfileStoreTest, ManyProfilesKeepTheArrayTerminated) {
  for (int i = 0; i < 25; ++i) {
    std::string server = "vpn" + std::to_string(i);
    auto p = makeProfile(server.c_str(), "u", "D");
    addProfile(p.get());
  }
  ASSERT_TRUE(saveProfiles(nullptr));
  EXPECT_EQ(load().size(), 25u);
}

TEST_F(ProfileStoreTest, FileIsPrivateAndNotFollowedThroughALink) {
  // Under umask 022 a plain create would give 0644, so the 0600 result shows that the save sets
  // the mode itself.
  umask(022);
  ASSERT_TRUE(saveProfiles(nullptr));
  struct stat st;
  ASSERT_EQ(stat(storeFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // An older file readable by others is replaced by a private one.
  ASSERT_EQ(chmod(storeFile().c_str(), 0644), 0);
  ASSERT_TRUE(saveProfiles(nullptr));
  ASSERT_EQ(stat(storeFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A link in place of the store is replaced, never written through.
  std::string victim = home.write("victim", "untouched\n");
  ASSERT_EQ(unlink(storeFile().c_str()), 0);
  ASSERT_EQ(symlink(victim.c_str(), storeFile().c_str()), 0);
  ASSERT_TRUE(saveProfiles(nullptr));
  EXPECT_EQ(readFile(victim), "untouched\n");
  ASSERT_EQ(lstat(storeFile().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

// A save that cannot complete must leave the previous store exactly as it was, and no stray file.
TEST_F(ProfileStoreTest, FailedSaveKeepsTheOldFile) {
  const std::string old = "[profiles]\nold.example.com|alice|x|D\n";
  auto p = makeProfile("new.example.com", "bob", "D");
  struct Case {
    const char* name;
    int resource;
    rlim_t limit;
  };
  // File size: the new content cannot be written (as on a full disk). Descriptors: the temporary
  // file cannot be created.
  const Case kCases[] = {{"write fails", RLIMIT_FSIZE, 64}, {"create fails", RLIMIT_NOFILE, 0}};
  // Ignoring SIGXFSZ makes a write past RLIMIT_FSIZE fail with an error instead of killing the
  // test process.
  signal(SIGXFSZ, SIG_IGN);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    writeStore(old);
    rlimit saved;
    ASSERT_EQ(getrlimit(c.resource, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = c.limit;
    // Only rlim_cur is lowered and the hard limit is kept, so the saved limit can be restored
    // without privilege.
    ASSERT_EQ(setrlimit(c.resource, &low), 0);
    bool ok = saveProfiles(p.get());
    // The limit is restored before any check, because reading the store or listing the directory
    // needs a descriptor, which RLIMIT_NOFILE 0 would deny.
    ASSERT_EQ(setrlimit(c.resource, &saved), 0);
    EXPECT_FALSE(ok);
    EXPECT_EQ(store(), old);
    EXPECT_EQ(dirEntries(), Lines{".corvantis"});
  }
  // The list is unchanged by the failure and the next save succeeds.
  ASSERT_TRUE(saveProfiles(nullptr));
  EXPECT_EQ(load(), Lines{"new.example.com/bob/D"});
}

// Deleting removes the file and empties the trusted-certificate table; a second delete with
// nothing on disk still returns 0, and a later load reports no file.
TEST_F(ProfileStoreTest, DeleteAllSavedProfiles) {
  auto p = makeProfile("vpn", "alice", "D");
  ASSERT_TRUE(saveProfiles(p.get()));
  EXPECT_EQ(deleteAllSavedProfiles(), 0);
  EXPECT_NE(access(storeFile().c_str(), F_OK), 0);
  EXPECT_EQ(profile_store_internal::trustedCertCount(), 0);
  EXPECT_EQ(deleteAllSavedProfiles(), 0);  // nothing left to delete
  EXPECT_EQ(load(), Lines{"<no file>"});
}

// Only a port after a host name, an IPv4 address or a closing bracket is cut; a bare IPv6 address
// has several colons and is returned whole.
TEST(TrustedDestination, WithoutPort) {
  struct Case {
    const char* in;
    const char* want;
  };
  constexpr Case kCases[] = {
      {"vpn.example.com:4433", "vpn.example.com"},
      {"vpn.example.com", "vpn.example.com"},
      {"[2001:db8::1]:4433", "[2001:db8::1]"},
      {"[2001:db8::1]", "[2001:db8::1]"},
      {"2001:db8::1", "2001:db8::1"},  // bare IPv6: no port to cut
      {"10.0.0.1:443", "10.0.0.1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(destinationWithoutPort(c.in), c.want);
  }
}

// Trust is saved per host without its port, and after freeProfiles it is gone until the file is
// loaded again.
TEST_F(ProfileStoreTest, TrustedCertForAnyPortOfTheSameHostOnly) {
  SetTrustedCert("vpn.example.com:4433", "SHA1[AA:BB]");
  SetTrustedCert("[2001:db8::1]:4433", "SHA1[CC:DD]");
  ASSERT_TRUE(saveProfiles(nullptr));
  EXPECT_NE(store().find("\n[trustedcerts]\nvpn.example.com=SHA1[AA:BB]\n[2001:db8::1]=SHA1[CC:DD]\n"),
            std::string::npos);

  freeProfiles();
  EXPECT_FALSE(IsDestTrusted("vpn.example.com", "SHA1[AA:BB]"));
  load();
  struct Case {
    const char* dest;
    const char* cert;
    bool want;
  };
  // A lookup strips the port and then compares the whole host, so longer or shorter names sharing
  // a prefix or suffix do not match, and an IPv6 host needs its brackets.
  constexpr Case kCases[] = {
      {"vpn.example.com:4433", "SHA1[AA:BB]", true},
      {"vpn.example.com:443", "SHA1[AA:BB]", true},
      {"vpn.example.com", "SHA1[AA:BB]", true},
      {"vpn.example.com:443", "SHA1[AA:BC]", false},
      {"vpn.example.com.attacker.net", "SHA1[AA:BB]", false},
      {"vpn.example.co", "SHA1[AA:BB]", false},
      {"[2001:db8::1]:443", "SHA1[CC:DD]", true},
      {"[2001:db8::1]", "SHA1[CC:DD]", true},
      {"[2001:db8::1]:443", "SHA1[AA:BB]", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.dest);
    EXPECT_EQ(IsDestTrusted(c.dest, c.cert), c.want);
  }
}

TEST_F(ProfileStoreTest, TrustingAgainReplacesOnlyThatHost) {
  SetTrustedCert("10.0.0.1:443", "SHA1[01]");
  SetTrustedCert("10.0.0.12:443", "SHA1[12]");  // 10.0.0.1 is a prefix, but another host
  SetTrustedCert("10.0.0.1:4433", "SHA1[02]");   // same host, new certificate
  EXPECT_EQ(profile_store_internal::trustedCertCount(), 2);
  EXPECT_TRUE(IsDestTrusted("10.0.0.1", "SHA1[02]"));
  EXPECT_FALSE(IsDestTrusted("10.0.0.1", "SHA1[01]"));
  EXPECT_FALSE(IsDestTrusted("10.0.0.1", "SHA1[12]"));
  EXPECT_TRUE(IsDestTrusted("10.0.0.12", "SHA1[12]"));
}

// A line without "=" is skipped, "VPN" replaces "vpn" because names match ignoring case, and
// "[foo]" is not a known header, so "after" is still read as trusted; that gives three entries.
// "[::1]:443" finds "[::1]" once the port is stripped.
TEST_F(ProfileStoreTest, TrustedCertLinesAndDuplicateNames) {
  writeStore(
      "[trustedcerts]\nvpn=SHA1[01]\nno equals sign\nVPN=SHA1[02]\n[::1]=SHA1[03]\n[foo]\nafter=SHA1[04]\n");
  load();
  EXPECT_EQ(profile_store_internal::trustedCertCount(), 3);
  EXPECT_TRUE(IsDestTrusted("vpn", "SHA1[02]"));
  EXPECT_TRUE(IsDestTrusted("[::1]:443", "SHA1[03]"));
  EXPECT_TRUE(IsDestTrusted("after", "SHA1[04]"));

  // A record handed over without copying: a known name only takes its certificate text.
  auto* record = static_cast<TrustedCert*>(calloc(1, sizeof(TrustedCert)));
  snprintf(record->name, sizeof record->name, "Vpn");
  record->certificate = strdup("SHA1[05]");
  addTrustedCert(record, false);
  EXPECT_EQ(profile_store_internal::trustedCertCount(), 3);
  EXPECT_TRUE(IsDestTrusted("vpn", "SHA1[05]"));
}

// The store's text as a diagnostic report shows it: every saved password masked, in the "|" form and
// in the older ":" form the loader still reads, and nothing else changed.
TEST(StoreTextForReports, MasksEverySavedPassword) {
  struct Case {
    const char* name;
    const char* in;
    const char* want;
  };
  const Case kCases[] = {
      {"profile line", "[profiles]\nvpn.example|alice|0A1B2C3D|CORP\n", "[profiles]\nvpn.example|alice|********|CORP\n"},
      {"older form", "[profiles]\nvpn.example:alice:0A1B2C3D:CORP\n", "[profiles]\nvpn.example:alice:********:CORP\n"},
      {"older form with an IPv6 server", "[profiles]\n[fe80::1]:bob:0A1B2C3D:CORP\n",
       "[profiles]\n[fe80::1]:********:********:CORP\n"},  // the loader's field and the real one
      {"runs of separators count as one", "[profiles]\na||b|C0FFEE|d\n", "[profiles]\na||b|********|d\n"},
      {"no password", "[profiles]\nvpn|alice|x|CORP\n[fe80::1:2]|bob||LocalDomain\n",
       "[profiles]\nvpn|alice|x|CORP\n[fe80::1:2]|bob||LocalDomain\n"},
      {"other sections", "[preferences]\nmtu=1280\n[trustedcerts]\nvpn=SHA1[AB:CD:EF:01]\n[logging]\ngeneral=info\n",
       "[preferences]\nmtu=1280\n[trustedcerts]\nvpn=SHA1[AB:CD:EF:01]\n[logging]\ngeneral=info\n"},
      {"a profile line out of its section", "a|b|c|d", "a|b|********|d"},
      {"an ignored section", "[other]\na:b:c:d\n", "[other]\na:b:c:d\n"},
      {"an unknown header inside the profiles is an entry too",
       "[profiles]\n[other]\na:b:0A1B:d\n", "[profiles]\n[other]\na:b:********:d\n"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(profileStoreTextMasked(c.in), c.want);
  }
}

// Run as root through sudo for a user whose home holds what that user planted: the store is read
// and written only as a file of the user, never through a link or a hard link into root's files.
TEST_F(ProfileStoreTest, PlantedLinksUnderTheHomeGetNothingUnderSudo) {
  TempDir rootOnly;
  const std::string rootFile = rootOnly.write("shadow", "[profiles]\nroot.example|root|x|D\n");
  ASSERT_TRUE(cvtest::giveTo(home.path(), cvtest::kUserUid, cvtest::kUserGid));
  for (auto& [name, value] : cvtest::sudoEnvironment()) setenv(name.c_str(), value.c_str(), 1);
  struct Case {
    const char* name;
    std::function<void()> plant;
  };
  const Case kCases[] = {
      {"symbolic link", [&] { ASSERT_EQ(symlink(rootFile.c_str(), storeFile().c_str()), 0); }},
      {"hard link", [&] { ASSERT_EQ(link(rootFile.c_str(), storeFile().c_str()), 0); }},
  };
  auto p = makeProfile("vpn.example", "alice", "CORP");
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // The result is ignored because the first case starts with no store file.
    unlink(storeFile().c_str());
    c.plant();
    EXPECT_EQ(load(), Lines{"<no file>"}) << "root's file was read as the store";
    ASSERT_TRUE(saveProfiles(p.get()));
    EXPECT_EQ(readFile(rootFile), "[profiles]\nroot.example|root|x|D\n");
    EXPECT_EQ(cvtest::ownerOf(rootFile), 0);
    struct stat st;
    ASSERT_EQ(lstat(storeFile().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, cvtest::kUserUid);
    EXPECT_EQ(st.st_gid, cvtest::kUserGid);
    EXPECT_EQ(load(), Lines{"vpn.example/alice/CORP"});
  }
  // A HOME that is not the user's (root's, say) is not written at all.
  setenv("HOME", rootOnly.path().c_str(), 1);
  EXPECT_FALSE(saveProfiles(p.get()));
  EXPECT_FALSE(cvtest::exists(rootOnly.file(".corvantis")));
  // The sudo variables are removed so later tests do not run as if under sudo.
  for (auto& [name, value] : cvtest::sudoEnvironment()) unsetenv(name.c_str());
}

// Entries that start with "[" but are no IPv6 literal of the simple kind (a zone, a port inside the
// brackets' reach) used to be read as section headers, dropping themselves and every later entry.
TEST_F(ProfileStoreTest, BracketedEntriesSurviveSaveAndLoad) {
  SetTrustedCert("vpn.example.com", "SHA1[01]");
  SetTrustedCert("[fe80::1%eth0]:443", "SHA1[02]");
  SetTrustedCert("[8", "SHA1[03]");
  SetTrustedCert("after.example.com", "SHA1[04]");
  auto zoned = makeProfile("[fe80::1%eth0]:443", "alice", "D", "pw");
  auto odd = makeProfile("[8", "1]", "a");
  auto later = makeProfile("later.example.com", "bob", "D");
  addProfile(zoned.get());
  addProfile(odd.get());
  addProfile(later.get());
  ASSERT_TRUE(saveProfiles(nullptr));
  const std::string saved = store();

  // Loaded back, saved again: nothing is lost, and the file is the same.
  EXPECT_EQ(load(), (Lines{"[fe80::1%eth0]:443/alice/D", "[8/1]/a", "later.example.com/bob/D"}));
  EXPECT_EQ(profile_store_internal::trustedCertCount(), 4);
  for (const char* dest : {"vpn.example.com", "[fe80::1%eth0]", "[8", "after.example.com"}) {
    SCOPED_TRACE(dest);
    // Summing the bools counts matching certificates; exactly one of the four must match each
    // destination, so no entry has taken another's certificate.
    EXPECT_EQ(IsDestTrusted(dest, "SHA1[01]") + IsDestTrusted(dest, "SHA1[02]") + IsDestTrusted(dest, "SHA1[03]") +
                  IsDestTrusted(dest, "SHA1[04]"),
              1);
  }
  ASSERT_TRUE(saveProfiles(nullptr));
  EXPECT_EQ(store(), saved);
}

TEST_F(ProfileStoreTest, LogNeverHoldsTheStoredPassword) {
  // Trace priority makes every message reach the log, which is read from ".corvantis.log" in the
  // temporary home after cvlogCleanup.
  setenv("CVLOGPRIORITY", "trace", 1);
  unlink(kCvlogSharedLink);
  cvlogInit();
  auto def = makeProfile("10.0.0.1", "alice", "LocalDomain", "secret");
  ASSERT_TRUE(saveProfiles(def.get()));
  load();
  cvlogCleanup();
  std::string log = readFile(home.file(".corvantis.log"));
  // Both the save and the load messages show "..." in place of the password field, and neither the
  // encrypted hex nor the plaintext appears.
  EXPECT_NE(log.find("Writing profile: 10.0.0.1|alice|...|LocalDomain"), std::string::npos) << log;
  EXPECT_NE(log.find("Profile: \"10.0.0.1|alice|...|LocalDomain\""), std::string::npos) << log;
  EXPECT_EQ(log.find("C6F48E4E8F4348C9"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

}  // namespace
