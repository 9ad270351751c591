// An mbedtls_mpi that is initialised with the object and freed (its limbs zeroed, as
// mbedtls_mpi_free does) when it goes out of scope: one owner for the big numbers of RSA keys.
#ifndef QUORVEX_BYTES_BIG_NUMBER_H
#define QUORVEX_BYTES_BIG_NUMBER_H

#include <mbedtls/bignum.h>

namespace bytes {

struct BigNumber {
    BigNumber() { mbedtls_mpi_init(&value); }
    ~BigNumber() { mbedtls_mpi_free(&value); }
    BigNumber(const BigNumber &) = delete;
    BigNumber &operator=(const BigNumber &) = delete;
    mbedtls_mpi value;
};

}  // namespace bytes

#endif
