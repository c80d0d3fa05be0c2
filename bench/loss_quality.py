#!/usr/bin/python3
"""Quality of decoding under packet loss: the concealment against two plain
ways of filling lost vectors, on real recorded speech.

Speech: the voice prompts of Debian's asterisk-core-sounds-en-wav (US English,
one female speaker) and asterisk-core-sounds-fr-wav (Canadian French, another
female speaker), 8 kHz 16-bit WAV. The top-level prompts of each folder, in
name order, are split: the even-numbered English prompts (about 60 s) are the
tuning part, the only speech the concealment's numbers were chosen on; the
odd-numbered English prompts and the French prompts (about 90 s each) are held
out and give the final figures.

Every prompt is coded with the library's encoder, then decoded through loss
patterns (independent and bursty, 1 to 20 % of the packets, 10 and 20 ms
packets) in three ways: the concealment (celpkit_decoder_decode_with_loss),
"silence" (a lost vector decoded from the codeword of the lowest gain) and
"repeat" (a lost vector decoded from the last received codeword). Measures
against the original signal:
  seg256    segmental SNR over 256-sample blocks, as sigcompare computes it (dB)
  wsnr      weighted SNR: per vector of five samples, 20 log10 of the RMS level
            of the original (in codec scale, a sample / 8) over the RMS of the
            error through the perceptual weighting filter A(z/0.9)/A(z/0.6)
            of a 10th-order LPC of the original (20 ms frames), error floored
            at 0.01, vectors with a level above 10 counted; mean in dB
  lsd       log-spectral distance over 32 ms Hann frames (hop 16 ms) whose
            original RMS is above 100: RMS over the FFT bins of the difference
            of the two log power spectra (dB), mean over the frames
and against the lossless decode:
  recovery  ms from the end of each loss until every 10 ms window from there
            on (up to the next loss) has an error power at most 1 % of the
            lossless decode's power (plus a floor of RMS 4); mean over losses

Usage: bench/loss_quality [--tune] [--quick] [--out docs/loss_quality.png]
                          [--table FILE.md]
Builds nothing itself: run after `cmake --build build` (the benchmark targets
on); LIBCELPKIT and LOSS_DECODE can point elsewhere.
"""
import argparse
import ctypes
import glob
import itertools
import os
import subprocess
import sys
import tempfile
import wave

import numpy as np
from scipy.signal import lfilter

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIB_PATH = os.environ.get("LIBCELPKIT", os.path.join(ROOT, "build", "api", "libcelpkit.so"))
LOSS_DECODE = os.environ.get("LOSS_DECODE", os.path.join(ROOT, "build", "bench", "celpkit_loss_decode"))
SOUNDS = "/usr/share/asterisk/sounds"

RATES = [0.01, 0.03, 0.05, 0.10, 0.20]
MODELS = [("independent", 0.0), ("bursts", 3.0)]   # mean burst length in packets
PACKETS_MS = [10.0, 20.0]
STRATEGIES = ["conceal", "silence", "repeat"]
SEEDS = [17, 1017]

lib = ctypes.CDLL(LIB_PATH)


class SignalResult(ctypes.Structure):
    _fields_ = [("status", ctypes.c_int), ("total_blocks", ctypes.c_uint64), ("active_blocks", ctypes.c_uint64),
                ("seg_snr", ctypes.c_double), ("global_snr", ctypes.c_double),
                ("min_snr", ctypes.c_double * 7), ("min_snr_block", ctypes.c_uint64 * 7)]


lib.celpkit_encoder_create.restype = ctypes.c_void_p
lib.celpkit_decoder_create.restype = ctypes.c_void_p
lib.celpkit_loss_model_create.restype = ctypes.c_void_p
lib.celpkit_loss_model_create.argtypes = [ctypes.c_double, ctypes.c_double, ctypes.c_uint64, ctypes.c_size_t]
lib.celpkit_signal_comparison_create.restype = ctypes.c_void_p
for name in ["celpkit_encoder_destroy", "celpkit_decoder_destroy", "celpkit_loss_model_destroy",
             "celpkit_signal_comparison_destroy"]:
    getattr(lib, name).argtypes = [ctypes.c_void_p]
