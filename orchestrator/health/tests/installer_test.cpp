// The BlackHole installer against loopback download sources and the simulated Mac's pkgutil and
// open.
#include <gtest/gtest.h>

#include <future>

#include "checks.h"
#include "installer.h"
#include "kolmir/settings.h"
#include "loopback_server.h"
#include "sim_mac_fixture.h"

namespace kolmir::health {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::answer;
using testing::LoopbackServer;
using testing::Reply;
using testing::SimulatedMac;

const std::vector<std::string> WALKTHROUGH = {
    "The installer window will appear \u2014 click Continue, then Install.",
    "macOS will prompt for your password \u2014 enter it to authorize the audio driver.",
    "If you see 'System Extension Blocked', open System Settings \u2192 Privacy & Security and "
    "click 'Allow'.",
    "Restart your Mac if prompted (some installs require this).",
    "Come back here and click 'Re-check' \u2014 the assistant will verify BlackHole is installed.",
};

std::string package(std::size_t size, sim::Signature signature = sim::Signature::developer_id,
                    const std::string& signer = "Existential Audio Inc. (Q5C99V536K)") {
    sim::SimPackage p;
    p.size = size;
    p.signature = signature;
    p.signer = signer;
    return sim::package_bytes(p);
}

// Two download sources on one loopback server: what each answers is up to the test.
class InstallerTest : public ::testing::Test {
  protected:
    InstallerTest() {
        mac.configure(settings);
        settings.set("KOLMIR_BLACKHOLE_PKG_URL",
                     server.url("/downloads/install.php?file=BlackHole2ch.v0.6.0.pkg"));
        settings.set("KOLMIR_BLACKHOLE_PKG_FALLBACK",
                     server.url("/mirror/BlackHole2ch.v0.6.0.pkg"));
        settings.set("KOLMIR_BLACKHOLE_PAGE_URL", "https://vendor.example/blackhole/");
    }
    Reply serve(const http::Request& request) {
        std::lock_guard lock(mutex);
        if (request.path == "/downloads/install.php")
            return vendor;
        if (request.path == "/mirror/BlackHole2ch.v0.6.0.pkg") {
            Reply moved = answer(302, "");
            moved.response.headers.emplace_back("Location", "/files/blackhole.pkg");
            return moved;
        }
        if (request.path == "/files/blackhole.pkg")
            return mirror;
        return answer(404, "not here");
    }
    void set_sources(Reply vendor_reply, Reply mirror_reply) {
        std::lock_guard lock(mutex);
        vendor = std::move(vendor_reply);
        mirror = std::move(mirror_reply);
    }
    InstallResult install() { return start_install(settings, TimeLimits{}); }
    fs::path download_path() const { return mac.tmp() / "BlackHole2ch_installer.pkg"; }

    std::mutex mutex;
    Reply vendor = answer(404, "");  // guarded by mutex, like mirror
    Reply mirror = answer(404, "");
    LoopbackServer server{[this](const http::Request& r) { return serve(r); }};
    SimulatedMac mac{sim::fresh_mac(false)};
    Settings settings;
};

TEST_F(InstallerTest, ASmallPageFromTheVendorThenAGoodPackageFromTheMirror) {
    // Exactly 100,000 bytes is too small, even signed; 100,001 is enough.
    const std::string good = package(100001);
    set_sources(answer(200, package(100000)), answer(200, good, "application/octet-stream"));
    const InstallResult r = install();
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.message, "BlackHole installer launched. Follow the on-screen steps below.");
    EXPECT_EQ(r.pkg_path, download_path().string());
    EXPECT_EQ(r.walkthrough, WALKTHROUGH);
    EXPECT_EQ(testing::read_file(download_path()), good);
    EXPECT_EQ(mac.tmp_files(), std::vector<std::string>{"BlackHole2ch_installer.pkg"});

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].target, "/downloads/install.php?file=BlackHole2ch.v0.6.0.pkg");
    EXPECT_EQ(requests[1].target, "/mirror/BlackHole2ch.v0.6.0.pkg");
    EXPECT_EQ(requests[2].target, "/files/blackhole.pkg");
    for (const auto& seen : requests) {
        EXPECT_EQ(seen.method, "GET");
        EXPECT_EQ(seen.user_agent, "KOLMIR-Desktop/0.1");
    }
    // Only the accepted package was verified by name, and then handed to open.
    const auto opened = mac.events("open", "run");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].at("args"), Json{download_path().string()});
    // The simulated Installer adds the driver: the next report shows it.
    EXPECT_EQ(full_check(settings, TimeLimits{}).checks[3].status, "ok");
}

