/*
 * Checks how the shell starts. parse_arguments takes the program name and repeats of --automation,
 * build_description refuses tables of embedded files that cannot serve the page, and start_shell
 * turns the outcome of a build step and a run step into an exit status and log lines. Two
 * parameterized suites drive the first two functions from case tables. The StartShell tests pass
 * lambdas for both steps and a sink that collects the log, so the run step never starts a real
 * application.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app_description.h"
#include "fixture_assets.h"
#include "startup.h"

namespace kolmir::shell {
namespace {

struct ArgsCase {
    // The program name comes first, as in argv, so a list of one entry means that no argument was
    // given.
    std::vector<const char*> args;
    std::optional<bool> automation;  // nothing: refused
};

class Arguments : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(Arguments, AreNoneButTheAutomationFlag) {
    std::string error;
    const auto got = parse_arguments(GetParam().args, error);
    // Stops the test when acceptance differs from the case, so the expected value is dereferenced
    // below only when it holds one.
    ASSERT_EQ(got.has_value(), GetParam().automation.has_value()) << error;
    if (got) {
        EXPECT_EQ(got->automation, *GetParam().automation);
    } else {
        EXPECT_NE(error.find("takes no arguments"), std::string::npos) << error;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Arguments,
    ::testing::Values(ArgsCase{{"kolmir-desktop"}, false},
                      ArgsCase{{"kolmir-desktop", "--automation"}, true},
                      ArgsCase{{"kolmir-desktop", "--automation", "--automation"}, true},
                      ArgsCase{{"kolmir-desktop", "--automatio"}, std::nullopt},
                      ArgsCase{{"kolmir-desktop", "index.html"}, std::nullopt}));

struct Captured {
    std::vector<std::string> lines;
    // The returned sink keeps a pointer to this object, so a Captured has to outlive the
    // start_shell call that logs into it. Messages arrive as views and are copied into strings.
    LogSink sink() {
        return [this](std::string_view m) { lines.emplace_back(m); };
    }
};

EmbeddedFile file(std::string_view key) {
    // Static, so the byte still exists after file() has returned, whatever the returned entry
    // keeps of it.
    static constexpr unsigned char BYTES[] = {0x3b};
    return {key, BYTES, 1, "text/html"};
}

TEST(StartShell, ADescriptionThatCannotBeBuiltExitsWith101) {
    const EmbeddedFile no_index[] = {file("about.html")};
    Captured log;
    bool ran = false;
    // The build step throws here, so the run step is skipped and ran stays false. Status 101 tells
    // this case apart from a failed run, which gives 1.
    const int status = start_shell([&] { return build_description(no_index, false); },
                                   [&](AppDescription&) {
                                       ran = true;
                                       return 0;
                                   },
                                   log.sink());
    EXPECT_EQ(status, 101);
    EXPECT_FALSE(ran);
    EXPECT_EQ(
        log.lines,
        std::vector<std::string>{
            "failed to build the application description: the embedded page has no index.html"});
}

TEST(StartShell, AnApplicationThatCannotStartIsFatal) {
    Captured log;
    const int status = start_shell(
        [] { return build_description(fixture_dist_files(), false); },
        [](AppDescription&) -> int { throw std::runtime_error("cannot open display :99"); },
        log.sink());
    EXPECT_EQ(status, 1);
    EXPECT_EQ(log.lines, std::vector<std::string>{
                             "error while running the application: cannot open display :99"});
}

TEST(StartShell, RunsTheApplicationWithTheBuiltDescription) {
    Captured log;
    std::string url;
    const int status = start_shell([] { return build_description(fixture_dist_files(), false); },
                                   [&](AppDescription& d) {
                                       url = d.window.url;
                                       return 0;
                                   },
                                   log.sink());
    EXPECT_EQ(status, 0);
    EXPECT_EQ(url, "app://localhost/index.html");
    EXPECT_TRUE(log.lines.empty());
}

struct TableCase {
    // Becomes the last part of the test name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* label;
    std::vector<EmbeddedFile> files;
    const char* error;  // null: accepted
};

class DescriptionTable : public ::testing::TestWithParam<TableCase> {};

TEST_P(DescriptionTable, RefusesTablesThatCannotServeThePage) {
    const TableCase& c = GetParam();
    if (c.error == nullptr) {
        EXPECT_NO_THROW(build_description(c.files, false));
        return;
    }
    // Compares the message as well as the type, since several cases differ only in their text. A
    // different exception type leaves the handler unmatched and fails the test.
    try {
        build_description(c.files, false);
        ADD_FAILURE() << "accepted";
    } catch (const DescriptionError& e) {
        EXPECT_STREQ(e.what(), c.error);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DescriptionTable,
    ::testing::Values(
        TableCase{"complete", {file("index.html"), file("a.css")}, nullptr},
        TableCase{"empty", {}, "the embedded page has no index.html"},
        TableCase{"no_index", {file("about.html")}, "the embedded page has no index.html"},
        TableCase{"duplicate",
                  {file("index.html"), file("index.html")},
                  "embedded file index.html appears twice"},
        TableCase{"untyped",
                  {file("index.html"), EmbeddedFile{"a.css", file("a").compressed, 1, ""}},
                  "embedded file a.css has no bytes or no content type"},
        TableCase{"no_bytes",
                  {file("index.html"), EmbeddedFile{"a.css", {}, 0, "text/css"}},
                  "embedded file a.css has no bytes or no content type"}),
    [](const auto& p) { return std::string(p.param.label); });

}  // namespace
}  // namespace kolmir::shell
