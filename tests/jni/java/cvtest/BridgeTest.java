package cvtest;

import com.quenzor.CorvantisControl;
import com.quenzor.DNSSettings;
import com.quenzor.Profile;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Objects;
import java.util.concurrent.atomic.AtomicInteger;

/**
 * Drives libCorvantis through its JNI methods as the GUI does, in one of three cases:
 *
 * <pre>
 *   offline     without an appliance: launch without destination, destinations, preferences, log,
 *               report, profiles, installation queries
 *   connection  a whole connection against the test appliance (scenario "connection"): the
 *               certificate, one-time password and device-registration callbacks, state, counters,
 *               routes and DNS polled from another thread while the tunnel runs, then a disconnect
 *   login       a disconnect while the login waits for the appliance (scenario "stall")
 * </pre>
 *
 * Arguments: CASE --home DIR [--destination HOST:PORT --status FILE]. Exits 1 when a check failed.
 */
public final class BridgeTest {
  private int failures;
  private final Map<String, String> options = new HashMap<>();

  private void check(boolean ok, String what) {
    System.out.println((ok ? "ok   " : "FAIL ") + what);
    if (!ok) failures++;
  }

  private void equal(Object want, Object got, String what) {
    boolean same = want instanceof byte[] && got instanceof byte[]
        ? Arrays.equals((byte[]) want, (byte[]) got)
        : Objects.equals(want, got);
    check(same, what + (same ? "" : ": want <" + want + ">, got <" + got + ">"));
  }

  private static boolean allZero(byte[] bytes) {
    for (byte b : bytes) if (b != 0) return false;
    return true;
  }

  /** The NUL-terminated text at `offset` of a CertInfo record. */
  private static String recordText(byte[] record, int offset, int size) {
    int end = offset;
    while (end < offset + size && record[end] != 0) end++;
    return new String(record, offset, end - offset, StandardCharsets.UTF_8);
  }

