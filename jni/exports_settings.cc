// The GUI's library: the appliance's policies and account facts, the user's preferences and the
// log's thresholds.
#include <jni.h>

#include <cstdint>

#include "core/base/core_turn.h"
#include "core/client/settings.h"
#include "core/log/cvlog.h"
#include "core/session/login_answer.h"
#include "jni/java_values.h"

#define CV_EXPORT(ret, name) extern "C" JNIEXPORT ret JNICALL Java_com_quenzor_CorvantisControl_##name

namespace {

// Field is a pointer to a member of GlobalSettings, so each flag gets its own instantiation that
// reads gSettings under the core's turn; any non-zero value reads as true.
template <auto Field>
jboolean settingsFlag() {
  CoreTurn turn;
  return gSettings.*Field != 0 ? JNI_TRUE : JNI_FALSE;
}

template <auto Field>
void setSettingsFlag(jboolean on) {
  CoreTurn turn;
  // Stored as exactly 1 or 0, whatever non-zero jboolean the GUI passes.
  gSettings.*Field = on ? 1 : 0;
}

template <auto Field>
jint settingsNumber() {
  CoreTurn turn;
  // Returned as stored; only setDnsModePref filters what it writes.
  return gSettings.*Field;
}

// Builds a Java String[] of count entries; an entry whose text cannot be converted stays null, and
// the loop stops at the first pending exception, leaving the rest null.
jobjectArray javaStrings(JNIEnv* env, const char* const* texts, int count) {
  LocalRef type(env, env->FindClass("java/lang/String"));
  if (!type.get()) return nullptr;
  jobjectArray array = env->NewObjectArray(count, static_cast<jclass>(type.get()), nullptr);
  for (int i = 0; array && i < count && !env->ExceptionCheck(); ++i) {
    LocalRef text(env, javaString(env, texts[i]));
    if (text.get()) env->SetObjectArrayElement(array, i, text.get());
  }
  return array;
}

}  // namespace

// Each policy query reads one flag through settingsFlag, so the turn is held just for that read.
CV_EXPORT(jboolean, isUninstallAfterExit)(JNIEnv*, jobject) { return settingsFlag<&GlobalSettings::uninstallAfterExit>(); }
CV_EXPORT(jboolean, isExitAfterDisconnect)(JNIEnv*, jobject) {
  return settingsFlag<&GlobalSettings::exitAfterDisconnect>();
}
CV_EXPORT(jboolean, isNoProfileCreate)(JNIEnv*, jobject) { return settingsFlag<&GlobalSettings::noProfileCreate>(); }
CV_EXPORT(jboolean, isAllowSavePassword)(JNIEnv*, jobject) { return settingsFlag<&GlobalSettings::allowSavePassword>(); }
CV_EXPORT(jboolean, isAllowSaveUser)(JNIEnv*, jobject) { return settingsFlag<&GlobalSettings::allowSaveUser>(); }

CV_EXPORT(jint, getPwdExpDays)(JNIEnv*, jobject) {
  CoreTurn turn;
  return gPwdExpDays;
}

CV_EXPORT(jboolean, mayUserChangePassword)(JNIEnv*, jobject) {
  CoreTurn turn;
  return gUserMayChangePassword ? JNI_TRUE : JNI_FALSE;
}

CV_EXPORT(jboolean, isUninstallAfterExitPref)(JNIEnv*, jobject) {
  return settingsFlag<&GlobalSettings::uninstallAfterExitPref>();
}
CV_EXPORT(void, setUninstallAfterExitPref)(JNIEnv*, jobject, jboolean on) {
  setSettingsFlag<&GlobalSettings::uninstallAfterExitPref>(on);
}

CV_EXPORT(jboolean, isAutoReconnectPref)(JNIEnv*, jobject) { return settingsFlag<&GlobalSettings::autoReconnect>(); }
CV_EXPORT(void, setAutoReconnectPref)(JNIEnv*, jobject, jboolean on) { setSettingsFlag<&GlobalSettings::autoReconnect>(on); }

CV_EXPORT(jboolean, isUninstallEpcPref)(JNIEnv*, jobject) {
  return settingsFlag<&GlobalSettings::uninstallEpcOnUninstall>();
}
CV_EXPORT(void, setUninstallEpcPref)(JNIEnv*, jobject, jboolean on) {
  setSettingsFlag<&GlobalSettings::uninstallEpcOnUninstall>(on);
}

CV_EXPORT(jint, getMtuPref)(JNIEnv*, jobject) { return settingsNumber<&GlobalSettings::mtu>(); }
CV_EXPORT(void, setMtuPref)(JNIEnv*, jobject, jint mtu) {
  // Stored as given, with no range check, unlike the DNS mode below.
  CoreTurn turn;
  gSettings.mtu = mtu;
}

CV_EXPORT(jboolean, isPppSyncPref)(JNIEnv*, jobject) { return settingsFlag<&GlobalSettings::pppSync>(); }
CV_EXPORT(void, setPppSyncPref)(JNIEnv*, jobject, jboolean on) { setSettingsFlag<&GlobalSettings::pppSync>(on); }

CV_EXPORT(jint, getDnsModePref)(JNIEnv*, jobject) { return settingsNumber<&GlobalSettings::dnsMode>(); }
CV_EXPORT(void, setDnsModePref)(JNIEnv*, jobject, jint mode) {
  // Values outside 0 to 2 are dropped silently; e.g. 3 leaves the current mode unchanged and the
  // GUI gets no error.
  if (mode < 0 || mode > 2) return;
  CoreTurn turn;
  gSettings.dnsMode = mode;
}

// The GUI's own messages, in category gui. The text is written as it is: it is never a format.
CV_EXPORT(void, cvlog)(JNIEnv* env, jobject, jint priority, jstring text) {
  // A message below the gui category's threshold is dropped before its Java string is converted;
  // e.g. threshold 3 drops priority 2 and keeps priority 3.
  if (cvlogGetPriority(CVLOG_GUI) > priority) return;
  if (const std::optional<std::string> message = stringFromJava(env, text))
    cvlogWrite_private(priority, CVLOG_GUI, "%s", message->c_str());
}

CV_EXPORT(jobjectArray, getLogCategoryTitles)(JNIEnv* env, jobject) {
  return javaStrings(env, cvlogCategoryTitles, kCvlogCategoryCount);
}

CV_EXPORT(jobjectArray, getLogPriorityNames)(JNIEnv* env, jobject) {
  return javaStrings(env, cvlogPriorityNames, kCvlogPriorityCount);
}

// Thresholds are atomics of the log facility.
CV_EXPORT(jint, getLogPriority)(JNIEnv*, jobject, jint category) { return cvlogGetPriority(category); }
// Category and priority are passed to the facility as given, without the core's turn.
CV_EXPORT(void, setLogPriority)(JNIEnv*, jobject, jint category, jint priority) { cvlogSetPriority(category, priority); }
