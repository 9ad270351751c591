// The progress line's text: counts, the rate of the images made (rows already done or failed do
// not count), and the time left from that rate; cut to the terminal's width.
#include <gtest/gtest.h>

#include <batch/progress.h>

namespace {

TEST(Progress, TextOfTheCounts) {
    struct Case {
        batch::ProgressCounts counts;  // done, failed, skipped, total, remade
        double seconds;
        const char *text;
    } cases[] = {
        {{0, 0, 0, 10}, 0.0, "0/10 done, 0 failed"},
        {{0, 0, 0, 10}, 5.0, "0/10 done, 0 failed"},  // no rate before the first image
        // 3 made and 1 failed in 2 s: failed rows (quick to fail) must not inflate the rate.
        {{4, 1, 0, 10}, 2.0, "4/10 done, 1 failed, 1.5 images/s, 0:04 left"},
        {{4, 4, 0, 10}, 2.0, "4/10 done, 4 failed"},
        {{6, 0, 2, 10, 3},
         2.0,
         "6/10 done, 0 failed, 2 already done, 3 remade, 2.0 images/s, 0:02 left"},
        // 90 skipped at once: the rate is the 10 made over 5 s, the time left 900 / 2.
        {{100, 0, 90, 1000},
         5.0,
         "100/1000 done, 0 failed, 90 already done, 2.0 images/s, 7:30 left"},
        {{10, 0, 0, 10}, 3725.0, "10/10 done, 0 failed, 0.003 images/s, 1:02:05 taken"},
        {{5, 0, 5, 5}, 1.0, "5/5 done, 0 failed, 5 already done"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(batch::progress_text(c.counts, c.seconds), c.text);
    }
}

TEST(Progress, TheLineFitsTheTerminal) {
    const std::string line = "quorvex-batch: 4/10 done, 1 failed";
    EXPECT_EQ(batch::fit_to_width(line, 0), line);  // not a terminal, or its width unknown
    EXPECT_EQ(batch::fit_to_width(line, 80), line);
    EXPECT_EQ(batch::fit_to_width(line, 20), line.substr(0, 19));
    EXPECT_EQ(batch::fit_to_width(line, static_cast<unsigned>(line.size())),
              line.substr(0, line.size() - 1));
    EXPECT_EQ(batch::fit_to_width(line, 1), line);
}

}  // namespace
