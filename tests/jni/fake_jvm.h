// A stand-in for the JVM, for driving libCorvantis's exports from C++ tests (and under
// ThreadSanitizer, which a real JVM does not survive): strings and byte arrays are objects of its
// own, the control object records the callbacks made on it, and a JNI function it does not provide
// aborts the test with that function's slot number. Usable from several threads at once.
#pragma once

#include <jni.h>

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace cvtest {

class FakeJvm {
 public:
  // The library keeps the VM and the method ids it finds for the life of the process, as it may with
  // a real JVM: tests share one stand-in.
  static FakeJvm& process();

  FakeJvm();
  ~FakeJvm();
  FakeJvm(const FakeJvm&) = delete;
  FakeJvm& operator=(const FakeJvm&) = delete;

  [[nodiscard]] JavaVM* vm() { return &vm_.vm; }
  // The same environment serves every thread.
  [[nodiscard]] JNIEnv* env() { return &env_.env; }
  // The GUI's control object.
  [[nodiscard]] jobject control();

  [[nodiscard]] jstring string(std::string_view utf8);
  [[nodiscard]] jbyteArray bytes(std::string_view bytes);
  // The text of a string the library made (UTF-8); "(null)" for null.
  [[nodiscard]] std::string text(jstring s) const;

  struct Exit {
    int result;
    bool reconnect;
    bool operator==(const Exit&) const = default;
  };
  // The notifyOfCVExit calls made on the control object, in order.
  [[nodiscard]] std::vector<Exit> exits() const;
  // Every other callback asked for, by method name.
  [[nodiscard]] std::vector<std::string> otherCalls() const;
  // Forgets the calls recorded so far.
  void forgetCalls();

  // By default every thread counts as attached (as the GUI's Java threads are). With strict
  // attaching, GetEnv answers JNI_EDETACHED to a thread until it attaches.
  void strictAttaching(bool on);
  // Attaches and detaches so far.
  [[nodiscard]] int attaches() const;
  [[nodiscard]] int detaches() const;

  struct Object;
  struct Method;

 private:
  friend struct FakeJni;
  Object* make(Object object);

  // The environment and the VM carry a pointer back to the stand-in behind them.
  struct OwnedEnv {
    JNIEnv env;
    FakeJvm* owner;
  };
  struct OwnedVm {
    JavaVM vm;
    FakeJvm* owner;
  };

  JNINativeInterface_ functions_{};
  JNIInvokeInterface_ invoke_{};
  OwnedEnv env_{};
  OwnedVm vm_{};
  mutable std::mutex mutex_;
  std::deque<std::unique_ptr<Object>> objects_;
  std::deque<std::unique_ptr<Method>> methods_;
  std::vector<Exit> exits_;
  std::vector<std::string> otherCalls_;
  bool exceptionPending_ = false;
  bool strict_ = false;
  std::vector<std::thread::id> attached_;
  int attaches_ = 0, detaches_ = 0;
};

}  // namespace cvtest