lib.celpkit_encoder_encode.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
lib.celpkit_decoder_decode.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p,
                                       ctypes.c_void_p]
lib.celpkit_decoder_decode_with_loss.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t,
                                                 ctypes.c_void_p, ctypes.c_void_p]
lib.celpkit_loss_model_fill.argtypes = [ctypes.c_void_p, ctypes.c_size_t, ctypes.c_void_p]
lib.celpkit_packet_vectors.argtypes = [ctypes.c_double, ctypes.POINTER(ctypes.c_size_t)]
lib.celpkit_signal_comparison_add.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_size_t]
lib.celpkit_signal_comparison_result_get.argtypes = [ctypes.c_void_p, ctypes.POINTER(SignalResult)]


def ptr(a):
    return a.ctypes.data_as(ctypes.c_void_p)


def check(status, what):
    if status != 0:
        raise RuntimeError(f"{what}: celpkit status {status}")


def encode(samples):
    vectors = len(samples) // 5
    samples = np.ascontiguousarray(samples[:vectors * 5], dtype=np.int16)
    out = np.zeros(vectors, dtype=np.uint16)
    enc = lib.celpkit_encoder_create()
    check(lib.celpkit_encoder_encode(enc, ptr(samples), vectors, ptr(out)), "encode")
    lib.celpkit_encoder_destroy(enc)
    return out


def decode(codewords, lost=None):
    out = np.zeros(len(codewords) * 5, dtype=np.int16)
    dec = lib.celpkit_decoder_create(0)
    if lost is None:
        check(lib.celpkit_decoder_decode(dec, ptr(codewords), len(codewords), ptr(out), None), "decode")
    else:
        lost = np.ascontiguousarray(lost, dtype=np.uint8)
        check(lib.celpkit_decoder_decode_with_loss(dec, ptr(codewords), ptr(lost), len(codewords), ptr(out), None),
              "decode with loss")
    lib.celpkit_decoder_destroy(dec)
    return out


def loss_mask(rate, burst, seed, packet_ms, count):
    vpp = ctypes.c_size_t()
    check(lib.celpkit_packet_vectors(packet_ms, ctypes.byref(vpp)), "packet vectors")
    model = lib.celpkit_loss_model_create(rate, burst, seed, vpp.value)
    if not model:
        raise RuntimeError("loss model refused its arguments")
    mask = np.zeros(count, dtype=np.uint8)
    check(lib.celpkit_loss_model_fill(model, count, ptr(mask)), "loss mask")
    lib.celpkit_loss_model_destroy(model)
    return mask


def run_strategy(strategy, codewords, mask, tuning=None, workdir="."):
    if strategy == "conceal" and tuning is None:
        return decode(codewords, mask)
    cw_path = os.path.join(workdir, "in.cw")
    mask_path = os.path.join(workdir, "in.mask")
    out_path = os.path.join(workdir, "out.raw")
    codewords.astype("<i2").tofile(cw_path)
    mask.astype(np.uint8).tofile(mask_path)
    args = [LOSS_DECODE, strategy, "0", cw_path, mask_path, out_path]
    if tuning is not None:
        args += [repr(float(v)) for v in tuning]
    subprocess.run(args, check=True)
    return np.fromfile(out_path, dtype="<i2")


# ---------------------------------------------------------------------------
# Measures

def seg256(reference, test):
    n = min(len(reference), len(test))
    comparison = lib.celpkit_signal_comparison_create()
    ref = np.ascontiguousarray(reference[:n], dtype=np.int16)
    tst = np.ascontiguousarray(test[:n], dtype=np.int16)
    check(lib.celpkit_signal_comparison_add(comparison, ptr(ref), ptr(tst), n), "compare")
    result = SignalResult()
    check(lib.celpkit_signal_comparison_result_get(comparison, ctypes.byref(result)), "compare result")
    lib.celpkit_signal_comparison_destroy(comparison)
    return result.seg_snr


