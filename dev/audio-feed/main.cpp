// kolmir-audio-feed: a JACK client that shows up to PortAudio as an input device named like the
// client ("Call Input" by default) with one input channel per output port, and plays a WAV file
// into those ports at real-time pace. The Linux stand-in for the macOS aggregate capture device.
//
// Threads: main sets up, then waits for SIGTERM/SIGINT (or the server going away); JACK's process
// thread plays the file. The file is read once before activation and only read afterwards; the
// play position belongs to the process thread.

#include <jack/jack.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "wav_file.h"

namespace {

struct Options {
    std::string name = "Call Input";
    int ports = 3;
    std::string file;
    bool loop = false;
    std::optional<std::vector<int>> map;  // port k plays file channel map[k]; -1: silence
    std::string server;                   // empty: JACK_DEFAULT_SERVER or the default server
    double wait_server_s = 10;
};

const char* USAGE =
    "usage: kolmir-audio-feed --file PATH [--name NAME] [--ports N] [--loop] [--map C,C,...]\n"
    "                         [--server NAME] [--wait-server SECONDS]\n"
    "  --name         JACK client name, the device name PortAudio shows (default \"Call Input\")\n"
    "  --ports        output ports, the device's input channels (default 3)\n"
    "  --loop         play the file again and again (default: once, then silence)\n"
    "  --map          file channel (0-based) for each port, -1 for silence (default: port k\n"
    "                 plays channel k, silence where the file has fewer channels)\n"
    "  --server       JACK server name (default: JACK_DEFAULT_SERVER, else the default server)\n"
    "  --wait-server  seconds to keep trying while the server is not up yet (default 10)\n";

[[noreturn]] void fail(const std::string& message, int code = 1) {
    std::fprintf(stderr, "[audio-feed] %s\n", message.c_str());
    std::exit(code);
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc)
                fail(arg + " needs a value\n" + USAGE, 2);
            return argv[++i];
        };
        try {
            if (arg == "--name")
                o.name = value();
            else if (arg == "--ports")
                o.ports = std::stoi(value());
            else if (arg == "--file")
                o.file = value();
            else if (arg == "--loop")
                o.loop = true;
            else if (arg == "--server")
                o.server = value();
            else if (arg == "--wait-server")
                o.wait_server_s = std::stod(value());
            else if (arg == "--map") {
                std::vector<int> map;
                std::stringstream list(value());
                for (std::string item; std::getline(list, item, ',');)
                    map.push_back(std::stoi(item));
                o.map = map;
            } else if (arg == "--help" || arg == "-h") {
                std::fputs(USAGE, stdout);
                std::exit(0);
            } else {
                fail("unknown argument " + arg + "\n" + USAGE, 2);
            }
        } catch (const std::logic_error&) {
            fail("bad value for " + arg + "\n" + USAGE, 2);
        }
    }
    if (o.file.empty())
        fail(std::string("--file is required\n") + USAGE, 2);
    if (o.ports < 1 || o.ports > 64)
        fail("--ports must be between 1 and 64", 2);
    if (o.map && static_cast<int>(o.map->size()) != o.ports)
        fail("--map needs one entry per port", 2);
    return o;
}

struct Player {
    std::vector<std::vector<float>> channels;  // per port, the whole file (empty: silence)
    std::size_t frames = 0;
    bool loop = false;
    std::vector<jack_port_t*> ports;
    std::size_t position = 0;  // process thread only
};

int play(jack_nframes_t nframes, void* arg) {
    auto* player = static_cast<Player*>(arg);
    std::size_t position = player->position;
    for (std::size_t p = 0; p < player->ports.size(); ++p) {
        auto* out = static_cast<float*>(jack_port_get_buffer(player->ports[p], nframes));
        const std::vector<float>& source = player->channels[p];
        std::size_t pos = player->position;
        for (jack_nframes_t i = 0; i < nframes; ++i) {
            if (pos >= player->frames && player->loop && player->frames > 0)
                pos = 0;
            out[i] = (pos < player->frames && !source.empty()) ? source[pos] : 0.0f;
            if (pos < player->frames)
                ++pos;
        }
        position = pos;
    }
    player->position = position;
    return 0;
}

