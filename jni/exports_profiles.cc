// The GUI's library: saved profiles, the password change, the diagnostic report and the installation
// queries.
#include <jni.h>

#include <optional>
#include <string>
#include <vector>

#include "core/base/core_turn.h"
#include "core/base/secret_buffer.h"
#include "core/client/startup.h"
#include "core/log/cvlog.h"
#include "core/log/tech_report.h"
#include "core/profiles/password_protection.h"
#include "core/profiles/profile.h"
#include "core/profiles/profile_store.h"
#include "core/session/password_change.h"
#include "install/installer.h"
#include "jni/bridge_globals.h"
#include "jni/java_values.h"

// Each export becomes the JNI symbol Java_com_quenzor_CorvantisControl_<name>, so the name given
// here must match a native method declared on that Java class.
#define CV_EXPORT(ret, name) extern "C" JNIEXPORT ret JNICALL Java_com_quenzor_CorvantisControl_##name

namespace {

constexpr int kCopyrightYear = 2019;
constexpr const char* kProfileClass = "com/quenzor/Profile";
// Used only as the prefix of the debug lines, so they read as coming from loadSavedProfiles
// although readProfiles writes them.
constexpr const char* kLoadFunction = "Java_com_quenzor_CorvantisControl_loadSavedProfiles";

// One saved profile as the GUI gets it; the password in the process's protected form.
struct ProfileView {
  std::string server, user, domain;
  // Holds what protectSecret produced, or stays empty when protection failed; the GUI then
  // receives a zero-length byte array for this profile.
  SecretBuffer encryptedPassword;
};

// Reads the store; nullopt when it cannot be read.
std::optional<std::vector<ProfileView>> readProfiles() {
  // The store is read with the core's turn held; the turn ends when this function returns, before
  // any Java object is made.
  CoreTurn turn;
  int count = 0;
  CVProfile** profiles = loadProfiles(&count);
  // Only a null list counts as unreadable; a readable store with no profiles gives an empty
  // vector, which the GUI receives as an empty array.
  if (!profiles) return std::nullopt;
  std::vector<ProfileView> views;
  // Stops at the reported count or at the first null entry, whichever comes first; e.g. count 3
  // with profiles[1] null gives one view.
  for (int i = 0; i < count && profiles[i]; ++i) {
    CVProfile* p = profiles[i];
    ProfileView& v = views.emplace_back();
    v.server = profileGetServer(p);
    v.user = profileGetUsername(p);
    v.domain = profileGetDomain(p);
    CVLOG(CVLOG_DEBUG, CVLOG_JNI, "%s:profiles[%d]->server   = \"%s\"", kLoadFunction, i, v.server.c_str());
    CVLOG(CVLOG_DEBUG, CVLOG_JNI, "%s:profiles[%d]->username = \"%s\"", kLoadFunction, i, v.user.c_str());
    CVLOG(CVLOG_DEBUG, CVLOG_JNI, "%s:profiles[%d]->domain = \"%s\"", kLoadFunction, i, v.domain.c_str());
    // The plain password lives only inside this scope.
    const SecretBuffer plain = profileGetPlaintextPassword(p);
    // When protectSecret yields nothing, the profile is still listed, just without a password.
    if (std::optional<SecretBuffer> protectedForm = protectSecret(plain.view()))
      v.encryptedPassword = std::move(*protectedForm);
  }
  return views;
}

// One field of the GUI's profile object through its getter; nullopt when the getter returned null.
// False in `ok` when the call failed (its exception is pending).
std::optional<std::string> callGetter(JNIEnv* env, jobject profile, jclass type, const char* name, bool& ok) {
  // After an earlier getter failed its exception is still pending, so no further JNI call is made;
  // the caller can chain three calls and check `ok` once.
  if (!ok) return std::nullopt;
  jmethodID getter = env->GetMethodID(type, name, "()Ljava/lang/String;");
  if (!getter) {
    ok = false;
    return std::nullopt;
  }
  LocalRef value(env, env->CallObjectMethod(profile, getter));
  if (env->ExceptionCheck()) {
    ok = false;
    return std::nullopt;
  }
  return stringFromJava(env, static_cast<jstring>(value.get()));
}

}  // namespace

