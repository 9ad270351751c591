/* The emulated device's test: the loader reads the image from "flash" a piece at a time, must
 * accept it and decrypt it to the body's digest, and must refuse it with one byte changed and
 * under another device's key. It prints what each part took, in ticks of the board's 25 MHz
 * timer (under QEMU's -icount, a fixed number of instructions a tick, which a calibration loop
 * measures), and the deepest stack each loader call used. */
#include <loader/loader.h>
#include <stdint.h>
#include <string.h>

#include "device_inputs.h"
#include "p256.h"
#include "rsa_pss.h"
#include "semihosting.h"
#include "sha256.h"

/* The CMSDK APB timer 0 of the MPS2 boards: a 32-bit down-counter at the 25 MHz system clock. */
#define TIMER0_CTRL (*(volatile uint32_t *)0x40000000u)
#define TIMER0_VALUE (*(volatile uint32_t *)0x40000004u)
#define TIMER0_RELOAD (*(volatile uint32_t *)0x40000008u)

#define PIECE_BYTES 1024u
#define NO_CHANGE 0xFFFFFFFFu

extern uint32_t __stack_limit;

static loader_context ctx;
static uint8_t header[LOADER_HEADER_BYTES], piece[PIECE_BYTES];
static ld_sha256 body_hash;
static uint32_t deepest_stack;
static union {
    ld_rsa_scratch rsa;
    ld_p256_scratch curve;
} scratch;

static uint32_t ticks(void) { return 0xFFFFFFFFu - TIMER0_VALUE; }

static void put(const char *text) { semihosting_write(text); }

static void put_number(uint32_t value) {
    char digits[11];
    int at = 10;
    digits[at] = '\0';
    do {
        digits[--at] = (char)('0' + value % 10);
        value /= 10;
    } while (value != 0);
    put(digits + at);
}

static void put_field(const char *name, uint32_t value) {
    put(" ");
    put(name);
    put("=");
    put_number(value);
}

/* The stack below the caller painted before a loader call, and how deep the call reached. */
#define PAINT 0xA5A5A5A5u
static uint32_t *stack_pointer(void) {
    uint32_t *sp;
    __asm__ volatile("mov %0, sp" : "=r"(sp));
    return sp;
}
static void paint_stack(void) {
    uint32_t *p;
    for (p = &__stack_limit; p < stack_pointer() - 16; ++p) *p = PAINT;
}
static void measure_stack(uint32_t *caller) {
    uint32_t *p = &__stack_limit;
    while (p < caller && *p == PAINT) ++p;
    if ((uint32_t)((caller - p) * 4) > deepest_stack) deepest_stack = (uint32_t)((caller - p) * 4);
}
#define MEASURED(call) \
    (paint_stack(), measured_status = (call), measure_stack(stack_pointer()), measured_status)
static loader_status measured_status;

/* A read of the flash: length bytes at offset, one byte changed where asked. */
static const uint8_t *read_flash(uint8_t *into, uint32_t offset, uint32_t length,
                                 uint32_t changed_at) {
    memcpy(into, device_image + offset, length);
    if (changed_at >= offset && changed_at < offset + length) into[changed_at - offset] ^= 0x01;
    return into;
}

struct timing {
    uint32_t begin, absorb, verify, decrypt;
};

static loader_status load(const uint8_t *key, uint32_t changed_at, uint8_t digest[32],
                          struct timing *t) {
    loader_config config;
    loader_image_info info;
    loader_status status;
    uint32_t at, start;
    config.firmware_key = key;
    config.record_sha256 = device_pin;
    config.product_id = device_product_id;
    config.base_addr = 0x01000000u;
    config.slot_bytes = 0x00400000u;
    memset(t, 0, sizeof *t);

    read_flash(header, device_image_len - LOADER_HEADER_BYTES, LOADER_HEADER_BYTES, changed_at);
    start = ticks();
    status = MEASURED(loader_begin(&ctx, &config, device_image_len, header, &info));
    t->begin = ticks() - start;
    for (at = 0; status == LOADER_OK && at < info.body_len; at += PIECE_BYTES) {
        const uint32_t n = info.body_len - at < PIECE_BYTES ? info.body_len - at : PIECE_BYTES;
        read_flash(piece, at, n, changed_at);
        start = ticks();
        status = MEASURED(loader_absorb(&ctx, piece, n));
        t->absorb += ticks() - start;
    }
    if (status == LOADER_OK) {
        start = ticks();
        status = MEASURED(loader_verify(&ctx));
        t->verify = ticks() - start;
    }
    ld_sha256_start(&body_hash);
    for (at = 0; status == LOADER_OK && at < info.body_len; at += PIECE_BYTES) {
        const uint32_t n = info.body_len - at < PIECE_BYTES ? info.body_len - at : PIECE_BYTES;
        read_flash(piece, at, n, changed_at);
        start = ticks();
        status = MEASURED(loader_decrypt(&ctx, piece, piece, n));
        t->decrypt += ticks() - start;
        ld_sha256_update(&body_hash, piece, n);
    }
    ld_sha256_finish(&body_hash, digest);
    loader_wipe(&ctx);
    memset(piece, 0, sizeof piece);
    return status;
}

