// The README's examples that tests run as written, so that the README cannot drift from the
// tools: each is one fenced block between "<!-- NAME-begin -->" and "<!-- NAME-end -->".
#ifndef QUORVEX_TESTS_README_BLOCKS_H
#define QUORVEX_TESTS_README_BLOCKS_H

#include <string>

#include "tool_runner.h"

namespace readme_blocks {

// The text inside the fences of the block NAME (without the fence lines), or empty when the
// README has no such block.
inline std::string block(const std::string &name) {
    const std::string readme =
        tool_runner::read_text(std::string(QUORVEX_TEST_DATA) + "/../../README.md");
    const std::string begin_marker = "<!-- " + name + "-begin -->\n```";
    const std::string end_marker = "```\n<!-- " + name + "-end -->";
    const size_t begin = readme.find(begin_marker);
    if (begin == std::string::npos) return "";
    const size_t body = readme.find('\n', begin + begin_marker.size());
    const size_t end = readme.find(end_marker, begin);
    if (body == std::string::npos || end == std::string::npos || end < body + 1) return "";
    return readme.substr(body + 1, end - body - 1);
}

}  // namespace readme_blocks

#endif
