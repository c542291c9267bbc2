// ping-loop: the yardstick of the link figures, a minimal termios PING client
// written as plainly as C allows: a blocking descriptor in raw mode with
// VMIN=3, then write the 4-byte frame and read the 3-byte reply, again and
// again. No project code.
//
// With --protocol it does, as plainly, what the console's protocol must do
// beyond that: before each frame it asks the kernel how many bytes wait and
// reads away any that do (stray bytes must not be taken for the reply), and
// it reads the reply with a bounded wait (VMIN=0, VTIME=1: a read ends at the
// first byte or after 100 ms) instead of blocking for ever.
//
// Usage: ping-loop [--protocol] PORT SECONDS     ping for SECONDS
//        ping-loop [--protocol] PORT --count N   ping N times
// Prints "<exchanges> <seconds> <cpu seconds>" for the loop alone.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static double Now(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

int main(int argc, char** argv) {
    const int protocol = argc > 1 && strcmp(argv[1], "--protocol") == 0;
    if (protocol) {
        --argc;
        ++argv;
    }
    if (argc != 3 && !(argc == 4 && strcmp(argv[2], "--count") == 0)) {
        fprintf(stderr, "usage: ping-loop [--protocol] PORT SECONDS | ping-loop [--protocol] "
                        "PORT --count N\n");
        return 2;
    }
    const int byCount = argc == 4;
    const double seconds = byCount ? 0 : atof(argv[2]);
    const long count = byCount ? atol(argv[3]) : 0;

    int fd = open(argv[1], O_RDWR | O_NOCTTY);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    struct termios t;
    tcgetattr(fd, &t);
    cfmakeraw(&t);
    cfsetispeed(&t, B9600);
    cfsetospeed(&t, B9600);
    t.c_cc[VMIN] = protocol ? 0 : 3;
    t.c_cc[VTIME] = protocol ? 1 : 0;
    tcsetattr(fd, TCSANOW, &t);
    tcflush(fd, TCIOFLUSH);

    static const unsigned char ping[4] = {0xA2, 0x04, 0x00, 0xA6};
    unsigned char reply[3];
    long done = 0;
    const double cpu0 = Now(CLOCK_PROCESS_CPUTIME_ID);
    const double t0 = Now(CLOCK_MONOTONIC);
    const double end = t0 + seconds;
    double now = t0;
    while (byCount ? done < count : now < end) {
        ssize_t got = 0;
        if (protocol) {
            int waiting = 0;
            unsigned char stray[256];
            if (ioctl(fd, FIONREAD, &waiting) == 0 && waiting > 0 &&
                read(fd, stray, waiting < 256 ? (size_t)waiting : 256) < 0) {
                perror(argv[1]);
                return 1;
            }
            if (write(fd, ping, sizeof ping) == (ssize_t)sizeof ping) {
                ssize_t n = 1;
                while (got < (ssize_t)sizeof reply && n > 0) {
                    n = read(fd, reply + got, sizeof reply - (size_t)got);
                    got += n > 0 ? n : 0;
                }
            }
        } else if (write(fd, ping, sizeof ping) == (ssize_t)sizeof ping) {
            got = read(fd, reply, sizeof reply);
        }
        if (got != (ssize_t)sizeof reply || reply[1] == 0 || (reply[0] ^ reply[1]) != reply[2]) {
            fprintf(stderr, "ping-loop: bad exchange\n");
            return 1;
        }
        ++done;
        now = Now(CLOCK_MONOTONIC);
    }
    printf("%ld %.6f %.6f\n", done, now - t0, Now(CLOCK_PROCESS_CPUTIME_ID) - cpu0);
    close(fd);
    return 0;
}
