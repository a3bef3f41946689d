"""Stopping a tool the tests started, with a deadline."""

import signal
import subprocess


def stop_process(proc, timeout, signum=signal.SIGTERM):
    """Sends signum (unless it has exited) and returns the exit status. One
    still running after timeout is killed and the test fails: left running,
    it would hold the output pipes of the test run, which would wait for it."""
    if proc.poll() is None:
        proc.send_signal(signum)
    try:
        return proc.wait(timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        raise AssertionError("%s did not stop within %.0f s of signal %d" % (proc.args, timeout, signum))
