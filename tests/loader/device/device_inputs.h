/* What the emulated device holds, made at test time by the tools (device_inputs.c, written by
 * run_device_test): the image in its flash, the firmware key, another device's key, the pin and
 * the SHA-256 of the body the image must decrypt to. */
#ifndef QUORVEX_TESTS_LOADER_DEVICE_INPUTS_H
#define QUORVEX_TESTS_LOADER_DEVICE_INPUTS_H

#include <stdint.h>

extern const uint8_t device_image[];
extern const uint32_t device_image_len;
extern const uint8_t device_key[32];
extern const uint8_t device_wrong_key[32];
extern const uint8_t device_pin[32];
extern const uint8_t device_body_sha256[32];
extern const uint16_t device_product_id;

#endif
