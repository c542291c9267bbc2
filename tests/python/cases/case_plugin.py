"""Run by test_plugin.py in a pytest of its own, with the plugin that the
package's entry point registers."""

import pytest

import tolvane


def test_device_answers(tolvane_device):
    assert tolvane_device.ping()
    assert tolvane_device.baud in (9600, 115200)


def test_refused_mount_is_caught(tolvane_simulator):
    sim = tolvane_simulator(faults={"refuse": "0x41"})
    with tolvane.Device(sim.port) as d:
        with pytest.raises(tolvane.DeviceRefused) as caught:
            d.mount()
    assert caught.value.step == "MOUNT"


def test_fails_on_purpose(tolvane_device):
    tolvane_device.firmware()
    assert tolvane_device.status().mounted, "not mounted"
