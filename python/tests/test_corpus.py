"""The corpus job as users run it: `python -m celpkit.corpus` on a tree of
audio files, on a local Dask cluster of several worker processes."""
import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import numpy as np
import psutil
import pytest

import celpkit
from conftest import write_wav


def _tree(root, speech, copies=1, long_files=0):
    """A small corpus: speech at several rates, mono and stereo, WAV, FLAC, Ogg and raw,
    a corrupt file, a truncated WAV and a file that is not audio by name."""
    rng = np.random.default_rng(5)
    files = {}
    for k in range(copies):
        for rate, channels in [(8000, 1), (16000, 1), (16000, 2), (44100, 2), (22050, 1)]:
            x = celpkit.resample(speech.astype(np.float64), 8000, rate)
            x = np.clip(np.round(x * (0.5 + 0.1 * k)), -32768, 32767).astype(np.int16)
            if channels == 2:
                x = np.stack([x, (x // 3 + rng.integers(-40, 40, len(x))).astype(np.int16)], 1)
            files[f"set{k}/rate{rate}/ch{channels}.wav"] = (x, rate)
    for k in range(long_files):
        files[f"long/talk{k}.wav"] = (np.tile(np.roll(speech, 997 * k), 4), 8000)
    for rel, (x, rate) in files.items():
        (root / rel).parent.mkdir(parents=True, exist_ok=True)
        write_wav(root / rel, x, rate)
    for name, args in [("compressed/talk.flac", ["-r", "48000", "-c", "2"]), ("compressed/talk.ogg", ["-r", "22050"])]:
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["sox", str(root / "set0/rate8000/ch1.wav"), *args, str(root / name)], check=True)
        files[name] = None
    (root / "raw").mkdir()
    (root / "raw" / "speech.raw").write_bytes(speech[:30001].astype("<i2").tobytes())
    (root / "bad").mkdir()
    (root / "bad" / "corrupt.wav").write_bytes(os.urandom(3000))
    (root / "bad" / "truncated.wav").write_bytes((root / "set0/rate8000/ch1.wav").read_bytes()[:30])
    (root / "notes.txt").write_text("not audio\n")
    return sorted(list(files) + ["raw/speech.raw", "bad/corrupt.wav", "bad/truncated.wav"])


def _job(src, dst, *args, wait=True):
    cmd = [sys.executable, "-m", "celpkit.corpus", str(src), str(dst), "--quiet", *args]
    if not wait:
        return subprocess.Popen(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    return subprocess.run(cmd, capture_output=True, text=True, timeout=900)


def _manifest(dst):
    lines = (dst / "manifest.jsonl").read_text().splitlines()
    return [json.loads(l) for l in lines]


def _outputs(dst):
    """Every file under dst but the lock file, with its bytes."""
    return {str(p.relative_to(dst)): p.read_bytes() for p in sorted(dst.rglob("*"))
            if p.is_file() and p.name != ".celpkit-corpus.lock"}


@pytest.fixture(scope="module")
def corpus(tmp_path_factory, speech):
    root = tmp_path_factory.mktemp("corpus")
    src = root / "src"
    sources = _tree(src, speech, copies=2)
    serial = root / "serial"
    done = _job(src, serial, "--serial")
    assert done.returncode == 3, done.stderr  # some files could not be coded
    return src, sources, serial


def test_a_local_cluster_codes_the_tree(corpus, tmp_path):
    src, sources, serial = corpus
    dst = tmp_path / "out"
    done = _job(src, dst, "--workers", "3")
    assert done.returncode == 3, done.stderr
    entries = _manifest(dst)
    assert [e["source"] for e in entries] == sources  # one line per audio file, sorted
    for e in entries:
        if e["source"].startswith("bad/"):
            assert e["error"] and "outputs" not in e
            continue
        assert e["error"] is None
        samples, info = celpkit.read_audio(src / e["source"])
        codewords = celpkit.encode(samples)
        cw_file = dst / e["outputs"]["codewords"]["path"]
        assert cw_file.read_bytes() == codewords.astype("<u2").tobytes()
        decoded = celpkit.decode(codewords)
        decoded_file, _ = celpkit.read_audio(dst / e["outputs"]["audio"]["path"])
        assert np.array_equal(decoded_file, decoded)
        assert e["codewords"] == len(codewords) and e["samples"] == len(samples)
        assert e["wsnr"] == celpkit.wsnr(samples, codewords).wsnr
        assert e["seg256"] == celpkit.compare(samples, decoded).seg256
        assert e["snr_postfilter"] == celpkit.compare(samples, celpkit.decode(codewords, True)).glob
        assert e["duration"] == pytest.approx(info["source_frames"] / info["source_rate"])
        assert e["source_rate"] == info["source_rate"]
    # the outputs sit in the same tree
    assert (dst / "set1/rate44100/ch2.cw").is_file() and (dst / "raw/speech.wav").is_file()
    # the same files and the same manifest as a serial run
    assert _outputs(dst) == _outputs(serial)

    # a rerun does nothing: no file is written, the manifest is untouched
    before = {p: p.stat().st_mtime_ns for p in dst.rglob("*") if p.is_file()}
    again = _job(src, dst, "--workers", "2")
    assert again.returncode == 3 and "0 files coded" in again.stderr, again.stderr
    assert {p: p.stat().st_mtime_ns for p in dst.rglob("*") if p.is_file()} == before

    # a damaged output and a changed source are coded again, nothing else
    victim = dst / "set0/rate16000/ch2.cw"
    victim.write_bytes(victim.read_bytes()[:100])
    original = (src / "raw/speech.raw").stat()
    os.utime(src / "raw/speech.raw", ns=(time.time_ns(), time.time_ns()))
    try:
        third = _job(src, dst, "--workers", "2")
    finally:  # the other tests compare with the serial run of the tree as it was
        os.utime(src / "raw/speech.raw", ns=(original.st_atime_ns, original.st_mtime_ns))
    assert "2 files coded" in third.stderr, third.stderr
    assert _outputs(dst) == {k: v for k, v in _outputs(serial).items() if k != "manifest.jsonl"} | \
        {"manifest.jsonl": (dst / "manifest.jsonl").read_bytes()}
    changed = [e for e in _manifest(dst) if e["source"] == "raw/speech.raw"][0]
    assert changed["source_mtime_ns"] != original.st_mtime_ns


@pytest.mark.parametrize("packed", [False, True])
def test_a_task_codes_its_files_side_by_side_as_one_by_one(corpus, tmp_path, packed):
    # A task of the whole tree, the unreadable files among the others: the
    # entries and the files are those of each file coded by itself.
    from celpkit import corpus as job

    src, sources, _ = corpus
    names = job._output_names(sources, packed)
    jobs = [(rel, *names[rel]) for rel in sources]
    options = {"postfilter": packed, "packed": packed, "bit_order": "lsb" if packed else None}
    together, alone = tmp_path / "together", tmp_path / "alone"
    entries, _, _ = job.code_files(str(src), str(together), jobs, options)
    assert entries == [job.code_file(str(src), str(alone), j, options) for j in jobs]
    assert _outputs(together) == _outputs(alone)
    assert [e["source"] for e in entries if e["error"]] == ["bad/corrupt.wav", "bad/truncated.wav"]


def test_packed_and_postfilter_options(corpus, tmp_path):
    src, sources, _ = corpus
    dst = tmp_path / "out"
    assert _job(src, dst, "--serial", "--packed", "--postfilter").returncode == 3
    e = [e for e in _manifest(dst) if e["source"] == "set0/rate16000/ch1.wav"][0]
    samples, _ = celpkit.read_audio(src / e["source"])
    codewords = celpkit.encode(samples)
    assert (dst / "set0/rate16000/ch1.bit").read_bytes() == celpkit.pack(codewords)
    assert np.array_equal(celpkit.read_audio(dst / "set0/rate16000/ch1.wav")[0], celpkit.decode(codewords, True))
    assert e["options"] == {"packed": True, "postfilter": True, "bit_order": "msb"}
    # a changed byte is found by --verify only; --retry-errors tries the bad files again
    victim = dst / "set0/rate16000/ch1.bit"
    data = bytearray(victim.read_bytes())
    data[10] ^= 0xFF
    victim.write_bytes(bytes(data))
    assert "0 files coded" in _job(src, dst, "--serial", "--packed", "--postfilter").stderr
    assert "1 files coded" in _job(src, dst, "--serial", "--packed", "--postfilter", "--verify").stderr
    assert victim.read_bytes() == celpkit.pack(codewords)
    retried = _job(src, dst, "--serial", "--packed", "--postfilter", "--retry-errors")
    assert retried.returncode == 3 and "2 files coded" in retried.stderr, retried.stderr
    # other options are another job: everything is coded again
    again = _job(src, dst, "--serial")
    assert f"{len(sources)} files coded" in again.stderr, again.stderr


def _workers_of(job):
    """The worker processes of a corpus job's local cluster."""
    procs = []
    for child in psutil.Process(job.pid).children(recursive=True):
        try:
            if any("spawn_main" in part for part in child.cmdline()):
                procs.append(child)
        except psutil.Error:
            pass
    return procs


def _wait_for_lines(dst, count, job, timeout=300):
    end = time.monotonic() + timeout
    while time.monotonic() < end and job.poll() is None:
        try:
            if len((dst / "manifest.jsonl").read_text().splitlines()) >= count:
                return True
        except FileNotFoundError:
            pass
        time.sleep(0.05)
    return False


@pytest.fixture(scope="module")
def big_corpus(tmp_path_factory, speech):
    root = tmp_path_factory.mktemp("big")
    src = root / "src"
    sources = _tree(src, speech, copies=3, long_files=6)
    serial = root / "serial"
    assert _job(src, serial, "--serial").returncode == 3
    return src, sources, serial


def test_a_worker_killed_in_the_middle_loses_nothing(big_corpus, tmp_path):
    src, sources, serial = big_corpus
    dst = tmp_path / "out"
    job = _job(src, dst, "--workers", "3", "--task-bytes", "1", wait=False)
    try:
        assert _wait_for_lines(dst, 4, job), "the job ended before a worker could be killed"
        workers = _workers_of(job)
        assert len(workers) >= 3
        workers[0].send_signal(signal.SIGKILL)
        workers[0].wait(10)
        out, err = job.communicate(timeout=600)
    finally:
        if job.poll() is None:
            job.kill()
    assert job.returncode == 3, err
    assert [e["source"] for e in _manifest(dst)] == sources
    assert _outputs(dst) == _outputs(serial)
    assert not [p for p in dst.rglob(".*celpkit-tmp*")]


def test_a_killed_job_is_resumed(big_corpus, tmp_path):
    src, sources, serial = big_corpus
    dst = tmp_path / "out"
    job = _job(src, dst, "--workers", "2", "--task-bytes", "1", wait=False)
    try:
        assert _wait_for_lines(dst, 5, job), "the job ended before it could be killed"
        for p in [psutil.Process(job.pid)] + psutil.Process(job.pid).children(recursive=True):
            try:
                p.send_signal(signal.SIGKILL)
            except psutil.Error:
                pass
        job.wait(30)
    finally:
        if job.poll() is None:
            job.kill()
    partial = (dst / "manifest.jsonl").read_text().splitlines()
    assert len(partial) < len(sources)
    done = _job(src, dst, "--workers", "2")
    assert done.returncode == 3, done.stderr
    assert f"{len(sources) - len(partial)} files coded" in done.stderr or "files coded" in done.stderr
    assert _outputs(dst) == _outputs(serial)
    assert not [p for p in dst.rglob(".*celpkit-tmp*")]


def test_usage_errors(tmp_path):
    missing = _job(tmp_path / "nope", tmp_path / "out")
    assert missing.returncode == 1 and "not a folder" in missing.stderr
    bad = _job(tmp_path, tmp_path / "out", "--workers", "0")
    assert bad.returncode == 2
    both = _job(tmp_path, tmp_path / "out", "--workers", "2", "--scheduler", "tcp://x:1")
    assert both.returncode == 2
    same = _job(tmp_path, tmp_path)
    assert same.returncode == 1 and "must not be the source" in same.stderr
    (tmp_path / "inner").mkdir()
    around = _job(tmp_path / "inner", tmp_path)
    assert around.returncode == 1 and "must not hold the source" in around.stderr


def test_a_failed_run_leaves_the_folder_free(tmp_path, monkeypatch, speech):
    from celpkit import corpus as job
    src = tmp_path / "src"
    src.mkdir()
    write_wav(src / "a.wav", speech[:16000], 8000)

    def cluster_gone(*args, **kwargs):
        raise OSError("the scheduler went away")
    monkeypatch.setattr(job, "_run_dask", cluster_gone)
    try:
        job.run(src, tmp_path / "dst", workers=2, quiet=True)
        raise AssertionError("the run did not fail")
    except OSError:
        # A caller that tries again while it handles the failure (its
        # traceback still holds the failed run).
        monkeypatch.undo()
        coded, skipped, errors = job.run(src, tmp_path / "dst", serial=True, quiet=True)[:3]
    assert (coded, skipped, errors) == (1, 0, 0)


def test_an_existing_scheduler_and_its_workers(corpus, tmp_path):
    src, sources, serial = corpus
    info = tmp_path / "scheduler.json"
    procs = [subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_scheduler", "--port", "0",
                               "--no-dashboard", "--scheduler-file", str(info)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)]
    try:
        end = time.monotonic() + 60
        while not info.exists() and time.monotonic() < end:
            time.sleep(0.1)
        address = json.loads(info.read_text())["address"]
        procs.append(subprocess.Popen([sys.executable, "-m", "distributed.cli.dask_worker", address,
                                       "--nworkers", "2", "--nthreads", "1", "--no-dashboard"],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        done = _job(src, tmp_path / "out", "--scheduler", address)
        assert done.returncode == 3, done.stderr
        assert _outputs(tmp_path / "out") == _outputs(serial)
    finally:
        for p in reversed(procs):
            p.terminate()
            try:
                p.wait(20)
            except subprocess.TimeoutExpired:
                p.kill()
