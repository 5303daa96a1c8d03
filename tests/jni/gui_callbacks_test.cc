#include "jni/gui_callbacks.h"

#include <gtest/gtest.h>
#include <jni.h>

#include <string>
#include <thread>

#include "core/client/settings.h"
#include "jni/bridge_globals.h"
#include "tests/jni/fake_jvm.h"

extern "C" jint Java_com_quenzor_CorvantisControl_registerCVControlClass(JNIEnv*, jobject, jobject);

namespace {

using cvtest::FakeJvm;

class GuiCallbacks : public ::testing::Test {
 protected:
  void SetUp() override {
    jvm_.forgetCalls();
    ASSERT_EQ(JNI_OnLoad(jvm_.vm(), nullptr), JNI_VERSION_1_2);
    testing::internal::CaptureStdout();
    (void)Java_com_quenzor_CorvantisControl_registerCVControlClass(jvm_.env(), jvm_.control(), jvm_.control());
    (void)testing::internal::GetCapturedStdout();
  }
  FakeJvm& jvm_ = FakeJvm::process();
};

// The stand-in GUI answers every question with null: the answer is empty, the result 0, and only the
// RSA prompts say the user cancelled.
TEST_F(GuiCallbacks, NoAnswerFromTheGui) {
  struct Case {
    const char* method;
    int (*ask)(const char*, char*);
    bool saysCancelled;
  };
  const Case cases[] = {
      {"getPassFromGUI", jni_sslvpn_get_password, false},
      {"getRsaSysPinFromGUI", jni_sslvpn_getrsa_syspin, true},
      {"getRsaNewPinFromGUI", jni_sslvpn_getrsa_newpin, true},
      {"getRsaNextTokenFromGUI", jni_sslvpn_getrsa_next_token, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    jvm_.forgetCalls();
    // Filling the buffer with "stale" beforehand shows that the callback empties it when the GUI
    // gives null.
    char answer[255] = "stale";
    testing::internal::CaptureStdout();
    EXPECT_EQ(c.ask("Enter it", answer), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_STREQ(answer, "");
    // Exactly one callback, named after the case's method, must have been asked for.
    EXPECT_EQ(jvm_.otherCalls(), std::vector<std::string>{c.method});
    EXPECT_EQ(out.find("cancelled by user") != std::string::npos, c.saysCancelled) << out;
  }
}

TEST_F(GuiCallbacks, WithoutAControlObjectNothingIsAsked) {
  // The previous control object comes back from the swap and is put back right after the calls, so
  // later tests find it registered.
  jobject control = exchangeControlObject(nullptr);
  char answer[255] = "stale";
  testing::internal::CaptureStdout();
  EXPECT_EQ(jni_sslvpn_get_password("Enter it", answer), 0);
  EXPECT_EQ(jni_sslvpn_get_pda_disclaimer_result(""), 0);
  int choice = 7;
  EXPECT_EQ(jni_sslvpn_getcertverify_confirm("text", &choice, "x", 1), 0);
  const std::string out = testing::internal::GetCapturedStdout();
  (void)exchangeControlObject(control);
  EXPECT_STREQ(answer, "");
  // The caller's choice must keep its prefilled 7 when nothing is asked.
  EXPECT_EQ(choice, 7);
  EXPECT_TRUE(jvm_.otherCalls().empty());
  EXPECT_NE(out.find("CorvantisControlInstance class is null.  It should have been registered"), std::string::npos);
}

// A callback from a thread the JVM does not know attaches it for the call and detaches it again.
TEST_F(GuiCallbacks, ThreadNotAttachedIsAttachedForTheCall) {
  // With strict attaching, GetEnv reports the new thread as detached, so the library has to attach
  // it itself; it is switched off again before the checks.
  jvm_.strictAttaching(true);
  const int attachesBefore = jvm_.attaches(), detachesBefore = jvm_.detaches();
  int shown = 0;
  testing::internal::CaptureStdout();
  std::thread([&] { shown = jni_show_message_box("Disk full"); }).join();
  (void)testing::internal::GetCapturedStdout();
  jvm_.strictAttaching(false);
  EXPECT_EQ(shown, 1);
  EXPECT_EQ(jvm_.otherCalls(), std::vector<std::string>{"showMessageBox"});
  EXPECT_EQ(jvm_.attaches() - attachesBefore, 1);
  EXPECT_EQ(jvm_.detaches() - detachesBefore, 1);
}

TEST_F(GuiCallbacks, RefusalNotice) {
  clearAuthFailure();
  const std::string longText(400, 'm');
  // A 400-byte message is kept only up to 254 characters.
  jni_sslvpn_notify_authentication_failure("%s", longText.c_str());
  EXPECT_TRUE(gAuthFailureFlag.load());
  EXPECT_EQ(authFailureMessage(), longText.substr(0, 254));

  clearAuthFailure();
  // A caller may pass no text at all.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
#pragma GCC diagnostic ignored "-Wformat"
  const char* noFormat = nullptr;
  // A null format still raises the flag, and the stored message is empty.
  jni_sslvpn_notify_authentication_failure(noFormat);
#pragma GCC diagnostic pop
  EXPECT_TRUE(gAuthFailureFlag.load());
  EXPECT_EQ(authFailureMessage(), "");
}

}  // namespace
