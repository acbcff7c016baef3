#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "../support/temp_dir.h"
#include "commands.h"
#include "fixture_assets.h"
#include "link_rule.h"

namespace kolmir::shell {
namespace {

struct SchemeCase {
    std::string url;
    std::optional<std::string> scheme;
    bool openable;
};

class LinkSchemeRule : public ::testing::TestWithParam<SchemeCase> {};

TEST_P(LinkSchemeRule, OpensOnlyWebMailAndPhoneLinks) {
    EXPECT_EQ(url_scheme(GetParam().url), GetParam().scheme);
    EXPECT_EQ(may_open_url(GetParam().url), GetParam().openable);
}

INSTANTIATE_TEST_SUITE_P(Cases, LinkSchemeRule,
                         ::testing::Values(SchemeCase{"https://example.com/a?b#c", "https", true},
                                           SchemeCase{"http://127.0.0.1:8770/health", "http", true},
                                           SchemeCase{"HTTPS://EXAMPLE.COM", "https", true},
                                           SchemeCase{"mailto:someone@example.com", "mailto", true},
                                           SchemeCase{"tel:+4930123456", "tel", true},
                                           SchemeCase{"file:///etc/passwd", "file", false},
                                           SchemeCase{"javascript:alert(1)", "javascript", false},
                                           SchemeCase{"data:text/html,<b>x</b>", "data", false},
                                           SchemeCase{"app://localhost/index.html", "app", false},
                                           SchemeCase{"ftp://example.com", "ftp", false},
                                           SchemeCase{"http+unix://%2Frun%2Fx/", "http+unix",
                                                      false},
                                           SchemeCase{"httpsx://example.com", "httpsx", false},
                                           SchemeCase{" https://example.com", std::nullopt, false},
                                           SchemeCase{"1http://example.com", std::nullopt, false},
                                           SchemeCase{"ht tp://example.com", std::nullopt, false},
                                           SchemeCase{"//example.com/path", std::nullopt, false},
                                           SchemeCase{"example.com", std::nullopt, false},
                                           SchemeCase{"", std::nullopt, false}));

// Records what would have gone to the desktop.
class FakeOpener final : public LinkOpener {
  public:
    std::vector<std::string> opened;
    std::vector<std::filesystem::path> revealed;
    std::optional<std::string> fail_with;

    void open_url(const std::string& url, OpenerDone done) override {
        opened.push_back(url);
        done(fail_with);
    }
    void reveal_item_in_dir(const std::filesystem::path& path, OpenerDone done) override {
        revealed.push_back(path);
        done(fail_with);
    }
};

class OpenerCommands : public ::testing::Test {
  protected:
    IpcOutcome call(const char* command, Json args) {
        IpcRouter router(description_.capabilities);
        add_opener_commands(router, opener_);
        std::optional<IpcOutcome> got;
        router.invoke({"main", "app://localhost", command, std::move(args)},
                      IpcReply([&](IpcOutcome o) { got = std::move(o); }));
        return got.value_or(IpcOutcome::failure("no answer"));
    }

    AppDescription description_ = build_description(fixture_dist_files(), false);
    FakeOpener opener_;
};

TEST_F(OpenerCommands, OpenUrlHandsAllowedLinksToTheDesktop) {
    const IpcOutcome got = call("opener.open_url", {{"url", "https://example.com/x"}});
    EXPECT_TRUE(got.ok) << got.error;
    EXPECT_EQ(opener_.opened, std::vector<std::string>{"https://example.com/x"});
}

TEST_F(OpenerCommands, OpenUrlRefusesOtherSchemesWithoutTouchingTheDesktop) {
    for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "app://localhost/"}) {
        const IpcOutcome got = call("opener.open_url", {{"url", url}});
        EXPECT_FALSE(got.ok) << url;
        EXPECT_NE(got.error.find(url), std::string::npos) << got.error;
    }
    EXPECT_TRUE(opener_.opened.empty());
}

TEST_F(OpenerCommands, ArgumentErrorsAndDesktopFailuresRejectTheCall) {
    EXPECT_EQ(call("opener.open_url", Json::object()).error, "missing string argument `url`");
    EXPECT_EQ(call("opener.open_url", {{"url", 5}}).error, "missing string argument `url`");
    EXPECT_EQ(call("opener.reveal_item_in_dir", Json::object()).error,
              "missing string argument `path`");
    opener_.fail_with = "no handler for https";
    EXPECT_EQ(call("opener.open_url", {{"url", "https://example.com"}}).error,
              "no handler for https");
}

TEST_F(OpenerCommands, RevealTakesAnExistingAbsolutePath) {
    const testing::TempDir dir;
    const auto file = dir.write("notes/call.txt", "x");
    EXPECT_TRUE(call("opener.reveal_item_in_dir", {{"path", file.string()}}).ok);
    EXPECT_EQ(opener_.revealed, std::vector<std::filesystem::path>{file});

    EXPECT_EQ(call("opener.reveal_item_in_dir", {{"path", "notes/call.txt"}}).error,
              "path notes/call.txt is not absolute");
    const auto missing = (dir.path() / "missing.txt").string();
    EXPECT_EQ(call("opener.reveal_item_in_dir", {{"path", missing}}).error,
              "no such file or directory: " + missing);
    EXPECT_EQ(opener_.revealed.size(), 1u);
}

}  // namespace
}  // namespace kolmir::shell
