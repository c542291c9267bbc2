"""Memory stays flat over many calls: the resident size after a warm-up
grows by no more than a bound that a leak of one object per call exceeds."""

import tolvane

from conftest import rss_bytes


def test_memory_flat_over_10000_calls(device):
    device.mount()
    calls = [device.ping, device.status, device.firmware, lambda: device.io("read")]

    def refused():
        try:
            device.rm("NONE.TXT")
        except tolvane.DeviceRefused as e:
            assert e.step == "REMOVE NONE.TXT"

    calls.append(refused)
    for i in range(1000):  # warm-up: allocator pools, caches
        calls[i % len(calls)]()
    before = rss_bytes()
    for i in range(10000):
        calls[i % len(calls)]()
    grown = rss_bytes() - before
    # 2,000 exceptions or 10,000 results kept would be well above this.
    assert grown < 512 * 1024, grown