def lpc(frame, order=10):
    w = frame * np.hamming(len(frame))
    r = np.array([np.dot(w[:len(w) - k], w[k:]) for k in range(order + 1)])
    if r[0] <= 0.0:
        return np.r_[1.0, np.zeros(order)]
    r[0] *= 1.0001
    r[1:] *= np.exp(-0.5 * (2 * np.pi * 60.0 / 8000.0 * np.arange(1, order + 1)) ** 2)
    a = np.zeros(order + 1)
    a[0] = 1.0
    e = r[0]
    for i in range(1, order + 1):
        k = -(r[i] + np.dot(a[1:i], r[i - 1:0:-1])) / e
        a[1:i] = a[1:i] + k * a[i - 1:0:-1]
        a[i] = k
        e *= 1.0 - k * k
        if e <= 0.0:
            break
    return a


class Weighting:
    """Per-20 ms-frame weighting filters of one original signal."""

    def __init__(self, original, frame=160):
        x = original.astype(np.float64) / 8.0
        self.frame = frame
        self.filters = []
        powers9 = 0.9 ** np.arange(11)
        powers6 = 0.6 ** np.arange(11)
        for start in range(0, len(x), frame):
            a = lpc(x[max(0, start - 40):start + frame + 40])
            self.filters.append((a * powers9, a * powers6))
        self.level = x

    def wsnr(self, original, test):
        n = min(len(original), len(test))
        err = (original[:n].astype(np.float64) - test[:n].astype(np.float64)) / 8.0
        out = np.empty(n)
        zi = np.zeros(10)
        for f, (b, a) in enumerate(self.filters):
            s = slice(f * self.frame, min(n, (f + 1) * self.frame))
            if s.start >= n:
                break
            out[s], zi = lfilter(b, a, err[s], zi=zi)
        v = n // 5
        level = np.sqrt(np.mean(self.level[:v * 5].reshape(v, 5) ** 2, axis=1))
        error = np.maximum(np.sqrt(np.mean(out[:v * 5].reshape(v, 5) ** 2, axis=1)), 0.01)
        counted = level > 10.0
        return float(np.mean(20.0 * np.log10(level[counted] / error[counted])))


def lsd(original, test, frame=256, hop=128):
    n = min(len(original), len(test))
    window = np.hanning(frame)
    floor = np.sum(window ** 2) * 1.0
    values = []
    starts = np.arange(0, n - frame + 1, hop)
    xo = np.stack([original[s:s + frame] for s in starts]).astype(np.float64)
    xt = np.stack([test[s:s + frame] for s in starts]).astype(np.float64)
    active = np.sqrt(np.mean(xo ** 2, axis=1)) > 100.0
    po = np.abs(np.fft.rfft(xo[active] * window, axis=1)) ** 2 + floor
    pt = np.abs(np.fft.rfft(xt[active] * window, axis=1)) ** 2 + floor
    d = 10.0 * np.log10(po / pt)
    values = np.sqrt(np.mean(d ** 2, axis=1))
    return float(np.mean(values))


def recovery_ms(test, lossless, mask, window_vectors=16):
    """Mean time from the end of each loss until the output stays close to the
    lossless decode (every 10 ms window up to the next loss)."""
    v = len(mask)
    e = ((test[:v * 5].astype(np.float64) - lossless[:v * 5]) ** 2).reshape(v, 5).sum(axis=1)
    r = (lossless[:v * 5].astype(np.float64) ** 2).reshape(v, 5).sum(axis=1)
    lost = mask != 0
    ends = np.nonzero(lost[:-1] & ~lost[1:])[0] + 1      # first received vector after a loss
    times = []
    for start in ends:
        nxt = np.nonzero(lost[start:])[0]
        stop = start + (nxt[0] if len(nxt) else v - start)
        if stop - start < window_vectors:
            continue
        ce = np.concatenate([[0.0], np.cumsum(e[start:stop])])
        cr = np.concatenate([[0.0], np.cumsum(r[start:stop])])
        m = stop - start
        # window sums for windows starting at j = 0 .. m - window_vectors
        we = ce[window_vectors:] - ce[:m - window_vectors + 1]
        wr = cr[window_vectors:] - cr[:m - window_vectors + 1]
        good = we <= 0.01 * wr + window_vectors * 5 * 16.0
        # the first window from which all later windows are good
        bad = np.nonzero(~good)[0]
        j = 0 if len(bad) == 0 else bad[-1] + 1
        times.append(j * 5 / 8.0)
    return float(np.mean(times)) if times else 0.0


