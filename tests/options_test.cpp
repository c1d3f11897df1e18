// Options, banner and manual page, end to end.
#include <sstream>

#include "expected.h"
#include "sandbox.h"

namespace {

using clientd::Client;
using expected::kBanner;
using expected::kDestructive;
using expected::kVerbose;

// Each outcome fixes the exit status and what may follow the announcements: cleans exits 0 with a
// trace or completion message, rejected exits 255 with nothing more, and help exits 0 with the
// manual page and cleans nothing.
enum class Outcome { cleans, rejected, help };

// One row of the parameter table: an argument list and everything its run must print and remove.
struct OptionCase {
    const char *name;
    std::vector<std::string> args;
    std::string announced;  // exact output between the banner and what the outcome prints
    Outcome outcome;
    // Set when the cleaning trace, not just the completion message, must follow the announcements.
    bool verbose = false;
    // Set when the process table and requester queue must go as well; every destructive row also
    // sets verbose.
    bool destructive = false;
};

// The help output starts with two newlines and then the page's header line, as ManualPage checks
// in full.
const std::string kHelpStart = "\n\nzizirive(1)";

// The expected outputs have arguments handled from last to first. With -v -d the destructive
// announcement comes first, and with -v -x the rejection of x ends the run before -v is announced.
// After a - or / prefix only the next character counts, so -vd is verbose only and /Destroy is
// destructive. Without a prefix the whole argument is quoted. The explicit length 29 keeps the NUL
// byte that a bare prefix puts between the quotes.
const std::vector<OptionCase> kCases = {
    {"NoArguments", {}, "", Outcome::cleans},
    {"MinusV", {"-v"}, kVerbose, Outcome::cleans, true},
    {"UpperV", {"-V"}, kVerbose, Outcome::cleans, true},
    {"SlashV", {"/v"}, kVerbose, Outcome::cleans, true},
    {"SlashUpperV", {"/V"}, kVerbose, Outcome::cleans, true},
    {"MinusD", {"-d"}, kDestructive, Outcome::cleans, true, true},
    {"UpperD", {"-D"}, kDestructive, Outcome::cleans, true, true},
    {"SlashD", {"/d"}, kDestructive, Outcome::cleans, true, true},
    {"SlashDestroy", {"/Destroy"}, kDestructive, Outcome::cleans, true, true},
    {"VerboseWord", {"-verbose"}, kVerbose, Outcome::cleans, true},
    {"VdIsVerboseOnly", {"-vd"}, kVerbose, Outcome::cleans, true},
    {"RepeatedOptionAnnouncedTwice", {"-v", "-v"}, std::string(kVerbose) + kVerbose, Outcome::cleans, true},
    {"VThenD", {"-v", "-d"}, std::string(kDestructive) + kVerbose, Outcome::cleans, true, true},
    {"DThenV", {"-d", "-v"}, std::string(kVerbose) + kDestructive, Outcome::cleans, true, true},
    {"UnknownLetter", {"-x"}, "zizirive: invalid option 'x'\n", Outcome::rejected},
    {"SecondMinus", {"--verbose"}, "zizirive: invalid option '-'\n", Outcome::rejected},
    {"BareMinus", {"-"}, std::string("zizirive: invalid option '\0'\n", 29), Outcome::rejected},
    {"BareSlash", {"/"}, std::string("zizirive: invalid option '\0'\n", 29), Outcome::rejected},
    {"NonAsciiAfterPrefix", {"-\xe9t\xe9"}, "zizirive: invalid option '\xe9'\n", Outcome::rejected},
    {"LetterWithoutPrefix", {"v"}, "zizirive: invalid option 'v'\n", Outcome::rejected},
    {"WordWithoutPrefix", {"verbose"}, "zizirive: invalid option 'verbose'\n", Outcome::rejected},
    {"EmptyArgument", {""}, "zizirive: invalid option ''\n", Outcome::rejected},
    {"NonAsciiWithoutPrefix", {"\xc3\xa9"}, "zizirive: invalid option '\xc3\xa9'\n", Outcome::rejected},
    {"RejectionAfterAnnouncement", {"-x", "-v"}, std::string(kVerbose) + "zizirive: invalid option 'x'\n",
     Outcome::rejected},
    {"RejectionStopsParsing", {"-v", "-x"}, "zizirive: invalid option 'x'\n", Outcome::rejected},
    {"HelpMinus", {"-?"}, "", Outcome::help},
    {"HelpSlash", {"/?"}, "", Outcome::help},
    {"HelpQuestionWord", {"?anything"}, "", Outcome::help},
    {"HelpAfterVerbose", {"-?", "-v"}, kVerbose, Outcome::help},
    {"HelpBeforeRejection", {"-x", "-?"}, "", Outcome::help},
};

// Shown by its name in test reports.
void PrintTo(const OptionCase &c, std::ostream *out) { *out << c.name; }

// The sandbox fixture supplies the isolated IPC namespace, and the parameter interface supplies
// one OptionCase per instance.
class Options : public sandbox::Test, public ::testing::WithParamInterface<OptionCase> {};

// A gone client's queue, the requester queue and the table show whether and
// how the run cleaned.
TEST_P(Options, SteerTheRun) {
    // A crash with one gone and one live client gives each outcome something to clean and
    // something that must always stay.
    const OptionCase &c = GetParam();
    clientd::Crash crash;
    ASSERT_NO_THROW(crash = sandbox::make_crash_inside({.resources = {clientd::kLaunchWait, clientd::kStatsFileMap,
                                                               clientd::kRequesterQueue},
                                                 .clients = {Client::gone, Client::live}}));
    // Taken before the run, so a non-cleaning outcome can be checked against it object for object.
    const sandbox::State before = sandbox::capture();

    const sandbox::Result run = sandbox::run_zizirive({.args = c.args});

    EXPECT_EQ(run.err, "");
    // sizeof counts kBanner's terminating NUL, hence the minus 1 to get its printed length.
    ASSERT_EQ(run.out.substr(0, sizeof kBanner - 1), kBanner);
    const std::string rest = run.out.substr(sizeof kBanner - 1);
    ASSERT_EQ(rest.substr(0, c.announced.size()), c.announced);
    // Whatever the outcome itself prints, with the banner and announcements stripped off.
    const std::string after = rest.substr(c.announced.size());
    switch (c.outcome) {
    case Outcome::cleans:
        EXPECT_EQ(run.status, 0);
        // A verbose run traces its work, and a quiet one prints only the completion message; both
        // end with it.
        if (c.verbose)
            EXPECT_EQ(after.rfind("Attempting to clean ", 0), 0U) << after;
        else
            EXPECT_EQ(after, expected::kComplete);
        EXPECT_TRUE(after.ends_with(expected::kComplete));
        break;
    case Outcome::rejected:
        EXPECT_EQ(run.status, 255);
        EXPECT_EQ(after, "");
        break;
    case Outcome::help:
        EXPECT_EQ(run.status, 0);
        EXPECT_EQ(after.rfind(kHelpStart, 0), 0U) << after;
        // Two newlines from kHelpStart, then 33 lines of 79 columns plus a newline each: 2 + 2640
        // = 2642 bytes.
        EXPECT_EQ(after.size(), 2 + 33 * 80U);
        break;
    }

    const sandbox::State after_run = sandbox::capture();
    sandbox::expect_nothing_created(before, after_run);
    // A rejection and help must leave the namespace exactly as it was, with no object removed and
    // no slot cleared.
    const bool cleaned = c.outcome == Outcome::cleans;
    if (!cleaned) {
        EXPECT_EQ(after_run.objects, before.objects) << "nothing may be cleaned";
        EXPECT_EQ(after_run.slots, before.slots);
    }
    EXPECT_EQ(sandbox::exists(clientd::kLaunchWait), !cleaned);
    EXPECT_EQ(sandbox::exists(clientd::kStatsFileMap), !cleaned);
    EXPECT_EQ(sandbox::queue_exists(crash.gone[0]), !cleaned);
    // The live client's queue stays under every outcome, including -d.
    EXPECT_TRUE(sandbox::queue_exists(crash.live[0]));
    // Only destructive mode removes the table and the requester queue; plain cleaning keeps both.
    EXPECT_EQ(sandbox::exists(clientd::kProcessTable), !c.destructive);
    EXPECT_EQ(sandbox::exists(clientd::kRequesterQueue), !c.destructive);
}

INSTANTIATE_TEST_SUITE_P(Arguments, Options, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<OptionCase> &info) { return info.param.name; });

