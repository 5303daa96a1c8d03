// Values between the core and the Java GUI: texts (UTF-8 in the core, UTF-16 strings in Java), byte
// arrays, exceptions, and the JNI environment of the calling thread.
#pragma once

#include <jni.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/secret_buffer.h"

// The text of a Java string in UTF-8; nullopt for null (or when the JVM failed, exception pending).
// Unpaired surrogates become U+FFFD.
std::optional<std::string> stringFromJava(JNIEnv* env, jstring text);

// A new Java string of a UTF-8 text from the core or the appliance. Bytes that are no UTF-8 become
// U+FFFD: the appliance's texts go to the GUI as they are, and JNI's own UTF-8 reader must never see
// bytes it does not accept. Null when the JVM failed (an exception is then pending).
jstring javaString(JNIEnv* env, std::string_view utf8);
// Null for null.
jstring javaStringOrNull(JNIEnv* env, const char* utf8);

// The bytes of a Java array, at most `limit` of them; empty for null.
SecretBuffer bytesFromJava(JNIEnv* env, jbyteArray array, size_t limit = SIZE_MAX);
// Overwrites the whole array with zero bytes.
void wipeJavaArray(JNIEnv* env, jbyteArray array);
// A new Java array of `length` bytes; null when the JVM failed (exception pending).
jbyteArray javaBytes(JNIEnv* env, const void* data, size_t length);

// Throws java.io.IOException, with `message` unless it is null.
void throwIOException(JNIEnv* env, const char* message);

// A Java method called from native code may throw; native code must not go on with the exception
// pending. Prints it (as the JVM would for an uncaught one) and clears it; true when there was one.
bool dropJavaException(JNIEnv* env);

// The environment of the calling thread. A thread that is not attached to the JVM is attached for
// the object's lifetime and detached again at its end. get() is null when there is no JVM or the
// thread could not be attached.
class ThreadEnv {
 public:
  ThreadEnv();
  ~ThreadEnv();
  ThreadEnv(const ThreadEnv&) = delete;
  ThreadEnv& operator=(const ThreadEnv&) = delete;
  [[nodiscard]] JNIEnv* get() const { return env_; }

 private:
  JNIEnv* env_ = nullptr;
  bool attached_ = false;
};

// Releases a local reference at the end of a scope (loops that make many objects must not pile
// them up in the native frame).
class LocalRef {
 public:
  LocalRef(JNIEnv* env, jobject object) : env_(env), object_(object) {}
  ~LocalRef() {
    if (object_) env_->DeleteLocalRef(object_);
  }
  LocalRef(const LocalRef&) = delete;
  LocalRef& operator=(const LocalRef&) = delete;
  [[nodiscard]] jobject get() const { return object_; }

 private:
  JNIEnv* env_;
  jobject object_;
};
