// Start-up on a real X server: from the start of the process to the first
// pixel of its window that the X server really holds, for tolvane-console
// beside a minimal Qt Widgets program (minimal-window), measured in the same
// run on the same server, interleaved.
//
// How "first painted pixel" is seen: the benchmark starts its own Xvfb with
// a black root window (-br) and no window manager, so a program's top-level
// window is a child of the root. Qt creates its windows with no background
// (the X server fills nothing in when they are mapped), so until the program
// has painted and flushed its backing store, the window's pixels are the
// black of the root beneath it. This process, an X client of its own, polls
// the server: it looks for a new mapped top-level window and reads the
// pixel at its centre with XGetImage; the first time that pixel is not black
// the program's paint has reached the screen. Both programs paint their
// whole window at once, so the centre pixel stands for the first paint.
//
// Before each start the benchmark waits until the previous program's windows
// are gone, so that no earlier picture shows through a new window.
#include "Figures.h"

#include "BenchSupport.h"

#ifdef TOLVANE_BENCH_NO_X11

void StartUpOnX() {
    Add("10 start-up, first pixel on X", "not measured: built without Xlib (libx11-dev)",
        "<= 1.15 x minimal Qt", false);
}

#else

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <set>
#include <signal.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int Rounds = 15;

int IgnoreXError(Display*, XErrorEvent*) {
    return 0; // a window may go away between the query and the look at it
}

std::set<Window> TopLevels(Display* display) {
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned n = 0;
    std::set<Window> result;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &n) != 0) {
        result.insert(children, children + n);
        XFree(children);
    }
    return result;
}

// Share of the window's pixels that are not black.
double PaintedShare(Display* display, Window w, int width, int height, unsigned long black) {
    XImage* image =
        XGetImage(display, w, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (image == nullptr) {
        return 0;
    }
    long painted = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            painted += XGetPixel(image, x, y) != black ? 1 : 0;
        }
    }
    XDestroyImage(image);
    return double(painted) / (double(width) * height);
}

struct Seen {
    std::optional<Clock::time_point> mapped;  // first seen mapped, still black
    std::optional<Clock::time_point> painted; // first seen with its centre painted
    double share = 0;                         // of its pixels painted then
};

// When a new top-level window is first seen mapped, and when its centre pixel
// is first not black; the latter stays empty when not seen within `limit`.
// It also ends, empty, once the program `child` has ended (and is reaped).
Seen FirstPaintedPixel(Display* display, const std::set<Window>& before, Clock::duration limit,
                       Child& child) {
    Seen result;
    const auto deadline = Clock::now() + limit;
    const unsigned long black = BlackPixel(display, DefaultScreen(display));
    while (Clock::now() < deadline) {
        if (waitpid(child.pid, nullptr, WNOHANG) == child.pid) {
            child.pid = -1;
            return result;
        }
        for (Window w : TopLevels(display)) {
            if (before.count(w) != 0) {
                continue;
            }
            XWindowAttributes a{};
            if (XGetWindowAttributes(display, w, &a) == 0 || a.map_state != IsViewable ||
                a.width < 50 || a.height < 50) {
                continue;
            }
            XImage* image =
                XGetImage(display, w, a.width / 2, a.height / 2, 1, 1, AllPlanes, ZPixmap);
            const auto seen = Clock::now();
            if (image == nullptr) {
                continue;
            }
            const unsigned long pixel = XGetPixel(image, 0, 0);
            XDestroyImage(image);
            if (pixel != black) {
                result.painted = seen;
                result.share = PaintedShare(display, w, a.width, a.height, black);
                return result;
            }
            result.mapped = result.mapped.value_or(seen);
        }
        // Often enough to resolve a fraction of a millisecond, seldom enough
        // to leave the started program its core on a small machine.
        std::this_thread::sleep_for(std::chrono::microseconds(250));
    }
    return result;
}

// Waits until only the windows of `base` are left.
void WaitForWindowsGone(Display* display, const std::set<Window>& base) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline && TopLevels(display) != base) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

} // namespace

