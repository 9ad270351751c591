// Outside text (file names, manifest cells, URIs) made safe for a terminal, a log line or a text
// report: the one escaping of every tool.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace text {

// Outside text (a path, a manifest cell, a URI) as it may appear in a message: printable ASCII as
// it is, a backslash doubled, every other byte as \xNN, so that a hostile value can neither add
// a line to a log or a report, nor send escape codes to a terminal, nor hide its bytes.
std::string escaped(std::string_view value);

// The value escaped as above and in double quotes (a quote escaped too), cut after max_bytes of
// the value with "...".
std::string quoted(std::string_view value, size_t max_bytes = 80);

// One byte in single quotes ('/') or as \xNN when it is not printable ASCII.
std::string quoted_byte(unsigned char byte);

}  // namespace text
