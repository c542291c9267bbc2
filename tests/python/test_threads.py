"""The interpreter's lock is let go during every wait, and two devices on
two ports run on two threads at the same time."""

import threading

import pytest

import tolvane


def test_another_thread_runs_during_a_4_second_wait():
    # Every answer dropped: PING waits its whole 4 s for the reply.
    with tolvane.Simulator(faults={"drop": 1}) as sim, tolvane.Device(sim.port, baud=9600) as d:
        ticks = []
        stop = threading.Event()

        def tick():
            while not stop.is_set():
                ticks.append(1)
                stop.wait(0.01)

        ticker = threading.Thread(target=tick)
        ticker.start()
        try:
            with pytest.raises(tolvane.NoAnswer):
                d.ping()
        finally:
            stop.set()
            ticker.join()
    # About 400 ticks while the interpreter is free; none while it is held.
    assert len(ticks) > 50


def test_two_devices_at_once():
    # One device never answers: its PING waits 4 s. Meanwhile the other one,
    # on its own port and thread, gets through a hundred exchanges.
    with tolvane.Simulator(faults={"drop": 1}) as mute, tolvane.Simulator() as live:
        with tolvane.Device(mute.port, baud=9600) as silent, tolvane.Device(live.port) as busy:
            waiting = threading.Event()
            outcome = {}

            def wait_for_silence():
                waiting.set()
                try:
                    silent.ping()
                except tolvane.NoAnswer as e:
                    outcome["silent"] = e.step

            t = threading.Thread(target=wait_for_silence)
            t.start()
            waiting.wait()
            for _ in range(100):
                busy.ping()
            assert busy.firmware() == "1.4.2"
            still_waiting = t.is_alive()
            t.join()
    assert still_waiting
    assert outcome == {"silent": "PING"}


def test_two_threads_on_two_devices_each_get_their_own_answers():
    with tolvane.Simulator(options=["--firmware", "1.0.1"]) as a, tolvane.Simulator(
        options=["--firmware", "2.0.2"]
    ) as b:
        with tolvane.Device(a.port) as da, tolvane.Device(b.port) as db:
            seen = {"a": set(), "b": set()}

            def run(name, d):
                for _ in range(200):
                    seen[name].add(d.firmware())

            threads = [threading.Thread(target=run, args=x) for x in [("a", da), ("b", db)]]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
    assert seen == {"a": {"1.0.1"}, "b": {"2.0.2"}}
