#include "module.h"

#include <dlfcn.h>
#include <fileio/descriptor.h>
#include <fileio/file_io.h>
#include <stop_signals/stop_signals.h>
#include <text/escape.h>

#include <cstring>
#include <map>
#include <mutex>

#include "module_file.h"
#include "token_session.h"

namespace token {

namespace {

std::mutex registry_lock;
// Never destroyed: modules may still be released while the process exits.
std::map<std::string, std::weak_ptr<Module>> &registry() {
    static auto *modules = new std::map<std::string, std::weak_ptr<Module>>;
    return *modules;
}

}  // namespace

std::shared_ptr<Module> Module::acquire(const std::string &path, std::string &error) {
    std::lock_guard<std::mutex> lock(registry_lock);
    if (std::shared_ptr<Module> loaded = registry()[path].lock()) return loaded;

    std::shared_ptr<Module> module(new Module);
    // Checked before it is loaded, as loading runs its code. Loaded directly, so that the module
    // gets this run's initialisation arguments (p11-kit's loader also refuses its own proxy
    // module), through the checked descriptor: the file loaded is the file checked.
    {
        const fileio::Descriptor fd = open_module_file(path, error);
        if (!fd.valid()) return nullptr;
        module->library_ = dlopen(loadable_name(fd).c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    const std::string shown = fileio::shown_path(path);
    if (module->library_ == nullptr) {
        const char *reason = dlerror();
        error = "cannot load the PKCS#11 module " + shown + ": " +
                text::escaped(reason != nullptr ? reason : "the loader gave no reason");
        return nullptr;
    }
    auto get_functions =
        reinterpret_cast<CK_C_GetFunctionList>(dlsym(module->library_, "C_GetFunctionList"));
    if (get_functions == nullptr || get_functions(&module->functions_) != CKR_OK ||
        module->functions_ == nullptr) {
        error = "the library " + shown + " is no PKCS#11 module";
        return nullptr;
    }
    // Native locking: the module must stay safe when several threads sign.
    CK_C_INITIALIZE_ARGS args;
    std::memset(&args, 0, sizeof args);
    args.flags = CKF_OS_LOCKING_OK;
    CK_RV rv;
    {
        // SoftHSM2 writes into its token folders here (their generation files).
        stop_signals::Held held;
        rv = module->functions_->C_Initialize(&args);
    }
    if (rv != CKR_OK && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
        error = describe("initialising the PKCS#11 module", rv);
        return nullptr;
    }
    module->initialised_ = rv == CKR_OK;  // one made elsewhere in the process is not ours
    registry()[path] = module;
    return module;
}

Module::~Module() {
    if (initialised_) functions_->C_Finalize(nullptr);
    if (library_ != nullptr) dlclose(library_);
}

}  // namespace token
