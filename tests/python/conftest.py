import os

import pytest

import tolvane


@pytest.fixture
def simulator():
    with tolvane.Simulator(empty_card=True) as sim:
        yield sim


@pytest.fixture
def device(simulator):
    with tolvane.Device(simulator.port) as d:
        yield d


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
