"""Speed of the Python package beside the C interface, and of the corpus job
with N local workers beside one worker; run by bench/python (see there).

    python3 bench/python_bench.py codec LIBCELPKIT_SO [SECONDS]
    python3 bench/python_bench.py corpus [WORKERS,...] [FILES] [SECONDS_PER_FILE]

codec: celpkit.encode/decode on one long array against the C functions
celpkit_encoder_encode/celpkit_decoder_decode called directly (ctypes, one
call over the whole array), alternating, best of seven each.
corpus: the corpus job on a synthetic tree, coding time (after the cluster
is up) for each number of workers; throughput relative to one worker; and
beside each, the same files coded by as many plain processes without Dask,
which shows how far the machine itself scales.
"""
import ctypes
import json
import os
import subprocess
import sys
import tempfile
import time
import wave
from pathlib import Path

import numpy as np

import celpkit

REPO = Path(__file__).resolve().parents[1]


def speech_seconds(seconds):
    s = np.fromfile(REPO / "tests/fixtures/speech.raw", dtype="<i2")
    n = int(seconds * 8000)
    reps = -(-n // len(s))
    return np.concatenate([np.roll(s, 1237 * k) for k in range(reps)])[:n]


def bench_codec(lib_path, seconds):
    lib = ctypes.CDLL(lib_path)
    lib.celpkit_encoder_create.restype = ctypes.c_void_p
    lib.celpkit_decoder_create.restype = ctypes.c_void_p
    lib.celpkit_encoder_encode.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
    lib.celpkit_decoder_decode.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                                           ctypes.c_void_p]
    lib.celpkit_encoder_destroy.argtypes = [ctypes.c_void_p]
    lib.celpkit_decoder_destroy.argtypes = [ctypes.c_void_p]
    for f in ("celpkit_encoder_size", "celpkit_decoder_size"):
        getattr(lib, f).restype = ctypes.c_size_t
    lib.celpkit_encoder_init.argtypes = [ctypes.c_void_p]
    lib.celpkit_decoder_init.argtypes = [ctypes.c_void_p, ctypes.c_int]

    def aligned(size):
        """64-byte aligned storage, as the Python module keeps its records."""
        buf = np.zeros(size + 64, np.uint8)
        offset = (-buf.ctypes.data) % 64
        return buf, buf.ctypes.data + offset

    x = speech_seconds(seconds)
    x = x[: len(x) // 5 * 5]
    codewords = celpkit.encode(x)

    def c_encode():
        e = lib.celpkit_encoder_create()
        out = np.empty(len(x) // 5, np.uint16)
        assert lib.celpkit_encoder_encode(e, x.ctypes.data, len(out), out.ctypes.data) == 0
        lib.celpkit_encoder_destroy(e)
        return out

    def c_encode_aligned():
        keep, e = aligned(lib.celpkit_encoder_size())
        assert lib.celpkit_encoder_init(e) == 0
        out = np.empty(len(x) // 5, np.uint16)
        assert lib.celpkit_encoder_encode(e, x.ctypes.data, len(out), out.ctypes.data) == 0
        return out

    def c_decode_aligned(postfilter):
        keep, d = aligned(lib.celpkit_decoder_size())
        assert lib.celpkit_decoder_init(d, postfilter) == 0
        out = np.empty(5 * len(codewords), np.int16)
        assert lib.celpkit_decoder_decode(d, codewords.ctypes.data, len(codewords), out.ctypes.data, None) == 0
        return out

    def c_decode(postfilter):
        d = lib.celpkit_decoder_create(postfilter)
        out = np.empty(5 * len(codewords), np.int16)
        assert lib.celpkit_decoder_decode(d, codewords.ctypes.data, len(codewords), out.ctypes.data, None) == 0
        lib.celpkit_decoder_destroy(d)
        return out

    cases = {
        "encode": (lambda: celpkit.encode(x), c_encode, c_encode_aligned),
        "decode": (lambda: celpkit.decode(codewords), lambda: c_decode(0), lambda: c_decode_aligned(0)),
        "decode --postfilter": (lambda: celpkit.decode(codewords, postfilter=True), lambda: c_decode(1),
                                lambda: c_decode_aligned(1)),
    }
    print(f"codec, {seconds:.0f} s of 8 kHz speech, best of 7, alternating; C: one call of the C "
          "interface on a record from _create (malloc), and on one in 64-byte aligned storage:")
    for name, (py, c, ca) in cases.items():
        assert np.array_equal(py(), c()) and np.array_equal(py(), ca())  # the same bits
        tp, tc, ta = [], [], []
        for _ in range(7):
            for f, times in ((py, tp), (c, tc), (ca, ta)):
                t = time.perf_counter(); f(); times.append(time.perf_counter() - t)
        p, c1, c2 = min(tp), min(tc), min(ta)
        print(f"  {name:20s} Python {p:6.3f} s  C {c1:6.3f} s  C aligned {c2:6.3f} s   "
              f"Python/C {p / c1:5.3f}  Python/C aligned {p / c2:5.3f}   ({seconds / p:4.0f} x real time)")


def write_tree(root, files, seconds):
    x = speech_seconds(files * seconds)
    per = int(seconds * 8000)
    for k in range(files):
        p = root / f"d{k % 8}" / f"f{k:04d}.wav"
        p.parent.mkdir(parents=True, exist_ok=True)
        with wave.open(str(p), "wb") as w:
            w.setnchannels(1)
            w.setsampwidth(2)
            w.setframerate(8000)
            w.writeframes(x[k * per:(k + 1) * per].astype("<i2").tobytes())


_PLAIN_WORKER = """
import os, sys, time
from celpkit import corpus
src, dst, start, k, n = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
sources = corpus._scan(src, dst)
names = corpus._output_names(sources, False)
sizes = {rel: os.path.getsize(os.path.join(src, rel)) for rel in sources}
jobs = [(rel,) + names[rel] for rel in sources][k::n]
# Tasks of the size the job gives its tasks with n workers.
per_task = max(1 << 16, min(4 << 20, sum(sizes.values()) // (16 * n) + 1))
options = {"postfilter": False, "packed": False, "bit_order": None}
time.sleep(max(0.0, start - time.time()))
for task in corpus._group(jobs, sizes, per_task, 256):
    corpus.code_files(src, dst, task, options)
print(time.time())
"""


def plain_processes(src, dst, n):
    """The machine's own ceiling: n plain processes started together, each
    coding every n-th file in tasks as the job's workers do, without Dask;
    returns the seconds until the last one is done."""
    start = time.time() + 3.0
    procs = [subprocess.Popen([sys.executable, "-c", _PLAIN_WORKER, str(src), str(dst), str(start), str(k), str(n)],
                              stdout=subprocess.PIPE, text=True) for k in range(n)]
    ends = []
    for p in procs:
        out, _ = p.communicate()
        assert p.returncode == 0
        ends.append(float(out.split()[-1]))
    return max(ends) - start


def bench_corpus(worker_counts, files, seconds):
    with tempfile.TemporaryDirectory() as tmp:
        src = Path(tmp) / "src"
        write_tree(src, files, seconds)
        audio = files * seconds
        print(f"corpus job, {files} files of {seconds:.0f} s (8 kHz WAV), {audio / 60:.0f} min of audio; "
              "coding time after the cluster is up:")
        base = plain_base = None
        for n in worker_counts:
            dst = Path(tmp) / f"dst{n}"
            done = subprocess.run([sys.executable, "-m", "celpkit.corpus", str(src), str(dst), "--workers", str(n),
                                   "--quiet"], capture_output=True, text=True)
            assert done.returncode == 0, done.stderr
            tail = done.stderr.split("coding took ")[1]
            coding = float(tail.split(" s")[0])
            task_wall = float(tail.split("the tasks ")[1].split(" s")[0])
            cpu = float(tail.split("(")[1].split(" s")[0])
            rate = audio / coding
            if n == 1:
                base = rate
            rel = rate / base if base else float("nan")
            # busy: the share of the N workers' time spent in tasks (the job's
            # own scheduling); cpu: the share of the tasks' time they got a
            # processor (what the rest of the machine left them).
            print(f"  {n:3d} workers  {coding:7.2f} s  {rate:6.0f} x real time  {rel:6.2f} x one worker"
                  f"  ({rel / n:4.2f} of linear)  busy {task_wall / (n * coding):4.2f}  cpu {cpu / task_wall:4.2f}"
                  f"  load {os.getloadavg()[0]:5.1f}")
            # Beside it, n plain processes on the same files: how far the
            # machine itself scales with n busy cores (clock, caches, memory,
            # the rest of its load); the job can do no better than that.
            plain = plain_processes(src, Path(tmp) / f"plain{n}", n)
            plain_rate = audio / plain
            if n == 1:
                plain_base = plain_rate
            plain_rel = plain_rate / plain_base
            print(f"  {'':3s} plain processes {plain:7.2f} s  {plain_rate:6.0f} x real time  {plain_rel:6.2f} x one"
                  f"  ({plain_rel / n:4.2f} of linear); the job {rate / plain_rate:4.2f} of them"
                  f"  load {os.getloadavg()[0]:5.1f}")
            if n > worker_counts[0]:
                ref = (Path(tmp) / f"dst{worker_counts[0]}" / "manifest.jsonl").read_bytes()
                assert (dst / "manifest.jsonl").read_bytes() == ref


def main(argv):
    if argv[1] == "codec":
        bench_codec(argv[2], float(argv[3]) if len(argv) > 3 else 600)
    elif argv[1] == "corpus":
        counts = [int(n) for n in (argv[2] if len(argv) > 2 else "1,2,4,8").split(",")]
        bench_corpus(counts, int(argv[3]) if len(argv) > 3 else 96, float(argv[4]) if len(argv) > 4 else 30)
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
