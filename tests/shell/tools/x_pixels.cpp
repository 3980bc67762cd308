// x_pixels WINDOW-ID X Y COUNT INTERVAL-MS [UNTIL]: reads what the X server
// shows at one point of a window, COUNT times, INTERVAL-MS apart, and prints
// one line per reading: "<milliseconds since the first> <rrggbb>", or
// "<ms> none" when the point lies outside the window. With UNTIL (rrggbb) it
// stops after the first reading of that colour. This is what was painted,
// not what the page believes it drew.

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6 && argc != 7) {
        std::fprintf(stderr, "usage: x_pixels WINDOW-ID X Y COUNT INTERVAL-MS [UNTIL]\n");
        return 2;
    }
    const Window window = std::strtoul(argv[1], nullptr, 0);
    const int x = std::atoi(argv[2]), y = std::atoi(argv[3]);
    const int count = std::atoi(argv[4]);
    const auto interval = std::chrono::milliseconds(std::atoi(argv[5]));
    const long until = argc == 7 ? std::strtol(argv[6], nullptr, 16) : -1;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        std::fprintf(stderr, "x_pixels: cannot open the display\n");
        return 1;
    }
    XSetErrorHandler(ignore_errors);  // a point outside the window is reported, not fatal
    const auto start = std::chrono::steady_clock::now();
    bool seen = false;
    for (int i = 0; i < count && !seen; ++i) {
        const auto due = start + i * interval;
        std::this_thread::sleep_until(due);
        const long ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        XImage* image = XGetImage(display, window, x, y, 1, 1, AllPlanes, ZPixmap);
        if (image == nullptr) {
            std::printf("%ld none\n", ms);
        } else {
            const unsigned long pixel = XGetPixel(image, 0, 0) & 0xffffffUL;
            std::printf("%ld %06lx\n", ms, pixel);
            XDestroyImage(image);
            seen = static_cast<long>(pixel) == until;
        }
        std::fflush(stdout);
    }
    XCloseDisplay(display);
    return 0;
}
