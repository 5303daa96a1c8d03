/*
 * Defines the exported JNI state and the GUI's connection inputs with their starting values, and
 * reads, stores and swaps the JVM pointer, control object and class reference through
 * std::atomic_ref, so threads always see a whole pointer.
 */
#include "jni/bridge_globals.h"

#include <atomic>

extern "C" {
JavaVM* cached_jvm = nullptr;
jobject CorvantisControlInstance = nullptr;
jweak Class_Corvantis = nullptr;

char* username = nullptr;
char* domain = nullptr;
char* encryptedPwd = nullptr;
size_t encryptedPwdLen = 0;
char* destinationIp = nullptr;
int destinationPort = 443;
char* sessionId = nullptr;
int trustcert = 0;
}

// Stops the build on a platform where std::atomic_ref on these pointer types would need a lock.
static_assert(std::atomic_ref<jobject>::is_always_lock_free && std::atomic_ref<JavaVM*>::is_always_lock_free);

JavaVM* cachedJvm() { return std::atomic_ref(cached_jvm).load(); }
void setCachedJvm(JavaVM* vm) { std::atomic_ref(cached_jvm).store(vm); }
jobject controlObject() { return std::atomic_ref(CorvantisControlInstance).load(); }
jobject exchangeControlObject(jobject global) { return std::atomic_ref(CorvantisControlInstance).exchange(global); }
jweak exchangeControlClass(jweak weak) { return std::atomic_ref(Class_Corvantis).exchange(weak); }
