"""pytest fixtures for the Tolvane: ``tolvane_device`` (one test per port
given with --tolvane-port, or a simulator when none is given) and
``tolvane_simulator`` (a factory of simulators with faults of their own).
The trace of a failed test's devices is attached to its report."""

from __future__ import annotations

import os

import pytest

import tolvane


def pytest_addoption(parser):
    group = parser.getgroup("tolvane", "the Tolvane device")
    group.addoption(
        "--tolvane-port",
        action="append",
        default=[],
        metavar="PORT",
        help="a port with a Tolvane behind it (repeatable: tolvane_device runs once per port); "
        "without one, tolvane_device is a simulator",
    )
    group.addoption(
        "--tolvane-baud",
        default="auto",
        metavar="BAUD",
        help='the line speed of tolvane_device: "auto" (default), 9600 or 115200',
    )


def pytest_generate_tests(metafunc):
    if "tolvane_device" in metafunc.fixturenames:
        ports = metafunc.config.getoption("tolvane_port") or [None]
        ids = [port if port is not None else "simulator" for port in ports]
        metafunc.parametrize("tolvane_port", ports, ids=ids, scope="function")


def _baud(config):
    text = config.getoption("tolvane_baud")
    return text if text == "auto" else int(text)


_TRACES = pytest.StashKey[list]()


def _keep_trace(request, path):
    request.node.stash.setdefault(_TRACES, []).append(path)


@pytest.fixture
def tolvane_simulator():
    """Starts simulators: ``tolvane_simulator(faults={"drop": 0.2})`` gives
    a running ``tolvane.Simulator``; every one is stopped after the test."""
    started = []

    def start(**options):
        simulator = tolvane.Simulator(**options)
        started.append(simulator)
        return simulator

    yield start
    for simulator in started:
        simulator.stop()


@pytest.fixture
def tolvane_device(request, tolvane_port, tmp_path):
    """An open ``tolvane.Device``: on each --tolvane-port in turn, or on a
    simulator started for the test. Its traffic is traced; a failed test's
    report carries the trace."""
    simulator = None
    port = tolvane_port
    if port is None:
        simulator = tolvane.Simulator()
        port = simulator.port
    trace = str(tmp_path / "tolvane-trace.txt")
    _keep_trace(request, trace)
    try:
        with tolvane.Device(port, baud=_baud(request.config), trace=trace) as device:
            yield device
    finally:
        if simulator is not None:
            simulator.stop()


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if not report.failed or report.when not in ("setup", "call"):
        return
    # The text trace is written line by line as it happens: what the file
    # holds now is the whole traffic up to the failure.
    for path in item.stash.get(_TRACES, []):
        if os.path.exists(path):
            with open(path, "r", errors="replace") as f:
                report.sections.append(("tolvane trace", f.read()))
