"""Installed into the sanitizer run's virtual environment (with a .pth file
that imports it), so that every Python process of the run, the test session
and each interpreter the tests start, checks for leaks while it is still
whole.

At exit, before the interpreter tears itself down, it asks LeakSanitizer for
every block that nothing points to any more, has the report written to
<CAMERA_API_SANITIZER_LOGS>/live.<pid> and leaves checked.<pid> there. The
interpreter's own teardown leaks much on purpose; what is unreachable before
it is a leak. The report after teardown still goes to the sanitizer's
log_path."""
import atexit
import ctypes
import os

_LOGS = os.environ.get("CAMERA_API_SANITIZER_LOGS")
_MARK = "CAMERA_API_SANITIZER_HOOKED"


def _check(runtime=ctypes.CDLL(None)):
    runtime.__sanitizer_set_report_path(os.path.join(_LOGS, "live").encode())
    runtime.__lsan_do_recoverable_leak_check()
    runtime.__sanitizer_set_report_path(os.path.join(_LOGS, "exit").encode())
    # LeakSanitizer writes nothing where it finds nothing: say the check ran.
    open(os.path.join(_LOGS, "checked.%d" % os.getpid()), "w").close()


# Once a process: a sub-interpreter runs this file too, and a foreign call at
# exit from a second interpreter hangs the process. The environment is the
# process's, so the pid tells the main interpreter from the others, and a
# child process, which inherits the mark, from its parent.
if _LOGS and os.environ.get(_MARK) != str(os.getpid()):
    os.environ[_MARK] = str(os.getpid())
    atexit.register(_check)
