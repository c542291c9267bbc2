"""tolvane-sim as a process of its own."""

from __future__ import annotations

import atexit
import os
import shutil
import signal
import subprocess
import tempfile
import weakref
from typing import Mapping, Optional, Sequence, Union

_running: "weakref.WeakSet[Simulator]" = weakref.WeakSet()


def _program() -> str:
    """tolvane-sim: TOLVANE_SIM, else beside this package's build, else PATH."""
    named = os.environ.get("TOLVANE_SIM")
    if named:
        return named
    here = os.path.dirname(os.path.abspath(__file__))
    built = os.path.join(here, "..", "..", "bin", "tolvane-sim")
    if os.access(built, os.X_OK):
        return os.path.normpath(built)
    found = shutil.which("tolvane-sim")
    if found is None:
        raise FileNotFoundError("tolvane-sim is not installed (or set TOLVANE_SIM)")
    return found


def _fault_options(faults: Union[None, str, Sequence[str], Mapping[str, object]]) -> list:
    if faults is None:
        return []
    if isinstance(faults, str):
        return faults.split()
    if isinstance(faults, Mapping):
        options = []
        for name, value in faults.items():
            option = "--" + name.replace("_", "-")
            if value is True:
                options.append(option)
            elif value is not False and value is not None:
                options += [option, str(value)]
        return options
    return list(faults)


class Simulator:
    """A simulated Tolvane: ``tolvane-sim`` started as a process, reached
    through a link of its own (``port``). ``faults`` are tolvane-sim's fault
    options, as a dict ({"drop": 0.1, "seed": 3, "refuse": "0x41"}), a list
    or a string; ``pace`` runs the line at the device's rate; ``image`` is a
    FAT image file for the card; ``empty_card`` starts with an empty card.
    ``stop()``, leaving the ``with`` block, or the interpreter's exit ends
    the process and removes the link."""

    def __init__(
        self,
        faults: Union[None, str, Sequence[str], Mapping[str, object]] = None,
        pace: bool = False,
        image: Optional[str] = None,
        empty_card: bool = False,
        options: Sequence[str] = (),
    ):
        self._folder = tempfile.mkdtemp(prefix="tolvane-sim-")
        self.port = os.path.join(self._folder, "port")
        argv = [_program(), "--link", self.port]
        argv += _fault_options(faults)
        if pace:
            argv.append("--pace")
        if image is not None:
            argv += ["--image", os.fspath(image)]
        if empty_card:
            argv.append("--empty-card")
        argv += list(options)
        self.log_path = os.path.join(self._folder, "requests.log")
        self._log = open(self.log_path, "wb")
        self._process = subprocess.Popen(
            argv, stdout=subprocess.PIPE, stderr=self._log, stdin=subprocess.DEVNULL
        )
        first = self._process.stdout.readline().decode().strip()
        if not first:
            code = self._process.wait()
            self._cleanup()
            raise RuntimeError(f"tolvane-sim did not start (exit status {code}): {' '.join(argv)}")
        self.device = first
        _running.add(self)

    @property
    def running(self) -> bool:
        return self._process is not None and self._process.poll() is None

    @property
    def log(self) -> str:
        """The request log so far: one line per request handled."""
        with open(self.log_path, "r", errors="replace") as f:
            return f.read()

    def stop(self) -> int:
        """Ends the simulator and removes its link; its exit status."""
        if self._process is None:
            return 0
        process, self._process = self._process, None
        if process.poll() is None:
            process.send_signal(signal.SIGTERM)
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        process.stdout.close()
        self._cleanup()
        _running.discard(self)
        return process.returncode

    def _cleanup(self) -> None:
        self._log.close()
        shutil.rmtree(self._folder, ignore_errors=True)

    def __enter__(self) -> "Simulator":
        return self

    def __exit__(self, *exc) -> None:
        self.stop()

    def __del__(self) -> None:
        try:
            self.stop()
        except Exception:
            pass

    def __repr__(self) -> str:
        return f"Simulator(port={self.port!r}, running={self.running})"


@atexit.register
def _stop_all() -> None:
    for simulator in list(_running):
        simulator.stop()
