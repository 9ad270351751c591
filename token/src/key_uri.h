// An RFC 7512 URI checked against what this tool understands, decoded by p11-kit.
#ifndef QUORVEX_TOKEN_KEY_URI_H
#define QUORVEX_TOKEN_KEY_URI_H

#include <memory>
#include <string>

#include <p11-kit/uri.h>

#include "secret.h"

namespace token {

struct UriDeleter {
    void operator()(P11KitUri *uri) const;
};

struct KeyUri {
    std::unique_ptr<P11KitUri, UriDeleter> uri;
    std::string module_path;  // the module-path attribute, absolute, or empty
    std::string module_name;  // the module-name attribute, or empty
    std::string pin_file;     // the path of pin-source=file:..., or empty
    bool has_pin_value = false;
    bool has_type = false;           // a type attribute is given
    unsigned long object_class = 0;  // its CKO_ value
};

// Refuses unknown or repeated attributes, a relative module path, a pin-source that is not
// file:, and both PIN attributes; the error names the attribute.
bool parse_key_uri(const std::string &text, KeyUri &out, std::string &error);

// The PIN the URI gives (pin-value, or the first line of the pin-source file); given is false
// when it names none.
bool read_pin(const KeyUri &uri, Secret &pin, bool &given, std::string &error);

// The path of the module to load: module-path, the registry's file for module-name, or the
// p11-kit proxy.
bool module_to_load(const KeyUri &uri, std::string &path, std::string &error);

}  // namespace token

#endif
