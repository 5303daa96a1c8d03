/*
 * Provides the JNIEnv and JavaVM used by the library under test. Both function tables are first
 * filled with traps that abort, and then the slots the library uses are pointed at FakeJni's
 * static functions. Each jobject is a pointer to an Object record owned by the FakeJvm, and
 * references are never freed. A call to notifyOfCVExit is stored as an Exit and any other Java
 * method call by its name, while thread attaches and detaches are counted. One mutex guards this
 * shared state, because the library calls in from several threads.
 */
#include "tests/jni/fake_jvm.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace cvtest {

// Each JNI object is one of these records, and its kind decides which field holds its data.
struct FakeJvm::Object {
  enum class Kind { String, Bytes, Class, Control } kind;
  std::u16string text{};         // String
  std::vector<jbyte> bytes{};    // Bytes
  std::string className{};       // Class
};

// A jmethodID points at one of these, so the call functions can recover the method's name.
struct FakeJvm::Method {
  std::string name, signature;
};

namespace {

// The slot index is a template argument, so each trap can report which table entry the library
// called.
template <size_t Slot>
void unexpected() {
  fprintf(stderr, "FakeJvm: the library called JNI function slot %zu, which the stand-in does not provide\n", Slot);
  abort();
}

// Builds one trap for each index and copies them over the table. The caller sizes the index list
// as sizeof table / sizeof(void*), so every slot is covered.
template <size_t... Slots>
void fillWithTraps(void* table, std::index_sequence<Slots...>) {
  using Fn = void (*)();
  const Fn traps[] = {&unexpected<Slots>...};
  memcpy(table, traps, sizeof traps);
}

}  // namespace

// The JNI functions the stand-in provides; everything the library may call from the exports the
// tests drive.
struct FakeJni {
  // JNIEnv and JavaVM are the first members of the records that hold them.
  static FakeJvm* fakeOf(JNIEnv* env) { return reinterpret_cast<FakeJvm::OwnedEnv*>(env)->owner; }
  static FakeJvm* fakeOf(JavaVM* vm) { return reinterpret_cast<FakeJvm::OwnedVm*>(vm)->owner; }
  static FakeJvm& of(JNIEnv* env) { return *fakeOf(env); }
  // A jobject is simply the address of its Object record.
  static FakeJvm::Object* obj(jobject o) { return reinterpret_cast<FakeJvm::Object*>(o); }
  static jobject ref(FakeJvm::Object* o) { return reinterpret_cast<jobject>(o); }

