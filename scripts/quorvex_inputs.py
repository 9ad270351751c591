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
