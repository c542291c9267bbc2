#!/usr/bin/python3
"""The tolvane Python module as a client, for tolvane-bench.

  module_client.py ping PORT SECONDS   PINGs through Device.ping() for the
                                       given time; prints "<exchanges>
                                       <seconds> <cpu seconds>" for the loop
  module_client.py put PORT BYTES      writes BYTES bytes to the card (the
                                       port at 115200, the card mounted)
                                       through Device.write(); prints
                                       "<bytes> <seconds> <call seconds>": the
                                       blocks after the first, from the
                                       progress told after the first block to
                                       the last (the data's time on the line,
                                       as tolvane's own put times OPEN to
                                       CLOSE), and the whole call
"""
import sys
import time

import tolvane


def main() -> int:
    what, port, amount = sys.argv[1], sys.argv[2], sys.argv[3]
    if what == "ping":
        seconds = float(amount)
        with tolvane.Device(port, baud=9600) as device:
            count = 0
            cpu0 = time.process_time()
            start = time.monotonic()
            now = start
            while now - start < seconds:
                device.ping()
                count += 1
                now = time.monotonic()
            print(count, now - start, time.process_time() - cpu0)
        return 0
    if what == "put":
        data = bytes(i * 7 % 251 for i in range(int(amount)))
        with tolvane.Device(port, baud=115200) as device:
            device.mount()
            told = []
            start = time.monotonic()
            device.write("MODULE.BIN", data, progress=lambda done, total: told.append(
                (time.monotonic(), done)))
            call = time.monotonic() - start
            (t0, d0), (t1, d1) = told[0], told[-1]
            print(d1 - d0, t1 - t0, call)
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main())
