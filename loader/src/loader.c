/*
 * Checks a signed image and decrypts its body as a small state machine kept in the caller's
 * context. loader_begin checks the header and the signer's record, opens the signature to a hash
 * and salt, and derives the PRESENT round keys. loader_absorb hashes the body, loader_verify
 * completes that hash and compares it, and loader_decrypt then takes the same bytes again. The
 * stage field holds the calls to this order, and a refusal wipes the state. The large work areas
 * share one union, so what a phase must hand on is stored outside it.
 */
#include <loader/loader.h>
#include <string.h>

#include "p256.h"
#include "present.h"
#include "rsa_pss.h"
#include "sha256.h"
#include "words.h"

/* The secure header's fields that the loader reads (the format's secure header). */
#define SH_IMAGE_ADDR 12 /* in the information header */
#define SH_MARKER 48
#define SH_FIXED_VALUE 52
#define SH_PRODUCT_ID 54
#define SH_EPHEMERAL_X 56
#define SH_EPHEMERAL_Y 88
#define SH_ZERO 120
#define SH_SIGNATURE 648
#define SH_SIGNED_BYTES 648
#define HEADER_MARKER 0xDEADBEEFu
#define HEADER_FIXED_VALUE 8u

/* STAGE_WIPED is 0, so a zeroed context is in it, and no call but loader_begin goes on from there. */
enum stage { STAGE_WIPED = 0, STAGE_ABSORBING, STAGE_VERIFIED, STAGE_DONE, STAGE_REFUSED };

struct ld_state {
    uint32_t stage;
    uint32_t body_len, counter_base;
    uint32_t position;      /* body bytes absorbed, then decrypted */
    uint32_t extension_len; /* encrypted information-header bytes after the body: 0 to 3 */
    uint8_t extension[4];
    uint8_t signed_header[SH_SIGNED_BYTES];
    uint8_t pss_hash[32], pss_salt[32];
    ld_sha256 sha;
    /* Secret from here on. */
    uint64_t round_keys[LD_PRESENT_ROUND_KEYS];
    uint32_t keystream[LD_PRESENT_LANES]; /* the keystream words of ... */
    /* The plus one leaves 0 to mean that no batch has been made, which is what a wipe sets. */
    uint32_t keystream_batch;             /* ... this batch of the body's words, plus one */
    /* The members are used in turn: ecies and rsa while the header is checked, lanes after
       agree_key has wiped the union. Nothing in it outlives a change of member. */
    union {
        ld_present_lanes lanes; /* once the key is agreed */
        ld_rsa_scratch rsa;
        struct {
            ld_p256_scratch curve;
            uint8_t shared_x[32];
            uint8_t present_key[16];
        } ecies;
    } scratch;
};

/* The context is plain storage to the caller; it is only ever used as this state. */
typedef char ld_state_fits[sizeof(struct ld_state) <= LOADER_CONTEXT_BYTES ? 1 : -1];

/* The storage is an array of uint64_t, so it is aligned well enough for the round keys in the
   state. */
static struct ld_state *state_of(loader_context *ctx) { return (struct ld_state *)ctx->opaque; }

void loader_wipe(loader_context *ctx) {
    if (ctx != NULL) ld_wipe(ctx, sizeof *ctx);
}

static loader_status refuse(struct ld_state *st, loader_status status) {
    ld_wipe(st, LOADER_CONTEXT_BYTES);
    /* Set after the wipe, which would clear it; no later call but loader_begin or loader_wipe
       accepts this stage. */
    st->stage = STAGE_REFUSED;
    return status;
}

/* The shared point's x keys PRESENT with the four words of its low 16 bytes in reverse order:
 * key bytes 0..3 are x bytes 12..15, and so on down to key bytes 12..15 = x bytes 0..3. */
static void derive_round_keys(struct ld_state *st) {
    unsigned i;
    for (i = 0; i < 16; ++i) {
        /* For i = 0 the index is 12, for i = 5 it is 12 - 4 + 1 = 9, and for i = 15 it is 12 - 12
           + 3 = 3. */
        st->scratch.ecies.present_key[i] = st->scratch.ecies.shared_x[12 - 4 * (i / 4) + i % 4];
    }
    ld_present128_round_keys(st->round_keys, st->scratch.ecies.present_key);
}

