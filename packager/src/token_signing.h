// The packager's use of a signing key on a token: opening it at the load step and building the
// cipher context from it. Nothing here logs; the callers report the errors.
#ifndef QUORVEX_PACKAGER_TOKEN_SIGNING_H
#define QUORVEX_PACKAGER_TOKEN_SIGNING_H

#include <memory>
#include <string>

#include <cipher/firmware_cipher.h>
#include <token/token_key.h>

// The key the URI names, open and checked to fit the device record (RSA-2048, exponent below
// 2^24); null with the reason in error.
std::unique_ptr<token::SigningKey> open_token_key(const std::string &uri, std::string &error,
                                                  const token::OpenOptions &options = {});

// firmwareCipher_init's context for a key on a token: the same record and console lines, and the
// P-256 work on engine; the token signs (ImageBuilder calls it). NULL when it cannot be built.
firmwareCipher_context *token_cipher_context(const token::SigningKey &key, bool show_values,
                                             firmwareCipher_engine engine);

#endif
