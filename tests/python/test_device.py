"""Every method of tolvane.Device against tolvane-sim as a process."""

import pytest

import tolvane


def test_link_and_device_facts():
    with tolvane.Simulator(options=["--firmware", "2.7.1", "--inputs", "0x1234"]) as sim:
        with tolvane.Device(sim.port) as d:
            assert d.is_open and d.port == sim.port
            assert d.baud == 9600  # "auto" found the device at its rate and kept it
            assert d.ping() is True
            assert d.firmware() == "2.7.1"
            assert d.io("read") == 0x1234
            assert d.io("direction", 0x00FF) is None
            assert d.io("write", 0x0005) is None
            d.display("init")
            d.display("on")
            d.display("write", "Line one", "Line two")
            d.display("clear")
            d.display("off")
        assert not d.is_open
        log = sim.log
    for request in ["PORT READ INPUT", "PORT DIRECTION", "PORT WRITE", "DISPLAY"]:
        assert request in log, log


@pytest.mark.parametrize(
    "device_rate, asked, line",
    [("9600", 9600, 9600), ("9600", 115200, 115200), ("115200", "auto", 115200),
     ("115200", 115200, 115200)],
)
def test_baud(device_rate, asked, line):
    with tolvane.Simulator(options=["--baud", device_rate]) as sim:
        with tolvane.Device(sim.port, baud=asked) as d:
            assert d.baud == line
            assert d.ping()


def test_card_commands(device):
    assert not device.status().mounted
    device.mount()
    status = device.status()
    assert (status.inserted, status.write_protected, status.mounted) == (True, False, True)
    device.mkdir("LOGS")
    device.cd("LOGS")
    device.write("A.TXT", b"first")
    assert [(e.name, e.kind, e.size) for e in device.ls() if e.kind == "file"] == [
        ("A.TXT", "file", 5)
    ]
    device.cd("..")
    entries = {e.name: e for e in device.ls()}
    assert entries["LOGS"].is_dir and entries["LOGS"].kind == "dir"
    assert len(entries["LOGS"].date) == 10 and len(entries["LOGS"].time) == 5
    device.mv("LOGS/A.TXT", "B.TXT")
    assert device.read("LOGS/B.TXT") == b"first"
    device.rm("LOGS/B.TXT")
    device.cd("LOGS")
    assert [e for e in device.ls() if e.kind == "file"] == []
    device.cd("..")
    device.unmount()
    assert not device.status().mounted


def test_put_and_get_with_verify_and_progress(device, tmp_path):
    device.mount()
    data = bytes(range(256)) * 9 + b"tail"  # 2308 bytes: four whole blocks and a short one
    source = tmp_path / "source.bin"
    source.write_bytes(data)
    told = []
    assert device.put(str(source), "DATA.BIN", verify=True, progress=lambda d, t: told.append((d, t))) == len(data)
    assert told == [(512, 2308), (1024, 2308), (1536, 2308), (2048, 2308), (2308, 2308)]
    back = tmp_path / "back.bin"
    assert device.get("DATA.BIN", str(back), verify=True, retries=1) == len(data)
    assert back.read_bytes() == data
    assert device.read("DATA.BIN") == data
    assert device.write("EMPTY.BIN", b"") == 0
    assert device.read("EMPTY.BIN") == b""


def test_progress_that_raises_stops_the_transfer_and_closes_the_file(device):
    device.mount()

    def stop_at_first(done, total):
        raise KeyboardInterrupt("enough")

    with pytest.raises(KeyboardInterrupt):
        device.write("PART.BIN", b"x" * 4000, progress=stop_at_first)
    # The card file was closed: the handle is free for the next transfer.
    device.write("NEXT.BIN", b"next")
    assert device.read("NEXT.BIN") == b"next"


def test_retries_get_a_transfer_through_a_garbling_line():
    # One answer in ten garbled: a put of a dozen exchanges seldom gets
    # through at the first try; with retries it does, exactly.
    data = bytes(range(256)) * 12
    with tolvane.Simulator(empty_card=True, faults={"corrupt": 0.1, "seed": 5}) as sim:
        with tolvane.Device(sim.port, baud=9600) as d:
            for _ in range(30):
                try:
                    d.mount()
                    break
                except tolvane.NoAnswer:
                    pass
            with pytest.raises(tolvane.NoAnswer):
                for _ in range(10):
                    d.write("R.BIN", data)
            assert d.write("R.BIN", data, verify=True, retries=20) == len(data)
            assert d.read("R.BIN", verify=True, retries=20) == data