/* The keystream word of the body's word at byte offset 4 word (mod 2^32 with the base), made
 * with the 31 that share its batch. */
static uint32_t keystream_at(struct ld_state *st, uint32_t word) {
    /* With 32 lanes, word 40 is in batch 1, whose counters start at counter_base + 128, and is
       entry 8 of it. Reading in order thus runs the cipher once for 32 words. */
    const uint32_t batch = word / LD_PRESENT_LANES;
    if (st->keystream_batch != batch + 1) {
        ld_present_keystream(st->round_keys, &st->scratch.lanes,
                             st->counter_base + 4u * LD_PRESENT_LANES * batch, st->keystream);
        st->keystream_batch = batch + 1;
    }
    return st->keystream[word % LD_PRESENT_LANES];
}

static loader_status check_header(const loader_config *config, uint32_t image_len,
                                  const uint8_t *header) {
    uint32_t body_len, counter_base;
    /* Tested before the subtraction, which would wrap for a shorter image; exactly 904 bytes would
       mean an empty body. */
    if (image_len <= LOADER_HEADER_BYTES) return LOADER_ERR_LENGTH;
    body_len = image_len - LOADER_HEADER_BYTES;
    if (body_len > LOADER_MAX_BODY_BYTES) return LOADER_ERR_LENGTH;
    if (header[0] != 0x44 || header[1] != 0x47) return LOADER_ERR_INFO_TAG;
    if (ld_load32(header + SH_MARKER) != HEADER_MARKER ||
        (header[SH_FIXED_VALUE] | header[SH_FIXED_VALUE + 1] << 8) != HEADER_FIXED_VALUE) {
        return LOADER_ERR_MARKER;
    }
    if ((header[SH_PRODUCT_ID] | header[SH_PRODUCT_ID + 1] << 8) != config->product_id) {
        return LOADER_ERR_PRODUCT;
    }
    if (ld_load32(header + SH_ZERO) != 0 || ld_load32(header + SH_ZERO + 4) != 0) {
        return LOADER_ERR_ZERO_BYTES;
    }
    /* An address below the base wraps to a huge value and fails the first comparison, which also
       keeps the second subtraction from wrapping. With a slot of 0x10000 and a counter base of
       0x400, a body of up to 0xFC00 bytes fits. */
    counter_base = ld_load32(header + SH_IMAGE_ADDR) - config->base_addr;
    if (counter_base > config->slot_bytes || body_len > config->slot_bytes - counter_base) {
        return LOADER_ERR_PLACEMENT;
    }
    return LOADER_OK;
}

static loader_status check_signer(struct ld_state *st, const loader_config *config,
                                  const uint8_t *header) {
    const uint8_t *const record = header + LOADER_RECORD_OFFSET;
    uint8_t digest[32];
    ld_sha256_digest(&st->sha, record, LOADER_RECORD_BYTES, digest);
    /* The pin comes first, so the record's numbers are used in arithmetic after they are known to
       be the pinned signer's. */
    if (memcmp(digest, config->record_sha256, 32) != 0) return LOADER_ERR_PIN;
    switch (ld_rsa_check_record(&st->scratch.rsa, record)) {
        case LD_RECORD_OK:
            break;
        case LD_RECORD_MODULUS:
            return LOADER_ERR_RECORD_MODULUS;
        case LD_RECORD_EXPONENT:
            return LOADER_ERR_RECORD_EXPONENT;
        case LD_RECORD_N0_INV:
            return LOADER_ERR_RECORD_N0_INV;
        case LD_RECORD_RR:
            return LOADER_ERR_RECORD_RR;
    }
    /* The RSA operation is done now and leaves the hash and salt, so the signature need not be
       kept until loader_verify. */
    if (ld_rsa_pss_open(&st->scratch.rsa, &st->sha, record, header + SH_SIGNATURE, st->pss_hash,
                        st->pss_salt) != 0) {
        return LOADER_ERR_SIGNATURE_FORM;
    }
    return LOADER_OK;
}

/* k * R, the round keys of its x, and the encrypted header bytes that complete the body's last
 * word, which the signature covers. */
