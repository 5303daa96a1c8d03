/*
 * Carries the connection's questions to the user over JNI, and records the appliance's refusal for
 * the GUI to poll. Each question names a GuiMethod. askGui passes on the core's turn, gets the
 * thread's environment, finds the control object and the method, caching the method ID in its
 * atomic on first success, converts the text and runs a per-question lambda that makes the Java
 * call and clears any exception it raised. Text prompts answer into a SecretBuffer and wipe the
 * Java array, the certificate and terms questions return the GUI's integer, and the notices report
 * only that the call was made. The refusal message is a fixed buffer that is touched only under
 * the core's turn.
 */
#include "jni/gui_callbacks.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "core/base/core_turn.h"
#include "core/client/settings.h"
#include "core/log/cvlog.h"
#include "jni/bridge_globals.h"
#include "jni/java_front_end.h"
#include "jni/java_values.h"

const char* const kDeviceStatementText =
    "A unique identifier of your device will be collected and stored by your administrator. This unique identifier "
    "is verified every time you log in to the VPN network. The company will not share information coming from your "
    "personal device with entities outside the corporation unless leqally required to do so. Would you agree to "
    "this terms?";

std::atomic<jmethodID> getpass_method_id{nullptr};
std::atomic<jmethodID> rsa_syspin_method_id{nullptr};
std::atomic<jmethodID> rsa_newpin_method_id{nullptr};
std::atomic<jmethodID> rsa_nexttoken_method_id{nullptr};
std::atomic<jmethodID> cert_verify_confirm_id{nullptr};
std::atomic<jmethodID> launch_remediation_url_id{nullptr};
std::atomic<jmethodID> getpdadisclaimerresult_method_id{nullptr};
std::atomic<jmethodID> show_message_box_method_id{nullptr};
std::atomic<jmethodID> disconnected_notify_method_id{nullptr};

