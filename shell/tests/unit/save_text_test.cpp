#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../support/temp_dir.h"
#include "app_description.h"
#include "commands.h"
#include "fixture_assets.h"
#include "save_text.h"

namespace kolmir::shell {
namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> entries(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    return names;
}

struct NameCase {
    std::string suggested;
    std::string expected;
};

class SanitizedNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(SanitizedNames, AreOnePlainFileName) {
    EXPECT_EQ(sanitize_file_name(GetParam().suggested), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SanitizedNames,
    ::testing::Values(NameCase{"Acme — 2026-03-04 09.15.md", "Acme — 2026-03-04 09.15.md"},
                      NameCase{"../../etc/passwd", "_.._etc_passwd"},
                      NameCase{"/tmp/x.md", "_tmp_x.md"}, NameCase{"a\\b.md", "a_b.md"},
                      NameCase{".bashrc", "bashrc"}, NameCase{" ..hidden.md ", "hidden.md"},
                      NameCase{"line\nbreak\t.md", "line_break_.md"}, NameCase{"", "transcript.md"},
                      NameCase{"...", "transcript.md"},
                      NameCase{std::string(300, 'a'), std::string(255, 'a')},
                      // 254 ASCII bytes and then a two-byte letter: the letter does not fit whole
                      NameCase{std::string(254, 'a') + "\xc3\xa9", std::string(254, 'a')}));

struct ArgsCase {
    const char* label;
    Json args;
    std::optional<std::string> error;  // nothing: accepted
};

class SaveTextArgs : public ::testing::TestWithParam<ArgsCase> {};

TEST_P(SaveTextArgs, AreCheckedBeforeAnyDialog) {
    const auto parsed = parse_save_text_args(GetParam().args);
    if (GetParam().error) {
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
        EXPECT_EQ(std::get<std::string>(parsed), *GetParam().error);
    } else {
        ASSERT_TRUE(std::holds_alternative<SaveTextRequest>(parsed));
        EXPECT_EQ(std::get<SaveTextRequest>(parsed).file_name, "a_b.md");
        EXPECT_EQ(std::get<SaveTextRequest>(parsed).text, GetParam().args["text"]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Table, SaveTextArgs,
    ::testing::Values(
        ArgsCase{"Accepted", {{"suggested_name", "a/b.md"}, {"text", "# Call\n"}}, std::nullopt},
        ArgsCase{"EmptyTextAccepted", {{"suggested_name", "a/b.md"}, {"text", ""}}, std::nullopt},
        ArgsCase{"NotAnObject", Json::array({"a", "b"}),
                 "arguments must be an object with `suggested_name` and `text`"},
        ArgsCase{"NoName", {{"text", "x"}}, "missing string argument `suggested_name`"},
        ArgsCase{"NameNotAString",
                 {{"suggested_name", 3}, {"text", "x"}},
                 "missing string argument `suggested_name`"},
        ArgsCase{"NoText", {{"suggested_name", "a.md"}}, "missing string argument `text`"},
        ArgsCase{"TextNotAString",
                 {{"suggested_name", "a.md"}, {"text", Json::array()}},
                 "missing string argument `text`"}),
    [](const auto& p) { return std::string(p.param.label); });

TEST(SaveTextArgs, TheSizeCapIsInclusive) {
    std::string text(MAX_SAVE_TEXT_BYTES, 'x');
    EXPECT_TRUE(std::holds_alternative<SaveTextRequest>(
        parse_save_text_args({{"suggested_name", "a.md"}, {"text", text}})));
    text.push_back('x');
    const auto refused = parse_save_text_args({{"suggested_name", "a.md"}, {"text", text}});
    ASSERT_TRUE(std::holds_alternative<std::string>(refused));
    EXPECT_EQ(std::get<std::string>(refused),
              "the text is too large to save: 52428801 bytes, at most 52428800");
}

TEST(WriteTextAtomically, WritesTheExactBytesAndReplacesAnOldFileLeavingNoTemporary) {
    testing::TempDir dir;
    const fs::path target = dir.path() / "Acme — call.md";
    const std::string text = "# Acme\n\n**0:01** Grüße — ok\r\nno newline at the end";
    ASSERT_EQ(write_text_atomically(target, text), std::nullopt);
    EXPECT_EQ(read_all(target), text);

    ASSERT_EQ(write_text_atomically(target, "short"), std::nullopt);
    EXPECT_EQ(read_all(target), "short");  // replaced, not written over the old bytes
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"Acme — call.md"});
}

TEST(WriteTextAtomically, AFailureNamesThePathAndLeavesNothingBehind) {
    testing::TempDir dir;
    const auto missing = write_text_atomically(dir.path() / "no-such-folder" / "a.md", "x");
    ASSERT_TRUE(missing.has_value());
    EXPECT_EQ(*missing, "cannot save " + (dir.path() / "no-such-folder" / "a.md").string() +
                            ": No such file or directory");

    // A folder in the way: the temporary is written, the rename fails and it is removed again.
    fs::create_directory(dir.path() / "taken.md");
    fs::create_directory(dir.path() / "taken.md" / "inside");
    const auto taken = write_text_atomically(dir.path() / "taken.md", "x");
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->rfind("cannot save " + (dir.path() / "taken.md").string() + ": ", 0), 0u)
        << *taken;
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"taken.md"});
}

