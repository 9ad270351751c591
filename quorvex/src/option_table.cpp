/*
 * Registers each option with the parser: long name, short letter, help text, whether it is
 * required, and a default or range where one applies.
 */
#include "quorvex/option_table.h"

#include <string>

void register_tool_options(cmdline::parser &parser) {
    // run_packaging asks is_given before it uses rand_number, base_addr or random_output, so this
    // empty default is not taken for a path or an address.
    const std::string none;
    parser.add_option<std::string>("firmware_key", 'e',
                                   "name of firmware_key to generate key to encrypt firmware", true,
                                   none);
    // May also be a pkcs11: URI; run_packaging then skips the file-exists test for it.
    parser.add_option<std::string>("signature_key", 's',
                                   "path of private_key to signature firmware", true, none);
    parser.add_option<std::string>("signature_pub_key", 'p',
                                   "name to public_key to signature firmware", true, none);
    // Without it the packager keeps the numbers its constructor drew.
    parser.add_option<std::string>(
        "rand_number", 'r', "name of 32 bytes random numbers to encrypt firmware", false, none);
    parser.add_option<std::string>(
        "ori_firmware", 'f',
        "path of firmware before encrypted and signed and with infoheader(48bytes)", true, none);
    parser.add_option<std::string>("output", 'o', "path to after encrypted and signed fw", true,
                                   none);
    parser.add_option<std::string>("random_output", 'n', "path to save the random_number.bin",
                                   false, none);
    // The bounds are those of the 16-bit id that SetProductId stores: 65535 is 0xFFFF, the largest
    // it accepts.
    parser.add_option<int>("product_id", 'i', "product id to encrypt firmware", true, 0,
                           cmdline::make_range_reader(0, 65535));
    parser.add_option<int>("ivnonce", 'v', "using custom ivnonce", false, 0);
    parser.add_option<std::string>("base_addr", 'a', "using custom base_addr, hex format", false,
                                   none);
    // The letter h belongs to hex, so help has none.
    parser.add_option<std::string>("hex", 'h', "generate hex file", false, none);
    parser.add_flag("help", 0, "print this message");
}