namespace {

// Written by the refusal notice on the connection's thread, read by the GUI's: both with the core's
// turn.
char authMessage[kAuthMessageSize];

constexpr const char* kNoControlObject = "CorvantisControlInstance class is null.  It should have been registered";

std::string cut(const char* text, size_t bufferSize) {
  if (!text) return {};
  // Copies at most bufferSize - 1 bytes and stops at the first NUL; e.g. with kGuiPromptSize 1024
  // a longer prompt keeps its first 1023 characters, and a null text gives an empty string.
  return std::string(text, strnlen(text, bufferSize - 1));
}

struct GuiMethod {
  // The shared cache slot for this method's ID, null until the first successful lookup.
  std::atomic<jmethodID>* id;
  const char* name;
  const char* signature;
  const char* missing;    // printed when the GUI has no such method
  const char* progress;   // the method's word in the progress lines; null: none are printed
};

constexpr GuiMethod kPassword{&getpass_method_id, "getPassFromGUI", "(Ljava/lang/String;)[B",
                              "Could not determine getpass_method_id.", "getPassword"};
constexpr GuiMethod kSystemPin{&rsa_syspin_method_id, "getRsaSysPinFromGUI", "(Ljava/lang/String;)[B",
                               "Could not determine rsa_syspin_method_id.", nullptr};
constexpr GuiMethod kNewPin{&rsa_newpin_method_id, "getRsaNewPinFromGUI", "(Ljava/lang/String;)[B",
                            "Could not determine rsa_newpin_method_id.", nullptr};
constexpr GuiMethod kNextToken{&rsa_nexttoken_method_id, "getRsaNextTokenFromGUI", "(Ljava/lang/String;)[B",
                               "Could not rsa_nexttoken_method_id.", nullptr};
constexpr GuiMethod kCertificate{&cert_verify_confirm_id, "getCertVerifyConfirmFromGUI", "(Ljava/lang/String;[B)I",
                                 "Could not determine cert_verify_confirm_id.", nullptr};
constexpr GuiMethod kRemediation{&launch_remediation_url_id, "launchRemediationURL", "(Ljava/lang/String;)V",
                                 "Could not determine launch_remediation_url_id.", nullptr};
constexpr GuiMethod kDeviceTerms{&getpdadisclaimerresult_method_id, "getPDADisclaimerResultFromGUI",
                                 "(Ljava/lang/String;)I", "Could not determine getpdadisclaimerresult_method_id.",
                                 "getPassword"};
constexpr GuiMethod kMessageBox{&show_message_box_method_id, "showMessageBox", "(Ljava/lang/String;)V",
                                "Could not determine show_message_box_method_id.", "showMessageBox"};
constexpr GuiMethod kExitNotice{&disconnected_notify_method_id, "notifyOfCVExit", "(IZ)V",
                                "Could not determine notifyOfCVExit method ID.", nullptr};

// The registered control object and the method on it, found once; false (after saying why) when
// either is missing.
bool findGuiMethod(JNIEnv* env, const GuiMethod& m, bool noControlLineEnd, jobject* control, jmethodID* method) {
  *control = controlObject();
  // The control object is fetched anew on every call; only the method ID is cached.
  if (!*control) {
    say(noControlLineEnd ? std::string(kNoControlObject) + "\n" : std::string(kNoControlObject));
    return false;
  }
  jmethodID id = m.id->load();
  if (!id) {
    if (m.progress) sayLine("printlog: first getting class id");
    LocalRef type(env, env->GetObjectClass(*control));
    if (m.progress) sayLine(std::string("printlog: getting ") + m.progress + " method id");
    id = type.get() ? env->GetMethodID(static_cast<jclass>(type.get()), m.name, m.signature) : nullptr;
    if (!id) {
      (void)dropJavaException(env);  // NoSuchMethodError: the connection goes on without the answer
      sayLine(m.missing);
      return false;
    }
    // Stored only after a successful lookup, so a missing method is looked up again on each later
    // call.
    m.id->store(id);
    if (m.progress) sayLine("Found method id");
  }
  *method = id;
  return true;
}

struct PromptKind {
  const GuiMethod* method;
  bool saysCancelled;  // prints " cancelled by user" when the GUI gave no answer
};

// Password, and any value not listed, gets the password method without the cancelled line.
PromptKind promptKind(GuiPrompt prompt) {
  switch (prompt) {
    case GuiPrompt::RsaSystemPin:
      return {&kSystemPin, true};
    case GuiPrompt::RsaNewPin:
      return {&kNewPin, true};
    case GuiPrompt::RsaNextToken:
      return {&kNextToken, true};
    case GuiPrompt::Password:
      break;
  }
  return {&kPassword, false};
}

// One call of the GUI: its environment, the control object, the method and the text argument.
struct GuiCall {
  JNIEnv* env;
  jobject control;
  jmethodID method;
  jstring text;
};

// The steps every question shares: the core's turn passed on while the GUI decides, the thread's
// environment, the control object and the method, and the text as a Java string. `call` runs only
// when the GUI can be asked; otherwise the result is `none`.
template <class Result, class Call>
Result askGui(const GuiMethod& m, const std::string& text, Result none, Call call) {
  // Declared first so the turn stays passed on for everything below, the lookup and the string
  // conversion included, until askGui returns.
  CoreTurnPause pause;
  ThreadEnv env;
  if (!env.get()) {
    sayLine("env is null");
    return none;
  }
  jobject control = nullptr;
  jmethodID method = nullptr;
  if (!findGuiMethod(env.get(), m, false, &control, &method)) return none;
  // A text that cannot be made into a Java string has its exception cleared and counts as "could
  // not ask", giving `none`.
  LocalRef jtext(env.get(), javaString(env.get(), text));
  if (!jtext.get()) {
    (void)dropJavaException(env.get());
    return none;
  }
  return call(GuiCall{env.get(), control, method, static_cast<jstring>(jtext.get())});
}

int answerIntoBuffer(GuiPrompt prompt, const char* text, char* answer) {
  SecretBuffer got;
  const int result = askGuiForText(prompt, text, got);
  if (answer) {
    // Caps the copy at kGuiAnswerMax; e.g. a 300-byte answer copies 254 bytes and the terminator
    // lands at index 254, the last of the caller's 255 bytes.
    const size_t n = std::min(got.size(), kGuiAnswerMax);
    memcpy(answer, got.data(), n);
    answer[n] = '\0';
  }
  return result;
}

}  // namespace

int askGuiForText(GuiPrompt prompt, const char* text, SecretBuffer& answer) {
  answer.clear();
  const PromptKind kind = promptKind(prompt);
  return askGui(*kind.method, cut(text, kGuiPromptSize), 0, [&](const GuiCall& g) {
    LocalRef reply(g.env, g.env->CallObjectMethod(g.control, g.method, g.text));
    // A Java exception and a null reply both count as no answer; only the three RSA prompts print
    // the cancelled line.
    if (dropJavaException(g.env) || !reply.get()) {
      if (kind.saysCancelled) sayLine(" cancelled by user");
      return 0;
    }
    const auto array = static_cast<jbyteArray>(reply.get());
    answer = bytesFromJava(g.env, array, kGuiAnswerMax);
    // The GUI's copy of the secret goes too.
    wipeJavaArray(g.env, array);
    (void)dropJavaException(g.env);
    return 1;
  });
}