# ---------------------------------------------------------------------------
# Speech

def read_wav(path):
    with wave.open(path) as w:
        if w.getframerate() != 8000 or w.getnchannels() != 1 or w.getsampwidth() != 2:
            raise RuntimeError(f"{path}: not 8 kHz mono 16-bit")
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")


def speech_parts():
    en = sorted(glob.glob(os.path.join(SOUNDS, "en_US_f_Allison", "*.wav")))
    fr = sorted(glob.glob(os.path.join(SOUNDS, "fr_CA_f_June", "*.wav")))
    if not en or not fr:
        sys.exit("loss_quality: the voice prompts are missing (scripts/install-deps loss-bench installs them)")

    def gather(files, seconds):
        out, total = [], 0
        for f in files:
            if total >= seconds * 8000:
                break
            x = read_wav(f)
            out.append(x)
            total += len(x)
        return out

    return {"tune": gather(en[0::2], 60), "held-out en": gather(en[1::2], 90), "held-out fr": gather(fr, 90)}


class Clip:
    def __init__(self, samples):
        v = len(samples) // 5
        self.original = samples[:v * 5]
        self.codewords = encode(self.original)
        self.lossless = decode(self.codewords)
        self.weighting = Weighting(self.original)


def evaluate(clips, conditions, strategies, tuning=None, workdir="."):
    """Mean measures over the clips (concatenated in effect: every clip runs
    through its own part of one long loss pattern) for each condition."""
    results = {}
    for (model, burst), rate, packet_ms in conditions:
        for strategy in strategies:
            sums = np.zeros(4)
            for seed in SEEDS:
                seg = wsn = lsds = rec = 0.0
                weight = 0
                for i, clip in enumerate(clips):
                    mask = loss_mask(rate, burst, seed * 1000 + i, packet_ms, len(clip.codewords))
                    out = run_strategy(strategy, clip.codewords, mask, tuning if strategy == "conceal" else None,
                                       workdir)
                    w = len(clip.codewords)
                    seg += seg256(clip.original, out) * w
                    wsn += clip.weighting.wsnr(clip.original, out) * w
                    lsds += lsd(clip.original, out) * w
                    rec += recovery_ms(out, clip.lossless, mask) * w
                    weight += w
                sums += np.array([seg, wsn, lsds, rec]) / weight
            results[(model, rate, packet_ms, strategy)] = sums / len(SEEDS)
    return results


def all_conditions():
    return [(m, r, p) for m in MODELS for r in RATES for p in PACKETS_MS]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--tune", action="store_true", help="grid search of the tuning numbers on the tuning part")
    parser.add_argument("--quick", action="store_true", help="fewer conditions")
    parser.add_argument("--out", default=os.path.join(ROOT, "docs", "loss_quality.png"))
    parser.add_argument("--table", default=None, help="write the Markdown table here too")
    args = parser.parse_args()

    parts = speech_parts()
    with tempfile.TemporaryDirectory() as workdir:
        if args.tune:
            tune(parts, workdir, args.quick)
            return
        report(parts, workdir, args)


def score(results, conditions):
    """One number for tuning: mean SEG256 + WSNR - LSD - recovery / 10."""
    s = 0.0
    for (model, burst), rate, packet_ms in conditions:
        seg, wsn, d, rec = results[(model, rate, packet_ms, "conceal")]
        s += seg + wsn - d - rec / 10.0
    return s / len(conditions)


def tune(parts, workdir, quick):
    clips = [Clip(x) for x in parts["tune"]]
    conditions = [(m, r, p) for m in MODELS for r in [0.03, 0.10, 0.20] for p in PACKETS_MS]
    base = [16.0, 0.25, 160.0, 0.3, 0.7, 0.85]
    grid = {
        0: [16.0, 24.0, 32.0],
        1: [0.1, 0.25, 0.4],
        2: [120.0, 160.0, 240.0],
        3: [0.1, 0.3, 0.5],
        4: [0.6, 0.8, 1.0],
        5: [0.7, 0.85, 1.01],
    }
    best = list(base)
    best_score = score(evaluate(clips, conditions, ["conceal"], best, workdir), conditions)
    print("start", best, f"{best_score:.3f}", flush=True)
    for rounds in range(1 if quick else 2):
        for index, values in grid.items():
            for value in values:
                trial = list(best)
                trial[index] = value
                if trial[3] >= trial[4]:
                    continue
                s = score(evaluate(clips, conditions, ["conceal"], trial, workdir), conditions)
                print(trial, f"{s:.3f}", flush=True)
                if s > best_score:
                    best, best_score = trial, s
        print("best", best, f"{best_score:.3f}", flush=True)


