/*
 * Turns a finished verify report into the text a person reads or into one JSON object on a single
 * line. Both formats take their result word, verdict words and closing note from the same helpers,
 * so they can't disagree about an image. The header fields are optional in the report: the text
 * leaves their lines out, while the JSON writes null. Nothing is decided here; the outcome comes
 * from the report's own result() and passed().
 */
#include "verifier/report_format.h"

#include <text/escape.h>
#include <text/hex.h>

#include <cstdio>

#include <nlohmann/json.hpp>

namespace verifier {
namespace {

// Returned as the note for the unpinned outcome, so it appears in both formats.
const char kUnpinned[] =
    "the signature verifies, but nothing ties its key to the signer: pin the key record with "
    "--pubkey_hash or the key with --signature_key, or give --any_signer to inspect the image";

// Two outcomes share the word "fail": a check that failed, and a warning under --strict. The note
// from outcome_note tells them apart.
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
        case VerifyReport::Outcome::warned_under_strict:
            return "fail";
    }
    // Reached only by a value outside the enumerators; it reads as a failure, never as a pass.
    return "fail";
}

// What the result line leaves unsaid: how to pin a signer, or why an image no check failed is
// refused.
std::string outcome_note(const VerifyReport &report) {
    switch (report.result()) {
        case VerifyReport::Outcome::unpinned:
            return kUnpinned;
        case VerifyReport::Outcome::warned_under_strict: {
            std::string warned;
            for (const CheckResult &check : report.checks) {
                // Only the warned checks are named, in report order and joined with commas.
                if (check.result != Verdict::warn) continue;
                if (!warned.empty()) warned += ", ";
                warned += check.name();
            }
            return "under --strict a check that warns fails the image; warned: " + warned;
        }
        // An empty note makes the text report add no line and the JSON leave out its "note" key.
        default:
            return "";
    }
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
    // As in outcome_word, a value outside the enumerators counts as failed.
    return "fail";
}

// The word carries its own separator: 2 and "failed, " give "2 failed, ", ready for the next
// count.
std::string count_text(size_t count, const char *what) {
    return std::to_string(count) + " " + what;
}

}  // namespace