static loader_status agree_key(struct ld_state *st, const loader_config *config,
                               const uint8_t *header) {
    ld_p256_scratch *const curve = &st->scratch.ecies.curve;
    const uint8_t *const rx = header + SH_EPHEMERAL_X, *const ry = header + SH_EPHEMERAL_Y;
    uint32_t i, keystream;
    /* R comes from a header whose signature is not yet matched, so it is checked before the
       firmware key multiplies it. */
    switch (ld_p256_check_point(curve, rx, ry)) {
        case LD_POINT_OK:
            break;
        case LD_POINT_INFINITY:
            return LOADER_ERR_POINT_INFINITY;
        case LD_POINT_OFF_CURVE:
            return LOADER_ERR_POINT_OFF_CURVE;
    }
    ld_p256_multiply_x(curve, config->firmware_key, rx, ry, st->scratch.ecies.shared_x);
    derive_round_keys(st);
    /* The round keys are already outside the union; this clears the shared x and the PRESENT key
       before keystream_at uses the same memory for its lanes. */
    ld_wipe(&st->scratch, sizeof st->scratch);

    /* A body of 10 bytes needs (4 - 2) % 4 = 2 more: header bytes 0 and 1 are encrypted with bytes
       2 and 3 of keystream word 2. A body of 12 bytes needs none. */
    st->extension_len = (4 - st->body_len % 4) % 4;
    if (st->extension_len > 0) {
        keystream = keystream_at(st, st->body_len / 4);
        for (i = 0; i < st->extension_len; ++i) {
            const uint32_t in_word = st->body_len % 4 + i;
            st->extension[i] = (uint8_t)(header[i] ^ (keystream >> (8 * in_word)));
        }
    }
    return LOADER_OK;
}

loader_status loader_begin(loader_context *ctx, const loader_config *config, uint32_t image_len,
                           const uint8_t header[LOADER_HEADER_BYTES], loader_image_info *info) {
    struct ld_state *st;
    loader_status status;
    if (ctx == NULL) return LOADER_ERR_ARGUMENT;
    st = state_of(ctx);
    /* The caller's memory may hold anything, an earlier image's state included, so a begin works
       from any stage. */
    ld_wipe(st, LOADER_CONTEXT_BYTES);
    if (config == NULL || config->firmware_key == NULL || config->record_sha256 == NULL ||
        header == NULL || info == NULL) {
        return refuse(st, LOADER_ERR_ARGUMENT);
    }
    if (ld_p256_scalar_mask(&st->scratch.ecies.curve, config->firmware_key) == 0) {
        return refuse(st, LOADER_ERR_FIRMWARE_KEY);
    }
    status = check_header(config, image_len, header);
    if (status == LOADER_OK) status = check_signer(st, config, header);
    if (status != LOADER_OK) return refuse(st, status);

    st->body_len = image_len - LOADER_HEADER_BYTES;
    st->counter_base = ld_load32(header + SH_IMAGE_ADDR) - config->base_addr;
    status = agree_key(st, config, header);
    if (status != LOADER_OK) return refuse(st, status);

    memcpy(st->signed_header, header, SH_SIGNED_BYTES);
    /* check_signer used this hash state for the record and the signature, so it starts afresh for
       the body. */
    ld_sha256_start(&st->sha);
    st->stage = STAGE_ABSORBING;
    info->body_len = st->body_len;
    info->image_addr = ld_load32(header + SH_IMAGE_ADDR);
    info->counter_base = st->counter_base;
    info->key_bytes_signed = st->extension_len;
    return LOADER_OK;
}

/* The stage a call needs, and room for length more body bytes. */
static loader_status expect(loader_context *ctx, uint32_t stage, const void *piece, size_t length) {
    struct ld_state *st;
    if (ctx == NULL) return LOADER_ERR_ARGUMENT;
    st = state_of(ctx);
    if (st->stage != stage) return refuse(st, LOADER_ERR_SEQUENCE);
    if (piece == NULL && length > 0) return refuse(st, LOADER_ERR_ARGUMENT);
    /* position does not pass body_len, so the subtraction cannot wrap. At 96 of 100 bytes a piece
       of 4 is accepted and one of 5 refused. */
    if (length > st->body_len - st->position) return refuse(st, LOADER_ERR_BODY_LENGTH);
    return LOADER_OK;
}

