// The values of a pkcs11: URI as a message shows the URI (redacted_uri): percent-encoded, the
// form RFC 7512 gives a URI's values, so that the URI shown is still one. A hostile value can so
// neither add a line to a log nor send escape codes to a terminal. Every other piece of outside
// text in this library's messages (a path, a label, a module's message) is shown as every tool
// shows it (text::escaped, text::quoted).
#ifndef QUORVEX_TOKEN_SHOWN_TEXT_H
#define QUORVEX_TOKEN_SHOWN_TEXT_H

#include <string>
#include <string_view>

namespace token {

// Letters, digits and -._~:[]@!$'()*+,=/ as they are, every other byte (a '%' too) as %XX.
std::string percent_encoded(std::string_view text);

// A value as a URI carries it (valid %XX decoded first), percent-encoded as above: the same
// value always reads the same, whichever bytes its writer chose to encode.
std::string shown_uri_value(std::string_view raw);

}  // namespace token

#endif