TEST_F(InstallerTest, BothSourcesFailing) {
    set_sources(answer(500, package(200000)), answer(404, "gone"));
    const InstallResult r = install();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, "Couldn't download BlackHole installer. Check your internet connection.");
    EXPECT_EQ(r.pkg_path, std::nullopt);
    EXPECT_EQ(r.walkthrough,
              (std::vector<std::string>{"Visit https://vendor.example/blackhole/ in your browser.",
                                        "Download BlackHole 2ch (free, no signup required).",
                                        "Run the .pkg installer and approve the system extension.",
                                        "Come back here and click 'Re-check'."}));
    EXPECT_TRUE(mac.events("open", "run").empty());
    EXPECT_TRUE(mac.tmp_files().empty());

    // No server at all behind either address.
    const std::string nowhere = "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/x";
    settings.set("KOLMIR_BLACKHOLE_PKG_URL", nowhere);
    settings.set("KOLMIR_BLACKHOLE_PKG_FALLBACK", nowhere);
    EXPECT_EQ(install().message,
              "Couldn't download BlackHole installer. Check your internet connection.");
}

TEST_F(InstallerTest, LargePackagesWithoutATrustedSignatureAreNeverOpened) {
    struct Case {
        const char* name;
        std::string body;
    };
    sim::SimPackage foreign_exit_zero;
    foreign_exit_zero.signature = sim::Signature::untrusted;
    foreign_exit_zero.signer = "Mallory Ltd (MALLORY000)";
    foreign_exit_zero.exit_status = 0;  // the text decides, not the status
    const std::vector<Case> cases = {
        {"unsigned", package(300000, sim::Signature::unsigned_package)},
        {"an HTML page", "<html>" + std::string(300000, '.') + "</html>"},
        {"signed for the App Store, not Developer ID", package(300000, sim::Signature::app_store)},
        {"foreign certificate", sim::package_bytes(foreign_exit_zero)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_sources(answer(200, c.body), answer(200, c.body));
        EXPECT_FALSE(install().ok);
    }
    EXPECT_EQ(mac.events("pkgutil", "run").size(), 2 * cases.size());
    EXPECT_TRUE(mac.events("open", "run").empty());
    EXPECT_TRUE(mac.tmp_files().empty());
}

TEST_F(InstallerTest, OpenThatCannotRunOrHangs) {
    set_sources(answer(200, package(150000)), answer(404, ""));
    mac.unlink_tool("open");
    const std::string path = download_path().string();
    std::vector<std::string> steps = {"Open the file manually: " + path};
    steps.insert(steps.end(), WALKTHROUGH.begin(), WALKTHROUGH.end());

    InstallResult r = install();
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message,
              "Downloaded the installer but couldn't launch it: cannot run open: not found on the "
              "search path");
    EXPECT_EQ(r.pkg_path, path);
    EXPECT_EQ(r.walkthrough, steps);

    mac.link_tool("open");
    mac.update([](sim::SimState& s) { s.failures.hang = {"open"}; });
    TimeLimits limits;
    limits.open = 300ms;
    r = start_install(settings, limits);
    EXPECT_EQ(r.message,
              "Downloaded the installer but couldn't launch it: open did not finish within 0.3 s "
              "and was stopped");
    EXPECT_EQ(r.walkthrough, steps);
}

TEST_F(InstallerTest, ASecondInstallOverwritesThePackageOfTheFirst) {
    const std::string first = package(150000, sim::Signature::developer_id, "First (AAAAAAAAAA)");
    const std::string second = package(120000, sim::Signature::developer_id, "Second (BBBBBBBBBB)");
    set_sources(answer(200, first), answer(404, ""));
    ASSERT_TRUE(install().ok);
    EXPECT_EQ(testing::read_file(download_path()), first);
    set_sources(answer(200, second), answer(404, ""));
    ASSERT_TRUE(install().ok);
    EXPECT_EQ(testing::read_file(download_path()), second);
    EXPECT_EQ(mac.events("open", "run").size(), 2u);
}

