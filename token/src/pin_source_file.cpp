/*
 * Gives a URI's pin-source path without opening the file; a refused URI also gives empty.
 */
#include "key_uri.h"
#include "token/token_key.h"

namespace token {

std::string pin_source_file(const std::string &uri) {
    KeyUri parsed;
    std::string error;
    if (!parse_key_uri(uri, parsed, error)) return {};
    return parsed.pin_file;
}

}  // namespace token
