#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "../support/temp_dir.h"
#include "resource_dir.h"

namespace kolmir::shell {
namespace {

namespace fs = std::filesystem;

struct LayoutCase {
    const char* label;
    const char* executable;  // relative to the temporary root
    const char* make_dir;    // created before resolving, or null
    const char* make_file;   // created before resolving, or null
    const char* expected;    // relative to the temporary root
};

class ResourceDir : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(ResourceDir, FollowsTheStagedLayoutOrTheExecutablesDirectory) {
    const testing::TempDir root;
    const LayoutCase& c = GetParam();
    if (c.make_dir != nullptr) {
        fs::create_directories(root.path() / c.make_dir);
    }
    if (c.make_file != nullptr) {
        root.write(c.make_file, "");
    }
    const ResourceDirResult got = resource_dir_for_executable(root.path() / c.executable);
    ASSERT_TRUE(got.dir) << got.error;
    EXPECT_EQ(*got.dir, root.path() / c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, ResourceDir,
    ::testing::Values(LayoutCase{"staged", "stage/bin/kolmir-desktop", "stage/share/kolmir",
                                 nullptr, "stage/share/kolmir"},
                      LayoutCase{"staged_with_orchestrator", "stage/bin/kolmir-desktop",
                                 "stage/share/kolmir/orchestrator", nullptr, "stage/share/kolmir"},
                      LayoutCase{"bin_without_share", "stage/bin/kolmir-desktop", "stage/bin",
                                 nullptr, "stage/bin"},
                      LayoutCase{"system_package", "usr/bin/kolmir-desktop",
                                 "usr/lib/kolmir/orchestrator", nullptr, "usr/lib/kolmir"},
                      LayoutCase{"staged_layout_wins_over_lib", "usr/bin/kolmir-desktop",
                                 "usr/lib/kolmir", "usr/share/kolmir/keep", "usr/share/kolmir"},
                      LayoutCase{"share_kolmir_is_a_file", "stage/bin/kolmir-desktop", "stage/bin",
                                 "stage/share/kolmir", "stage/bin"},
                      LayoutCase{"macos_bundle", "KOLMIR.app/Contents/MacOS/kolmir-desktop",
                                 "KOLMIR.app/Contents/Resources/orchestrator", nullptr,
                                 "KOLMIR.app/Contents/Resources"},
                      LayoutCase{"macos_without_contents", "KOLMIR/MacOS/kolmir-desktop",
                                 "KOLMIR/Resources", nullptr, "KOLMIR/MacOS"},
                      LayoutCase{"development_build", "build/shell/kolmir-desktop",
                                 "build/share/kolmir", nullptr, "build/shell"},
                      LayoutCase{"only_a_bin_directory_counts", "stage/binx/kolmir-desktop",
                                 "stage/share/kolmir", nullptr, "stage/binx"}),
    [](const auto& p) { return std::string(p.param.label); });

TEST(ResourceDirFailure, ARelativeExecutablePathCannotBeResolved) {
    const ResourceDirResult got = resource_dir_for_executable("kolmir-desktop");
    EXPECT_FALSE(got.dir);
    EXPECT_EQ(got.error, "executable path kolmir-desktop is not absolute");
}

TEST(ResourceDirLayout, TheOrchestratorLiesInItsOwnDirectory) {
    EXPECT_EQ(orchestrator_path("/opt/kolmir/share/kolmir"),
              fs::path("/opt/kolmir/share/kolmir/orchestrator/orchestrator"));
}

}  // namespace
}  // namespace kolmir::shell