  private static void sleep(long ms) {
    try {
      Thread.sleep(ms);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
  }

  /** Runs launchCV on a thread of its own, as the GUI must. */
  private static final class Launch {
    final AtomicInteger result = new AtomicInteger(Integer.MIN_VALUE);
    final Thread thread;

    Launch(CorvantisControl c) {
      thread = new Thread(() -> result.set(c.launchCV("unused")), "launch");
      thread.start();
    }

    boolean join(long ms) throws InterruptedException {
      thread.join(ms);
      return !thread.isAlive();
    }
  }

  /** disconnectCV from this thread, and launchCV's end on its own within `bound` seconds. */
  private void disconnect(CorvantisControl c, Launch launch, int bound, String note) throws InterruptedException {
    long asked = System.nanoTime();
    c.disconnectCV();
    check(launch.join(10_000), "launchCV returned after the disconnect");
    double seconds = (System.nanoTime() - asked) / 1e9;
    check(seconds < bound, "... within " + bound + " seconds, " + note + " (" + seconds + " s)");
  }

  private CorvantisControl registered() {
    CorvantisControl c = new CorvantisControl();
    c.registerCVControlClass(c);
    return c;
  }

  private void setCredentials(CorvantisControl c) {
    c.setUsername("alice");
    c.setDomain("LocalDomain");
    c.setPassword("s3cret!".getBytes(StandardCharsets.UTF_8));
    c.setDestination(options.get("--destination"));
  }

  // ---------------------------------------------------------------------------------------------

  private void offline() throws Exception {
    CorvantisControl c = registered();
    Path home = Path.of(options.get("--home"));

    equal(-1, c.launchCV("unused"), "launchCV without a destination");
    equal(List.of(), c.calls(), "... makes no callback");

    equal(0, c.getCorvantisState(), "state before any connection");
    equal("/default/", c.getRoutes(), "routes without any");
    equal("0", c.getTxBytes(), "bytes sent");
    equal(null, c.getAuthMessage(), "no refusal yet");
    equal(null, c.getClientIPv6Addr(), "no IPv6 address");
    DNSSettings dns = c.getDnsSettings();
    check(dns != null && dns.server1 == null && dns.suffixes[0] == null, "DNS settings without a session are empty");

    c.setDnsModePref(1);
    c.setDnsModePref(3);
    c.setDnsModePref(-1);
    equal(1, c.getDnsModePref(), "DNS modes outside 0 to 2 are ignored");
    c.setMtuPref(100000);
    equal(100000, c.getMtuPref(), "the MTU is taken as it is");
    c.setPppSyncPref(true);
    check(c.isPppSyncPref(), "sync PPP preference");

    // The GUI's text is written as it is: "%s" and "%n" in it are no format.
    String text = "gui says 100%s %n%d done";
    c.cvlog(2, text);
    c.cvlog(1, "below the gui threshold");
    String log = Files.readString(home.resolve(".corvantis.log"), StandardCharsets.ISO_8859_1);
    check(log.contains("[gui     info  ") && log.contains(text), "cvlog writes the text unchanged in category gui");
    check(!log.contains("below the gui threshold"), "cvlog below the threshold writes nothing");
    String[] titles = c.getLogCategoryTitles();
    equal(11, titles.length, "category titles");
    equal("Endpoint Control", titles[10], "last category title");
    equal(List.of("trace", "debug", "info", "notice", "warn", "error", "fatal"),
          Arrays.asList(c.getLogPriorityNames()), "priority names");
    c.setLogPriority(8, 1);
    equal(1, c.getLogPriority(8), "gui threshold set");

    reportChecks(c, home);

    check(!c.fixPppdPermission() && !c.isInstallNeeded() && !c.isRunningInApplicationsDir(),
          "installation queries");
    equal(2019, c.getCopyrightYear(), "copyright year");

    profileChecks(c);
    destinationChecks(c);
  }

  private void reportChecks(CorvantisControl c, Path home) throws Exception {
    try {
      c.generateTsr(null);
      check(false, "generateTsr(null) throws");
    } catch (IOException e) {
      equal("Could not convert JNI filename", e.getMessage(), "generateTsr(null) throws");
    }
    Path report = home.resolve("report.tgz");
    equal(0, c.generateTsr(report.toString()), "generateTsr writes the report");
    check(Files.size(report) > 0, "... to the path given");
    // The report is made in /tmp first; a /tmp that cannot be written fails it.
    // A file the report's commands have just removed may still be on its way out of the kernel for a
    // moment, and /tmp is busy until it is gone.
    int remounted = -1;
    for (int i = 0; i < 50 && remounted != 0; ++i) {
      if (i > 0) Thread.sleep(100);
      remounted = new ProcessBuilder("mount", "-o", "remount,ro", "/tmp").inheritIO().start().waitFor();
    }
    equal(0, remounted, "/tmp read-only");
    try {
      c.generateTsr(home.resolve("second.tgz").toString());
      check(false, "generateTsr that cannot write throws");
    } catch (IOException e) {
      equal("Could not write file", e.getMessage(), "generateTsr that cannot write throws");
    } finally {
      new ProcessBuilder("mount", "-o", "remount,rw", "/tmp").inheritIO().start().waitFor();
    }
  }

  private Profile find(Profile[] profiles, String user) {
    for (Profile p : profiles) if (user.equals(p.username)) return p;
    return null;
  }

  private void profileChecks(CorvantisControl c) throws Exception {
    c.deleteAllSavedProfiles();
    try {
      c.loadSavedProfiles();
      check(false, "loading without a store throws");
    } catch (IOException e) {
      equal(null, e.getMessage(), "loading without a store throws, without a message");
    }

    c.setAutoReconnectPref(true);
    c.setPassword("first".getBytes(StandardCharsets.UTF_8));
    equal(0, c.saveProfiles(new Profile("vpn1.example:4433", "alice", "LocalDomain"), true), "profile saved");
    Profile[] loaded = c.loadSavedProfiles();
    equal(1, loaded.length, "one profile");
    equal("vpn1.example:4433", loaded[0].server, "server");
    equal("LocalDomain", loaded[0].domain, "domain");
    byte[] first = loaded[0].encryptedPassword;
    check(first != null && first.length > 0, "the password comes back protected");

    c.setPassword("second".getBytes(StandardCharsets.UTF_8));
    c.saveProfiles(new Profile("vpn2.example", "bob", "Lab"), true);
    loaded = c.loadSavedProfiles();
    equal(2, loaded.length, "two profiles");
    byte[] second = find(loaded, "bob").encryptedPassword;
    check(!Arrays.equals(first, second), "each profile its own password");

    // With a password stored, reconnection on and no disconnect asked for, the GUI's profile
    // password does not replace the one the connection would reconnect with.
    c.setEncryptedPassword(first);
    c.saveProfiles(new Profile("vpn3.example", "carol", "Lab"), true);
    equal(second, find(c.loadSavedProfiles(), "carol").encryptedPassword, "setEncryptedPassword keeps the stored one");
    c.setAutoReconnectPref(false);
    c.setEncryptedPassword(first);
    c.saveProfiles(new Profile("vpn4.example", "dave", "Lab"), true);
    equal(first, find(c.loadSavedProfiles(), "dave").encryptedPassword,
          "setEncryptedPassword without reconnection replaces it");
    c.saveProfiles(new Profile("vpn5.example", "erin", "Lab"), false);
    equal(0, find(c.loadSavedProfiles(), "erin").encryptedPassword.length, "saved without password");

    String user = "j\u00fcrgen \u6f22\u5b57 \ud83d\ude00";
    c.saveProfiles(new Profile("[2001:db8::1]:443", user, "D\u00f6m\u00e4in"), false);
    Profile round = find(c.loadSavedProfiles(), user);
    check(round != null && "D\u00f6m\u00e4in".equals(round.domain) && "[2001:db8::1]:443".equals(round.server),
          "texts beyond ASCII and a bracketed address round-trip");
    equal(1, c.saveProfiles(null, false), "saving the store without a profile");
    equal(0, c.deleteAllSavedProfiles(), "profiles deleted");
  }

  // launchCV's server text shows in the refusal a failed name lookup leaves for the GUI.
  private void destinationChecks(CorvantisControl c) throws Exception {
    String[][] cases = {
        {"nohost.invalid", "nohost.invalid:443"},
        {"nohost.invalid:8443", "nohost.invalid:8443"},
        {"[nohost.invalid]:4433", "[nohost.invalid]:4433"},
        {"[nohost.invalid]", "[nohost.invalid]:443"},
        // Without brackets an address of several colons has no port: it is bracketed as it stands.
        {"nohost::invalid", "[nohost::invalid]:443"},
    };
    for (String[] d : cases) {
      c.forgetCalls();
      c.setDestination(d[0]);
      equal(1, c.launchCV("unused"), "launch to " + d[0]);
      check(c.isAuthFailed(), "... is refused");
      equal("Could not resolve SSL VPN: " + d[1], c.getAuthMessage(), "... for the server text");
      equal(List.of("notifyOfCVExit:1,false"), c.calls(), "... and ends with the exit notice alone");
    }
  }

  // ---------------------------------------------------------------------------------------------

  private void connection() throws Exception {
    CorvantisControl c = registered();
    setCredentials(c);
    byte[] otp = new byte[300];
    Arrays.fill(otp, (byte) 'k');
    c.textAnswers.add(otp);
    c.certificateDecision = 1;
    c.termsDecision = 1;

    Launch launch = new Launch(c);
    // A second thread of the GUI polls while the connection runs.
    List<Integer> states = new ArrayList<>();
    long deadline = System.nanoTime() + 60_000_000_000L;
    boolean carried = false;
    while (!carried && launch.thread.isAlive() && System.nanoTime() < deadline) {
      int state = c.getCorvantisState();
      if (states.isEmpty() || states.get(states.size() - 1) != state) states.add(state);
      carried = c.isConnected() && Long.parseLong(c.getTxBytes()) >= 6000 && Long.parseLong(c.getRxBytes()) >= 6000;
      sleep(10);
    }
    check(carried, "the tunnel came up and carried bytes both ways (sent " + c.getTxBytes() + ", received "
                       + c.getRxBytes() + ")");
    check(states.contains(2) && states.indexOf(2) < states.indexOf(1), "states seen: connecting, then connected " + states);

    equal("1/10.20.0.0/255.255.0.0\n2/192.168.77.0/255.255.255.0\n3/2001:db8:20::/48\n", c.getRoutes(), "routes");
    DNSSettings dns = c.getDnsSettings();
    equal("10.20.0.53", dns.server1, "first DNS server");
    equal("10.20.0.54", dns.server2, "second DNS server");
    equal(List.of("corp.example", "lab.example"), Arrays.asList(dns.suffixes).subList(0, 2), "DNS suffixes");
    equal(null, dns.suffixes[2], "no more suffixes");
    equal("2001:db8:20::2", c.getClientIPv6Addr(), "client IPv6 address");
    check(c.isNoProfileCreate() && c.isAllowSaveUser() && !c.isAllowSavePassword() && !c.getTunnelAllMode(),
          "the appliance's policies");
    equal(5, c.getPwdExpDays(), "password expiry");
    check(c.mayUserChangePassword(), "the user may change the password");

    disconnect(c, launch, 3, "logout included");
    equal(0, launch.result.get(), "result of a tunnel ended by the user");
    equal(1, c.exitCount, "one exit notice");
    equal(0, c.exitResult, "exit notice: the result");
    equal(false, c.exitReconnect, "exit notice: no reconnect after the user's disconnect");
    equal(0, c.getCorvantisState(), "state after the end");
    equal(null, c.getClientIPv6Addr(), "the client address is forgotten");

    List<String> calls = c.calls();
    check(calls.size() == 4 && calls.get(0).startsWith("getCertVerifyConfirmFromGUI:self"),
          "the self-signed certificate was asked about first: " + calls);
    equal("getPassFromGUI:Enter your OTP", calls.size() > 1 ? calls.get(1) : null, "then the one-time password");
    check(calls.size() > 2 && calls.get(2).startsWith("getPDADisclaimerResultFromGUI:A unique identifier of your device")
              && calls.get(2).endsWith("Would you agree to this terms?"),
          "then the built-in device-registration terms");
    equal("notifyOfCVExit:0,false", calls.size() > 3 ? calls.get(3) : null, "then the exit notice");
    check(c.callbackThreads.stream().allMatch(t -> t == launch.thread), "every callback on the launching thread");
    check(allZero(otp), "the answer array is wiped");
    byte[] record = c.certificateRecord;
    check(record != null && record.length == 4864, "the certificate record is 4864 bytes");
    if (record != null && record.length == 4864) {
      equal("localhost", recordText(record, 0, 256), "its subject common name");
      check(recordText(record, 3584, 1024).startsWith("SHA1["), "its fingerprint");
    }
  }

  private void loginDisconnect() throws Exception {
    CorvantisControl c = registered();
    setCredentials(c);
    Path status = Path.of(options.get("--status"));
    Launch launch = new Launch(c);
    long deadline = System.nanoTime() + 30_000_000_000L;
    while (!Files.readString(status).contains("login\n") && System.nanoTime() < deadline) sleep(10);
    check(launch.thread.isAlive(), "the login waits for the appliance's answer");
    equal(2, c.getCorvantisState(), "state while logging in");

    disconnect(c, launch, 2, "no logout without a session");
    equal(1, launch.result.get(), "result of a login ended by the user");
    equal(List.of("notifyOfCVExit:1,false"), c.calls(), "only the exit notice, without a reconnect");
    check(!c.isAuthFailed(), "a cancelled login is no refusal");
    equal(0, c.getCorvantisState(), "state after the end");
  }

  public static void main(String[] args) throws Exception {
    BridgeTest t = new BridgeTest();
    for (int i = 1; i + 1 < args.length; i += 2) t.options.put(args[i], args[i + 1]);
    switch (args.length > 0 ? args[0] : "") {
      case "offline" -> t.offline();
      case "connection" -> t.connection();
      case "login" -> t.loginDisconnect();
      default -> {
        System.err.println("usage: BridgeTest offline|connection|login --home DIR [--destination D --status F]");
        System.exit(2);
      }
    }
    System.out.println(t.failures == 0 ? "all checks passed" : t.failures + " checks failed");
    System.exit(t.failures == 0 ? 0 : 1);
  }
}