void StartUpOnX() {
    Group(Format("Start-up on X (Xvfb; first painted pixel, %d rounds interleaved)", Rounds));
    const char* figure = "10 start-up, first pixel on X";
    const char* goal = "<= 1.15 x minimal Qt";
    if (access("/usr/bin/Xvfb", X_OK) != 0) {
        Add(figure, "not measured: Xvfb is not installed (package xvfb)", goal, false);
        return;
    }
    // -displayfd: Xvfb picks a free display and writes its number to stdout.
    Child xvfb = Spawn({"/usr/bin/Xvfb", "-displayfd", "1", "-screen", "0", "1280x1024x24", "-br",
                        "-nolisten", "tcp"},
                       true);
    const auto number = ReadLine(xvfb.out, std::chrono::seconds(10));
    if (!number || number->empty()) {
        kill(xvfb.pid, SIGTERM);
        Reap(xvfb);
        Add(figure, "not measured: Xvfb did not start", goal, false);
        return;
    }
    const std::string name = ":" + *number;
    XSetErrorHandler(IgnoreXError);
    Display* display = XOpenDisplay(name.c_str());
    if (display == nullptr) {
        kill(xvfb.pid, SIGTERM);
        Reap(xvfb);
        Add(figure, "not measured: cannot open the Xvfb display", goal, false);
        return;
    }
    const std::set<Window> base = TopLevels(display);
    const std::vector<std::string> env{"DISPLAY=" + name, "QT_QPA_PLATFORM=xcb"};

    // Milliseconds from the start to the first painted pixel; -1 for none.
    // The moments the window was seen mapped but black, and how much of it
    // was painted at the first painted pixel, go to `mappedMs` and `shares`.
    std::vector<double> mappedMs[2]; // minimal-window, tolvane-console
    std::vector<double> shares;
    const auto measure = [&](const std::string& program) {
        WaitForWindowsGone(display, base);
        const std::set<Window> before = TopLevels(display);
        const auto t0 = Clock::now();
        Child child = Spawn({(ExeDir() / program).string()}, true, env);
        const Seen seen = FirstPaintedPixel(display, before, std::chrono::seconds(10), child);
        if (child.pid > 0) {
            kill(child.pid, SIGTERM);
        }
        Reap(child);
        if (seen.mapped) {
            mappedMs[program == "tolvane-console" ? 1 : 0].push_back(MsOf(*seen.mapped - t0));
        }
        shares.push_back(seen.share);
        return seen.painted ? MsOf(*seen.painted - t0) : -1.0;
    };

    // Warm-up (the libraries in the page cache), and a check that both show
    // a window at all before the rounds.
    for (const char* program : {"minimal-window", "tolvane-console"}) {
        if (measure(program) < 0) {
            XCloseDisplay(display);
            kill(xvfb.pid, SIGTERM);
            Reap(xvfb);
            Add(figure, Format("not measured: %s showed no painted window on Xvfb", program), goal,
                false);
            return;
        }
    }
    std::vector<double> minimal;
    std::vector<double> console;
    bool allSeen = true;
    for (int i = 0; i < Rounds; ++i) {
        const bool minimalFirst = i % 2 == 0;
        const double a = measure(minimalFirst ? "minimal-window" : "tolvane-console");
        const double b = measure(minimalFirst ? "tolvane-console" : "minimal-window");
        const double m = minimalFirst ? a : b;
        const double c = minimalFirst ? b : a;
        allSeen = allSeen && m > 0 && c > 0;
        if (m > 0 && c > 0) {
            minimal.push_back(m);
            console.push_back(c);
        }
    }
    XCloseDisplay(display);
    kill(xvfb.pid, SIGTERM);
    Reap(xvfb);
    if (!allSeen || minimal.empty()) {
        Add(figure, "a window never showed a painted pixel", goal, false);
        return;
    }
    const double ratio = Median(console) / Median(minimal);
    Add(figure,
        Format("%.1f ms vs minimal %.1f ms = x%.2f (medians of %d)", Median(console),
               Median(minimal), ratio, Rounds),
        goal, ratio <= 1.15);
    Note(Format("tolvane-console %.1f-%.1f ms, minimal-window %.1f-%.1f ms", Percentile(console, 0),
                Percentile(console, 1), Percentile(minimal, 0), Percentile(minimal, 1)));
    const auto median = [](const std::vector<double>& v) { return v.empty() ? -1 : Median(v); };
    Note(Format("seen mapped and still black at %.1f ms (console) and %.1f ms (minimal), "
                "medians; at the first painted pixel %.0f-%.0f %% of a window was painted",
                median(mappedMs[1]), median(mappedMs[0]), Percentile(shares, 0) * 100,
                Percentile(shares, 1) * 100));
}

#endif