// getline drops the empty piece after a trailing newline, so "a\nb\n" gives two lines, not three.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Pads a line to 79 columns, so "NAME" (4) gets 75 spaces. The line must be at most 79 long, or
// the unsigned subtraction wraps.
std::string padded(const std::string &line) { return line + std::string(79 - line.size(), ' '); }

using ManualPage = sandbox::Test;

TEST_F(ManualPage, HasEveryLineAt79ColumnsAndTheFixedText) {
    const sandbox::Result run = sandbox::run_zizirive({.args = {"-?"}});
    ASSERT_EQ(run.status, 0);
    ASSERT_EQ(run.out.rfind(std::string(kBanner) + "\n\n", 0), 0U);
    // Skips the banner and the two newlines that open the page.
    const std::string page = run.out.substr(sizeof kBanner - 1 + 2);
    ASSERT_TRUE(page.ends_with("\n"));
    const std::vector<std::string> lines = lines_of(page);
    ASSERT_EQ(lines.size(), 33U);
    // Lines are reported from 1 so that a failure names the line as a reader counts it.
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].size(), 79U) << "line " << i + 1;

    const std::vector<std::string> fixed = {
        "zizirive(1)                      User Commands                     zizirive(1) ",
        "",
        "NAME",
        "       zizirive - remove Client daemon IPCS resources",
        "",
        "SYNOPSIS",
        "       zizirive [-v|-d]",
        "",
        "DESCRIPTION",
        "       zizirive removes Client daemon IPCS resources. The default operating",
        "       mode for zizirive is to only attempt to remove orphaned resources.",
        "       These orphans may be from terminated Client daemon applications or from",
        "       a previous execution of a Client daemon that did not terminate cleanly.",
        "",
        "       -v     verbose mode",
        "",
        "       -d     destructive mode.  An attempt is made to remove all Client",
        "              daemon resources, even if the Client daemon is still active.",
        "              If successful, the Client daemon will be forced to terminate",
        "              and its DaemonAbend processing will execute.  This option also",
        "              enables verbose mode.",
        "",
    };
    // The first 22 lines are fixed text, compared after padding because the page pads every line
    // to 79 columns.
    for (std::size_t i = 0; i < fixed.size(); ++i) EXPECT_EQ(lines[i], padded(fixed[i])) << "line " << i + 1;
    // 11 + 22 + 13 + 21 + 12 columns make 79, with the header's last title followed by one space.
    EXPECT_EQ(lines[0], std::string("zizirive(1)") + std::string(22, ' ') + "User Commands" + std::string(21, ' ') +
                            "zizirive(1) ");
    // 67 spaces and the 12-column title end the page at 79 columns, just before the (END) line.
    EXPECT_EQ(lines[31], std::string(67, ' ') + "zizirive(1) ");
    EXPECT_EQ(lines[32], padded("(END)"));

    // The notice: a heading in capitals, eight lines indented by 7, 25 and 28 blank.
    EXPECT_EQ(lines[22], padded("COPYRIGHT"));
    for (std::size_t line = 24; line <= 31; ++line) {
        const std::string &text = lines[line - 1];
        if (line == 25 || line == 28)
            EXPECT_EQ(text, std::string(79, ' ')) << "line " << line;
        else
            EXPECT_EQ(text.substr(0, 8).find_first_not_of(' '), 7U) << "line " << line;
    }
    EXPECT_NE(lines[23].find("Copyright (c) 2026 the zizirive authors"), std::string::npos);
}

}  // namespace
