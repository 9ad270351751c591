// rsa_montgomery_params without its console line, for contexts built quietly.
#ifndef QUORVEX_CIPHER_RSA_MONTGOMERY_VALUES_H
#define QUORVEX_CIPHER_RSA_MONTGOMERY_VALUES_H

#include <cstdint>

void rsa_montgomery_values(const uint8_t n[256], uint32_t *n0_inv, uint8_t rr[256]);

#endif
