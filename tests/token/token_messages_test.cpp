// Outside text in the token's messages: a path (the module's, its folders', the pin-source's) or
// free text (a label, a module name, an attribute's name) is shown as every tool shows it,
// escaped and quoted; only the URI itself (redacted_uri) keeps its own percent-encoded form. Each
// hostile value in each message form, against the text written out by hand.
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "signer_token.h"
#include "softhsm_token.h"
#include "token/token_key.h"
#include "tool_runner.h"

namespace {

namespace fs = tool_runner::fs;

struct Hostile {
    const char *name;
    std::string raw;     // the value as a file name, a label, a URI's decoded value
    std::string quoted;  // as a message shows it between its quotes
};

const Hostile kHostile[] = {
    {"an escape code", "\x1b[2J", "\\x1b[2J"},
    {"a line feed", "a\nb", "a\\x0ab"},
    {"a percent sign", "100%", "100%"},
    {"a double quote", "say \"hi\"", "say \\\"hi\\\""},
    {"bytes that are no UTF-8", "\xff\xfe", "\\xff\\xfe"},
    {"a backslash", "a\\x41", "a\\\\x41"},
};

// Every byte but letters and digits as %XX: the value as a URI carries it.
std::string uri_encoded(const std::string &raw) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (const char c : raw) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte)) {
            out += c;
        } else {
            out += '%';
            out += kDigits[byte >> 4];
            out += kDigits[byte & 15];
        }
    }
    return out;
}

bool has_raw_control_or_high_byte(const std::string &text) {
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte >= 0x7f) return true;
    }
    return false;
}

class TokenMessages : public SignerToken {
  protected:
    static std::string refusal(const std::string &uri) {
        token::SigningKey key;
        std::string error;
        EXPECT_FALSE(key.open(uri, error)) << uri;
        return error;
    }

    const std::string module_ = "module-path=" + uri_encoded(softhsm_token::kModule);
    tool_runner::TempDir dir_;
};

TEST_F(TokenMessages, EveryHostileValueIsEscapedInEveryMessageForm) {
    const std::string dir = dir_.path().string();
    const struct Form {
        const char *name;
        // Makes what the message is about from the hostile value and gives the key's refusal.
        std::function<std::string(const Hostile &)> refusal;
        std::function<std::string(const std::string &quoted)> expected;
    } forms[] = {
        {"a missing module",
         [&](const Hostile &h) {
             return refusal("pkcs11:object=signer?module-path=" + uri_encoded(dir + "/" + h.raw) +
                            "&pin-value=1");
         },
         [&](const std::string &q) {
             return "cannot read the module \"" + dir + "/" + q + "\": No such file or directory";
         }},
        {"a folder others may write above the module",
         [&](const Hostile &h) {
             const fs::path folder = dir_.path() / ("w" + h.raw);
             fs::create_directory(folder);
             fs::permissions(folder, fs::perms(0777));
             fs::copy_file(fs::canonical(softhsm_token::kModule), folder / "lib.so");
             fs::permissions(folder / "lib.so", fs::perms(0644));
             return refusal("pkcs11:object=signer?module-path=" +
                            uri_encoded((folder / "lib.so").string()) + "&pin-value=1");
         },
         [&](const std::string &q) {
             return "the folder \"" + dir + "/w" + q + "\" above the module \"" + dir + "/w" + q +
                    "/lib.so\" may be written by users other than its owner (mode 0777)";
         }},
        {"a missing pin-source file",
         [&](const Hostile &h) {
             return refusal("pkcs11:token=" + token_.label() + ";object=signer?" + module_ +
                            "&pin-source=file:" + uri_encoded(dir + "/p" + h.raw));
         },
         [&](const std::string &q) {
             return "cannot read the pin-source file \"" + dir + "/p" + q +
                    "\": No such file or directory";
         }},
        {"a module name the registry lacks",
         [&](const Hostile &h) {
             return refusal("pkcs11:object=signer?module-name=" + uri_encoded(h.raw));
         },
         [](const std::string &q) {
             return "no module named \"" + q + "\" in p11-kit's module registry";
         }},
        {"the URI's token label",
         [&](const Hostile &h) {
             return refusal("pkcs11:token=" + uri_encoded(h.raw) + ";object=signer?" + module_);
         },
         [](const std::string &q) { return "no token matches the URI (token=\"" + q + "\")"; }},
        {"the token's own label",
         [&](const Hostile &h) {
             softhsm_token::Token labelled(h.raw);
             setenv("SOFTHSM2_CONF", labelled.conf().c_str(), 1);
             const std::string error =
                 refusal("pkcs11:token=" + uri_encoded(h.raw) + ";object=signer?" + module_);
             setenv("SOFTHSM2_CONF", token_.conf().c_str(), 1);
             return error;
         },
         [](const std::string &q) {
             return "token \"" + q + "\" needs a PIN: add pin-source (or pin-value) to the URI";
         }},
        // The name of an attribute is not decoded: as the URI writes it.
        {"an unknown attribute's name",
         [](const Hostile &h) { return refusal("pkcs11:token=x;n" + h.raw + "=1"); },
         [](const std::string &q) { return "unknown attribute \"n" + q + "\" in the pkcs11 URI"; }},
    };
    for (const Form &form : forms) {
        for (const Hostile &h : kHostile) {
            SCOPED_TRACE(std::string(form.name) + ", " + h.name);
            const std::string error = form.refusal(h);
            EXPECT_EQ(error, form.expected(h.quoted));
            EXPECT_FALSE(has_raw_control_or_high_byte(error)) << error;
        }
    }
}

// A value that is no URI is a file's path: escaped as every message shows one, not quoted.
TEST(RedactedUri, APathIsEscapedAsEveryMessageShowsOne) {
    const struct {
        std::string path;
        std::string shown;
    } cases[] = {
        {"keys/\x1b[2Jsigner.der", "keys/\\x1b[2Jsigner.der"},
        {"keys/a\nb.der", "keys/a\\x0ab.der"},
        {"keys/100%.der", "keys/100%.der"},
        {"keys/\"q\".der", "keys/\"q\".der"},
        {"keys/\xff.der", "keys/\\xff.der"},
    };
    for (const auto &c : cases) EXPECT_EQ(token::redacted_uri(c.path), c.shown) << c.shown;
}

}  // namespace
