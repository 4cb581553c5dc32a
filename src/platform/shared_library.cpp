#include "platform/shared_library.h"

#include <dlfcn.h>

namespace nivalet::platform {
namespace {

std::string LoaderFailure(std::string_view fallback) {
  const char* const reason = dlerror();
  return reason != nullptr ? std::string(reason) : std::string(fallback);
}

}  // namespace

SharedLibrary::SharedLibrary(const char* file_name)
    : handle_(dlopen(file_name, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE)) {
  if (handle_ == nullptr) failure_ = LoaderFailure(file_name);
}

// Only gives the reference back: the library was loaded never to be unloaded.
SharedLibrary::~SharedLibrary() {
  if (handle_ != nullptr) dlclose(handle_);
}

void* SharedLibrary::FindSymbol(const char* name) {
  if (handle_ == nullptr) return nullptr;
  dlerror();
  void* const address = dlsym(handle_, name);
  if (address == nullptr) failure_ = LoaderFailure(name);
  return address;
}

}  // namespace nivalet::platform
