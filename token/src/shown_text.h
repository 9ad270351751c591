// Outside text (URI values, paths, a token's label, the loader's messages) in the form every
// message of this library shows it: percent-encoded as an RFC 7512 URI writes its values, so that
// a hostile value can neither add a line to a log nor send escape codes to a terminal.
#ifndef QUORVEX_TOKEN_SHOWN_TEXT_H
#define QUORVEX_TOKEN_SHOWN_TEXT_H

#include <string>
#include <string_view>

namespace token {

// Letters, digits and -._~:[]@!$'()*+,=/ as they are, every other byte (a '%' too) as %XX.
// extra_kept adds characters that stay as they are (" " for the loader's sentences).
std::string percent_encoded(std::string_view text, std::string_view extra_kept = "");

// A value as a URI carries it (valid %XX decoded first), percent-encoded as above: the same
// value always reads the same, whichever bytes its writer chose to encode.
std::string shown_uri_value(std::string_view raw);

}  // namespace token

#endif