def report(parts, workdir, args):
    conditions = all_conditions() if not args.quick else [(m, r, 10.0) for m in MODELS for r in RATES]
    tables = {}
    for name in ["held-out en", "held-out fr"]:
        clips = [Clip(x) for x in parts[name]]
        seconds = sum(len(c.original) for c in clips) / 8000.0
        print(f"{name}: {len(clips)} prompts, {seconds:.0f} s", flush=True)
        tables[name] = (evaluate(clips, conditions, STRATEGIES, None, workdir), seconds)

    lines = []
    lines.append("| speech | loss | packet | rate | SEG256 dB (conceal / silence / repeat) | WSNR dB | LSD dB | recovery ms |")
    lines.append("|---|---|---|---|---|---|---|---|")
    wins = total = 0
    for name, (results, seconds) in tables.items():
        for (model, burst), rate, packet_ms in conditions:
            cells = []
            for m, better in enumerate([max, max, min, min]):
                values = [results[(model, rate, packet_ms, s)][m] for s in STRATEGIES]
                won = better(values) == values[0] and values[0] != values[1] and values[0] != values[2]
                wins += won
                total += 1
                fmt = "{:.1f}" if m != 3 else "{:.0f}"
                text = " / ".join(fmt.format(v) for v in values)
                cells.append(f"**{text.split(' / ')[0]}** / " + " / ".join(text.split(" / ")[1:]) if won else text)
            lines.append(f"| {name} | {model} | {packet_ms:.0f} ms | {rate * 100:.0f} % | " + " | ".join(cells) + " |")
    lines.append("")
    lines.append(f"The concealment is best in {wins} of {total} cells (bold).")
    text = "\n".join(lines)
    print(text)
    if args.table:
        with open(args.table, "w") as f:
            f.write(text + "\n")
    plot(tables, conditions, args.out)


def plot(tables, conditions, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    names = ["SEG256 (dB)", "WSNR (dB)", "log-spectral distance (dB)", "recovery (ms)"]
    fig, axes = plt.subplots(2, 4, figsize=(14, 6.5), sharex=True)
    colours = {"conceal": "tab:blue", "silence": "tab:gray", "repeat": "tab:orange"}
    rates = sorted({r for _, r, _ in conditions})
    results = {}
    for table, _ in tables.values():
        for key, value in table.items():
            results.setdefault(key, []).append(value)
    for row, (model, burst) in enumerate(MODELS):
        for m in range(4):
            ax = axes[row][m]
            for strategy in STRATEGIES:
                for packet_ms, style in [(10.0, "-"), (20.0, "--")]:
                    if (model, rates[0], packet_ms, strategy) not in results:
                        continue
                    ys = [np.mean(results[(model, r, packet_ms, strategy)], axis=0)[m] for r in rates]
                    ax.plot([r * 100 for r in rates], ys, style, marker="o", ms=3, color=colours[strategy],
                            label=f"{strategy} {packet_ms:.0f} ms")
            ax.set_title(f"{names[m]}, {model}", fontsize=9)
            ax.grid(alpha=0.3)
            if row == 1:
                ax.set_xlabel("packet loss (%)")
    axes[0][0].legend(fontsize=7)
    fig.suptitle("celpkit decoding under packet loss: held-out speech (asterisk prompts, en + fr), postfilter off",
                 fontsize=10)
    fig.tight_layout()
    os.makedirs(os.path.dirname(path), exist_ok=True)
    fig.savefig(path, dpi=72)
    try:  # a small file: 64 colours are plenty for lines on white
        from PIL import Image
        Image.open(path).convert("RGB").quantize(colors=64).save(path, optimize=True)
    except ImportError:
        pass
    print(f"plot: {path}")


if __name__ == "__main__":
    main()
