// The numbers of /proc's text as the status command reads them: a word at
// the end of its line and the same word followed by more of the line must
// give the same answer.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "proc_text.h"

namespace {

// Gives one word, whether take_number should accept it, and the value expected when it does.
struct NumberCase {
    const char *name;
    const char *word;
    bool read;
    long long value;
};
// Lets gtest's messages show a case as its quoted word.
void PrintTo(const NumberCase &c, std::ostream *out) { *out << '"' << c.word << '"'; }

// 9223372036854775807 is the largest long long; one more must be refused. The key cases cover the
// unsigned and signed 32-bit extremes.
constexpr NumberCase kDecimal[] = {
    {"Zero", "0", true, 0},
    {"OneDigit", "7", true, 7},
    {"SevenDigits", "1234567", true, 1234567},
    {"EightDigits", "12345678", true, 12345678},
    {"NineDigits", "123456789", true, 123456789},
    {"LargestKey", "4294967295", true, 4294967295LL},
    {"NegativeKey", "-2147483648", true, -2147483648LL},
    {"SixteenDigits", "1234567890123456", true, 1234567890123456LL},
    {"Largest", "9223372036854775807", true, 9223372036854775807LL},
    {"OneTooLarge", "9223372036854775808", false, 0},
    // No count the kernel writes has 20 digits, nor leading zeros.
    {"TwentyDigitsOfASmallNumber", "00000000000000000001", false, 0},
    {"TwentyDigits", "12345678901234567890", false, 0},
    {"LeadingZeros", "00000012", true, 12},
    {"LetterAfterDigits", "12a", false, 0},
    {"LetterAfterEightDigits", "12345678x", false, 0},
    {"MinusAlone", "-", false, 0},
    {"Letters", "key", false, 0},
    {"Colon", "1:2", false, 0},
};

class DecimalNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(DecimalNumber, IsReadAlikeAtTheLineEndAndWithinIt) {
    const NumberCase &c = GetParam();
    // Each word is read alone, then before a blank run and another number, then before a tab and a
    // digit; reading must stop at the blank every time.
    for (const std::string &tail : {std::string(), std::string("        12345678 tail"), std::string("\t9")}) {
        const std::string line = std::string(c.word) + tail;
        const char *at = line.data();
        const char *end = line.data() + line.size();
        long long value = -42;
        const bool read = proc_text::take_number<10>(at, end, value);
        EXPECT_EQ(read, c.read) << "with tail \"" << tail << "\"";
        // Value and position are checked only when both the case and the reader accept, since a
        // disagreement is already reported.
        if (!c.read || !read) continue;
        EXPECT_EQ(value, c.value) << "with tail \"" << tail << "\"";
        // at must stop just after the word, where the tail's blank begins.
        EXPECT_EQ(at, line.data() + std::string(c.word).size()) << "stops at the blank after the word";
    }
}

// Each test is named after its case.
INSTANTIATE_TEST_SUITE_P(Words, DecimalNumber, ::testing::ValuesIn(kDecimal),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(OctalNumber, ReadsPermissionBits) {
    // In octal, 0666 is 438 and 1777 is 1023; the last word, "8", must be refused.
    const std::string line = "0666        1777 8";
    const char *at = line.data();
    const char *end = at + line.size();
    long long value = 0;
    ASSERT_TRUE(proc_text::take_number<8>(at, end, value));
    EXPECT_EQ(value, 0666);
    // Given 0, skip_words only crosses the blank run to the next word.
    ASSERT_TRUE(proc_text::skip_words(at, end, 0));
    ASSERT_TRUE(proc_text::take_number<8>(at, end, value));
    EXPECT_EQ(value, 01777);
    ASSERT_TRUE(proc_text::skip_words(at, end, 0));
    EXPECT_FALSE(proc_text::take_number<8>(at, end, value)) << "8 is no octal digit";
}

TEST(Words, AreFoundAcrossRunsOfBlanksOfEveryLength) {
    std::string line;
    // Builds " 0  1   2 ...": number n follows n+1 spaces, so runs of 1 to 20 blanks occur, the
    // first before the first word.
    for (int blanks = 0; blanks < 20; ++blanks) line += std::string(static_cast<std::size_t>(blanks) + 1, ' ') + std::to_string(blanks);
    const char *at = line.data();
    const char *end = at + line.size();
    for (int blanks = 0; blanks < 20; ++blanks) {
        ASSERT_TRUE(proc_text::skip_words(at, end, 0)) << blanks;
        long long value = -1;
        ASSERT_TRUE(proc_text::take_number<10>(at, end, value)) << blanks;
        EXPECT_EQ(value, blanks);
    }
    // After the last word there is nothing to reach, so skip_words fails.
    EXPECT_FALSE(proc_text::skip_words(at, end, 0)) << "nothing after the last word";
}

TEST(Words, AreFoundAcrossTabsAmongTheSpaces) {
    // The blank runs mix spaces and tabs, up to nine tabs in a row.
    const std::string line = "1\t2 \t 3        \t        4\t\t\t\t\t\t\t\t\t5";
    const char *at = line.data();
    const char *end = at + line.size();
    for (long long expected = 1; expected <= 5; ++expected) {
        ASSERT_TRUE(proc_text::skip_words(at, end, 0)) << expected;
        long long value = -1;
        ASSERT_TRUE(proc_text::take_number<10>(at, end, value)) << expected;
        EXPECT_EQ(value, expected);
    }
}

// Lines through a buffer of 16 bytes: one longer than that ends a list
// (no list of the kernel's has one) or is skipped whole in a small file.
struct LinesCase {
    const char *name;
    const char *text;
    proc_text::LongLines long_lines;
    std::vector<std::string> lines;
    const char *why;  // nullptr: read to its end
};
void PrintTo(const LinesCase &c, std::ostream *out) { *out << c.name; }

class Lines : public ::testing::TestWithParam<LinesCase> {};

TEST_P(Lines, AreHandedOutAsThePolicySays) {
    const LinesCase &c = GetParam();
    // The file name carries the pid, so processes running at the same time do not share it.
    const std::string path = ::testing::TempDir() + "proc_text_lines." + std::to_string(getpid());
    {
        std::FILE *file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs(c.text, file);
        std::fclose(file);
    }
    // At 25 bytes, "Groups: 1 2 3 4 5 6 7 8 9" does not fit in these 16.
    char buffer[16];
    std::vector<std::string> lines;
    {
        // The reader sits in its own block, so it is gone before the file is unlinked.
        proc_text::LineReader reader(path.c_str(), buffer, sizeof buffer, c.long_lines);
        // Lines come without their newline; why() says whether reading stopped short of the end.
        for (std::string_view line; reader.next(line);) lines.emplace_back(line);
        if (c.why == nullptr)
            EXPECT_EQ(reader.why(), nullptr);
        else
            EXPECT_STREQ(reader.why(), c.why);
    }
    unlink(path.c_str());
    EXPECT_EQ(lines, c.lines);
}

INSTANTIATE_TEST_SUITE_P(
    ProcText, Lines,
    ::testing::Values(
        LinesCase{"Short", "a 1\nb 2\n", proc_text::LongLines::fail, {"a 1", "b 2"}, nullptr},
        LinesCase{"LongEndsAList", "a 1\nGroups: 1 2 3 4 5 6 7 8 9\nNSpid: 7\n", proc_text::LongLines::fail, {"a 1"},
                  "a line is longer than any the kernel writes"},
        LinesCase{"LongIsSkippedInASmallFile", "a 1\nGroups: 1 2 3 4 5 6 7 8 9 10 11 12 13 14\nNSpid: 7\n",
                  proc_text::LongLines::skip, {"a 1", "NSpid: 7"}, nullptr},
        LinesCase{"LastWithoutItsEnd", "a 1\nb 2", proc_text::LongLines::skip, {"a 1"}, "its last line has no end"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
