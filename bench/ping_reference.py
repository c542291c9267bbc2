#!/usr/bin/python3
"""A straightforward PING client with pyserial, a yardstick for tolvane-bench.

Sends A2 04 00 A6 and reads the 3-byte reply with a blocking read, again and
again for the given number of seconds (or the given number of times). Prints
"<exchanges> <seconds> <cpu seconds>" for the loop alone.

Usage: ping_reference.py PORT SECONDS [BAUD]
       ping_reference.py PORT --count N [BAUD]
"""
import sys
import time

import serial

PING = bytes([0xA2, 0x04, 0x00, 0xA6])


def main() -> int:
    port = sys.argv[1]
    by_count = sys.argv[2] == "--count"
    rest = sys.argv[4:] if by_count else sys.argv[3:]
    count_limit = int(sys.argv[3]) if by_count else 0
    seconds = 0.0 if by_count else float(sys.argv[2])
    baud = int(rest[0]) if rest else 9600
    with serial.Serial(port, baud, timeout=4) as line:
        count = 0
        cpu0 = time.process_time()
        start = time.monotonic()
        end = start + seconds
        now = start
        while count < count_limit if by_count else now < end:
            line.write(PING)
            reply = line.read(3)
            if len(reply) != 3 or reply[1] == 0 or reply[0] ^ reply[1] != reply[2]:
                print("ping_reference: bad reply " + reply.hex(), file=sys.stderr)
                return 1
            count += 1
            now = time.monotonic()
        print(count, now - start, time.process_time() - cpu0)
    return 0


if __name__ == "__main__":
    sys.exit(main())
