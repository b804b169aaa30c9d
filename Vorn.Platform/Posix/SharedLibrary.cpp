#include "Vorn.Platform/Posix/SharedLibrary.h"

#include <dlfcn.h>

namespace Vorn::Platform::Posix {

void* OpenSharedObject(const char* name, std::string& error) {
  // RTLD_LOCAL keeps the library's symbols out of the global scope, where they could bind a
  // later library's references by accident; RTLD_NOW finds a missing dependency here, not at
  // the first call.
  void* const handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* const reason = ::dlerror();
    error = reason != nullptr ? reason : "unknown error";
  }
  return handle;
}

void* FindSharedSymbol(void* handle, const char* symbol) { return ::dlsym(handle, symbol); }

}  // namespace Vorn::Platform::Posix
