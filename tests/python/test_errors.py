"""Each exception of the package, with the step that failed."""

import os

import pytest

import tolvane


def test_the_hierarchy():
    for cls in [tolvane.DeviceRefused, tolvane.NoAnswer, tolvane.PortError, tolvane.LocalFileError]:
        assert issubclass(cls, tolvane.Error)
    assert not issubclass(tolvane.NoAnswer, tolvane.DeviceRefused)


def test_port_error_on_open(tmp_path):
    missing = str(tmp_path / "no-such-port")
    with pytest.raises(tolvane.PortError) as caught:
        tolvane.Device(missing)
    assert caught.value.step == "open"
    assert missing in str(caught.value)
    assert caught.value.hint != ""


def test_port_error_when_the_device_goes_away():
    sim = tolvane.Simulator()
    with tolvane.Device(sim.port) as d:
        d.ping()
        sim.stop()
        with pytest.raises(tolvane.PortError) as caught:
            d.ping()
        assert "went away" in str(caught.value)


def test_device_refused_with_its_step(device):
    device.mount()
    with pytest.raises(tolvane.DeviceRefused) as caught:
        device.rm("NOPE.TXT")
    assert type(caught.value) is tolvane.DeviceRefused
    assert caught.value.step == "REMOVE NOPE.TXT"
    assert str(caught.value) == "REMOVE NOPE.TXT: Command ERROR"


def test_refused_command():
    with tolvane.Simulator(faults={"refuse": "0x41"}) as sim, tolvane.Device(sim.port) as d:
        with pytest.raises(tolvane.DeviceRefused) as caught:
            d.mount()
        assert type(caught.value) is tolvane.DeviceRefused
        assert caught.value.step == "MOUNT"


def test_no_answer():
    with tolvane.Simulator(faults={"drop": 1}) as sim, tolvane.Device(sim.port, baud=9600) as d:
        with pytest.raises(tolvane.NoAnswer) as caught:
            d.firmware()
        assert caught.value.step == "FIRMWARE VERSION"


def test_local_file_errors(device, tmp_path):
    device.mount()
    with pytest.raises(tolvane.LocalFileError) as caught:
        device.put(str(tmp_path / "missing.bin"), "X.BIN")
    assert caught.value.step == "put"
    device.write("X.BIN", b"x")
    with pytest.raises(tolvane.LocalFileError) as caught:
        device.get("X.BIN", str(tmp_path / "no-folder" / "x.bin"))
    assert "no-folder" in str(caught.value)


def test_usage_errors_are_value_errors(device):
    with pytest.raises(tolvane.UsageError):
        device.mkdir("NINECHARS")
    with pytest.raises(ValueError):
        device.io("write")
    with pytest.raises(ValueError):
        tolvane.Device(os.devnull, baud=4800)


def test_a_closed_device_says_so(simulator):
    d = tolvane.Device(simulator.port)
    d.close()
    with pytest.raises(tolvane.PortError) as caught:
        d.ping()
    assert caught.value.step == "open"
