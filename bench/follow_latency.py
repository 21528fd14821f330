"""How soon `qmx27session follow` shows a portion once its record is stored.

    follow_latency.py QMX27SESSION RECORDING [INTERVAL_MS]

Writes RECORDING's calls again into a new file, one record every INTERVAL_MS
(default 100), as the tap stores them: the file locked for writing, space
reserved ahead as zero bytes, each record stored but its first byte, then
that byte. Follows the new file meanwhile and prints, over the portions,
the median and the largest time from a ProcessData record's last store to
its line on follow's standard output.
"""
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time


def records(text):
    """The header, then each call's record (from one call comment to the next)."""
    lines = text.splitlines(keepends=True)
    starts = [i for i, line in enumerate(lines) if line.startswith("# ") and line[2:3].isdigit()]
    header = "".join(lines[: starts[0]])
    calls = ["".join(lines[a:b]) for a, b in zip(starts, starts[1:] + [len(lines)])]
    return header, calls


def main(tool, source, interval_ms=100):
    folder = tempfile.mkdtemp()
    try:
        return follow(tool, source, interval_ms, os.path.join(folder, "live.txt"))
    finally:
        shutil.rmtree(folder)


def follow(tool, source, interval_ms, path):
    with open(source, encoding="latin-1") as f:
        header, calls = records(f.read())
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_TRUNC, 0o644)
    fcntl.flock(fd, fcntl.LOCK_EX)
    os.pwrite(fd, b"\0" * (1 << 20), 0)
    os.pwrite(fd, header.encode("latin-1"), 0)
    follower = subprocess.Popen([tool, "follow", path, "--channels", "0"], stdout=subprocess.PIPE,
                                stdin=subprocess.DEVNULL)
    shown = {}

    def read():
        for line in follower.stdout:
            word = line.split(b" ", 1)[0].decode()
            if word.startswith("ProcessData."):
                shown[word] = time.monotonic()

    reader = threading.Thread(target=read)
    reader.start()
    time.sleep(0.3)
    stored = {}
    offset = len(header.encode("latin-1"))
    numbers = {}
    for record in calls:
        data = record.encode("latin-1")
        op = record.split(" QMX27_", 1)[1].split(" ", 1)[0]
        numbers[op] = numbers.get(op, 0) + 1
        os.pwrite(fd, data[1:], offset + 1)
        os.pwrite(fd, data[:1], offset)
        if op == "ProcessData":
            stored["ProcessData.%d" % numbers[op]] = time.monotonic()
        offset += len(data)
        time.sleep(interval_ms / 1000.0)
    time.sleep(0.5)
    os.ftruncate(fd, offset)
    os.close(fd)  # the lock goes with it: follow ends
    follower.wait(timeout=10)
    reader.join()
    waits = sorted((shown[k] - stored[k]) * 1000 for k in stored if k in shown)
    if len(waits) != len(stored):
        print("follow showed %d of %d portions" % (len(waits), len(stored)))
        return 1
    print("follow latency over %d portions, a record every %d ms: median %.1f ms, largest %.1f ms"
          % (len(waits), interval_ms, waits[len(waits) // 2], waits[-1]))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2], *(int(a) for a in sys.argv[3:])))
