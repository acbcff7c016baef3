// Measures kolmir-desktop under Xvfb (not a test; run it under xvfb-run -a):
//   - launch to first paint of the page as the page reports it (first-contentful-paint), median
//   - launch to the page being visible on the screen (polled from the X server), median
//   - resident memory of the shell, and of the shell with its web engine processes, page loaded
// usage: shell_measure [runs]

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <curl/curl.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>
#include <thread>

#include "harness.h"

namespace {

using namespace kolmir::shell::xvfb;
using Clock = std::chrono::steady_clock;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const auto n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// A field of /proc/<pid>/status in KiB ("VmRSS", "RssAnon", "RssFile").
long status_kib(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(field + ":")) {
            return std::stol(line.substr(field.size() + 1));
        }
    }
    return 0;
}

long rss_kib(pid_t pid) {
    return status_kib(pid, "VmRSS");
}

// Distinct colours in the page area of a window at the top-left corner (no window manager).
std::size_t page_colours(Display* display) {
    XImage* image =
        XGetImage(display, DefaultRootWindow(display), 0, 60, 700, 400, AllPlanes, ZPixmap);
    if (image == nullptr) {
        return 0;
    }
    std::set<unsigned long> colours;
    for (int y = 0; y < image->height; y += 2) {
        for (int x = 0; x < image->width; x += 2) {
            colours.insert(XGetPixel(image, x, y));
        }
    }
    XDestroyImage(image);
    return colours.size();
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 7;
    become_subreaper();
    curl_global_init(CURL_GLOBAL_DEFAULT);
    std::vector<double> fcp_ms;
    std::vector<double> visible_ms;
    std::vector<double> shell_rss;
    std::vector<double> shell_anon;
    std::vector<double> total_rss;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::cerr << "no X display\n";
        return 1;
    }
    for (int i = 0; i < runs; ++i) {
        {
            // As a user launches it: until the page shows on the screen.
            ShellUnderTest s(OrchestratorKind::STAND_IN);
            const auto t0 = Clock::now();
            s.start_plain();
            while (page_colours(display) < 8 && Clock::now() - t0 < 20s) {
                std::this_thread::sleep_for(5ms);
            }
            visible_ms.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            std::this_thread::sleep_for(1s);  // settled
            const pid_t pid = s.shell().pid();
            long total = rss_kib(pid);
            for (pid_t child : children_of(pid)) {
                total += rss_kib(child);  // web and network processes, and the stand-in (tiny)
            }
            shell_rss.push_back(static_cast<double>(rss_kib(pid)) / 1024.0);
            shell_anon.push_back(static_cast<double>(status_kib(pid, "RssAnon")) / 1024.0);
            total_rss.push_back(static_cast<double>(total) / 1024.0);
            s.shell().signal(SIGTERM);
            s.wait_for_exit(10s);
        }
        {
            // The page's own first-contentful-paint, relative to the launch.
            ShellUnderTest s(OrchestratorKind::STAND_IN);
            s.start();
            double paint_epoch_ms = 0;
            const auto deadline = Clock::now() + 5s;
            while (paint_epoch_ms == 0 && Clock::now() < deadline) {
                paint_epoch_ms = s.driver().execute(
                    "const p = performance.getEntriesByName('first-contentful-paint')[0];"
                    "return p ? performance.timeOrigin + p.startTime : 0;");
                std::this_thread::sleep_for(10ms);
            }
            if (paint_epoch_ms == 0) {
                std::cerr << "run " << i << ": the page reported no first-contentful-paint\n";
                continue;
            }
            const double launch_epoch_ms =
                std::chrono::duration<double, std::milli>(s.launched_at().time_since_epoch())
                    .count();
            fcp_ms.push_back(paint_epoch_ms - launch_epoch_ms);
            s.shell().signal(SIGTERM);
            s.wait_for_exit(10s);
        }
    }
    XCloseDisplay(display);
    const auto show = [](const char* what, const std::vector<double>& v, const char* unit) {
        std::printf("%-48s median %7.1f %s  (min %.1f, max %.1f, n=%zu)\n", what, median(v), unit,
                    *std::min_element(v.begin(), v.end()), *std::max_element(v.begin(), v.end()),
                    v.size());
    };
    show("launch -> page visible on screen", visible_ms, "ms");
    show("launch -> first-contentful-paint (page)", fcp_ms, "ms");
    show("resident memory, kolmir-desktop", shell_rss, "MiB");
    show("  of which anonymous (not shared library pages)", shell_anon, "MiB");
    show("resident memory, with web engine processes", total_rss, "MiB");
    kill_all_children();
    curl_global_cleanup();
    return 0;
}