loader_status loader_absorb(loader_context *ctx, const uint8_t *piece, size_t length) {
    const loader_status status = expect(ctx, STAGE_ABSORBING, piece, length);
    struct ld_state *st;
    if (status != LOADER_OK) return status;
    st = state_of(ctx);
    ld_sha256_update(&st->sha, piece, length);
    st->position += (uint32_t)length;
    return LOADER_OK;
}

loader_status loader_verify(loader_context *ctx) {
    static const uint8_t zeros[16] = {0};
    /* No piece is passed, so this tests the stage alone. */
    const loader_status status = expect(ctx, STAGE_ABSORBING, NULL, 0);
    struct ld_state *st;
    uint8_t digest[32];
    if (status != LOADER_OK) return status;
    st = state_of(ctx);
    if (st->position != st->body_len) return refuse(st, LOADER_ERR_BODY_LENGTH);
    /* The signed data: the body completed to whole words, zeros to a multiple of 16, then the
     * header's first 648 bytes. */
    ld_sha256_update(&st->sha, st->extension, st->extension_len);
    /* A body of 10 with its 2 added bytes makes 12, so 4 zeros follow; at 16 the outer remainder
       gives 0 and not 16. */
    ld_sha256_update(&st->sha, zeros, (16 - (st->body_len + st->extension_len) % 16) % 16);
    ld_sha256_update(&st->sha, st->signed_header, SH_SIGNED_BYTES);
    ld_sha256_finish(&st->sha, digest);
    if (ld_rsa_pss_match(&st->sha, digest, st->pss_hash, st->pss_salt) != 0) {
        return refuse(st, LOADER_ERR_SIGNATURE);
    }
    st->stage = STAGE_VERIFIED;
    /* Counting starts again so that expect can bound the decrypting pass in the same way. */
    st->position = 0;
    return LOADER_OK;
}

loader_status loader_decrypt(loader_context *ctx, const uint8_t *piece, uint8_t *out,
                             size_t length) {
    /* Asking for STAGE_VERIFIED means no plain text is written before the signature has matched. */
    const loader_status status = expect(ctx, STAGE_VERIFIED, piece, length);
    struct ld_state *st;
    size_t i = 0;
    if (status != LOADER_OK) return status;
    st = state_of(ctx);
    if (out == NULL && length > 0) return refuse(st, LOADER_ERR_ARGUMENT);
    while (i < length) {
        const uint32_t at = st->position;
        const uint32_t keystream = keystream_at(st, at / 4);
        /* Whole words need a word boundary in the body, not in the pointers. From position 6, a
           piece of 7 goes as bytes 6 and 7, the word at 8, then byte 12, so the split into pieces
           does not change the result. */
        if (at % 4 == 0 && length - i >= 4) {
            ld_store32(out + i, ld_load32(piece + i) ^ keystream);
            i += 4;
            st->position += 4;
        } else {
            out[i] = (uint8_t)(piece[i] ^ (keystream >> (8 * (at % 4))));
            i += 1;
            st->position += 1;
        }
    }
    /* Tested on each call, so the keys go with the last byte; the stage is set after the wipe,
       which clears it. */
    if (st->position == st->body_len) {
        ld_wipe(st, LOADER_CONTEXT_BYTES);
        st->stage = STAGE_DONE;
    }
    return LOADER_OK;
}

loader_status loader_load(loader_context *ctx, const loader_config *config, const uint8_t *image,
                          uint32_t image_len, uint8_t *plain, loader_image_info *info) {
    loader_status status;
    if (ctx == NULL) return LOADER_ERR_ARGUMENT;
    if (image == NULL) {
        loader_wipe(ctx);
        return LOADER_ERR_ARGUMENT;
    }
    /* loader_begin tests this too, but the header's address below must not be computed from a
       length that is too short. */
    if (image_len <= LOADER_HEADER_BYTES) {
        loader_wipe(ctx);
        return LOADER_ERR_LENGTH;
    }
    status = loader_begin(ctx, config, image_len, image + image_len - LOADER_HEADER_BYTES, info);
    /* Each step runs if all before it passed. Hashing ends before the first byte is written and
       the header was copied, so plain may be the image itself. */
    if (status == LOADER_OK) status = loader_absorb(ctx, image, info->body_len);
    if (status == LOADER_OK) status = loader_verify(ctx);
    if (status == LOADER_OK) status = loader_decrypt(ctx, image, plain, info->body_len);
    loader_wipe(ctx);
    return status;
}