/* The two costly parts of loader_begin on their own: the RSA check of the record and the
 * signature's opening, and R's check with k * R. */
static void split_begin(uint32_t *rsa, uint32_t *point) {
    const uint8_t *const h = device_image + device_image_len - LOADER_HEADER_BYTES;
    uint8_t hash[32], salt[32], x[32];
    uint32_t start = ticks();
    ld_rsa_check_record(&scratch.rsa, h + LOADER_RECORD_OFFSET);
    ld_rsa_pss_open(&scratch.rsa, &body_hash, h + LOADER_RECORD_OFFSET, h + 648, hash, salt);
    *rsa = ticks() - start;
    start = ticks();
    ld_p256_check_point(&scratch.curve, h + 56, h + 88);
    ld_p256_multiply_x(&scratch.curve, device_key, h + 56, h + 88, x);
    *point = ticks() - start;
    memset(&scratch, 0, sizeof scratch);
    memset(x, 0, sizeof x);
}

/* 2 instructions an iteration (subs, bne), 1,000,000 iterations. */
static uint32_t calibrate(void) {
    uint32_t start = ticks(), n = 1000000;
    __asm__ volatile("1: subs %0, %0, #1\n bne 1b" : "+r"(n) : : "cc");
    return ticks() - start;
}

int main(void) {
    struct timing good, changed, wrong;
    uint8_t digest[32];
    uint32_t rsa, point;
    int failures = 0;
    loader_status status;
    TIMER0_RELOAD = 0xFFFFFFFFu;
    TIMER0_VALUE = 0xFFFFFFFFu;
    TIMER0_CTRL = 1;

    status = load(device_key, NO_CHANGE, digest, &good);
    if (status == LOADER_OK && memcmp(digest, device_body_sha256, 32) == 0) {
        put("device: the image is accepted and decrypts to the body's SHA-256\n");
    } else {
        put("device: FAIL: the good image gave status ");
        put_number((uint32_t)-status);
        put(status == LOADER_OK ? " (negated) and another digest\n" : " (negated)\n");
        ++failures;
    }
    status = load(device_key, device_image_len / 2, digest, &changed);
    put(status == LOADER_ERR_SIGNATURE ? "device: a byte changed in the body is refused\n"
                                       : "device: FAIL: a changed body is not refused\n");
    failures += status != LOADER_ERR_SIGNATURE;
    status = load(device_key, device_image_len - LOADER_HEADER_BYTES + 200, digest, &changed);
    put(status == LOADER_ERR_PIN ? "device: a byte changed in the key record is refused\n"
                                 : "device: FAIL: a changed record is not refused\n");
    failures += status != LOADER_ERR_PIN;
    status = load(device_wrong_key, NO_CHANGE, digest, &wrong);
    put(status == LOADER_ERR_SIGNATURE ? "device: another device's key is refused\n"
                                       : "device: FAIL: another device's key is not refused\n");
    failures += status != LOADER_ERR_SIGNATURE;

    split_begin(&rsa, &point);
    put("figures: ticks");
    put_field("body", device_image_len - LOADER_HEADER_BYTES);
    put_field("begin", good.begin);
    put_field("rsa", rsa);
    put_field("point", point);
    put_field("absorb", good.absorb);
    put_field("verify", good.verify);
    put_field("decrypt", good.decrypt);
    put_field("calibration_2000000", calibrate());
    put_field("stack", deepest_stack);
    put_field("context", (uint32_t)sizeof ctx);
    put("\n");
    return failures == 0 ? 0 : 1;
}
