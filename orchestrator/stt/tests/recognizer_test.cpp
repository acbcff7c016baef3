// Spoken words through the stream client to the stand-in's real recognizer: speech made at run
// time, a different sentence on each channel, streamed faster than real time.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdlib>
#include <iostream>

#include "kolmir/settings.h"
#include "kolmir/test_support.h"
#include "pcm_feed.h"
#include "stt/deepgram_stream.h"
#include "stt_stand_in.h"

namespace kolmir::stt {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kolmir::testing::Child;
using kolmir::testing::make_env;
using kolmir::testing::read_file;
using kolmir::testing::TempDir;
using testing::PcmFeed;
using testing::run_on_loop;
using testing::SttStandIn;
using testing::wait_until;

// The program's path from PATH (child processes are started without a shell).
std::string program_path(const std::string& name) {
    // An unset PATH falls back to the two usual directories. A PATH that is set but empty yields a
    // single empty entry, which is skipped below, so the search ends in the exception.
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    std::size_t pos = 0;
    // For "/a:/b" the passes cover positions 0 to 2 and 3 to 5, then pos becomes 6 and the loop
    // ends.
    while (pos <= dirs.size()) {
        // find() gives npos for the last entry. Without the clamp to the string's size, end + 1
        // would wrap round to 0 and the search would start again for ever.
        const auto end = std::min(dirs.find(':', pos), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(pos, end - pos)) / name;
        // An empty entry leaves the bare name with no parent path. Skipping it keeps the current
        // directory out of the search.
        if (!candidate.parent_path().empty() && ::access(candidate.c_str(), X_OK) == 0)
            return candidate.string();
        pos = end + 1;
    }
    throw std::runtime_error(name + " is not installed (see scripts/deps/stt.apt)");
}

// Needs at least one element in argv, whose first is a bare program name and is replaced by its
// full path. A status other than 0 becomes an exception that carries the tool's standard error, so
// a failed synthesis ends the test before any audio is streamed.
void run_tool(std::vector<std::string> argv, const fs::path& work) {
    argv[0] = program_path(argv[0]);
    Child::Options options;
    options.argv = argv;
    options.env = make_env({});
    options.stdout_path = work / "tool-out.txt";
    options.stderr_path = work / "tool-err.txt";
    Child child(options);
    const auto status = child.wait(60s);
    if (status != 0) {
        throw std::runtime_error(argv[0] + " failed: " + read_file(work / "tool-err.txt"));
    }
}

// Two sentences spoken by flite, one per channel, as 2-channel 16-bit 16 kHz PCM.
std::string two_channel_speech(const fs::path& work, const std::string& channel0,
                               const std::string& channel1) {
    // The position decides the channel: texts[0] ends up as channel 0, whose speaker is "team",
    // and texts[1] as channel 1, "me".
    const std::string texts[] = {channel0, channel1};
    std::vector<std::string> padded;
    for (int c = 0; c < 2; ++c) {
        const std::string spoken = (work / ("spoken" + std::to_string(c) + ".wav")).string();
        // The sentence is one argv element, so its spaces and commas need no quoting.
        run_tool({"flite", "-voice", "kal16", "-t", texts[c], "-o", spoken}, work);
        // Stored before sox runs, because the command below takes its output name from
        // padded.back().
        padded.push_back((work / ("padded" + std::to_string(c) + ".wav")).string());
        // Silence before and after, and both channels cut to the same length.
        run_tool({"sox", spoken, "-r", "16000", "-c", "1", "-b", "16", "-e", "signed-integer",
                  padded.back(), "pad", "0.5", "5", "trim", "0", "6"},
                 work);
    }
    const std::string both = (work / "both.raw").string();
    // -M puts the inputs side by side as separate channels, in the order given. Raw output has no
    // header, so the file's size follows from the sample count alone.
    run_tool({"sox", "-M", padded[0], padded[1], "-t", "raw", "-r", "16000", "-c", "2", "-b", "16",
              "-e", "signed-integer", both},
             work);
    return read_file(both);
}

// Interim text is left out, so a word counts as heard only once a final fragment has it. The space
// after each fragment keeps the last word of one from running into the first of the next.
std::string finals_of(const std::vector<TranscriptFragment>& fragments,
                      const std::string& speaker) {
    std::string text;
    for (const auto& f : fragments) {
        if (f.is_final && f.speaker == speaker)
            text += f.text + " ";
    }
    return text;
}

bool has_interim(const std::vector<TranscriptFragment>& fragments, const std::string& speaker) {
    for (const auto& f : fragments) {
        if (!f.is_final && f.speaker == speaker)
            return true;
    }
    return false;
}

TEST(RealRecognizer, SpokenWordsComeBackAsTextOnTheirChannels) {
    TempDir dir;
    const std::string pcm = two_channel_speech(dir.path(), "hello world, this is the team",
                                               "the quick brown fox jumps over the lazy dog");
    // 6 s of 16000 frames, each 2 channels of 2 bytes, make 384000 bytes. A wrong size stops the
    // test here, since the time limits checked at the end rest on it.
    ASSERT_EQ(pcm.size(), 6u * 16000 * 4);

    SttStandIn service(dir.path(), {.mode = "recognizer"});
    setenv("SSL_CERT_FILE", service.ca_bundle().c_str(), 1);
    Settings settings;
    // Keeps the minutes used by this test in the temporary directory, out of any real ledger.
    settings.set("KOLMIR_USAGE_LOG_DIR", (dir / "usage").string());
    settings.set("KOLMIR_DEEPGRAM_URL", service.url());
    UsageLedger ledger(settings, dir / "app" / "bin");
    // Declared before the stream and the feed, which are given its executor, so it is destroyed
    // after them.
    asio::io_context loop;
    DeepgramStream stream(loop.get_executor(), settings, ledger, SttStandIn::API_KEY);
    // Four times real time, then silence like a live capture until the call stops.
    PcmFeed feed(loop.get_executor(), pcm, {.interval = 25ms, .silence_after = true});

    // These three are filled by handlers on the loop and read by heard(). run_on_loop runs the
    // loop on the calling thread, so they need no lock.
    std::vector<TranscriptFragment> fragments;
    bool done = false;
    std::exception_ptr error;
    // One word from each channel is enough to end the wait early; the fuller word checks come
    // after the loop has finished.
    const auto heard = [&] {
        const std::string team = finals_of(fragments, "team");
        const std::string me = finals_of(fragments, "me");
        return team.find("world") != std::string::npos && me.find("fox") != std::string::npos;
    };
    run_on_loop(
        loop,
        [&]() -> asio::awaitable<void> {
            auto on_fragment = [&](const TranscriptFragment& f) { fragments.push_back(f); };
            // Called once when transcribe ends, with a null pointer if it ended without an
            // exception.
            auto finished = [&](std::exception_ptr e) {
                error = e;
                done = true;
            };
            // Runs transcribe beside this coroutine on the same loop, so the waiting and stopping
            // below can go on while audio is streamed.
            asio::co_spawn(loop, stream.transcribe(feed, on_fragment), finished);
            // Testing done as well ends the wait at once when transcribe stops early, instead of
            // sitting out the 150 s.
            co_await wait_until([&] { return heard() || done; }, 150s);
            feed.stop();
            co_await stream.close();
            // The callbacks live in this coroutine's frame, so it waits for transcribe to end
            // before it returns and they are destroyed.
            co_await wait_until([&] { return done; }, 20s);
        },
        std::chrono::seconds(170));
    unsetenv("SSL_CERT_FILE");

    EXPECT_FALSE(error);
    const std::string team = finals_of(fragments, "team");
    const std::string me = finals_of(fragments, "me");
    std::cout << "team heard: " << team << "\nme heard: " << me << "\n";
    for (const char* word : {"hello", "world"})
        EXPECT_NE(team.find(word), std::string::npos) << word << " not in: " << team;
    for (const char* word : {"quick", "brown", "fox"})
        EXPECT_NE(me.find(word), std::string::npos) << word << " not in: " << me;
    // Each channel carries its own sentence only.
    EXPECT_EQ(team.find("fox"), std::string::npos) << team;
    EXPECT_EQ(me.find("hello"), std::string::npos) << me;
    EXPECT_TRUE(has_interim(fragments, "team"));
    EXPECT_TRUE(has_interim(fragments, "me"));
    // Times are seconds from the start of the audio. The lower bound of 0.3 allows a recognizer to
    // place the first word up to 0.2 s before the padding ends.
    for (const auto& f : fragments) {
        if (!f.is_final)
            continue;
        SCOPED_TRACE(f.text);
        // The speech starts after 0.5 s of silence and ends before the 6 s of audio do.
        EXPECT_GE(f.start, 0.3);
        EXPECT_LT(f.start, f.end);
        EXPECT_LE(f.end, 6.0);
        EXPECT_GE(f.confidence, 0.0);
        EXPECT_LE(f.confidence, 1.0);
    }
}

}  // namespace
}  // namespace kolmir::stt