CV_EXPORT(jobjectArray, loadSavedProfiles)(JNIEnv* env, jobject) {
  std::optional<std::vector<ProfileView>> views = readProfiles();
  if (!views) {
    throwIOException(env, nullptr);
    return nullptr;
  }
  // The GUI's objects are made outside the turn: their constructors are the GUI's code.
  LocalRef type(env, env->FindClass(kProfileClass));
  // A failed FindClass leaves its error pending, so returning null lets that error reach the GUI.
  if (!type.get()) return nullptr;
  const auto cls = static_cast<jclass>(type.get());
  jmethodID make = env->GetMethodID(cls, "<init>", "()V");
  // Each lookup runs only when the previous one succeeded, because a failed lookup leaves an
  // exception pending; a null `password` therefore means any one of the five lookups failed.
  jfieldID server = make ? env->GetFieldID(cls, "server", "Ljava/lang/String;") : nullptr;
  jfieldID user = server ? env->GetFieldID(cls, "username", "Ljava/lang/String;") : nullptr;
  jfieldID dom = user ? env->GetFieldID(cls, "domain", "Ljava/lang/String;") : nullptr;
  jfieldID password = dom ? env->GetFieldID(cls, "encryptedPassword", "[B") : nullptr;
  if (!password) return nullptr;
  // Elements start out null; if the loop stops early, the profiles not yet filled stay null and
  // the pending exception is what the GUI sees. A null array skips the loop.
  jobjectArray array = env->NewObjectArray(static_cast<jsize>(views->size()), cls, nullptr);
  for (size_t i = 0; array && i < views->size() && !env->ExceptionCheck(); ++i) {
    const ProfileView& v = (*views)[i];
    LocalRef profile(env, env->NewObject(cls, make));
    if (!profile.get()) break;
    LocalRef s(env, javaString(env, v.server));
    LocalRef u(env, javaString(env, v.user));
    LocalRef d(env, javaString(env, v.domain));
    LocalRef p(env, javaBytes(env, v.encryptedPassword.data(), v.encryptedPassword.size()));
    // One check covers all four conversions, so the fields are set only when none of them raised
    // and a profile is never half filled.
    if (env->ExceptionCheck()) break;
    env->SetObjectField(profile.get(), server, s.get());
    env->SetObjectField(profile.get(), user, u.get());
    env->SetObjectField(profile.get(), dom, d.get());
    env->SetObjectField(profile.get(), password, p.get());
    env->SetObjectArrayElement(array, static_cast<jsize>(i), profile.get());
  }
  return array;
}

// With a profile: 0 when it was saved (with the stored password when asked to), -1 when the GUI's
// object could not be read or the store could not be written. Without: 1 or 0, the store's result.
CV_EXPORT(jint, saveProfiles)(JNIEnv* env, jobject, jobject profile, jboolean savePassword) {
  // Without a profile, the store is saved as it stands and its result is mapped to 1 or 0; no Java
  // object is touched.
  if (!profile) {
    CoreTurn turn;
    return saveProfiles(nullptr) ? 1 : 0;
  }
  bool ok = true;
  LocalRef type(env, env->GetObjectClass(profile));
  const auto cls = static_cast<jclass>(type.get());
  // The getters run GUI code, so they are called before the core's turn is taken; a null string
  // from a getter leaves that field unset instead of failing.
  const std::optional<std::string> server = callGetter(env, profile, cls, "getServer", ok);
  const std::optional<std::string> user = callGetter(env, profile, cls, "getUsername", ok);
  const std::optional<std::string> dom = callGetter(env, profile, cls, "getDomain", ok);
  if (!ok) return -1;

  CoreTurn turn;
  ProfilePtr record(profileNew());
  if (!record) return -1;
  if (server) profileSetServer(record.get(), server->c_str());
  if (user) profileSetUsername(record.get(), user->c_str());
  if (savePassword && encryptedPwd) {
    if (std::optional<SecretBuffer> plain =
            unprotectSecret(reinterpret_cast<const unsigned char*>(encryptedPwd), encryptedPwdLen))
      profileSetPlaintextPassword(record.get(), plain->c_str());
  }
  if (dom) profileSetDomain(record.get(), dom->c_str());
  return saveProfiles(record.get()) ? 0 : -1;
}

