"""Codes a whole corpus of audio files through the codec on a Dask cluster.

    python3 -m celpkit.corpus SRC DST [--scheduler ADDRESS | --workers N] [--postfilter] [--packed]

Every audio file under SRC (by its name: .wav .flac .ogg .opus .aiff .au
.caf .w64 ... and headerless .raw/.pcm/.s16) is read as the ``celpkit``
program reads it (mixed to mono, resampled to 8 kHz, 16 bits), encoded,
decoded with and without the postfilter and rated. Under DST, in the same
tree, it writes for ``a/b/talk.flac``:

* ``a/b/talk.cw`` the codewords (16-bit little-endian words), or with
  ``--packed`` ``a/b/talk.bit`` (four codewords in five octets);
* ``a/b/talk.wav`` the decoded speech, 8 kHz 16-bit mono WAV (through the
  postfilter with ``--postfilter``);
* one line of ``manifest.jsonl`` (JSON, keys sorted, lines sorted by
  source): duration (s), codeword count, WSNR, SNR and SEG256 without and
  with the postfilter, size and SHA-256 of each output; or, for a file that
  could not be coded, the error.

(Two sources with the same name but for the extension in one folder keep
their extension: ``talk.flac.cw``, ``talk.flac.wav``.)

Every output is written to a temporary file beside it and renamed into place
when complete. The manifest is written by this process alone, one line per
finished file as it finishes, and rewritten sorted at the end. A rerun skips
every file whose manifest line matches the source (size, modification time,
options) and whose outputs are there with the recorded sizes (``--verify``:
and checksums); files recorded as errors are tried again only with
``--retry-errors``. A worker that dies loses nothing: the scheduler gives
its tasks to other workers, and a file that kills workers again and again is
recorded as an error. Results do not depend on the workers: a run with many
workers, one with a worker killed and a serial run (``--serial``) write the
same files and the same manifest.

Exit status: 0 when every file is coded, 3 when the manifest records files
that could not be coded, 1 when the job itself failed (files that the
cluster failed to code, for example when the scheduler went away, are not
recorded as errors: a rerun codes them), 2 for bad usage.
"""
import argparse
import errno
import fcntl
import hashlib
import io
import json
import os
import sys
import time
import wave
import warnings

import celpkit
from celpkit._files import TEMP_MARK, write_atomically

MANIFEST = "manifest.jsonl"
LOCK = ".celpkit-corpus.lock"

# Names that libsndfile reads (by content; the name only selects the file),
# and the headerless names.
AUDIO_EXTENSIONS = frozenset("""
    wav wave bwf rf64 w64 flac ogg oga opus aif aiff aifc au snd caf sf ircam voc
    avr htk mat4 mat5 mat pvf xi nist sph sd2 wve paf fap svx 8svx iff mpc sds mp3
    raw pcm s16
""".split())


def _is_audio(name):
    ext = name.rsplit(".", 1)[-1].lower() if "." in name else ""
    return ext in AUDIO_EXTENSIONS


# ---------------------------------------------------------------------------
# Work done on the workers