// Answers what the user would have chosen, and remembers what it was asked.
class ScriptedDialog final : public SaveDialog {
  public:
    explicit ScriptedDialog(std::optional<fs::path> answer) : answer_(std::move(answer)) {}
    void choose(const std::string& file_name, SaveChosen chosen) override {
        asked.push_back(file_name);
        chosen(answer_);
    }
    std::vector<std::string> asked;

  private:
    std::optional<fs::path> answer_;
};

IpcOutcome save(SaveDialog& dialog, const Json& args) {
    const AppDescription d = build_description(fixture_dist_files(), false);
    IpcRouter router(d.capabilities);
    add_save_commands(router, dialog);
    std::vector<IpcOutcome> outcomes;
    router.invoke({"main", "app://localhost", "app.save_text", args},
                  IpcReply([&](IpcOutcome o) { outcomes.push_back(std::move(o)); }));
    EXPECT_EQ(outcomes.size(), 1u);
    return outcomes.empty() ? IpcOutcome::failure("no answer") : outcomes.front();
}

TEST(SaveTextCommand, WritesWhereTheUserChoseAndAnswersThePath) {
    testing::TempDir dir;
    ScriptedDialog dialog(dir.path() / "chosen.md");
    const IpcOutcome r = save(dialog, {{"suggested_name", "../Acme.md"}, {"text", "# Acme\n"}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, Json({{"saved", (dir.path() / "chosen.md").string()}}));
    EXPECT_EQ(read_all(dir.path() / "chosen.md"), "# Acme\n");
    EXPECT_EQ(dialog.asked, std::vector<std::string>{"_Acme.md"});
}

TEST(SaveTextCommand, ACancelAnswersNullAndWritesNothing) {
    ScriptedDialog dialog(std::nullopt);
    const IpcOutcome r = save(dialog, {{"suggested_name", "a.md"}, {"text", "x"}});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.value, Json({{"saved", nullptr}}));
}

TEST(SaveTextCommand, AWriteFailureRejectsWithTheReason) {
    testing::TempDir dir;
    ScriptedDialog dialog(dir.path() / "gone" / "a.md");
    const IpcOutcome r = save(dialog, {{"suggested_name", "a.md"}, {"text", "x"}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, "cannot save " + (dir.path() / "gone" / "a.md").string() +
                           ": No such file or directory");
}

TEST(SaveTextCommand, BadArgumentsNeverOpenTheDialog) {
    ScriptedDialog dialog(fs::path("/nonexistent/never.md"));
    const IpcOutcome r = save(
        dialog, {{"suggested_name", "a.md"}, {"text", std::string(MAX_SAVE_TEXT_BYTES + 1, 'x')}});
    EXPECT_FALSE(r.ok);
    EXPECT_NE(r.error.find("too large"), std::string::npos) << r.error;
    EXPECT_TRUE(dialog.asked.empty());
}

TEST(SaveTextCommand, IsRefusedToAnyOtherPage) {
    ScriptedDialog dialog(fs::path("/nonexistent/never.md"));
    const AppDescription d = build_description(fixture_dist_files(), false);
    IpcRouter router(d.capabilities);
    add_save_commands(router, dialog);
    for (const IpcRequest& request :
         {IpcRequest{"main", "", "app.save_text", {}},  // about:blank, the restart page
          IpcRequest{"main", "https://example.com", "app.save_text", {}},
          IpcRequest{"other", "app://localhost", "app.save_text", {}}}) {
        std::optional<IpcOutcome> outcome;
        router.invoke(request, IpcReply([&](IpcOutcome o) { outcome = std::move(o); }));
        ASSERT_TRUE(outcome.has_value());
        EXPECT_EQ(outcome->error, "Command app.save_text not allowed by ACL") << request.origin;
    }
    EXPECT_TRUE(dialog.asked.empty());
}

}  // namespace
}  // namespace kolmir::shell
