"""Inputs in the tool's formats for the scripts: plain firmware images and the test-only
firmware key. The sizes mirror image/format constants of the C++ code.

As a command:
    quorvex_inputs.py plain_firmware PATH BODY_LENGTH [IMAGE_ADDR]   (body of a fixed pattern)
    quorvex_inputs.py firmware_key PATH                               (the test-only key)
"""
import struct
import sys

INFO_HEADER_BYTES = 48
SECURE_HEADER_BYTES = 904
# What packaging adds to a plain firmware: the secure header replaces the information header.
SECURE_IMAGE_GROWTH = SECURE_HEADER_BYTES - INFO_HEADER_BYTES
MAX_BODY_BYTES = 1048448
DEFAULT_LOAD_ADDR = 0x01000000

# A valid P-256 private scalar (little-endian 01 02 ... 20), far below the group order. It is
# public: for tests and demos only, never for a product.
TEST_FIRMWARE_KEY = bytes(range(1, 33))


# NIST P-256 (FIPS 186-4, D.1.2.3), for the device public points of batch manifests.
P256_P = 2**256 - 2**224 + 2**192 + 2**96 - 1
P256_N = 0xFFFFFFFF00000000FFFFFFFFFFFFFFFFBCE6FAADA7179E84F3B9CAC2FC632551
P256_G = (0x6B17D1F2E12C4247F8BCE6E563A440F277037D812DEB33A0F4A13945D898C296,
          0x4FE342E2FE1A7F9B8EE7EB4A7C0F9E162BCE33576B315ECECBB6406837BF51F5)


def _p256_add(a, b):
    """Affine addition (None is the point at infinity); slow but plain."""
    if a is None:
        return b
    if b is None:
        return a
    if a[0] == b[0] and (a[1] + b[1]) % P256_P == 0:
        return None
    if a == b:
        slope = 3 * (a[0] * a[0] - 1) * pow(2 * a[1], -1, P256_P)
    else:
        slope = (b[1] - a[1]) * pow(b[0] - a[0], -1, P256_P)
    x = (slope * slope - a[0] - b[0]) % P256_P
    return x, (slope * (a[0] - x) - a[1]) % P256_P


def p256_public_hex(scalar_le):
    """The SEC1 uncompressed public point (130 hex digits) of a 32-byte little-endian scalar."""
    k = int.from_bytes(scalar_le, "little")
    if not 0 < k < P256_N:
        raise ValueError("not a P-256 private scalar")
    result, addend = None, P256_G
    while k:
        if k & 1:
            result = _p256_add(result, addend)
        addend = _p256_add(addend, addend)
        k >>= 1
    return "04" + result[0].to_bytes(32, "big").hex() + result[1].to_bytes(32, "big").hex()


def info_header(image_addr=DEFAULT_LOAD_ADDR):
    """The 48-byte information header: tag "DG", 10 bytes, image_addr (u32 LE), 32 bytes."""
    return b"DG" + bytes(10) + struct.pack("<I", image_addr) + bytes(32)


def pattern_body(length):
    """A body of a fixed, non-repeating-looking byte pattern."""
    return bytes((i * 37 + 11) & 0xFF for i in range(length))


def plain_firmware(body, image_addr=DEFAULT_LOAD_ADDR):
    return body + info_header(image_addr)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def main(argv):
    if len(argv) >= 3 and argv[0] == "plain_firmware":
        image_addr = int(argv[3], 0) if len(argv) > 3 else DEFAULT_LOAD_ADDR
        write(argv[1], plain_firmware(pattern_body(int(argv[2])), image_addr))
    elif len(argv) == 2 and argv[0] == "firmware_key":
        write(argv[1], TEST_FIRMWARE_KEY)
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