namespace {

using Json = nlohmann::ordered_json;  // the fields in the order a person reads them

// Bytes that are not UTF-8 (a path, say) become U+FFFD rather than an exception.
std::string dump(const Json &value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// The result includes the surrounding quotes, with the quotes and control characters inside
// escaped.
std::string json_string(const std::string &text) { return dump(Json(text)); }

std::string format_text_report(const ReportSource &source, const VerifyReport &report) {
    // The path is outside text: escaped, it can add no line (no forged result) to the report.
    std::string out = "image: " + text::escaped(source.image_path) + " (" +
                      std::to_string(source.image_bytes) + " bytes)\n";
    // Without parsed fields the report goes straight from the image line to the checks.
    if (report.fields) {
        const ImageFields &f = *report.fields;
        const auto line = [&out](const char *label, const std::string &value) {
            // Two spaces, a label padded to 15 and one space make 18 characters plus the
            // terminator; a label over 16 characters would be cut. The value is appended outside
            // the buffer, so its length is free.
            char head[20];
            std::snprintf(head, sizeof head, "  %-15s ", label);
            out += head + value + "\n";
        };
        line("body length", std::to_string(f.body_len) + " bytes");
        line("image_addr", text::hex32(f.image_addr));
        line("counter base", text::hex32(f.counter_base) + " (image_addr - base address " +
                                 text::hex32(f.base_addr) + ")");
        // The longest text, "65535 (0xFFFF)", takes 14 characters and the terminator.
        char product[24];
        std::snprintf(product, sizeof product, "%u (0x%04X)", static_cast<unsigned>(f.product_id),
                      static_cast<unsigned>(f.product_id));
        line("product id", product);
        line("R.x", text::le_integer_to_hex(f.ephemeral_x.data(), f.ephemeral_x.size()));
        line("R.y", text::le_integer_to_hex(f.ephemeral_y.data(), f.ephemeral_y.size()));
        line("modulus", std::to_string(f.modulus_bits) + " bits");
        line("exponent", std::to_string(f.exponent));
        line("record digest", text::to_hex(f.record_digest.data(), f.record_digest.size()));
    }
    out += "checks:\n";
    size_t passed = 0, warned = 0, failed = 0, skipped = 0;
    for (const CheckResult &check : report.checks) {
        // With the padded verdict this holds a check name of up to 27 characters; snprintf cuts a
        // longer one rather than overrun. The reason has no limit, since it is appended
        // separately.
        char head[40];
        std::snprintf(head, sizeof head, "  %-8s %-16s ", verdict_word(check.result), check.name());
        out += head + check.reason + "\n";
        // Each comparison adds 1 or 0, so a check lands in the one counter of its verdict.
        passed += check.result == Verdict::pass;
        warned += check.result == Verdict::warn;
        failed += check.result == Verdict::fail;
        skipped += check.result == Verdict::skipped;
    }
    const VerifyReport::Outcome result = report.result();
    out += std::string("result: ") + outcome_word(result) + " (";
    // Failed and warned counts show only when there are some, passed and skipped even at zero:
    // "result: pass with warnings (1 warned, 9 passed, 0 skipped)".
    if (failed > 0) out += count_text(failed, "failed, ");
    if (warned > 0) out += count_text(warned, "warned, ");
    out += count_text(passed, "passed, ") + count_text(skipped, "skipped") + ")\n";
    const std::string note = outcome_note(report);
    if (!note.empty()) out += note + "\n";
    return out;
}

std::string format_json_report(const ReportSource &source, const VerifyReport &report) {
    Json out;
    // The path goes in unescaped, unlike in the text report, because dump quotes and escapes it.
    out["image"] = source.image_path;
    out["image_bytes"] = source.image_bytes;
    if (report.fields) {
        const ImageFields &f = *report.fields;
        // ordered_json keeps its members in a vector, so a key added to out could leave this
        // reference dangling; the fields are filled in before out grows again.
        Json &fields = out["fields"];
        fields["body_len"] = f.body_len;
        fields["image_addr"] = text::hex32(f.image_addr);
        fields["base_addr"] = text::hex32(f.base_addr);
        fields["counter_base"] = text::hex32(f.counter_base);
        fields["product_id"] = f.product_id;
        fields["ephemeral_x"] = text::le_integer_to_hex(f.ephemeral_x.data(), f.ephemeral_x.size());
        fields["ephemeral_y"] = text::le_integer_to_hex(f.ephemeral_y.data(), f.ephemeral_y.size());
        fields["modulus_bits"] = f.modulus_bits;
        fields["exponent"] = f.exponent;
        fields["record_digest"] = text::to_hex(f.record_digest.data(), f.record_digest.size());
    } else {
        // Written as null so that a reader finds the key whether or not the header was parsed.
        out["fields"] = nullptr;
    }
    Json checks = Json::array();
    Json warnings = Json::array();
    for (const CheckResult &check : report.checks) {
        // A braced list of pairs that each start with a string becomes a JSON object, not an
        // array.
        checks.push_back({{"name", check.name()},
                          {"result", verdict_word(check.result)},
                          {"reason", check.reason}});
        if (check.result == Verdict::warn) warnings.push_back(check.name());
    }
    out["checks"] = std::move(checks);
    const VerifyReport::Outcome result = report.result();
    out["result"] = outcome_word(result);
    // "result" is the wording and "passed" the yes or no that run_verify also goes by, so a script
    // need not interpret the words.
    out["passed"] = report.passed();
    out["warnings"] = std::move(warnings);
    if (report.key_confirmation) {
        out["key_confirmation"] = key_confirmation_text(*report.key_confirmation);
    } else {
        out["key_confirmation"] = nullptr;
    }
    const std::string note = outcome_note(report);
    if (!note.empty()) out["note"] = note;
    return dump(out) + "\n";
}

}  // namespace verifier
