/*
 * Converts text between the core's UTF-8 and Java's UTF-16 by going through code points, and
 * replaces malformed input with U+FFFD. It moves byte arrays into and out of the JVM, and can zero
 * a Java array in place. It also gives the calling thread a JNIEnv, attaching a thread the JVM
 * does not yet know and detaching it afterwards. The conversion helpers give nullopt, null or an
 * empty buffer when the JVM reports an exception.
 */
#include "jni/java_values.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "jni/bridge_globals.h"

namespace {

constexpr char32_t kReplacement = 0xFFFD;

// A code point at U+10000 or above becomes a surrogate pair. For example, U+1F600 minus 0x10000 is
// 0xF600, giving 0xD800+0x3D = 0xD83D and 0xDC00+0x200 = 0xDE00.
void appendUtf16(std::u16string& out, char32_t c) {
  if (c >= 0x10000) {
    c -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(c));
  }
}

// The value range picks 1 to 4 bytes. For example, U+20AC gives 0xE2, 0x82, 0xAC.
void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// One code point from the front of `in` (which is advanced); U+FFFD for a byte that starts no
// well-formed sequence (overlong forms, surrogates and values above U+10FFFF included), which is
// then skipped alone.
char32_t nextCodePoint(std::string_view& in) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(in[i]); };
  // The input must not be empty, because byte 0 is read unconditionally. A lead byte that matches
  // no pattern below (0x80–0xBF, 0xF8–0xFF) leaves length at 0.
  const unsigned char lead = byte(0);
  size_t length = 0;
  char32_t c = 0, min = 0;
  if (lead < 0x80) {
    in.remove_prefix(1);
    return lead;
  } else if ((lead & 0xE0) == 0xC0) {
    length = 2, c = lead & 0x1F, min = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, c = lead & 0x0F, min = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, c = lead & 0x07, min = 0x10000;
  }
  // A sequence cut short by the end of the input fails here, and only its lead byte is skipped.
  bool ok = length > 0 && in.size() >= length;
  for (size_t i = 1; ok && i < length; ++i) {
    ok = (byte(i) & 0xC0) == 0x80;
    c = (c << 6) | (byte(i) & 0x3F);
  }
  // The min check rejects overlong forms. For example, C0 80 decodes to 0, which is below 0x80, so
  // C0 yields U+FFFD and 80 yields another.
  ok = ok && c >= min && c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF);
  in.remove_prefix(ok ? length : 1);
  return ok ? c : kReplacement;
}

}  // namespace

std::optional<std::string> stringFromJava(JNIEnv* env, jstring text) {
  if (!env || !text) return std::nullopt;
  const jsize length = env->GetStringLength(text);
  // A negative length is treated as an empty string.
  std::vector<jchar> units(static_cast<size_t>(length > 0 ? length : 0));
  if (length > 0) env->GetStringRegion(text, 0, length, units.data());
  if (env->ExceptionCheck()) return std::nullopt;
  std::string out;
  out.reserve(units.size());
  for (size_t i = 0; i < units.size(); ++i) {
    char32_t c = units[i];
    // The pair D83D DE00 combines to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and the low unit is
    // consumed with it.
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00);
      ++i;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = kReplacement;
    }
    appendUtf8(out, c);
  }
  return out;
}

jstring javaString(JNIEnv* env, std::string_view utf8) {
  std::u16string units;
  // Each decoded sequence of n bytes yields at most n UTF-16 units, so this reservation always
  // suffices.
  units.reserve(utf8.size());
  while (!utf8.empty()) appendUtf16(units, nextCodePoint(utf8));
  return env->NewString(reinterpret_cast<const jchar*>(units.data()), static_cast<jsize>(units.size()));
}

jstring javaStringOrNull(JNIEnv* env, const char* utf8) { return utf8 ? javaString(env, utf8) : nullptr; }

SecretBuffer bytesFromJava(JNIEnv* env, jbyteArray array, size_t limit) {
  SecretBuffer out;
  if (!env || !array) return out;
  const jsize length = env->GetArrayLength(array);
  // A negative length gives 0 bytes. Longer arrays are cut to their first `limit` bytes.
  const size_t take = length > 0 ? std::min(static_cast<size_t>(length), limit) : 0;
  out.resize(take);
  // Copied straight into the wiped buffer: no other copy of the bytes is made on our side.
  if (take > 0) env->GetByteArrayRegion(array, 0, static_cast<jsize>(take), reinterpret_cast<jbyte*>(out.data()));
  // After a JVM failure the partly filled buffer is emptied, so the caller sees nothing.
  if (env->ExceptionCheck()) out.clear();
  return out;
}

void wipeJavaArray(JNIEnv* env, jbyteArray array) {
  if (!env || !array) return;
  const jsize length = env->GetArrayLength(array);
  if (length <= 0) return;
  const std::vector<jbyte> zeros(static_cast<size_t>(length), 0);
  env->SetByteArrayRegion(array, 0, length, zeros.data());
}

jbyteArray javaBytes(JNIEnv* env, const void* data, size_t length) {
  // jsize is 32 bits, so a larger length returns null without calling the JVM.
  if (length > INT32_MAX) return nullptr;
  jbyteArray array = env->NewByteArray(static_cast<jsize>(length));
  if (array && length > 0)
    env->SetByteArrayRegion(array, 0, static_cast<jsize>(length), static_cast<const jbyte*>(data));
  return array;
}

void throwIOException(JNIEnv* env, const char* message) {
  jclass type = env->FindClass("java/io/IOException");
  if (type) env->ThrowNew(type, message);
}

bool dropJavaException(JNIEnv* env) {
  if (!env->ExceptionCheck()) return false;
  env->ExceptionDescribe();
  env->ExceptionClear();
  return true;
}

ThreadEnv::ThreadEnv() {
  JavaVM* vm = cachedJvm();
  if (!vm) return;
  void* env = nullptr;
  const jint got = vm->GetEnv(&env, JNI_VERSION_1_2);
  // JNI_OK means the thread was already attached, so attached_ stays false and the destructor
  // leaves that attachment alone.
  if (got == JNI_OK) {
    env_ = static_cast<JNIEnv*>(env);
  } else if (got == JNI_EDETACHED && vm->AttachCurrentThread(&env, nullptr) == JNI_OK) {
    env_ = static_cast<JNIEnv*>(env);
    attached_ = true;
  }
}

ThreadEnv::~ThreadEnv() {
  // Only an attachment made by this object's constructor is undone.
  if (attached_) cachedJvm()->DetachCurrentThread();
}
