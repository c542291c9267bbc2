"""The Tolvane device from Python.

``Device`` talks to one device on one port through the console's own device
layer; ``Simulator`` runs ``tolvane-sim`` as a process and gives its port.
Every failure is an ``Error`` with the step that failed and, where there is
one, a hint of what to do about it.
"""

from __future__ import annotations


class Error(Exception):
    """A command did not succeed. ``step`` names what failed ("MOUNT",
    "READ at byte 512", "open"); ``hint`` says what to try, as tolvane
    prints it, or is empty; ``reason`` is why in a few words ("not
    mounted", "no answer")."""

    step: str = ""
    hint: str = ""
    reason: str = ""

    def __init__(self, message: str, step: str = "", hint: str = "", reason: str = ""):
        super().__init__(message)
        self.step = step
        self.hint = hint
        self.reason = reason


class DeviceRefused(Error):
    """The device answered with a failure, or its answer was wrong."""


class NoAnswer(Error):
    """The device did not answer in time, or not with a whole answer."""


class PortError(Error):
    """The port could not be opened, or its device went away."""


class LocalFileError(Error):
    """A local file could not be read or written."""


class UsageError(Error, ValueError):
    """What was asked makes no sense (a bad card path, a bad value)."""


class Stopped(Error):
    """The operation was stopped before its end."""


from . import _tolvane  # noqa: E402

_tolvane._set_error_classes(
    {
        "Error": Error,
        "DeviceRefused": DeviceRefused,
        "NoAnswer": NoAnswer,
        "PortError": PortError,
        "LocalFileError": LocalFileError,
        "UsageError": UsageError,
        "Stopped": Stopped,
    }
)

Device = _tolvane.Device
Entry = _tolvane.Entry
CardStatus = _tolvane.CardStatus
__version__ = _tolvane.__version__

from ._simulator import Simulator  # noqa: E402

__all__ = [
    "CardStatus",
    "Device",
    "DeviceRefused",
    "Entry",
    "Error",
    "LocalFileError",
    "NoAnswer",
    "PortError",
    "Simulator",
    "Stopped",
    "UsageError",
]
