// A PKCS#11 module loaded and initialised once per process for all its users: a module must be
// initialised once and finalised only when nobody uses it, and a batch run opens several keys.
#ifndef QUORVEX_TOKEN_MODULE_H
#define QUORVEX_TOKEN_MODULE_H

#include <memory>
#include <string>

#include <p11-kit/pkcs11.h>

namespace token {

class Module {
  public:
    // The module at path, shared with the other users of the same path; null and the reason
    // in error when it cannot be loaded or initialised.
    static std::shared_ptr<Module> acquire(const std::string &path, std::string &error);
    ~Module();
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;

    CK_FUNCTION_LIST *functions() const { return functions_; }

  private:
    Module() = default;
    void *library_ = nullptr;
    CK_FUNCTION_LIST *functions_ = nullptr;
    bool initialised_ = false;  // by this process through this object: ours to finalise
};

}  // namespace token

#endif