  // Each call makes a new Class object, even for a name already looked up.
  static jclass FindClass(JNIEnv* env, const char* name) {
    return static_cast<jclass>(ref(of(env).make({FakeJvm::Object::Kind::Class, {}, {}, name})));
  }
  // References are the objects themselves, and deleting one does nothing, because every object
  // lives as long as the FakeJvm.
  static jobject NewRef(JNIEnv*, jobject o) { return o; }
  static void DeleteRef(JNIEnv*, jobject) {}
  // Only the control object has a real class name; every other object reports "?".
  static jclass GetObjectClass(JNIEnv* env, jobject o) {
    return FindClass(env, obj(o)->kind == FakeJvm::Object::Kind::Control ? "com/quenzor/CorvantisControl" : "?");
  }
  // Every lookup makes a new Method record, even for the same name, and its address serves as the
  // id.
  static jmethodID GetMethodID(JNIEnv* env, jclass, const char* name, const char* signature) {
    FakeJvm& f = of(env);
    std::lock_guard lock(f.mutex_);
    f.methods_.push_back(std::make_unique<FakeJvm::Method>(FakeJvm::Method{name, signature}));
    return reinterpret_cast<jmethodID>(f.methods_.back().get());
  }
  static void recordCall(JNIEnv* env, jmethodID m) {
    FakeJvm& f = of(env);
    std::lock_guard lock(f.mutex_);
    f.otherCalls_.push_back(reinterpret_cast<FakeJvm::Method*>(m)->name);
  }
  // A jint and a jboolean are both promoted to int in a va_list, so notifyOfCVExit's two arguments
  // are read as ints. Any other void method is only recorded by name.
  static void CallVoidMethodV(JNIEnv* env, jobject, jmethodID m, va_list args) {
    const auto* method = reinterpret_cast<FakeJvm::Method*>(m);
    if (method->name != "notifyOfCVExit") return recordCall(env, m);
    const int result = va_arg(args, int);
    const bool reconnect = va_arg(args, int) != 0;
    FakeJvm& f = of(env);
    std::lock_guard lock(f.mutex_);
    f.exits_.push_back({result, reconnect});
  }
  // No dialog answers: the GUI cancels every question.
  static jobject CallObjectMethodV(JNIEnv* env, jobject, jmethodID m, va_list) {
    recordCall(env, m);
    return nullptr;
  }
  static jint CallIntMethodV(JNIEnv* env, jobject, jmethodID m, va_list) {
    recordCall(env, m);
    return 0;
  }
  // ThrowNew sets the pending flag, ExceptionCheck reads it and ExceptionClear resets it;
  // ExceptionDescribe prints nothing.
  static jboolean ExceptionCheck(JNIEnv* env) {
    FakeJvm& f = of(env);
    std::lock_guard lock(f.mutex_);
    return f.exceptionPending_ ? JNI_TRUE : JNI_FALSE;
  }
  static void ExceptionClear(JNIEnv* env) {
    FakeJvm& f = of(env);
    std::lock_guard lock(f.mutex_);
    f.exceptionPending_ = false;
  }
  static void ExceptionDescribe(JNIEnv*) {}
  static jint ThrowNew(JNIEnv* env, jclass, const char*) {
    FakeJvm& f = of(env);
    std::lock_guard lock(f.mutex_);
    f.exceptionPending_ = true;
    return 0;
  }
  // Copies the UTF-16 units into a new String object.
  static jstring NewString(JNIEnv* env, const jchar* units, jsize length) {
    std::u16string text(reinterpret_cast<const char16_t*>(units), static_cast<size_t>(length));
    return static_cast<jstring>(ref(of(env).make({FakeJvm::Object::Kind::String, std::move(text)})));
  }
  static jsize GetStringLength(JNIEnv*, jstring s) { return static_cast<jsize>(obj(s)->text.size()); }
  static void GetStringRegion(JNIEnv*, jstring s, jsize start, jsize length, jchar* out) {
    memcpy(out, obj(s)->text.data() + start, static_cast<size_t>(length) * sizeof(jchar));
  }
  static jsize GetArrayLength(JNIEnv*, jarray a) { return static_cast<jsize>(obj(a)->bytes.size()); }
  // The new byte array is zero-filled to the given length.
  static jbyteArray NewByteArray(JNIEnv* env, jsize length) {
    return static_cast<jbyteArray>(
        ref(of(env).make({FakeJvm::Object::Kind::Bytes, {}, std::vector<jbyte>(static_cast<size_t>(length))})));
  }
  static void GetByteArrayRegion(JNIEnv*, jbyteArray a, jsize start, jsize length, jbyte* out) {
    memcpy(out, obj(a)->bytes.data() + start, static_cast<size_t>(length));
  }
  static void SetByteArrayRegion(JNIEnv*, jbyteArray a, jsize start, jsize length, const jbyte* in) {
    memcpy(obj(a)->bytes.data() + start, in, static_cast<size_t>(length));
  }
  static jint GetJavaVM(JNIEnv* env, JavaVM** vm) {
    *vm = of(env).vm();
    return JNI_OK;
  }
  static jint GetEnv(JavaVM* vm, void** env, jint) {
    FakeJvm& f = *fakeOf(vm);
    std::lock_guard lock(f.mutex_);
    // In strict mode only threads that have attached get an env, and any other thread gets null
    // with JNI_EDETACHED. Otherwise every thread shares the one env.
    if (f.strict_ && std::find(f.attached_.begin(), f.attached_.end(), std::this_thread::get_id()) == f.attached_.end()) {
      *env = nullptr;
      return JNI_EDETACHED;
    }
    *env = f.env();
    return JNI_OK;
  }
  static jint AttachCurrentThread(JavaVM* vm, void** env, void*) {
    FakeJvm& f = *fakeOf(vm);
    std::lock_guard lock(f.mutex_);
    f.attached_.push_back(std::this_thread::get_id());
    ++f.attaches_;
    *env = f.env();
    return JNI_OK;
  }
  static jint DetachCurrentThread(JavaVM* vm) {
    FakeJvm& f = *fakeOf(vm);
    std::lock_guard lock(f.mutex_);
    // std::erase removes every entry for this thread, so a thread that attached twice is fully
    // detached by one call.
    std::erase(f.attached_, std::this_thread::get_id());
    ++f.detaches_;
    return JNI_OK;
  }
};

