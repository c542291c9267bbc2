// A program on the simulated port, for the exclusive-use tests: it takes
// the port as the console and tolvane do, without their code.
//
//   port_user hold DEVICE  opens the port, takes its flock, opens it a second
//                          time (the console's timed-read descriptor) and
//                          sets TIOCEXCL, after 20 ms of CPU time; prints
//                          "held" and keeps the port until its input closes
//                          or it is killed. Exit 1 when it could not take it.
//   port_user try DEVICE   prints "free" and exits 0 when the port could be
//                          taken this moment (opened, not exclusive, no
//                          other flock), else "busy: WHY" and exits 1.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// The port opened, exclusive use asked and its flock taken, or -1 with the
// reason printed.
int Take(const char* device) {
    const int fd = open(device, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        std::printf("busy: open: %s\n", std::strerror(errno));
        return -1;
    }
    int exclusive = 0;
    if (ioctl(fd, TIOCGEXCL, &exclusive) != 0 || exclusive != 0) {
        std::printf("busy: exclusive\n");
        close(fd);
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        std::printf("busy: flock: %s\n", std::strerror(errno));
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: port_user hold|try DEVICE\n");
        return 2;
    }
    const std::string_view mode = argv[1];
    if (mode == "hold") {
        // 20 ms of work before it takes the port, as a console or tolvane
        // has done by then. When such a program dies, the simulator that its
        // closing file wakes often runs first, before the dying program has
        // let go of its lock.
        const auto start = std::clock();
        while (std::clock() - start < CLOCKS_PER_SEC / 50) {
        }
    }
    const int fd = Take(argv[2]);
    if (fd < 0) {
        return 1;
    }
    if (mode == "try") {
        std::printf("free\n");
        return 0;
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    const int second = open(self.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (second < 0 || ioctl(fd, TIOCEXCL) != 0) {
        std::printf("busy: second open or TIOCEXCL: %s\n", std::strerror(errno));
        return 1;
    }
    std::printf("held\n");
    std::fflush(stdout);
    char c;
    while (read(STDIN_FILENO, &c, 1) > 0) {
    }
    return 0;
}
