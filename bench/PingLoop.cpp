// ping-loop: the yardstick of the link figures, a minimal termios PING client
// written as plainly as C allows: a blocking descriptor in raw mode with
// VMIN=3, then write the 4-byte frame and read the 3-byte reply, again and
// again. No project code.
//
// Usage: ping-loop PORT SECONDS     ping for SECONDS
//        ping-loop PORT --count N   ping N times
// Prints "<exchanges> <seconds> <cpu seconds>" for the loop alone.
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static double Now(clockid_t clock) {
    struct timespec ts;
    clock_gettime(clock, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

int main(int argc, char** argv) {
    if (argc != 3 && !(argc == 4 && strcmp(argv[2], "--count") == 0)) {
        fprintf(stderr, "usage: ping-loop PORT SECONDS | ping-loop PORT --count N\n");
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
    t.c_cc[VMIN] = 3;
    t.c_cc[VTIME] = 0;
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
        if (write(fd, ping, sizeof ping) != (ssize_t)sizeof ping ||
            read(fd, reply, sizeof reply) != (ssize_t)sizeof reply || reply[1] == 0 ||
            (reply[0] ^ reply[1]) != reply[2]) {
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