// The traps go in first, so any slot not assigned below aborts with its index when called.
FakeJvm::FakeJvm() {
  fillWithTraps(&functions_, std::make_index_sequence<sizeof functions_ / sizeof(void*)>());
  fillWithTraps(&invoke_, std::make_index_sequence<sizeof invoke_ / sizeof(void*)>());
  functions_.FindClass = FakeJni::FindClass;
  functions_.NewGlobalRef = FakeJni::NewRef;
  functions_.NewLocalRef = FakeJni::NewRef;
  functions_.NewWeakGlobalRef = FakeJni::NewRef;
  functions_.DeleteGlobalRef = FakeJni::DeleteRef;
  functions_.DeleteLocalRef = FakeJni::DeleteRef;
  functions_.DeleteWeakGlobalRef = FakeJni::DeleteRef;
  functions_.GetObjectClass = FakeJni::GetObjectClass;
  functions_.GetMethodID = FakeJni::GetMethodID;
  functions_.CallVoidMethodV = FakeJni::CallVoidMethodV;
  functions_.CallObjectMethodV = FakeJni::CallObjectMethodV;
  functions_.CallIntMethodV = FakeJni::CallIntMethodV;
  functions_.ExceptionCheck = FakeJni::ExceptionCheck;
  functions_.ExceptionClear = FakeJni::ExceptionClear;
  functions_.ExceptionDescribe = FakeJni::ExceptionDescribe;
  functions_.ThrowNew = FakeJni::ThrowNew;
  functions_.NewString = FakeJni::NewString;
  functions_.GetStringLength = FakeJni::GetStringLength;
  functions_.GetStringRegion = FakeJni::GetStringRegion;
  functions_.GetArrayLength = FakeJni::GetArrayLength;
  functions_.NewByteArray = FakeJni::NewByteArray;
  functions_.GetByteArrayRegion = FakeJni::GetByteArrayRegion;
  functions_.SetByteArrayRegion = FakeJni::SetByteArrayRegion;
  functions_.GetJavaVM = FakeJni::GetJavaVM;
  invoke_.GetEnv = FakeJni::GetEnv;
  invoke_.AttachCurrentThread = FakeJni::AttachCurrentThread;
  invoke_.DetachCurrentThread = FakeJni::DetachCurrentThread;
  // The JNI table pointer is the first member and the owner the second, which is the layout that
  // FakeJni::fakeOf depends on.
  env_ = {{&functions_}, this};
  vm_ = {{&invoke_}, this};
}

FakeJvm::~FakeJvm() = default;

FakeJvm& FakeJvm::process() {
  static FakeJvm* const jvm = new FakeJvm;  // never destroyed: the library may use it to the end
  return *jvm;
}

void FakeJvm::strictAttaching(bool on) {
  std::lock_guard lock(mutex_);
  strict_ = on;
}

int FakeJvm::attaches() const {
  std::lock_guard lock(mutex_);
  return attaches_;
}

int FakeJvm::detaches() const {
  std::lock_guard lock(mutex_);
  return detaches_;
}

void FakeJvm::forgetCalls() {
  std::lock_guard lock(mutex_);
  exits_.clear();
  otherCalls_.clear();
}

// Takes ownership of the object. The unique_ptr keeps its address stable when the vector grows,
// and that address is the jobject the library holds.
FakeJvm::Object* FakeJvm::make(Object object) {
  std::lock_guard lock(mutex_);
  objects_.push_back(std::make_unique<Object>(std::move(object)));
  return objects_.back().get();
}

// Returns the first Control object and creates one on the first call, so every call returns the
// same handle.
jobject FakeJvm::control() {
  std::lock_guard lock(mutex_);
  for (const auto& o : objects_)
    if (o->kind == Object::Kind::Control) return reinterpret_cast<jobject>(o.get());
  objects_.push_back(std::make_unique<Object>(Object{Object::Kind::Control}));
  return reinterpret_cast<jobject>(objects_.back().get());
}

jstring FakeJvm::string(std::string_view utf8) {
  // Test texts are ASCII.
  return static_cast<jstring>(
      reinterpret_cast<jobject>(make({Object::Kind::String, std::u16string(utf8.begin(), utf8.end())})));
}

jbyteArray FakeJvm::bytes(std::string_view bytes) {
  return static_cast<jbyteArray>(
      reinterpret_cast<jobject>(make({Object::Kind::Bytes, {}, std::vector<jbyte>(bytes.begin(), bytes.end())})));
}

// A null string reads as "(null)", and any unit at 0x80 or above becomes '?'.
std::string FakeJvm::text(jstring s) const {
  if (!s) return "(null)";
  const std::u16string& units = reinterpret_cast<Object*>(s)->text;
  std::string out;
  for (char16_t u : units) out.push_back(u < 0x80 ? static_cast<char>(u) : '?');
  return out;
}

// Returns a copy taken under the lock, so the caller can read it while the library keeps adding
// entries.
std::vector<FakeJvm::Exit> FakeJvm::exits() const {
  std::lock_guard lock(mutex_);
  return exits_;
}

std::vector<std::string> FakeJvm::otherCalls() const {
  std::lock_guard lock(mutex_);
  return otherCalls_;
}

}  // namespace cvtest
