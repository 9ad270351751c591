// The README's Layout table against the build files: one row a folder that builds a library, the
// folders a row says it may use exactly those whose libraries its build files link, and every one
// of them in a row below it, so that the table's order is the order of the layers and no arrow
// points up.
#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tool_runner.h"

namespace {

namespace fs = std::filesystem;

const fs::path kSource = fs::path(QUORVEX_TEST_DATA) / ".." / "..";

struct Row {
    std::string folder;             // "cipher"
    std::set<std::string> may_use;  // the folders the row names, backquoted with a slash
};

// The rows of the table under "## Layout", in order.
std::vector<Row> layout_rows() {
    const std::string readme = tool_runner::read_text(kSource / "README.md");
    const size_t start = readme.find("\n## Layout\n");
    EXPECT_NE(start, std::string::npos) << "no Layout section";
    const size_t end = readme.find("\n## ", start + 1);
    std::istringstream section(readme.substr(start, end - start));
    const std::regex folder_name("`([a-z_]+)/`");
    std::vector<Row> rows;
    for (std::string line; std::getline(section, line);) {
        if (line.rfind("| `", 0) != 0) continue;
        std::vector<std::string> cells;
        std::istringstream columns(line.substr(1));
        for (std::string cell; std::getline(columns, cell, '|');) cells.push_back(cell);
        if (cells.size() < 3) continue;
        Row row;
        std::smatch match;
        if (!std::regex_search(cells[0], match, folder_name)) continue;
        row.folder = match[1];
        const std::string &uses = cells[2];
        for (auto it = std::sregex_iterator(uses.begin(), uses.end(), folder_name);
             it != std::sregex_iterator(); ++it)
            row.may_use.insert((*it)[1]);
        rows.push_back(row);
    }
    return rows;
}

// The text of every call of command in a CMake file, the call's name and parentheses left out,
// comments removed.
std::vector<std::string> calls(const std::string &cmake, const std::string &command) {
    std::string text;
    std::istringstream lines(cmake);
    for (std::string line; std::getline(lines, line);)
        text += line.substr(0, line.find('#')) + "\n";
    std::vector<std::string> found;
    const std::regex call("(^|[^a-z_])" + command + "\\s*\\(([^)]*)\\)");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), call);
         it != std::sregex_iterator(); ++it)
        found.push_back((*it)[2]);
    return found;
}

std::vector<std::string> words(const std::string &text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string word; in >> word;) out.push_back(word);
    return out;
}

// The top-level folders that build a library, and the library targets each defines.
std::map<std::string, std::set<std::string>> libraries_by_folder() {
    std::map<std::string, std::set<std::string>> libraries;
    for (const auto &entry : fs::directory_iterator(kSource)) {
        const std::string name = entry.path().filename().string();
        if (!entry.is_directory() || name == "tests" || name == "fuzz" || name == "bench") continue;
        const fs::path cmake = entry.path() / "CMakeLists.txt";
        if (!fs::exists(cmake)) continue;
        for (const std::string &call : calls(tool_runner::read_text(cmake), "add_library")) {
            const std::vector<std::string> parts = words(call);
            if (!parts.empty()) libraries[name].insert(parts[0]);
        }
    }
    for (auto it = libraries.begin(); it != libraries.end();)
        it = it->second.empty() ? libraries.erase(it) : std::next(it);
    return libraries;
}

TEST(ReadmeLayout, TheTableIsTheBuildFilesGraphInLayers) {
    const std::vector<Row> rows = layout_rows();
    const auto libraries = libraries_by_folder();
    std::map<std::string, std::string> folder_of;  // library target -> its folder
    for (const auto &[folder, targets] : libraries)
        for (const std::string &target : targets) folder_of[target] = folder;

    std::set<std::string> in_table;
    for (const Row &row : rows) in_table.insert(row.folder);
    std::set<std::string> with_library;
    for (const auto &[folder, targets] : libraries) with_library.insert(folder);
    EXPECT_EQ(in_table, with_library) << "the table's folders are not those that build a library";

    std::map<std::string, size_t> layer;
    for (size_t i = 0; i < rows.size(); ++i) layer[rows[i].folder] = i;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.folder);
        const fs::path cmake = kSource / row.folder / "CMakeLists.txt";
        if (!fs::exists(cmake)) continue;  // reported above
        std::set<std::string> linked;
        for (const std::string &call :
             calls(tool_runner::read_text(cmake), "target_link_libraries")) {
            const std::vector<std::string> parts = words(call);
            for (size_t i = 1; i < parts.size(); ++i) {
                const auto found = folder_of.find(parts[i]);
                if (found != folder_of.end() && found->second != row.folder)
                    linked.insert(found->second);
            }
        }
        EXPECT_EQ(row.may_use, linked) << "the row's \"may use\" is not what its build files link";
        for (const std::string &used : linked) {
            const auto below = layer.find(used);
            if (below == layer.end()) continue;  // reported above
            EXPECT_GT(below->second, layer[row.folder]) << used << " is not below " << row.folder;
        }
    }
}

}  // namespace