CV_EXPORT(jint, deleteAllSavedProfiles)(JNIEnv*, jobject) {
  CoreTurn turn;
  // The store's return value reaches the GUI unchanged.
  return deleteAllSavedProfiles();
}

CV_EXPORT(jboolean, sendPassChange)(JNIEnv* env, jobject, jstring server, jstring user, jstring dom, jbyteArray oldPassword,
                                    jbyteArray newPassword, jobjectArray message) {
  // All Java values are converted before the turn is taken; a null or unconvertible string becomes
  // a null pointer for send_pass_change.
  const std::optional<std::string> destination = stringFromJava(env, server);
  const std::optional<std::string> account = stringFromJava(env, user);
  const std::optional<std::string> accountDomain = stringFromJava(env, dom);
  const SecretBuffer current = bytesFromJava(env, oldPassword);
  const SecretBuffer desired = bytesFromJava(env, newPassword);
  // Zero-filled so that when send_pass_change writes no reply, the GUI gets an empty message.
  char text[kPasswordChangeMessageSize] = {};
  int result = 1;
  {
    CoreTurn turn;
    result = send_pass_change(nullptr, destination ? destination->c_str() : nullptr,
                              account ? account->c_str() : nullptr, accountDomain ? accountDomain->c_str() : nullptr,
                              current.c_str(), desired.c_str(), text);
  }
  // The reply goes into element 0 of the caller's array, and only when an array with at least one
  // slot was passed; the outcome itself is the boolean return.
  if (message && env->GetArrayLength(message) > 0) {
    LocalRef reply(env, javaString(env, text));
    if (reply.get()) env->SetObjectArrayElement(message, 0, reply.get());
  }
  return result == 0 ? JNI_TRUE : JNI_FALSE;
}

CV_EXPORT(jint, generateTsr)(JNIEnv* env, jobject, jstring path) {
  const std::optional<std::string> file = stringFromJava(env, path);
  if (!file) {
    // A failed conversion may already have raised an exception; a second one is thrown only when
    // none is pending, since JNI allows just one.
    if (!env->ExceptionCheck()) throwIOException(env, "Could not convert JNI filename");
    return -1;
  }
  int result = -1;
  {
    CoreTurn turn;
    // The report is written with the turn held, and the turn ends before any exception is thrown.
    result = generate_tsr(kCvProductVersion, file->c_str());
  }
  if (result == 0) return 0;
  throwIOException(env, "Could not write file");
  return -1;
}

// These installation queries take no turn, unlike the profile calls above.
CV_EXPORT(jboolean, fixPppdPermission)(JNIEnv*, jobject) { return fixPppdPermission() ? JNI_TRUE : JNI_FALSE; }
CV_EXPORT(jboolean, isInstallNeeded)(JNIEnv*, jobject) { return isInstallNeeded() ? JNI_TRUE : JNI_FALSE; }
CV_EXPORT(jboolean, isRunningInApplicationsDir)(JNIEnv*, jobject) {
  return isRunningInApplicationsDir() ? JNI_TRUE : JNI_FALSE;
}
CV_EXPORT(jint, getCopyrightYear)(JNIEnv*, jobject) { return kCopyrightYear; }