TEST_F(InstallerTest, ARequestWhileOneDownloadsIsAnsweredAtOnce) {
    Reply slow = answer(200, package(150000));
    slow.delay = 1500ms;
    set_sources(slow, answer(404, ""));
    auto first = std::async(std::launch::async, [this] { return install(); });
    ASSERT_TRUE(testing::eventually([&] { return !server.requests().empty(); }, 10s));
    const InstallResult second = install();
    EXPECT_FALSE(second.ok);
    EXPECT_EQ(second.message,
              "The BlackHole installer is already being downloaded \u2014 wait for it to finish.");
    EXPECT_EQ(second.pkg_path, std::nullopt);
    EXPECT_TRUE(first.get().ok);
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(mac.events("open", "run").size(), 1u);
}

TEST(SignatureCheck, OnlyADeveloperIdInstallerChainingToApplesRootPasses) {
    const std::string status =
        "   Status: signed by a developer certificate issued by Apple for "
        "distribution\n";
    const auto text = [](const std::string& status_line, const std::vector<std::string>& chain) {
        std::string t = "Package \"BlackHole2ch.v0.6.0.pkg\":\n" + status_line;
        if (!chain.empty())
            t += "   Certificate Chain:\n";
        for (std::size_t i = 0; i < chain.size(); ++i) {
            t += "    " + std::to_string(i + 1) + ". " + chain[i] +
                 "\n       Expires: 2027-02-01 22:12:15 +0000\n       SHA256 Fingerprint:\n"
                 "           B0 B1 73 0E\n       ----\n";
        }
        return t;
    };
    const std::vector<std::string> good_chain = {
        "Developer ID Installer: Existential Audio Inc. (Q5C99V536K)",
        "Developer ID Certification Authority", "Apple Root CA"};
    struct Case {
        const char* name;
        int exit_status;
        std::string output;
        bool trusted;
    };
    const std::vector<Case> cases = {
        {"Developer ID, notarized", 0, text(status, good_chain), true},
        {"the same with a failing status", 1, text(status, good_chain), false},
        {"no signature", 1, text("   Status: no signature\n", {}), false},
        {"untrusted certificate claiming exit 0", 0,
         text("   Status: signed by untrusted certificate\n",
              {"Developer ID Installer: Mallory (X)", "Mallory Root CA"}),
         false},
        {"the right status but a foreign root", 0,
         text(status, {"Developer ID Installer: Mallory (X)",
                       "Developer ID Certification Authority", "Mallory Root CA"}),
         false},
        {"the right status but an application certificate", 0,
         text(status, {"Developer ID Application: Someone (X)",
                       "Developer ID Certification Authority", "Apple Root CA"}),
         false},
        {"App Store installer", 0,
         text("   Status: signed by a certificate trusted by macOS\n",
              {"3rd Party Mac Developer Installer: Someone (X)",
               "Apple Worldwide Developer Relations Certification Authority", "Apple Root CA"}),
         false},
        {"a chain numbered out of order", 0,
         "Package \"x.pkg\":\n" + status +
             "   Certificate Chain:\n    1. Developer ID Installer: A (B)\n    3. Apple Root CA\n",
         false},
        {"the status alone", 0, status, false},
        {"empty output", 0, "", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(signature_is_trusted(c.exit_status, c.output), c.trusted) << c.name;
    }
}

TEST(InstallerSettings, RealAddressesByDefault) {
    Settings s;
    EXPECT_EQ(std::string(DEFAULT_BLACKHOLE_PKG_URL).rfind("https://", 0), 0u);
    EXPECT_NE(std::string(DEFAULT_BLACKHOLE_PKG_URL)
                  .find("/downloads/install.php?file=BlackHole2ch.v0.6.0.pkg"),
              std::string::npos);
    EXPECT_NE(std::string(DEFAULT_BLACKHOLE_PKG_FALLBACK)
                  .find("/ExistentialAudio/BlackHole/releases/download/v0.6.0/"
                        "BlackHole2ch.v0.6.0.pkg"),
              std::string::npos);
    s.set("TMPDIR", "relative/tmp");
    EXPECT_EQ(pkg_path(s), fs::path("/tmp/BlackHole2ch_installer.pkg"));
    s.set("TMPDIR", "/var/folders/xy/T");
    EXPECT_EQ(pkg_path(s), fs::path("/var/folders/xy/T/BlackHole2ch_installer.pkg"));
}

}  // namespace
}  // namespace kolmir::health
