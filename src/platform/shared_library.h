#pragma once

#include <string>

namespace nivalet::platform {

// A shared library loaded at run time, for a dependency that only a rare
// command needs: linking it would make every launch load, relocate and
// initialise it and everything it pulls in. Everything the library needs
// is bound when it loads, and none of its symbols joins the global scope.
// Once loaded, the library stays mapped until the process ends, also after
// the object goes: libraries such as libcurl leave threads' storage and
// exit handlers pointing into their code, and unloading them at exit would
// gain nothing.
class SharedLibrary {
 public:
  // Loads the library by its file name, searched like a linked dependency.
  // On failure the object is empty and Failure() says why.
  explicit SharedLibrary(const char* file_name);
  ~SharedLibrary();
  SharedLibrary(const SharedLibrary&) = delete;
  SharedLibrary& operator=(const SharedLibrary&) = delete;

  bool IsLoaded() const { return handle_ != nullptr; }

  // Sets `function` to the library's function of that name. Returns false,
  // leaving `function` alone, when it is not loaded or has no such symbol;
  // Failure() then says why. The caller declares the function's type, best
  // with decltype of the library's own prototype so that a mismatch does
  // not compile.
  template <typename Function>
  bool Find(const char* name, Function*& function) {
    void* const address = FindSymbol(name);
    if (address == nullptr) return false;
    function = reinterpret_cast<Function*>(address);
    return true;
  }

  // The loader's reason for the last failed load or look-up.
  const std::string& Failure() const { return failure_; }

 private:
  void* FindSymbol(const char* name);

  void* handle_ = nullptr;
  std::string failure_;
};

}  // namespace nivalet::platform