void on_server_gone(void*) {
    kill(getpid(), SIGUSR1);
}

}  // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);

    // Signals are taken by sigwait in main only; JACK's threads inherit the mask.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    kolmir::wav::Audio audio;
    try {
        audio = kolmir::wav::read(options.file);
    } catch (const std::exception& e) {
        fail(e.what());
    }

    Player player;
    player.loop = options.loop;
    player.frames = audio.frames();
    player.channels.resize(options.ports);
    for (int p = 0; p < options.ports; ++p) {
        const int source = options.map ? (*options.map)[p] : (p < audio.channels ? p : -1);
        if (source >= audio.channels)
            fail("--map names file channel " + std::to_string(source) + " but the file has " +
                 std::to_string(audio.channels));
        if (source < 0)
            continue;
        auto& channel = player.channels[p];
        channel.resize(player.frames);
        for (std::size_t i = 0; i < player.frames; ++i)
            channel[i] = audio.samples[i * audio.channels + source];
    }

    int open_options = JackNoStartServer | JackUseExactName;
    if (!options.server.empty())
        open_options |= JackServerName;
    jack_client_t* client = nullptr;
    jack_status_t status{};
    const auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::milliseconds(static_cast<long>(options.wait_server_s * 1000));
    for (;;) {
        client =
            options.server.empty()
                ? jack_client_open(options.name.c_str(), static_cast<jack_options_t>(open_options),
                                   &status)
                : jack_client_open(options.name.c_str(), static_cast<jack_options_t>(open_options),
                                   &status, options.server.c_str());
        if (client)
            break;
        if (status & JackNameNotUnique)
            fail("a JACK client named '" + options.name + "' exists");
        if (std::chrono::steady_clock::now() >= deadline)
            fail("cannot reach the JACK server (status 0x" + [&] {
                char hex[16];
                std::snprintf(hex, sizeof hex, "%x", static_cast<unsigned>(status));
                return std::string(hex);
            }() + ")");
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }

    const auto server_rate = static_cast<int>(jack_get_sample_rate(client));
    if (server_rate != audio.sample_rate) {
        jack_client_close(client);
        fail("the file's rate is " + std::to_string(audio.sample_rate) +
             " Hz but the server runs at " + std::to_string(server_rate) +
             " Hz; convert it first (sox in.wav -r " + std::to_string(server_rate) + " out.wav)");
    }
    for (int p = 0; p < options.ports; ++p) {
        const std::string port_name = "out_" + std::to_string(p + 1);
        jack_port_t* port = jack_port_register(client, port_name.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                               JackPortIsOutput, 0);
        if (!port) {
            jack_client_close(client);
            fail("cannot register port " + port_name);
        }
        player.ports.push_back(port);
    }
    jack_set_process_callback(client, play, &player);
    jack_on_shutdown(client, on_server_gone, nullptr);
    if (jack_activate(client) != 0) {
        jack_client_close(client);
        fail("cannot activate the JACK client");
    }
    std::printf("[audio-feed] ready: '%s' with %d ports at %d Hz playing %s (%s)\n",
                options.name.c_str(), options.ports, server_rate, options.file.c_str(),
                options.loop ? "looping" : "once");
    std::fflush(stdout);

    int received = 0;
    sigwait(&signals, &received);
    if (received == SIGUSR1) {
        std::fprintf(stderr, "[audio-feed] the JACK server went away\n");
        return 1;
    }
    // Leaving talks to the server; if it is going away at the same moment that may never
    // answer, so the process ends on SIGALRM's default action after 3 s at the latest.
    alarm(3);
    jack_deactivate(client);
    jack_client_close(client);
    std::printf("[audio-feed] stopped\n");
    return 0;
}
