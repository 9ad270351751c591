// rsa_montgomery_params without its console line, for contexts built quietly.
#ifndef QUORVEX_CIPHER_RSA_MONTGOMERY_PARAMS_QUIET_H
#define QUORVEX_CIPHER_RSA_MONTGOMERY_PARAMS_QUIET_H

#include <cstdint>

void rsa_montgomery_params_quiet(const uint8_t n[256], uint32_t *n0_inv, uint8_t rr[256]);

#endif
