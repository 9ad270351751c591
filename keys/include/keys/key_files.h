// Reading the command's input files and saving its outputs, on fileio/'s one reader and one saver.
// Every failure returns its exit code with one sentence in error; no error carries a key's bytes.
#ifndef QUORVEX_KEYS_KEY_FILES_H
#define QUORVEX_KEYS_KEY_FILES_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <bytes/wipe.h>

namespace keys {

constexpr size_t kScalarBytes = 32;
using bytes::Scalar;  // the tools' one wiped scalar

// A firmware key file: exactly 32 bytes, a P-256 private scalar (1 <= k < order, little-endian).
// kFileOrToken when it cannot be read, kKeyRefused when it is no such scalar.
int read_firmware_key(const std::string &path, Scalar &key, std::string &error);

// A key file of any form, whole, at most 64 KiB (far above any key): kFileOrToken otherwise.
int read_key_file(const std::string &path, bytes::WipedVector &contents, std::string &error);

// Saves the bytes to path through fileio::save_file. A secret gets mode 0600 whatever file it
// replaces; a public output 0644, or the mode of the file it replaces.
int save_output(const std::string &path, const uint8_t *data, size_t length, bool secret,
                std::string &error);

// kFileOrToken when output is the same file as one of the inputs (after links): saving would
// destroy it.
int refuse_output_over_inputs(const std::string &output, const std::vector<std::string> &inputs,
                              std::string &error);

// kFileOrToken when something is at path already: a new key never replaces an existing one.
int refuse_existing(const std::string &path, std::string &error);

// True when the path ends in ".pem" (any case): the output is then written in PEM, else in DER.
bool names_pem(const std::string &path);

}  // namespace keys

#endif