def _wav_bytes(samples):
    buf = io.BytesIO()
    with wave.open(buf, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(celpkit.SAMPLE_RATE)
        w.writeframes(samples.astype("<i2").tobytes())
    return buf.getvalue()


def _output(dst, rel, data):
    write_atomically(os.path.join(dst, rel), data, make_folder=True)
    return {"path": rel, "bytes": len(data), "sha256": hashlib.sha256(data).hexdigest()}


def _figure(x):
    return None if x is None else float(x)


def _read_source(src, rel, entry):
    """The source's samples and facts; its size and time go into entry."""
    path = os.path.join(src, rel)
    st = os.stat(path)
    entry["source_bytes"] = st.st_size
    entry["source_mtime_ns"] = st.st_mtime_ns
    return celpkit.read_audio(path)


def _complete_entry(dst, job, entry, samples, info, codewords, plain, filtered, rating, options):
    """Writes the file's outputs and fills in its entry from its coding."""
    _, codeword_rel, audio_rel = job
    c0 = celpkit.compare(samples, plain)
    c1 = celpkit.compare(samples, filtered)
    if options["packed"]:
        cw_data = celpkit.pack(codewords, options["bit_order"])
    else:
        cw_data = codewords.astype("<u2").tobytes()
    audio = filtered if options["postfilter"] else plain
    entry.update({
        "duration": info["source_frames"] / info["source_rate"] if info["source_rate"] else 0.0,
        "source_rate": info["source_rate"],
        "source_channels": info["source_channels"],
        "source_format": info["source_format"],
        "samples": int(len(samples)),
        "clipped": int(info["clipped"]),
        "codewords": int(len(codewords)),
        "wsnr": rating.wsnr,
        "counted_vectors": rating.counted,
        "snr": _figure(c0.glob), "seg256": c0.seg256, "compare_status": c0.status,
        "snr_postfilter": _figure(c1.glob), "seg256_postfilter": c1.seg256,
        "compare_status_postfilter": c1.status,
        "outputs": {"codewords": _output(dst, codeword_rel, cw_data),
                    "audio": _output(dst, audio_rel, _wav_bytes(audio))},
        "error": None,
    })
    json.dumps(entry, allow_nan=False)
    return entry


def _error_entry(entry, e):
    message = " ".join(str(e).split()) or type(e).__name__
    entry = {k: entry[k] for k in ("source", "options", "source_bytes", "source_mtime_ns") if k in entry}
    entry["error"] = f"{type(e).__name__}: {message}"
    return entry


def code_file(src, dst, job, options):
    """Codes one file; returns its manifest entry (never raises for a bad file)."""
    entry = {"source": job[0], "options": options}
    try:
        samples, info = _read_source(src, job[0], entry)
        codewords = celpkit.encode(samples)
        plain = celpkit.decode(codewords)
        filtered = celpkit.decode(codewords, postfilter=True)
        rating = celpkit.wsnr(samples, codewords)
        return _complete_entry(dst, job, entry, samples, info, codewords, plain, filtered, rating, options)
    except Exception as e:  # a bad file is recorded, never the end of the job
        return _error_entry(entry, e)


def _code_together(src, dst, jobs, options):
    """Codes the files of a task side by side (encode_many, decode_many,
    wsnr_many: the same codewords, samples and figures as file by file, in
    a fraction of the time for short files); returns their entries in order.
    A file that cannot be read is recorded as an error and the others go on;
    should the coding of the readable ones fail as a whole, they are coded
    one by one, so that each failure is recorded against its own file."""
    entries = [None] * len(jobs)
    readable = []
    for i, job in enumerate(jobs):
        entry = {"source": job[0], "options": options}
        try:
            samples, info = _read_source(src, job[0], entry)
            readable.append((i, job, entry, samples, info))
        except Exception as e:
            entries[i] = _error_entry(entry, e)
    if not readable:
        return entries
    try:
        signals = [r[3] for r in readable]
        codewords = celpkit.encode_many(signals)
        plain = celpkit.decode_many(codewords)
        filtered = celpkit.decode_many(codewords, postfilter=True)
        ratings = celpkit.wsnr_many(signals, codewords)
    except Exception:
        for i, job, _, _, _ in readable:
            entries[i] = code_file(src, dst, job, options)
        return entries
    for k, (i, job, entry, samples, info) in enumerate(readable):
        try:
            entries[i] = _complete_entry(dst, job, entry, samples, info, codewords[k], plain[k], filtered[k],
                                         ratings[k], options)
        except Exception as e:
            entries[i] = _error_entry(entry, e)
    return entries


def code_files(src, dst, jobs, options):
    """One task: several files, coded side by side. Returns their manifest
    entries, and the task's processor and wall-clock seconds."""
    cpu, wall = time.thread_time(), time.monotonic()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", celpkit.ClippingWarning)
        entries = _code_together(src, dst, jobs, options) if len(jobs) > 1 else \
            [code_file(src, dst, job, options) for job in jobs]
    return entries, time.thread_time() - cpu, time.monotonic() - wall


# ---------------------------------------------------------------------------
# The driver

class UsageError(Exception):
    pass


class JobFailed(Exception):
    pass


def _scan(src, dst):
    """Relative paths (with /) of the audio files under src, sorted."""
    found = []
    dst_real = os.path.realpath(dst)
    for root, dirs, files in os.walk(src):
        dirs[:] = sorted(d for d in dirs if os.path.realpath(os.path.join(root, d)) != dst_real)
        for name in sorted(files):
            if _is_audio(name) and not name.startswith(".") and os.path.isfile(os.path.join(root, name)):
                found.append(os.path.relpath(os.path.join(root, name), src).replace(os.sep, "/"))
    return sorted(found)


def _output_names(sources, packed):
    """source -> (codeword file, audio file), relative to DST."""
    by_stem = {}
    for rel in sources:
        by_stem.setdefault(rel.rsplit(".", 1)[0] if "." in rel.rsplit("/", 1)[-1] else rel, []).append(rel)
    cw_ext = ".bit" if packed else ".cw"
    names = {}
    for stem, rels in by_stem.items():
        for rel in rels:
            base = stem if len(rels) == 1 else rel
            names[rel] = (base + cw_ext, base + ".wav")
    return names


def _read_manifest(path):
    entries, damaged = {}, 0
    try:
        with open(path, "r", encoding="utf-8") as f:
            for line in f:
                try:
                    e = json.loads(line)
                    entries[e["source"]] = e
                except (ValueError, KeyError, TypeError):
                    damaged += 1
    except FileNotFoundError:
        pass
    return entries, damaged


def _line(entry):
    return json.dumps(entry, sort_keys=True, allow_nan=False) + "\n"


def _write_manifest(path, entries):
    data = "".join(_line(entries[k]) for k in sorted(entries)).encode("utf-8")
    write_atomically(path, data)


def _sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for chunk in iter(lambda: f.read(1 << 20), b""):
            h.update(chunk)
    return h.hexdigest()


def _is_done(entry, src, dst, rel, names, options, verify, retry_errors):
    if entry is None or entry.get("options") != options:
        return False
    try:
        st = os.stat(os.path.join(src, rel))
    except OSError:
        return False
    if entry.get("source_bytes") != st.st_size or entry.get("source_mtime_ns") != st.st_mtime_ns:
        return False
    if entry.get("error") is not None:
        return not retry_errors
    outputs = entry.get("outputs") or {}
    expected = {"codewords": names[0], "audio": names[1]}
    for key, rel_out in expected.items():
        out = outputs.get(key)
        if not out or out.get("path") != rel_out:
            return False
        path = os.path.join(dst, rel_out)
        try:
            if os.stat(path).st_size != out.get("bytes"):
                return False
        except OSError:
            return False
        if verify and _sha256(path) != out.get("sha256"):
            return False
    return True


def _group(jobs, sizes, task_bytes, max_files):
    """Consecutive files into tasks of about task_bytes of source each; a
    file of that size or more is a task of its own."""
    tasks, current, current_bytes = [], [], 0
    for job in jobs:
        size = sizes[job[0]]
        if current and (current_bytes + size > task_bytes or len(current) >= max_files):
            tasks.append(current)
            current, current_bytes = [], 0
        current.append(job)
        current_bytes += size
    if current:
        tasks.append(current)
    return tasks


def _remove_stale_temporaries(dst, folders):
    for folder in folders:
        try:
            names = os.listdir(os.path.join(dst, folder))
        except OSError:
            continue
        for name in names:
            if TEMP_MARK in name and name.startswith("."):
                try:
                    os.unlink(os.path.join(dst, folder, name))
                except OSError:
                    pass


class _Progress:
    def __init__(self, total, quiet):
        self.total, self.done, self.errors, self.quiet = total, 0, 0, quiet
        self.last = 0.0
        self.start = time.monotonic()

    def add(self, entries):
        self.done += len(entries)
        self.errors += sum(1 for e in entries if e.get("error") is not None)
        now = time.monotonic()
        if not self.quiet and (now - self.last > 2 or self.done == self.total):
            self.last = now
            print(f"celpkit.corpus: {self.done}/{self.total} files coded, {self.errors} errors, "
                  f"{now - self.start:.1f} s", file=sys.stderr, flush=True)


def _run_serial(src, dst, tasks, options, record):
    start = time.monotonic()
    for task in tasks:
        record(code_files(src, dst, task, options))
    return time.monotonic() - start


def _run_dask(src, dst, tasks_for, options, record, scheduler, workers, quiet, unfinished, cause):
    import logging

    import dask
    from distributed import Client, LocalCluster, as_completed
    from distributed.scheduler import KilledWorker

    if scheduler:
        client = Client(scheduler)
        cluster = None
    else:
        # The workers' statistical profiler samples every thread's stack a
        # hundred times a second; the job's own workers go without it (a few
        # per cent of their time).
        with dask.config.set({"distributed.worker.profile.enabled": False}):
            cluster = LocalCluster(n_workers=workers, threads_per_worker=1, processes=True,
                                   dashboard_address=":0", silence_logs=logging.ERROR if quiet else logging.WARNING)
        client = Client(cluster)
    try:
        if cluster is None:
            # Workers of a shared cluster may still be arriving: wait for one,
            # then until their number holds for a few seconds (at most 30).
            client.wait_for_workers(1)
            workers, steady, end = 0, time.monotonic(), time.monotonic() + 30
            while time.monotonic() < end and time.monotonic() - steady < 3:
                now = sum(client.nthreads().values())
                if now != workers:
                    workers, steady = now, time.monotonic()
                time.sleep(0.5)
        # Every worker there now loads the package before the clock starts
        # (a worker that cannot is named here rather than by every task).
        try:
            client.run(_worker_ready)
        except Exception as e:
            raise JobFailed(f"a worker cannot run the job: {type(e).__name__}: {' '.join(str(e).split())}") from None
        tasks = tasks_for(workers)
        start = time.monotonic()
        futures = {}
        for task in tasks:
            f = client.submit(code_files, src, dst, task, options, pure=False)
            futures[f] = task
        pending = as_completed(list(futures))
        for future in pending:
            task = futures.pop(future)
            try:
                record(future.result())
            except KilledWorker:
                if len(task) > 1:
                    # One of these files may kill workers: try each on its own.
                    for job in task:
                        f = client.submit(code_files, src, dst, [job], options, pure=False)
                        futures[f] = [job]
                        pending.add(f)
                else:
                    record(([_failed(src, task[0], options,
                                     "the workers coding this file died again and again")], 0.0, 0.0))
            except Exception as e:
                # The cluster failed, not the files: they are left for a rerun.
                unfinished.extend(job[0] for job in task)
                cause[0] = f"{type(e).__name__}: {' '.join(str(e).split())}"
            future.release()
        return time.monotonic() - start
    finally:
        client.close()
        if cluster is not None:
            cluster.close()


def _worker_ready():
    import celpkit.corpus  # noqa: F401  (what the tasks will need)
    return celpkit.__version__


def _failed(src, job, options, message):
    entry = {"source": job[0], "options": options, "error": " ".join(message.split())}
    try:
        st = os.stat(os.path.join(src, job[0]))
        entry["source_bytes"], entry["source_mtime_ns"] = st.st_size, st.st_mtime_ns
    except OSError:
        pass
    return entry


def run(src, dst, *, scheduler=None, workers=None, postfilter=False, packed=False, bit_order="msb",
        serial=False, verify=False, retry_errors=False, task_bytes=4 << 20, max_files=256, quiet=False):
    """Codes the corpus; returns (files coded now, files skipped, files with
    errors in the manifest, seconds of coding once the workers were there,
    processor seconds and wall-clock seconds the tasks took together)."""
    src = os.path.abspath(src)
    dst = os.path.abspath(dst)
    if not os.path.isdir(src):
        raise UsageError(f"{src}: not a folder")
    if os.path.realpath(src) == os.path.realpath(dst):
        raise UsageError(f"{dst}: the destination must not be the source folder")
    if os.path.commonpath([os.path.realpath(src), os.path.realpath(dst)]) == os.path.realpath(dst):
        # outputs could land on sources
        raise UsageError(f"{dst}: the destination must not hold the source folder {src}")
    os.makedirs(dst, exist_ok=True)
    lock = open(os.path.join(dst, LOCK), "a")
    try:
        fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
    except OSError as e:
        if e.errno in (errno.EAGAIN, errno.EACCES):
            raise UsageError(f"{dst}: another corpus job is writing here") from None
        raise
    try:
        options = {"postfilter": bool(postfilter), "packed": bool(packed),
                   "bit_order": bit_order if packed else None}
        manifest_path = os.path.join(dst, MANIFEST)
        entries, damaged = _read_manifest(manifest_path)
        sources = _scan(src, dst)
        names = _output_names(sources, packed)
        jobs, kept = [], {}
        for rel in sources:
            if _is_done(entries.get(rel), src, dst, rel, names[rel], options, verify, retry_errors):
                kept[rel] = entries[rel]
            else:
                jobs.append((rel, names[rel][0], names[rel][1]))
        skipped = len(kept)
        seconds, usage = 0.0, [0.0, 0.0]
        if jobs or damaged or len(kept) != len(entries):
            _write_manifest(manifest_path, kept)
        if jobs:
            sizes = {}
            for rel, _, _ in jobs:
                try:
                    sizes[rel] = os.stat(os.path.join(src, rel)).st_size
                except OSError:
                    sizes[rel] = 0
            total = sum(sizes.values())
            usage = [0.0, 0.0]  # processor and wall-clock seconds of the tasks
            unfinished, cause = [], [None]

            def tasks_for(n):
                # At least about sixteen tasks a worker, so that the load stays
                # even to the end (a task of a second or more costs the scheduler
                # little).
                per_task = max(1 << 16, min(task_bytes, total // (16 * max(1, n)) + 1))
                tasks = _group(jobs, sizes, per_task, max_files)
                # The biggest first, so that the last tasks to run are short ones
                # and no worker waits long for another at the end.
                tasks.sort(key=lambda task: -sum(sizes[job[0]] for job in task))
                return tasks
            progress = _Progress(len(jobs), quiet)
            with open(manifest_path, "a", encoding="utf-8") as manifest:
                def record(result):
                    results, cpu, wall = result
                    usage[0] += cpu
                    usage[1] += wall
                    for e in results:
                        kept[e["source"]] = e
                        manifest.write(_line(e))
                    manifest.flush()
                    os.fsync(manifest.fileno())
                    progress.add(results)

                if serial:
                    seconds = _run_serial(src, dst, tasks_for(1), options, record)
                else:
                    seconds = _run_dask(src, dst, tasks_for, options, record, scheduler,
                                        workers or os.cpu_count() or 1, quiet, unfinished, cause)
            _write_manifest(manifest_path, kept)
            _remove_stale_temporaries(dst, sorted({os.path.dirname(j[1]) for j in jobs}))
            if unfinished:
                raise JobFailed(f"{len(unfinished)} files not coded because the cluster failed ({cause[0]}); "
                                "a rerun codes them")
        errors = sum(1 for e in kept.values() if e.get("error") is not None)
        return len(jobs), skipped, errors, seconds, usage[0], usage[1]
    finally:
        lock.close()  # also when the job fails: the folder is free again


def main(argv=None):
    parser = argparse.ArgumentParser(
        prog="python3 -m celpkit.corpus",
        description="Codes every audio file under SRC through the codec on a Dask cluster and writes "
                    "codewords, decoded audio and a manifest (manifest.jsonl) under DST in the same tree. "
                    "Resumable: a rerun codes only what is missing.",
        epilog="Exit status: 0 all files coded; 3 some files could not be coded (see the manifest); "
               "1 the job failed; 2 bad usage.")
    parser.add_argument("src", metavar="SRC", help="folder of audio files (searched recursively)")
    parser.add_argument("dst", metavar="DST", help="folder for the outputs and manifest.jsonl")
    where = parser.add_mutually_exclusive_group()
    where.add_argument("--scheduler", metavar="ADDRESS",
                       help="address of a running Dask scheduler (tcp://host:8786); SRC and DST must be "
                            "the same paths on every worker host")
    where.add_argument("--workers", type=int, metavar="N",
                       help="worker processes of the local cluster (default: the number of cores)")
    where.add_argument("--serial", action="store_true", help="code in this process, without Dask")
    parser.add_argument("--postfilter", action="store_true", help="decoded audio through the postfilter")
    parser.add_argument("--packed", action="store_true",
                        help="codewords packed, four in five octets (.bit) instead of 16-bit words (.cw)")
    parser.add_argument("--bit-order", choices=("msb", "lsb"), default="msb", help="bit order of --packed")
    parser.add_argument("--verify", action="store_true",
                        help="on a rerun, check the outputs' checksums, not only their sizes")
    parser.add_argument("--retry-errors", action="store_true", help="try files recorded as errors again")
    parser.add_argument("--task-bytes", type=int, default=4 << 20, metavar="BYTES",
                        help="source bytes grouped into one task (default 4 MiB)")
    parser.add_argument("--quiet", action="store_true", help="no progress lines")
    args = parser.parse_args(argv)
    if args.workers is not None and args.workers < 1:
        parser.error("--workers must be at least 1")
    if args.task_bytes < 1:
        parser.error("--task-bytes must be at least 1")
    try:
        coded, skipped, errors, seconds, cpu, task_wall = run(args.src, args.dst, scheduler=args.scheduler, workers=args.workers,
                                     postfilter=args.postfilter, packed=args.packed, bit_order=args.bit_order,
                                     serial=args.serial, verify=args.verify, retry_errors=args.retry_errors,
                                     task_bytes=args.task_bytes, quiet=args.quiet)
    except (UsageError, JobFailed) as e:
        print(f"celpkit.corpus: {e}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        print("celpkit.corpus: interrupted; a rerun continues where this one stopped", file=sys.stderr)
        return 1
    except Exception as e:
        print(f"celpkit.corpus: {type(e).__name__}: {' '.join(str(e).split())}", file=sys.stderr)
        return 1
    print(f"celpkit.corpus: {coded} files coded, {skipped} already done, {errors} recorded as errors "
          f"(manifest: {os.path.join(os.path.abspath(args.dst), MANIFEST)}); coding took {seconds:.2f} s, "
          f"the tasks {task_wall:.2f} s ({cpu:.2f} s of processor time)", file=sys.stderr)
    return 3 if errors else 0


if __name__ == "__main__":
    sys.exit(main())
