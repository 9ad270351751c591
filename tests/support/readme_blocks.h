// The README's fenced blocks, for the tests that run its examples as written so that the README
// cannot drift from the tools. A block a test takes by name stands between "<!-- NAME-begin -->"
// and "<!-- NAME-end -->".
#ifndef QUORVEX_TESTS_README_BLOCKS_H
#define QUORVEX_TESTS_README_BLOCKS_H

#include <sstream>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace readme_blocks {

inline std::string readme_text() {
    return tool_runner::read_text(std::string(QUORVEX_TEST_DATA) + "/../../README.md");
}

// One fenced block: a line that starts with ``` opens it, the next line that is ``` alone
// closes it.
struct Fence {
    std::string info;                   // the word after the opening ``` ("sh", "text" or "")
    int line = 0;                       // the opening fence's line, from 1
    std::string text;                   // the lines inside, each with its line end
    std::vector<std::string> comments;  // the "<!-- ... -->" lines right before the opening fence
    std::string line_after;             // the line right after the closing fence
    bool follows_fence = false;         // only blank and comment lines since the fence before it
};

// Every block of text, in order. An unclosed block is returned with what follows it.
inline std::vector<Fence> fences(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);

    std::vector<Fence> found;
    bool only_blanks_since_fence = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].rfind("```", 0) != 0) {
            if (lines[i].find_first_not_of(" \t") != std::string::npos &&
                lines[i].rfind("<!--", 0) != 0)
                only_blanks_since_fence = false;
            continue;
        }
        Fence fence;
        fence.info = lines[i].substr(3);
        fence.info.erase(0, fence.info.find_first_not_of(' '));
        fence.info.erase(fence.info.find_last_not_of(' ') + 1);
        fence.line = static_cast<int>(i) + 1;
        fence.follows_fence = only_blanks_since_fence;
        for (size_t c = i; c > 0 && lines[c - 1].rfind("<!--", 0) == 0; --c)
            fence.comments.insert(fence.comments.begin(), lines[c - 1]);
        size_t j = i + 1;
        for (; j < lines.size() && lines[j] != "```"; ++j) fence.text += lines[j] + "\n";
        if (j + 1 < lines.size()) fence.line_after = lines[j + 1];
        found.push_back(fence);
        i = j;
        only_blanks_since_fence = true;
    }
    return found;
}

// The text inside the fences of the block NAME (without the fence lines), or empty when the
// README has no such block.
inline std::string block(const std::string &name) {
    for (const Fence &fence : fences(readme_text())) {
        bool begins = false;
        for (const std::string &comment : fence.comments)
            begins = begins || comment == "<!-- " + name + "-begin -->";
        if (begins && fence.line_after == "<!-- " + name + "-end -->") return fence.text;
    }
    return "";
}

}  // namespace readme_blocks

#endif
