// The README's Dependencies table and scripts/setup name the same packages: a user who installs
// what the README lists has what the scripts install, and nothing the scripts need is unlisted.
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "tool_runner.h"

namespace {

const std::string kSource = std::string(QUORVEX_TEST_DATA) + "/../..";

// The backquoted names in the first column of the table under "## Dependencies".
std::set<std::string> readme_packages() {
    const std::string readme = tool_runner::read_text(kSource + "/README.md");
    const size_t start = readme.find("\n## Dependencies\n");
    const size_t end = readme.find("\n## ", start + 1);
    std::istringstream section(readme.substr(start, end - start));
    std::set<std::string> names;
    std::string line;
    while (std::getline(section, line)) {
        if (line.rfind("| `", 0) != 0) continue;
        const std::string first = line.substr(0, line.find(" |", 2));
        // Every `name` in the first column.
        for (size_t open = first.find('`'); open != std::string::npos;) {
            const size_t close = first.find('`', open + 1);
            if (close == std::string::npos) break;
            names.insert(first.substr(open + 1, close - open - 1));
            open = first.find('`', close + 1);
        }
    }
    return names;
}

// The packages of scripts/setup: its packages=( ... ) list.
std::set<std::string> setup_packages() {
    const std::string setup = tool_runner::read_text(kSource + "/scripts/setup");
    std::set<std::string> names;
    const size_t start = setup.find("packages=(");
    std::istringstream list(setup.substr(start + 10, setup.find(')', start) - start - 10));
    for (std::string name; list >> name;) names.insert(name);
    return names;
}

TEST(ReadmeDependencies, TheTableNamesWhatSetupInstalls) {
    const std::set<std::string> readme = readme_packages();
    const std::set<std::string> setup = setup_packages();
    ASSERT_GT(setup.size(), 10u);
    for (const std::string &name : setup) EXPECT_EQ(readme.count(name), 1u) << name << " unlisted";
    for (const std::string &name : readme)
        EXPECT_EQ(setup.count(name), 1u) << name << " not set up";
}

}  // namespace
