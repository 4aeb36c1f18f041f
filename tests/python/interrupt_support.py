"""The child side of the Ctrl-C tests: each case runs in a fresh interpreter
(the `interrupted` fixture) whose own process gets the signal.

`outcome(call, how, ...)` runs `call` on the main thread with one interrupt
armed and reports what the call raised and how long after the signal. A
SIGINT is sent to the process from another thread, which usually takes it
itself: the main thread, waiting in the module, is not woken by it and must
find the pending handler on its own. A setitimer handler that raises stands
for any handler that does.

Each sets the handler it relies on and puts back the one it found: a shell
starts a background job (`make test &`, `nohup make test &`) with SIGINT
ignored, its children inherit that, and Python then installs no SIGINT
handler, so a SIGINT sent to such a child would do nothing.
"""

import contextlib
import os
import signal
import threading
import time


class Raised(Exception):
    """What the raising setitimer handler raises."""


def watchdog(seconds: float = 30.0):
    """Ends the process with status 3 after `seconds`: a call that holds the
    interrupt for ever fails the test at once instead of at its time-out."""
    timer = threading.Timer(seconds, os._exit, (3,))
    timer.daemon = True
    timer.start()


def _raise(signum, frame):
    raise Raised()


@contextlib.contextmanager
def sigint_raises():
    """SIGINT raises KeyboardInterrupt on the main thread for the duration,
    whatever disposition the process inherited."""
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGINT, previous)


def outcome(call, how: str = "sigint", after: float | None = None, until=None) -> dict:
    """Runs `call()` with an interrupt sent `after` seconds from now, or as
    soon as `until()` holds (looked at every 2 ms).

    Answers {"raised": the exception's class name or None, "late": seconds
    from the signal to the call's end, "main": whether the call ran on the
    main thread, "value": repr of what it returned}.
    """
    assert threading.current_thread() is threading.main_thread()
    sent = []
    if how == "itimer":
        previous = signal.signal(signal.SIGALRM, _raise)
    done = threading.Event()

    def fire():
        if until is None:
            if done.wait(after):
                return
        else:
            while not until():
                if done.wait(0.002):
                    return
        sent.append(time.monotonic())
        if how == "sigint":
            os.kill(os.getpid(), signal.SIGINT)
        else:
            signal.setitimer(signal.ITIMER_REAL, 0.0001)

    result = {"raised": None, "value": None, "main": threading.current_thread() is threading.main_thread()}
    with sigint_raises() if how == "sigint" else contextlib.nullcontext():
        sender = threading.Thread(target=fire)
        sender.start()
        try:
            result["value"] = repr(call())
        except BaseException as e:
            result["raised"] = type(e).__name__
        ended = time.monotonic()
        done.set()
        sender.join()
    if how == "itimer":
        signal.setitimer(signal.ITIMER_REAL, 0)
        signal.signal(signal.SIGALRM, previous)
    result["late"] = ended - sent[0] if sent else None
    return result


def finish():
    """Ends the child at once, its output flushed: threads of the module or of
    the local servers may still wait on what the test left behind."""
    import sys

    sys.stdout.flush()
    os._exit(0)


# The start of a child that calls service access: the local servers of
# auth_support, and the helpers above.
SERVICES = """
import json, threading, time
import _zelknative._core as core
from auth_support import LocalServices, SilentServer
from interrupt_support import finish, outcome, watchdog
watchdog()
services = LocalServices(core)
"""

# The environment such a child needs.
SERVICES_ENV = {"ZELK_RUNTIME_CONFIG": None}
