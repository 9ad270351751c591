#include "verifier/report_format.h"

#include <cstdio>

#include <image/text_codec.h>

namespace verifier {
namespace {

const char kUnpinned[] =
    "the signature verifies, but nothing ties its key to the signer: pin the key record with "
    "--pubkey_hash or the key with --signature_key, or give --any_signer to inspect the image";

const char *outcome_word(VerifyReport::Outcome result) {
    switch (result) {
        case VerifyReport::Outcome::pass:
            return "pass";
        case VerifyReport::Outcome::pass_with_warnings:
            return "pass with warnings";
        case VerifyReport::Outcome::unpinned:
            return "unpinned";
        case VerifyReport::Outcome::fail:
            return "fail";
        case VerifyReport::Outcome::unverified:
            return "unverified";
    }
    return "fail";
}

const char *verdict_word(Verdict result) {
    switch (result) {
        case Verdict::pass:
            return "pass";
        case Verdict::warn:
            return "warn";
        case Verdict::fail:
            return "fail";
        case Verdict::skipped:
            return "skipped";
    }
    return "fail";
}

// Length of the UTF-8 sequence starting at text[i], or 0 when it is not valid UTF-8
// (overlong forms, surrogates and code points above U+10FFFF included).
size_t utf8_sequence_length(const std::string &text, size_t i) {
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (size_t k = 2; k < length; ++k) {
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    }
    return length;
}

std::string count_text(size_t count, const char *what) {
    return std::to_string(count) + " " + what;
}

}  // namespace

std::string json_string(const std::string &text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || c == 0x7F) {
            char escaped[7];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
            ++i;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
            ++i;
        } else if (const size_t length = utf8_sequence_length(text, i); length > 0) {
            out.append(text, i, length);
            i += length;
        } else {
            out += "\\ufffd";
            ++i;
        }
    }
    return out + "\"";
}

std::string format_text_report(const ReportSource &source, const VerifyReport &report) {
    std::string out =
        "image: " + source.image_path + " (" + std::to_string(source.image_bytes) + " bytes)\n";
    if (report.fields) {
        const ImageFields &f = *report.fields;
        const auto line = [&out](const char *label, const std::string &value) {
            char head[20];
            std::snprintf(head, sizeof head, "  %-15s ", label);
            out += head + value + "\n";
        };
        line("body length", std::to_string(f.body_len) + " bytes");
        line("image_addr", image_text::hex32(f.image_addr));
        line("counter base",
             image_text::hex32(f.counter_base) + " (image_addr - base address " + image_text::hex32(f.base_addr) + ")");
        char product[24];
        std::snprintf(product, sizeof product, "%u (0x%04X)", static_cast<unsigned>(f.product_id),
                      static_cast<unsigned>(f.product_id));
        line("product id", product);
        line("R.x", image_text::le_integer_to_hex(f.ephemeral_x.data(), f.ephemeral_x.size()));
        line("R.y", image_text::le_integer_to_hex(f.ephemeral_y.data(), f.ephemeral_y.size()));
        line("modulus", std::to_string(f.modulus_bits) + " bits");
        line("exponent", std::to_string(f.exponent));
        line("record digest", image_text::to_hex(f.record_digest.data(), f.record_digest.size()));
    }
    out += "checks:\n";
    size_t passed = 0, warned = 0, failed = 0, skipped = 0;
    for (const CheckResult &check : report.checks) {
        char head[40];
        std::snprintf(head, sizeof head, "  %-8s %-16s ", verdict_word(check.result), check.name());
        out += head + check.reason + "\n";
        passed += check.result == Verdict::pass;
        warned += check.result == Verdict::warn;
        failed += check.result == Verdict::fail;
        skipped += check.result == Verdict::skipped;
    }
    const VerifyReport::Outcome result = report.result();
    out += std::string("result: ") + outcome_word(result) + " (";
    if (failed > 0) out += count_text(failed, "failed, ");
    if (warned > 0) out += count_text(warned, "warned, ");
    out += count_text(passed, "passed, ") + count_text(skipped, "skipped") + ")\n";
    if (result == VerifyReport::Outcome::unpinned) out += std::string(kUnpinned) + "\n";
    return out;
}

std::string format_json_report(const ReportSource &source, const VerifyReport &report) {
    std::string out = "{\"image\":" + json_string(source.image_path) +
                      ",\"image_bytes\":" + std::to_string(source.image_bytes) + ",\"fields\":";
    if (report.fields) {
        const ImageFields &f = *report.fields;
        out += "{\"body_len\":" + std::to_string(f.body_len) +
               ",\"image_addr\":" + json_string(image_text::hex32(f.image_addr)) +
               ",\"base_addr\":" + json_string(image_text::hex32(f.base_addr)) +
               ",\"counter_base\":" + json_string(image_text::hex32(f.counter_base)) +
               ",\"product_id\":" + std::to_string(f.product_id) + ",\"ephemeral_x\":" +
               json_string(image_text::le_integer_to_hex(f.ephemeral_x.data(), f.ephemeral_x.size())) +
               ",\"ephemeral_y\":" +
               json_string(image_text::le_integer_to_hex(f.ephemeral_y.data(), f.ephemeral_y.size())) +
               ",\"modulus_bits\":" + std::to_string(f.modulus_bits) +
               ",\"exponent\":" + std::to_string(f.exponent) + ",\"record_digest\":" +
               json_string(image_text::to_hex(f.record_digest.data(), f.record_digest.size())) + "}";
    } else {
        out += "null";
    }
    out += ",\"checks\":[";
    for (size_t i = 0; i < report.checks.size(); ++i) {
        const CheckResult &check = report.checks[i];
        if (i > 0) out += ",";
        out += "{\"name\":" + json_string(check.name()) +
               ",\"result\":" + json_string(verdict_word(check.result)) +
               ",\"reason\":" + json_string(check.reason) + "}";
    }
    std::string warnings;
    for (const CheckResult &check : report.checks) {
        if (check.result != Verdict::warn) continue;
        if (!warnings.empty()) warnings += ",";
        warnings += json_string(check.name());
    }
    const VerifyReport::Outcome result = report.result();
    out += std::string("],\"result\":") + json_string(outcome_word(result)) +
           ",\"passed\":" + (report.passed() ? "true" : "false") + ",\"warnings\":[" + warnings +
           "]";
    if (result == VerifyReport::Outcome::unpinned) out += ",\"note\":" + json_string(kUnpinned);
    return out + "}\n";
    return out;
}

}  // namespace verifier
