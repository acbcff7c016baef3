#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "kolmir/settings.h"

namespace kolmir {
namespace {

TEST(Settings, StartsFromTheGivenEnvironment) {
    char a[] = "KOLMIR_A=1";
    char b[] = "EMPTY=";
    char c[] = "WITH_EQ=x=y";
    char* env[] = {a, b, c, nullptr};
    Settings s(env);
    EXPECT_EQ(s.get("KOLMIR_A"), "1");
    EXPECT_EQ(s.get("EMPTY"), "");
    EXPECT_FALSE(s.has_nonempty("EMPTY"));
    EXPECT_EQ(s.get_nonempty_or("EMPTY", "fallback"), "fallback");
    EXPECT_EQ(s.get("WITH_EQ"), "x=y");
    EXPECT_EQ(s.get("MISSING"), std::nullopt);
}

TEST(Settings, DefaultsNeverOverrideAndBlockCarriesValues) {
    Settings s;
    s.set("A", "inherited");
    EXPECT_FALSE(s.set_default("A", "from-file"));
    EXPECT_TRUE(s.set_default("B", "from-file"));
    EXPECT_EQ(s.get("A"), "inherited");
    EXPECT_EQ(s.get("B"), "from-file");
    s.unset("A");
    EXPECT_EQ(s.get("A"), std::nullopt);
    EXPECT_EQ(s.environment_block(), std::vector<std::string>{"B=from-file"});
}

// Readers and writers on several threads at once (meaningful under ThreadSanitizer).
TEST(Settings, ConcurrentReadsAndWritesStayConsistent) {
    Settings s;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&s, t] {
            for (int i = 0; i < 2000; ++i) {
                s.set("KEY", std::to_string(t));
                const auto v = s.get("KEY");
                ASSERT_TRUE(v.has_value());
                ASSERT_EQ(v->size(), 1u);
                (void)s.environment_block();
            }
        });
    }
    for (auto& th : threads) th.join();
}

}  // namespace
}  // namespace kolmir
