// The GUI's library: loading, registration, the connection and its inputs, state, counters, routes
// and DNS settings.
#include <jni.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/core_turn.h"
#include "core/base/front_end.h"
#include "core/base/secret_buffer.h"
#include "core/client/connection_driver.h"
#include "core/client/disconnect.h"
#include "core/client/settings.h"
#include "core/client/startup.h"
#include "core/log/cvlog.h"
#include "core/netconf/routes.h"
#include "core/profiles/password_protection.h"
#include "core/session/tls_channel.h"
#include "jni/bridge_globals.h"
#include "jni/gui_callbacks.h"
#include "jni/java_front_end.h"
#include "jni/java_values.h"

#define CV_EXPORT(ret, name) extern "C" JNIEXPORT ret JNICALL Java_com_quenzor_CorvantisControl_##name

namespace {

constexpr int kDefaultPort = 443;
constexpr size_t kLaunchMessageSize = 256;  // the driver fills at most 255 bytes

// Replaces one of the GUI's texts with a copy of `text` (null for none); the old one is wiped, as
// the session id is a credential.
void replaceText(char*& slot, const std::optional<std::string>& text) {
  secureFreeString(slot);
  slot = text ? strdup(text->c_str()) : nullptr;
}

void replacePassword(const void* bytes, size_t length) {
  secureFree(encryptedPwd, encryptedPwdLen);
  encryptedPwd = nullptr;
  encryptedPwdLen = 0;
  if (!bytes || length == 0) return;
  encryptedPwd = static_cast<char*>(malloc(length));
  if (!encryptedPwd) return;
  memcpy(encryptedPwd, bytes, length);
  encryptedPwdLen = length;
}

struct GuiDestination {
  std::string host;
  int port;
};

// The port follows the first ":" after the first "]" when there is a "]", else the first ":". A
// bare IPv6 address (two or more colons, no brackets) has no port: it is bracketed, so that the
// server text "[address]:443" still names it.
GuiDestination splitGuiDestination(std::string_view text) {
  const size_t close = text.find(']');
  const size_t colon = close == std::string_view::npos ? text.find(':') : text.find(':', close);
  if (close == std::string_view::npos && colon != std::string_view::npos &&
      text.find(':', colon + 1) != std::string_view::npos)
    return {"[" + std::string(text) + "]", kDefaultPort};
  if (colon == std::string_view::npos) return {std::string(text), kDefaultPort};
  return {std::string(text.substr(0, colon)), atoi(std::string(text.substr(colon + 1)).c_str())};
}

// What one launch uses: copies of the GUI's inputs, so that a setter called meanwhile changes only
// the next launch.
struct LaunchInputs {
  std::string user, domain, server;
  SecretBuffer encryptedPassword;
  std::optional<SecretBuffer> sessionId;
};

}  // namespace

extern "C" JNIEXPORT jint JNICALL JNI_OnLoad(JavaVM* vm, void* /*reserved*/) {
  cvlogInit();
  setCachedJvm(vm);
  setFrontEnd(&javaFrontEnd());
  return JNI_VERSION_1_2;
}

CV_EXPORT(jint, registerCVControlClass)(JNIEnv* env, jobject /*self*/, jobject control) {
  sayLine("Making a global reference ot the CorvantisControl object registered with JNI");
  if (jobject previous = exchangeControlObject(control ? env->NewGlobalRef(control) : nullptr))
    env->DeleteGlobalRef(previous);
  JavaVM* vm = cachedJvm();
  if (!vm && env->GetJavaVM(&vm) == JNI_OK) setCachedJvm(vm);
  void* own = nullptr;
  const jint got = vm ? vm->GetEnv(&own, JNI_VERSION_1_2) : JNI_ERR;
  if (got != JNI_OK) return got;
  JNIEnv* threadEnv = static_cast<JNIEnv*>(own);
  LocalRef type(threadEnv, threadEnv->FindClass("com/quenzor/CorvantisControl"));
  if (!type.get()) return 0;
  jweak weak = threadEnv->NewWeakGlobalRef(type.get());
  if (!weak) return 0;
  if (jweak previous = exchangeControlClass(weak)) threadEnv->DeleteWeakGlobalRef(previous);

  CoreTurn turn;
  initClientCapabilities();
  initGlobalSettings();
  (void)cvInit();  // both PPP modes were just made usable
  return static_cast<jint>(verifyRootCAFile(0));
}

