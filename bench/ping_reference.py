#!/usr/bin/python3
"""A straightforward PING client with pyserial, the yardstick for tolvane-bench.

Sends A2 04 00 A6 and reads the 3-byte reply with a blocking read, again and
again for the given number of seconds. Prints "<exchanges> <seconds>".

Usage: ping_reference.py PORT SECONDS [BAUD]
"""
import sys
import time

import serial

PING = bytes([0xA2, 0x04, 0x00, 0xA6])


def main() -> int:
    port = sys.argv[1]
    seconds = float(sys.argv[2])
    baud = int(sys.argv[3]) if len(sys.argv) > 3 else 9600
    with serial.Serial(port, baud, timeout=4) as line:
        count = 0
        start = time.monotonic()
        end = start + seconds
        now = start
        while now < end:
            line.write(PING)
            reply = line.read(3)
            if len(reply) != 3 or reply[1] == 0 or reply[0] ^ reply[1] != reply[2]:
                print("ping_reference: bad reply " + reply.hex(), file=sys.stderr)
                return 1
            count += 1
            now = time.monotonic()
        print(count, now - start)
    return 0


if __name__ == "__main__":
    sys.exit(main())
