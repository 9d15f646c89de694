"""What the tests of the Windows build under wine share: the wine programs,
the checks and their summary, free ports and stopping a server."""

import shutil
import signal
import socket
import subprocess
from pathlib import Path

# Debian's wine64 keeps its loader and server out of PATH.
WINE = "/usr/lib/wine/wine64" if Path("/usr/lib/wine/wine64").exists() else shutil.which("wine64")
WINESERVER = "/usr/lib/wine/wineserver" if Path("/usr/lib/wine/wineserver").exists() else shutil.which("wineserver")

failures = []


def check(ok, what):
    """Prints one check's line and remembers a failed one; answers `ok`."""
    print(("ok   " if ok else "FEJL ") + what)
    if not ok:
        failures.append(what)
    return ok


def summary():
    """The exit status of the whole run, after a list of what failed."""
    if failures:
        print("\n%d fejl:" % len(failures))
        for f in failures:
            print("  " + f)
        return 1
    print("\nalt i orden")
    return 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(proc, seconds=30):
    """Stops a server by Ctrl+C through its console (wine turns SIGINT into
    CTRL_C_EVENT), killing it when it has not ended after `seconds`; its exit
    status."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
    try:
        return proc.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        return proc.wait()
