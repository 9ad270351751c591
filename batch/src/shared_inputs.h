// What every worker of a run reads, set up before any worker starts and unchanged while they run.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <cipher/engine.h>
#include <image/image_format.h>
#include <image/signer_key.h>
#include <packager/image_builder.h>

#include "batch/report_index.h"
#include "batch/report_line.h"
#include "batch/stop_request.h"
#include "image_in_place.h"
#include "leftovers.h"
#include "protected_inputs.h"

namespace batch {

// What a run does with each row: make its image, or one of two-step signing's steps (the
// unsigned image and its signing request; the image from the outside signer's signature).
enum class Step { make, prepare, finish };

class SignatureFile;

// What every worker reads and nothing changes once the workers run.
struct SharedInputs {
    Step step = Step::make;
    // --check: each row checked as far as a run would take it before making its image, and
    // nothing written (no image, no line, no temporary removed).
    bool check = false;
    // Only the signer's public key was read (two-step signing; --check of a key on a token).
    bool public_signer = false;
    image_format::SignerKey signer;             // two-step: the signer's public key
    const SignatureFile *signatures = nullptr;  // --finish
    ReportIndex requests;                       // --prepare --resume: the requests made before
    std::string out_dir;
    bool resume = false;
    ReportIndex index;
    Leftovers leftovers;
    ProtectedInputs protected_files;
    ReleaseBinding release;  // device_key_sha256 left zero: each row has its own
    packager::SigningKeySource signing_key;
    packager::PlainFirmware plain;
    // The run's engine, chosen once: every image's P-256 work, its signature and the row checks.
    const firmwareCipher_engine_ops *engine = nullptr;
    ReleaseImage release_image;  // what --resume checks of an image in place
    // What every secure header starts with: the information header, the marker, the fixed value
    // and the product id.
    std::array<uint8_t, SH_CIPHER_HEADER_END> header_start{};
    const StopRequest *stop = nullptr;
};

}  // namespace batch