CV_EXPORT(jint, launchCV)(JNIEnv* env, jobject /*self*/, jstring argument) {
  // The argument means nothing to the library; it is read as always.
  (void)stringFromJava(env, argument);
  CoreTurn turn;
  setConnectionUpFlag(false);
  gSettings.serverAddress[0] = '\0';
  clearAuthFailure();
  gTxBytes.store(0);
  gRxBytes.store(0);
  gRouteCount = 0;

  say("JNI: LaunchCV: mypid = " + std::to_string(getpid()) + "\n");
  sayLine("JNI: LaunchCV: Launching Corvantis2");
  if (!destinationIp) {
    sayLine("JNI: LaunchCV: No destination ip set. Exiting");
    return -1;
  }
  say(std::string("JNI: LaunchCV: Using destination IP ") + destinationIp + "\n");
  LaunchInputs in;
  in.server = std::string(destinationIp) + ":" + std::to_string(destinationPort);
  in.user = username ? username : "";
  in.domain = domain ? domain : "";
  in.encryptedPassword.assign(encryptedPwd, encryptedPwd ? encryptedPwdLen : 0);
  if (sessionId) in.sessionId.emplace(std::string_view(sessionId));
  sayLine("JNI: LaunchCV: launching CV");
  sayLine("");

  char message[kLaunchMessageSize] = {};
  const int result = launchCorvantisClient(
      username ? in.user.c_str() : nullptr, encryptedPwd ? in.encryptedPassword.data() : nullptr,
      in.encryptedPassword.size(), domain ? in.domain.c_str() : nullptr, in.server.c_str(),
      in.sessionId ? in.sessionId->c_str() : nullptr, message, kLaunchMessageSize - 1);
  if (result == LAUNCH_SESSION_REFUSED) jni_sslvpn_notify_authentication_failure("%s", message);

  replaceText(sessionId, std::nullopt);
  say("JNI: LaunchCV: Exiting LaunchCV, returning (" + std::to_string(result) + ")\n");
  notifyExit(result);
  return result;
}

// The connection's thread passes the turn on in every wait, so this runs at once during a login or a
// tunnel; disconnect's cancel request then ends that wait. It is requested once only: the logout
// that follows a cancelled session withdraws the request and must not meet a second one.
CV_EXPORT(void, disconnectCV)(JNIEnv* /*env*/, jobject /*self*/) {
  CoreTurn turn;
  (void)disconnect();
}

CV_EXPORT(jint, onCvExit)(JNIEnv* /*env*/, jobject /*self*/) {
  CoreTurn turn;
  return onCvExit();
}

CV_EXPORT(jboolean, createPidLockFile)(JNIEnv* /*env*/, jobject /*self*/) {
  CoreTurn turn;
  return createPidLockFile() ? JNI_TRUE : JNI_FALSE;
}

CV_EXPORT(jint, verifyRootCAFile)(JNIEnv* /*env*/, jobject /*self*/, jboolean reset) {
  CoreTurn turn;
  return static_cast<jint>(verifyRootCAFile(reset ? 1 : 0));
}

CV_EXPORT(void, setUsername)(JNIEnv* env, jobject /*self*/, jstring text) {
  const std::optional<std::string> value = stringFromJava(env, text);
  CoreTurn turn;
  replaceText(username, value);
}

CV_EXPORT(void, setDomain)(JNIEnv* env, jobject /*self*/, jstring text) {
  const std::optional<std::string> value = stringFromJava(env, text);
  CoreTurn turn;
  replaceText(domain, value);
}

CV_EXPORT(void, setPassword)(JNIEnv* env, jobject /*self*/, jbyteArray password) {
  std::optional<SecretBuffer> protectedForm;
  {
    const SecretBuffer plain = bytesFromJava(env, password);
    protectedForm = protectSecret(plain.view());
  }
  CoreTurn turn;
  if (protectedForm)
    replacePassword(protectedForm->data(), protectedForm->size());
  else
    replacePassword(nullptr, 0);
}

CV_EXPORT(void, setEncryptedPassword)(JNIEnv* env, jobject /*self*/, jbyteArray password) {
  const SecretBuffer bytes = bytesFromJava(env, password);
  CoreTurn turn;
  // While a connection may reconnect with the password it has, the GUI's (possibly stale) profile
  // password does not replace it.
  if (!encryptedPwd || gShouldDisconnect.load() || gSettings.autoReconnect == 0) {
    replacePassword(bytes.data(), bytes.size());
  } else {
    CVLOG(CVLOG_DEBUG, CVLOG_JNI, "%s:JNI: %s", "Java_com_quenzor_CorvantisControl_setEncryptedPassword",
          "Set password called, but not needed. Auto connect enabled");
  }
}

CV_EXPORT(void, setDestination)(JNIEnv* env, jobject /*self*/, jstring text) {
  const std::optional<std::string> value = stringFromJava(env, text);
  CoreTurn turn;
  if (!value) {
    replaceText(destinationIp, std::nullopt);
    destinationPort = kDefaultPort;
    return;
  }
  const GuiDestination dest = splitGuiDestination(*value);
  replaceText(destinationIp, dest.host);
  destinationPort = dest.port;
  say("JNI: setDestination:Setting Destination: " + dest.host + " (port " + std::to_string(dest.port) + ")\n");
}

CV_EXPORT(void, setSessionId)(JNIEnv* env, jobject /*self*/, jstring text) {
  const std::optional<std::string> value = stringFromJava(env, text);
  CoreTurn turn;
  replaceText(sessionId, value);
  sayLine(value ? "JNI: setSessionId: session id set" : "JNI: setSessionId: session id cleared");
}

CV_EXPORT(void, setTrustCert)(JNIEnv* /*env*/, jobject /*self*/, jint value) {
  CoreTurn turn;
  trustcert = value;
}

