"""Helpers shared by the Python benchmarks."""
import threading
import time


class PeakMemory:
    """Largest sum of VmRSS over a set of processes, sampled every 10 ms in a
    thread. Processes may be added to `pids` while it samples."""

    def __init__(self, pids=()):
        self.pids = list(pids)
        self.peak_kb = 0
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    @staticmethod
    def _rss_kb(pid):
        try:
            with open(f"/proc/{pid}/status") as status:
                for line in status:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        except OSError:
            pass
        return 0

    def _run(self):
        while not self._stop.is_set():
            self.peak_kb = max(self.peak_kb, sum(self._rss_kb(pid) for pid in list(self.pids)))
            time.sleep(0.01)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


# The head of every child script that measures one post step in a fresh
# process. `status(key)` is a size of /proc/self/status in bytes;
# `load_database(annot, results)` returns the run database's handle and the
# resident size after the load, and resets the load's high-water mark where
# the kernel allows, so that VmHWM read afterwards is the step's own peak.
STEP_SCRIPT_HEAD = """
import json, os, sys, time
import quilvane_core
def status(key):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(key):
                return int(line.split()[1]) * 1024
def load_database(annot, results):
    handle = quilvane_core.post_load_db(annot, results)
    loaded_rss = status("VmRSS:")
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass
    return handle, loaded_rss
"""


def step_script(body):
    """A child script: the shared head, then `body` (its arguments, the step
    and the JSON line of its figures)."""
    return STEP_SCRIPT_HEAD + body
