/*
 * Tells whether other body lengths would give the same signed data as this one, and words a
 * warning if so. The last 16 bytes of the signed length are compared with the help of the
 * keystream, which is plain XOR ciphertext there. An empty string means no such length was found.
 */
#include "packager/length_binding.h"

#include <cstdio>
#include <sstream>

#include <bytes/wipe.h>
#include <cipher/building_blocks.h>
#include <image/signed_data.h>

namespace packager {

std::string length_binding_warning(const uint8_t *plain, const uint8_t *ciphertext,
                                   uint32_t body_len) {
    const auto padded = static_cast<uint32_t>(image_format::signed_length(body_len));
    const uint32_t base = padded - 16;
    const auto words_end = static_cast<uint32_t>(image_format::word_end(body_len));
    // The keystream is known where both the plain and the encrypted bytes are: up to the end of
    // the last word.
    uint8_t keystream[16] = {0};
    // When words_end lies past body_len, plain[at] reads on into the information header, so the
    // caller's buffer must hold that header right behind the body.
    for (uint32_t at = base; at < words_end; ++at) {
        keystream[at - base] = plain[at] ^ ciphertext[at];
    }
    const uint8_t *info = plain + body_len;
    const signed_data_siblings siblings =
        find_signed_data_siblings(body_len, ciphertext + base, info, keystream, words_end - base);
    bytes::wipe(keystream, sizeof keystream);
    if (siblings.same == 0) return {};

    const std::string lengths = image_format::sibling_lengths_text(body_len, siblings.same);
    char prefix[16];
    std::snprintf(prefix, sizeof prefix, "%02X %02X %02X", info[0], info[1], info[2]);
    std::ostringstream warning;
    warning << "the signature does not bind the body length of " << body_len
            << " bytes: an image with a body of " << lengths
            << " bytes has the same signed data and verifies too; pad the body to a multiple "
               "of 16 bytes that does not end with the information header's first bytes ("
            << prefix << ")";
    return warning.str();
}

}  // namespace packager
