// Owners for objects that C libraries hand out with a matching release function.
//
// One generic deleter for all of them: it names the release function in its type, so an owner is a
// bare pointer (no deleter object stored) and no owner needs a hand-written deleter struct.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <memory>

template <auto Fn>
struct CDeleter {
  template <class T>
  void operator()(T* p) const noexcept {
    Fn(p);
  }
};

// Heap memory from malloc/strdup/getline and friends.
template <class T>
using MallocPtr = std::unique_ptr<T, CDeleter<free>>;

// A stdio stream from fopen/fdopen.
using UniqueFile = std::unique_ptr<FILE, CDeleter<fclose>>;
