package com.quenzor;

import java.util.ArrayDeque;
import java.util.ArrayList;
import java.util.Deque;
import java.util.List;
import java.util.concurrent.CountDownLatch;
import java.util.concurrent.TimeUnit;

/**
 * The GUI's control object as the library sees it: the native methods, and callback methods that a
 * test scripts (what to answer) and reads back (what was asked, on which thread).
 */
public class CorvantisControl {
  static {
    System.loadLibrary("Corvantis");
  }

  // --- Native methods.
  public native int registerCVControlClass(Object control);
  public native int launchCV(String unused);
  public native void disconnectCV();
  public native int onCvExit();
  public native boolean createPidLockFile();
  public native int verifyRootCAFile(boolean reset);

  public native void setUsername(String user);
  public native void setDomain(String domain);
  public native void setPassword(byte[] password);
  public native void setEncryptedPassword(byte[] password);
  public native void setDestination(String destination);
  public native void setSessionId(String id);
  public native void setTrustCert(int trust);

  public native boolean isConnected();
  public native int getCorvantisState();
  public native boolean isAuthFailed();
  public native String getAuthMessage();
  public native String getClientIPv6Addr();
  public native String getTxBytes();
  public native String getRxBytes();
  public native boolean getTunnelAllMode();
  public native String getRoutes();
  public native DNSSettings getDnsSettings();

  public native boolean isUninstallAfterExit();
  public native boolean isExitAfterDisconnect();
  public native boolean isNoProfileCreate();
  public native boolean isAllowSavePassword();
  public native boolean isAllowSaveUser();
  public native int getPwdExpDays();
  public native boolean mayUserChangePassword();

  public native boolean isUninstallAfterExitPref();
  public native void setUninstallAfterExitPref(boolean on);
  public native boolean isAutoReconnectPref();
  public native void setAutoReconnectPref(boolean on);
  public native boolean isUninstallEpcPref();
  public native void setUninstallEpcPref(boolean on);
  public native int getMtuPref();
  public native void setMtuPref(int mtu);
  public native boolean isPppSyncPref();
  public native void setPppSyncPref(boolean on);
  public native int getDnsModePref();
  public native void setDnsModePref(int mode);

  public native void cvlog(int priority, String text);
  public native String[] getLogCategoryTitles();
  public native String[] getLogPriorityNames();
  public native int getLogPriority(int category);
  public native void setLogPriority(int category, int priority);

  public native Profile[] loadSavedProfiles() throws java.io.IOException;
  public native int saveProfiles(Profile profile, boolean savePassword);
  public native int deleteAllSavedProfiles();
  public native boolean sendPassChange(String server, String user, String domain, byte[] oldPassword,
                                       byte[] newPassword, String[] message);
  public native int generateTsr(String path) throws java.io.IOException;
  public native boolean fixPppdPermission();
  public native boolean isInstallNeeded();
  public native boolean isRunningInApplicationsDir();
  public native int getCopyrightYear();

  // --- What the test scripts.
  /** Answers to the text prompts, taken in order; null (or none left) means cancel. */
  public final Deque<byte[]> textAnswers = new ArrayDeque<>();
  public volatile int certificateDecision = 1;
  public volatile int termsDecision = 1;

  // --- What the library asked, in order: "method:text".
  private final List<String> calls = new ArrayList<>();
  /** The arrays handed back to the text prompts, as they are after the library took them. */
  public final List<byte[]> answered = new ArrayList<>();
  public volatile byte[] certificateRecord;
  /** The threads the callbacks ran on. */
  public final List<Thread> callbackThreads = new ArrayList<>();

  public volatile int exitResult = Integer.MIN_VALUE;
  public volatile boolean exitReconnect;
  public volatile int exitCount;
  private CountDownLatch exited = new CountDownLatch(1);

  public synchronized List<String> calls() { return new ArrayList<>(calls); }

  public synchronized void forgetCalls() {
    calls.clear();
    callbackThreads.clear();
    exitCount = 0;
    exitResult = Integer.MIN_VALUE;
    exited = new CountDownLatch(1);
  }

  public boolean awaitExit(long seconds) throws InterruptedException {
    CountDownLatch latch;
    synchronized (this) {
      latch = exited;
    }
    return latch.await(seconds, TimeUnit.SECONDS);
  }

  private synchronized void record(String call) {
    calls.add(call);
    callbackThreads.add(Thread.currentThread());
  }

  private byte[] textAnswer(String method, String prompt) {
    record(method + ":" + prompt);
    byte[] answer;
    synchronized (this) {
      answer = textAnswers.pollFirst();
      if (answer != null) answered.add(answer);
    }
    return answer;
  }

  // --- Callbacks.
  public byte[] getPassFromGUI(String prompt) { return textAnswer("getPassFromGUI", prompt); }
  public byte[] getRsaSysPinFromGUI(String prompt) { return textAnswer("getRsaSysPinFromGUI", prompt); }
  public byte[] getRsaNewPinFromGUI(String prompt) { return textAnswer("getRsaNewPinFromGUI", prompt); }
  public byte[] getRsaNextTokenFromGUI(String prompt) { return textAnswer("getRsaNextTokenFromGUI", prompt); }

  public int getCertVerifyConfirmFromGUI(String text, byte[] record) {
    record("getCertVerifyConfirmFromGUI:" + text);
    certificateRecord = record;
    return certificateDecision;
  }

  public void launchRemediationURL(String url) { record("launchRemediationURL:" + url); }

  public int getPDADisclaimerResultFromGUI(String text) {
    record("getPDADisclaimerResultFromGUI:" + text);
    return termsDecision;
  }

  public void showMessageBox(String text) { record("showMessageBox:" + text); }

  public void notifyOfCVExit(int result, boolean reconnect) {
    CountDownLatch latch;
    synchronized (this) {
      record("notifyOfCVExit:" + result + "," + reconnect);
      exitResult = result;
      exitReconnect = reconnect;
      exitCount++;
      latch = exited;
    }
    latch.countDown();
  }
}