int jni_sslvpn_get_password(const char* prompt, char* answer) {
  return answerIntoBuffer(GuiPrompt::Password, prompt, answer);
}
int jni_sslvpn_getrsa_syspin(const char* prompt, char* answer) {
  return answerIntoBuffer(GuiPrompt::RsaSystemPin, prompt, answer);
}
int jni_sslvpn_getrsa_newpin(const char* prompt, char* answer) {
  return answerIntoBuffer(GuiPrompt::RsaNewPin, prompt, answer);
}
int jni_sslvpn_getrsa_next_token(const char* prompt, char* answer) {
  return answerIntoBuffer(GuiPrompt::RsaNextToken, prompt, answer);
}

int jni_sslvpn_getcertverify_confirm(const char* text, int* choice, const void* certificate, int certificateLength) {
  // A null certificate or a non-positive length becomes length 0, so the GUI gets an empty byte
  // array and never a negative size.
  const size_t length = certificate && certificateLength > 0 ? static_cast<size_t>(certificateLength) : 0;
  return askGui(kCertificate, cut(text, kGuiPromptSize), 0, [&](const GuiCall& g) {
    LocalRef record(g.env, javaBytes(g.env, certificate, length));
    if (!record.get()) {
      (void)dropJavaException(g.env);
      return 0;
    }
    const jint decision = g.env->CallIntMethod(g.control, g.method, g.text, record.get());
    if (dropJavaException(g.env)) return 0;
    // `choice` is left untouched when the Java call threw; the caller then gets 0.
    if (choice) *choice = decision;
    return 1;
  });
}

namespace {

// A void method that takes one text: 1 once it was called.
int tellGui(const GuiMethod& m, const std::string& text) {
  return askGui(m, text, 0, [](const GuiCall& g) {
    // An exception from the GUI's method is cleared, but the call still counts as told and the
    // result is 1.
    g.env->CallVoidMethod(g.control, g.method, g.text);
    (void)dropJavaException(g.env);
    return 1;
  });
}

}  // namespace

// URLs are cut to 255 characters; message box texts below are passed whole.
int jni_sslvpn_launch_remediation_url(const char* url) { return tellGui(kRemediation, cut(url, kRemediationUrlSize)); }

int jni_show_message_box(const char* text) { return tellGui(kMessageBox, text ? text : ""); }

int jni_sslvpn_get_pda_disclaimer_result(const char* text) {
  // A null or empty text from the appliance falls back to the built-in statement.
  const std::string shown = text && *text ? std::string(text) : std::string(kDeviceStatementText);
  return askGui(kDeviceTerms, shown, 0, [](const GuiCall& g) {
    const jint agreed = g.env->CallIntMethod(g.control, g.method, g.text);
    // The GUI's integer is returned as it is; a thrown exception gives 0, the same value as when
    // the GUI could not be asked.
    return dropJavaException(g.env) ? 0 : static_cast<int>(agreed);
  });
}

void notifyExit(int result) {
  // The environment is taken before the turn, and the turn is held only to clear the addresses and
  // read the reconnect inputs.
  ThreadEnv env;
  if (!env.get()) {
    sayLine("Env is null");
    return;
  }
  bool reconnect = false;
  {
    CoreTurn turn;
    memset(gSettings.clientIp, 0, sizeof gSettings.clientIp);
    memset(gSettings.clientIpv6Addr, 0, sizeof gSettings.clientIpv6Addr);
    // E.g. gShouldDisconnect false and autoReconnect 1 give reconnect true; a requested disconnect
    // gives false whatever the setting.
    reconnect = !gShouldDisconnect.load() && gSettings.autoReconnect != 0;
  }
  // The turn is passed on only for the Java call, after the addresses were cleared, so a GUI
  // calling back into the library sees them empty.
  CoreTurnPause pause;
  jobject control = nullptr;
  jmethodID method = nullptr;
  if (!findGuiMethod(env.get(), kExitNotice, true, &control, &method)) return;
  env.get()->CallVoidMethod(control, method, static_cast<jint>(result), reconnect ? JNI_TRUE : JNI_FALSE);
  (void)dropJavaException(env.get());
}

void jni_sslvpn_notify_authentication_failure(const char* format, ...) {
  CoreTurn turn;
  gAuthFailureFlag.store(true);
  // Emptied first, so a null format leaves the flag set with an empty message.
  authMessage[0] = '\0';
  if (format) {
    va_list ap;
    va_start(ap, format);
    // vsnprintf truncates to kAuthMessageSize - 1, that is at most 254 characters plus the
    // terminator.
    vsnprintf(authMessage, kAuthMessageSize, format, ap);
    va_end(ap);
  }
  CVLOG(CVLOG_DEBUG, CVLOG_JNI, "%s:authMessage = \"%s\"", __func__, authMessage);
}

std::string authFailureMessage() {
  CoreTurn turn;
  // Copied out under the turn, so a refusal recorded at the same time cannot change the text while
  // it is being copied.
  return authMessage;
}

void clearAuthFailure() {
  CoreTurn turn;
  gAuthFailureFlag.store(false);
  authMessage[0] = '\0';
}
