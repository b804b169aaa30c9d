#pragma once

// A shared library opened at run time rather than linked, for dependencies whose loading
// would otherwise cost every start of the program. It stays open for the rest of the process:
// the functions taken from it stay in use until exit.

#include <string>
#include <string_view>

namespace Vorn::Platform::Posix {

// The handle of `name` opened with RTLD_NOW | RTLD_LOCAL, or null with the loader's reason
// in `error`.
void* OpenSharedObject(const char* name, std::string& error);
// The address of `symbol` in the library of `handle` or in the libraries it depends on.
void* FindSharedSymbol(void* handle, const char* symbol);

// `Failure` is the exception kind thrown when the library or a function is missing, with a
// message that names the library ("The <kind> library <name> ...").
template <class Failure>
class SharedLibrary {
 public:
  SharedLibrary(std::string_view kind, const char* name)
      : label_("The " + std::string(kind) + " library " + name) {
    std::string error;
    handle_ = OpenSharedObject(name, error);
    if (handle_ == nullptr) throw Failure(label_ + " could not be loaded (" + error + ").");
  }

  template <class Function>
  void Resolve(const char* symbol, Function& target) const {
    void* const found = FindSharedSymbol(handle_, symbol);
    if (found == nullptr) throw Failure(label_ + " lacks the function " + symbol + ".");
    target = reinterpret_cast<Function>(found);
  }

 private:
  std::string label_;
  void* handle_ = nullptr;
};

}  // namespace Vorn::Platform::Posix
