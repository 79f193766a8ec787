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
