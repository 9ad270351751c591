// Which attributes a key URI may carry, and reading what they name. p11-kit decodes the URI;
// the attribute names are checked here first, because p11-kit keeps unknown query attributes
// as vendor extensions instead of refusing them.
#include "key_uri.h"

#include <fileio/file_io.h>
#include <text/escape.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <vector>

#include <p11-kit/p11-kit.h>
#include <p11-kit/pkcs11.h>

#include "shown_text.h"
#include "token/token_key.h"

namespace token {

namespace {

constexpr char kScheme[] = "pkcs11:";
constexpr size_t kSchemeLength = sizeof kScheme - 1;
constexpr char kPinValue[] = "pin-value";
// Far above any PIN; a pin-source that is larger is not a PIN file.
constexpr size_t kPinFileLimit = 4096;

const char *const kPathAttributes[] = {
    "token", "object", "id", "serial", "manufacturer", "model", "library-manufacturer", "type"};
const char *const kQueryAttributes[] = {"module-path", "module-name", "pin-source", kPinValue};

std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find(separator, start);
        if (end == std::string::npos) end = text.size();
        if (end > start) parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

template <size_t N>
bool is_one_of(const std::string &name, const char *const (&known)[N]) {
    return std::find_if(std::begin(known), std::end(known),
                        [&name](const char *k) { return name == k; }) != std::end(known);
}

template <size_t N>
bool check_names(const std::string &part, char separator, const char *const (&known)[N],
                 std::set<std::string> &seen, std::string &error) {
    for (const std::string &attribute : split(part, separator)) {
        const size_t equals = attribute.find('=');
        if (equals == std::string::npos) {
            // Not quoted: a PIN pasted in the wrong place would otherwise be shown.
            error = "a part of the pkcs11 URI is not of the form name=value";
            return false;
        }
        const std::string name = attribute.substr(0, equals);
        if (!is_one_of(name, known)) {
            // After pin-value the "name" may be the rest of a PIN with a raw '&' in it.
            if (seen.count(kPinValue) != 0) {
                error =
                    "an attribute after pin-value in the pkcs11 URI is unknown (a PIN that "
                    "holds '&' must write it as %26)";
            } else {
                error = "unknown attribute " + text::quoted(name) + " in the pkcs11 URI";
            }
            return false;
        }
        if (!seen.insert(name).second) {
            error = "attribute \"" + name + "\" is given twice in the pkcs11 URI";
            return false;
        }
    }
    return true;
}

// One attribute as a message may show it: a known path attribute with its value, a known query
// attribute by its name alone, anything else by nothing that it holds.
template <size_t N>
std::string shown_attribute(const std::string &attribute, const char *const (&known)[N],
                            bool with_value) {
    const size_t equals = attribute.find('=');
    if (equals == std::string::npos) return "(hidden)";
    const std::string name = attribute.substr(0, equals);
    if (!is_one_of(name, known)) return "(unknown)=(hidden)";
    return name + "=" + (with_value ? shown_uri_value(attribute.substr(equals + 1)) : "(hidden)");
}

std::string text_or_empty(const char *text) { return text != nullptr ? text : ""; }

// Reads the first line of a small regular file into pin, without its line end. The file is read
// straight into the PIN's own storage, sized once (a vector that grew would leave a copy behind),
// and what follows the line is wiped before the PIN is cut to it.
bool read_first_line(const std::string &path, Secret &pin, std::string &error) {
    pin.clear();
    pin.bytes.resize(kPinFileLimit + 1);  // one byte more tells a file with no line of PIN size
    size_t length = 0;
    const fileio::ReadResult read = fileio::read_file_into(path, pin.data(), pin.size(), length);
    if (read.status != fileio::ReadStatus::read) {
        pin.clear();
        error = fileio::read_failure("the pin-source file", path, read);
        return false;
    }
    size_t line = 0;
    while (line < length && pin.bytes[line] != '\n') ++line;
    if (line == length && length > kPinFileLimit) {
        pin.clear();
        error = "the pin-source file " + fileio::shown_path(path) + " has no line of PIN size";
        return false;
    }
    if (line > 0 && pin.bytes[line - 1] == '\r') --line;
    bytes::wipe(pin.data() + line, pin.size() - line);
    pin.bytes.resize(line);  // smaller: the storage stays where it is
    return true;
}

}  // namespace

void UriDeleter::operator()(P11KitUri *uri) const {
    // p11-kit frees the decoded pin-value without wiping it. The string is its own heap copy.
    const char *pin = p11_kit_uri_get_pin_value(uri);
    if (pin != nullptr) mbedtls_platform_zeroize(const_cast<char *>(pin), std::strlen(pin));
    p11_kit_uri_free(uri);
}

bool is_pkcs11_uri(const std::string &value) {
    // RFC 3986 schemes are case-insensitive, and p11-kit reads PKCS11: as a URI too.
    return value.size() >= kSchemeLength &&
           std::equal(kScheme, kScheme + kSchemeLength, value.begin(), [](char want, char got) {
               return want == (got >= 'A' && got <= 'Z' ? got - 'A' + 'a' : got);
           });
}

std::string redacted_uri(const std::string &uri) {
    if (!is_pkcs11_uri(uri)) return text::escaped(uri);  // a file's path, as messages show one
    // Split as p11-kit splits: the path ends at the first '?', the query's attributes at each '&'.
    // A PIN may hold a raw ';' or '?', so nothing after the '?' is shown but known names.
    const std::string rest = uri.substr(kSchemeLength);
    const size_t question = rest.find('?');
    std::string shown = kScheme;
    const char *separator = "";
    for (const std::string &attribute : split(rest.substr(0, question), ';')) {
        shown += separator + shown_attribute(attribute, kPathAttributes, true);
        separator = ";";
    }
    if (question == std::string::npos) return shown;
    separator = "?";
    for (const std::string &attribute : split(rest.substr(question + 1), '&')) {
        shown += separator + shown_attribute(attribute, kQueryAttributes, false);
        separator = "&";
    }
    return shown;
}

bool parse_key_uri(const std::string &text, KeyUri &out, std::string &error) {
    if (!is_pkcs11_uri(text)) {
        error = "not a pkcs11 URI";
        return false;
    }
    const std::string rest = text.substr(kSchemeLength);
    const size_t question = rest.find('?');
    std::set<std::string> seen;
    if (!check_names(rest.substr(0, question), ';', kPathAttributes, seen, error)) return false;
    if (question != std::string::npos &&
        !check_names(rest.substr(question + 1), '&', kQueryAttributes, seen, error))
        return false;

    out.uri.reset(p11_kit_uri_new());
    if (!out.uri) {
        error = "out of memory";
        return false;
    }
    const int rc =
        p11_kit_uri_parse(text.c_str(), P11_KIT_URI_FOR_OBJECT_ON_TOKEN_AND_MODULE, out.uri.get());
    if (rc != P11_KIT_URI_OK) {
        error = std::string("the pkcs11 URI is malformed: ") + p11_kit_uri_message(rc);
        return false;
    }
    P11KitUri *uri = out.uri.get();
    out.module_path = text_or_empty(p11_kit_uri_get_module_path(uri));
    out.module_name = text_or_empty(p11_kit_uri_get_module_name(uri));
    out.has_pin_value = p11_kit_uri_get_pin_value(uri) != nullptr;
    const std::string pin_source = text_or_empty(p11_kit_uri_get_pin_source(uri));

    if (seen.count("module-path") && (out.module_path.empty() || out.module_path[0] != '/')) {
        error = "module-path must be an absolute path";
        return false;
    }
    if (!out.module_path.empty() && !out.module_name.empty()) {
        error = "give module-path or module-name, not both";
        return false;
    }
    if (out.has_pin_value && seen.count("pin-source")) {
        error = "give pin-source or pin-value, not both";
        return false;
    }
    if (seen.count("pin-source")) {
        const std::string file_scheme = "file:";
        if (pin_source.compare(0, file_scheme.size(), file_scheme) != 0 ||
            pin_source.size() == file_scheme.size()) {
            error = "pin-source must be file: followed by a path";
            return false;
        }
        out.pin_file = pin_source.substr(file_scheme.size());
    }
    if (CK_ATTRIBUTE_PTR type = p11_kit_uri_get_attribute(uri, CKA_CLASS)) {
        if (type->ulValueLen != sizeof(CK_OBJECT_CLASS)) {
            error = "the type attribute of the pkcs11 URI is unreadable";
            return false;
        }
        out.has_type = true;
        std::memcpy(&out.object_class, type->pValue, sizeof(CK_OBJECT_CLASS));
    }
    return true;
}

bool read_pin(const KeyUri &uri, Secret &pin, bool &given, std::string &error) {
    given = false;
    if (uri.has_pin_value) {
        const char *value = p11_kit_uri_get_pin_value(uri.uri.get());
        pin.assign(reinterpret_cast<const uint8_t *>(value), std::strlen(value));
        given = true;
        return true;
    }
    if (uri.pin_file.empty()) return true;
    if (!read_first_line(uri.pin_file, pin, error)) return false;
    given = true;
    return true;
}

bool module_to_load(const KeyUri &uri, std::string &path, std::string &error) {
    if (!uri.module_path.empty()) {
        path = uri.module_path;
        return true;
    }
    if (uri.module_name.empty()) {
        path = QUORVEX_P11_KIT_PROXY;
        return true;
    }
    // The registry only tells which file a name stands for; that file is then loaded on its own,
    // like a module-path, so that this run initialises it with its own arguments.
    CK_FUNCTION_LIST **modules = p11_kit_modules_load(nullptr, 0);
    if (modules == nullptr) {
        error = "cannot read p11-kit's module registry: " + text_or_empty(p11_kit_message());
        return false;
    }
    CK_FUNCTION_LIST *module = p11_kit_module_for_name(modules, uri.module_name.c_str());
    char *file = module != nullptr ? p11_kit_module_get_filename(module) : nullptr;
    if (file != nullptr) path = file;
    std::free(file);
    p11_kit_modules_release(modules);
    if (path.empty()) {
        error =
            "no module named " + text::quoted(uri.module_name) + " in p11-kit's module registry";
        return false;
    }
    return true;
}

}  // namespace token