// State and counters are atomics: polling them never waits for the connection.
CV_EXPORT(jboolean, isConnected)(JNIEnv* /*env*/, jobject /*self*/) { return isConnectionUp() ? JNI_TRUE : JNI_FALSE; }

CV_EXPORT(jint, getCorvantisState)(JNIEnv* /*env*/, jobject /*self*/) { return getCorvantisState(); }

CV_EXPORT(jboolean, isAuthFailed)(JNIEnv* /*env*/, jobject /*self*/) {
  return gAuthFailureFlag.load() ? JNI_TRUE : JNI_FALSE;
}

CV_EXPORT(jstring, getAuthMessage)(JNIEnv* env, jobject /*self*/) {
  const std::string message = authFailureMessage();
  return message.empty() ? nullptr : javaString(env, message);
}

CV_EXPORT(jstring, getClientIPv6Addr)(JNIEnv* env, jobject /*self*/) {
  std::string address;
  {
    CoreTurn turn;
    address = std::string(gSettings.clientIpv6Addr, strnlen(gSettings.clientIpv6Addr, sizeof gSettings.clientIpv6Addr));
  }
  return address.empty() ? nullptr : javaString(env, address);
}

CV_EXPORT(jstring, getTxBytes)(JNIEnv* env, jobject /*self*/) {
  return javaString(env, std::to_string(static_cast<long long>(gTxBytes.load())));
}

CV_EXPORT(jstring, getRxBytes)(JNIEnv* env, jobject /*self*/) {
  return javaString(env, std::to_string(static_cast<long long>(gRxBytes.load())));
}

CV_EXPORT(jboolean, getTunnelAllMode)(JNIEnv* /*env*/, jobject /*self*/) {
  CoreTurn turn;
  return gSettings.tunnelAllMode ? JNI_TRUE : JNI_FALSE;
}

// One line per route, numbered from 1: "N/network/netmask" for IPv4, then "N/route" for IPv6;
// "/default/" without routes; null when neither table is valid.
CV_EXPORT(jstring, getRoutes)(JNIEnv* env, jobject /*self*/) {
  std::string text;
  {
    CoreTurn turn;
    if (gRouteCount < 0 && gRoute6Count < 0) return nullptr;
    if (gRouteCount == 0 && gRoute6Count == 0) {
      text = "/default/";
    } else {
      int number = 0;
      for (int i = 0; i < gRouteCount && i < kMaxRoutes; ++i)
        text += std::to_string(++number) + "/" + gRoute[i].destination + "/" + gRoute[i].netmask + "\n";
      for (int i = 0; i < gRoute6Count && i < kMaxRoutes6; ++i)
        text += std::to_string(++number) + "/" + gRoute6[i] + "\n";
    }
  }
  return javaString(env, text);
}

CV_EXPORT(jobject, getDnsSettings)(JNIEnv* env, jobject /*self*/) {
  std::string dns1, dns2;
  std::vector<std::string> suffixes;
  {
    CoreTurn turn;
    dns1 = std::string(gSettings.dns1, strnlen(gSettings.dns1, sizeof gSettings.dns1));
    dns2 = std::string(gSettings.dns2, strnlen(gSettings.dns2, sizeof gSettings.dns2));
    for (int i = 0; i < gSettings.dnsSuffixCount && i < kMaxDnsSuffixes; ++i)
      suffixes.emplace_back(gSettings.dnsSuffixes[i], strnlen(gSettings.dnsSuffixes[i], sizeof gSettings.dnsSuffixes[i]));
  }
  // The object is made outside the turn: its constructor is the GUI's code.
  LocalRef type(env, env->FindClass("com/quenzor/DNSSettings"));
  if (!type.get()) return nullptr;
  const auto cls = static_cast<jclass>(type.get());
  jmethodID make = env->GetMethodID(cls, "<init>", "()V");
  if (!make) return nullptr;
  jobject settings = env->NewObject(cls, make);
  if (!settings) return nullptr;
  // A lookup that fails leaves its value unset; its exception reaches the GUI with the return.
  const auto setText = [&](const char* field, const std::string& value) {
    if (value.empty() || env->ExceptionCheck()) return;
    jfieldID id = env->GetFieldID(cls, field, "Ljava/lang/String;");
    if (!id) return;
    LocalRef text(env, javaString(env, value));
    if (text.get()) env->SetObjectField(settings, id, text.get());
  };
  setText("server1", dns1);
  setText("server2", dns2);
  if (env->ExceptionCheck()) return settings;
  jfieldID listId = env->GetFieldID(cls, "suffixes", "[Ljava/lang/String;");
  if (!listId) return settings;
  LocalRef list(env, env->GetObjectField(settings, listId));
  if (!list.get()) return settings;
  const auto array = static_cast<jobjectArray>(list.get());
  // The GUI's array decides how many fit.
  const size_t room = static_cast<size_t>(env->GetArrayLength(array));
  for (size_t i = 0; i < suffixes.size() && i < room && !env->ExceptionCheck(); ++i) {
    LocalRef text(env, javaString(env, suffixes[i]));
    if (text.get()) env->SetObjectArrayElement(array, static_cast<jsize>(i), text.get());
  }
  return settings;
}
