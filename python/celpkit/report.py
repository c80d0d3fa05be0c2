"""A report to look at and listen to: what the codec did to one recording.

    python3 -m celpkit.report INPUT [--codewords FILE] [--out report.html]
                              [--png DIR] [--compare OTHER.cw]

codes INPUT (any audio file the package reads, brought to 8 kHz mono 16-bit
as the programs do; a .raw/.pcm file is headerless 16-bit little-endian at
8 kHz) or takes the given codewords, decodes them with and without the
postfilter, and writes one self-contained HTML page: a summary table with the
figures the programs print, players for the original, both decodes and the
error signal, the waveform with its error and the worst blocks, spectrograms,
the SNR of each block and the WSNR of each vector over time, histograms of
the codewords' shape and gain indices, and with --compare where a second
codeword stream first differs and how its decoded signal differs from there
on. --png DIR writes the figures as PNG files as well.
"""
import argparse
import base64
import io
import json
import math
import os
import sys
import wave
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import celpkit as api
from celpkit._files import write_atomically

RATE = 8000
VECTOR = 5
BLOCK = 256
SEGMENT_NAMES = ["256", "128", "64", "32", "16", "8", "4"]
LEVEL_THRESHOLD = 10.0           # per-vector RMS in codec scale under which a vector does not count
SIGNAL_SCALE = 8.0               # file units per codec unit
GAIN_VALUES = [0.515625, 0.90234375, 1.5791015625, 2.763427734375]
MAX_COLUMNS = 1400               # most points per time axis that a figure draws
STRUGGLE_DB = 10.0               # blocks below this SNR are called out as trouble

PROGRAM = "celpkit report"


class ReportError(Exception):
    """A failure with a one-line message naming the file and the cause."""


# ---------------------------------------------------------------------------
# Numbers as the programs print them

def format_list_real(value):
    """A single-precision real in the programs' list layout (wsnrmeter's WSNR)."""
    x = float(np.float32(value))
    if math.isnan(x):
        return "NaN"
    if math.isinf(x):
        return "-Infinity" if x < 0 else "Infinity"
    if x == 0.0:
        return "0.000000E+00"
    m = abs(x)
    if 1.0 <= m < 1e7:
        text = "%.6e" % m
        digits = text[0] + text[2:8]
        exponent = int(text[9:])
        integer_digits = exponent + 1
        integer_part = digits[:integer_digits].ljust(integer_digits, "0")
        fraction = digits[integer_digits:].ljust(6, "0")[:6]
        return ("-" if x < 0 else "") + integer_part + "." + fraction
    return "%.6E" % x


def printed_fixed(value):
    """The value sigcompare prints, as a number (2 decimals)."""
    return float("%.2f" % value)


def printed_wsnr(value):
    return float(format_list_real(value))


def clock(seconds, decimals=2):
    """m:ss.ss for a time in seconds."""
    m = int(seconds // 60)
    s = seconds - 60 * m
    return "%d:%0*.*f" % (m, 3 + decimals if decimals else 2, decimals, s)


def block_time(block):
    """Start time in seconds of block number `block` (counted from 1)."""
    return (block - 1) * BLOCK / RATE


# ---------------------------------------------------------------------------
# Input

def read_signal(path, raw=False):
    """The input as the coder gets it (8 kHz mono 16-bit) and what it was."""
    if not os.path.exists(path):
        raise ReportError(f'cannot open input file "{path}": No such file or directory')
    try:
        samples, info = api.read_audio(path, type="raw") if raw else api.read_audio(path)
    except Exception as e:  # the package names the file and the cause
        text = str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__
        raise ReportError(text if path in text else f'cannot read input file "{path}": {text}')
    return np.asarray(samples, dtype=np.int16), dict(info)


def read_codewords(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError as e:
        raise ReportError(f'cannot open codeword file "{path}": {e.strerror or e}')
    if path.lower().endswith(".bit"):
        return np.asarray(api.unpack(data), dtype=np.uint16)
    if len(data) % 2:
        data = data[:-1]
    return np.frombuffer(data, dtype="<u2").astype(np.uint16)


def check_codewords(codewords, path):
    bad = np.nonzero(codewords > 1023)[0]
    if len(bad):
        raise ReportError(f'codeword file "{path}": illegal codeword {int(codewords[bad[0]])} '
                          f"at position {int(bad[0]) + 1}")


# ---------------------------------------------------------------------------
# Analysis

class Analysis:
    """Everything the page shows, computed once."""

    def __init__(self, original, codewords, info, input_name, codeword_name=None, other=None, other_name=None):
        self.input_name = input_name
        self.codeword_name = codeword_name
        self.info = info
        self.source_samples = len(original)
        n = min(len(original), VECTOR * len(codewords))
        self.n = n
        self.original = np.asarray(original[:n], dtype=np.int16)
        self.codewords = np.asarray(codewords, dtype=np.uint16)
        used = -(-n // VECTOR)
        self.used_codewords = self.codewords[:used]
        # the package's loops run without the GIL: the two decodes and the rating side by side
        with ThreadPoolExecutor(max_workers=3) as pool:
            off = pool.submit(api.decode, self.used_codewords, postfilter=False)
            on = pool.submit(api.decode, self.used_codewords, postfilter=True)
            rate = pool.submit(api.wsnr, self.original, self.used_codewords, per_vector=True)
            self.decoded = np.asarray(off.result(), dtype=np.int16)[:n]
            self.postfiltered = np.asarray(on.result(), dtype=np.int16)[:n]
            cmp_off = pool.submit(api.compare, self.original, self.decoded, per_block=True)
            cmp_on = pool.submit(api.compare, self.original, self.postfiltered, per_block=True)
            self.rate = rate.result()
            self.cmp = {"off": cmp_off.result(), "on": cmp_on.result()}
        self.error = self.decoded.astype(np.int32) - self.original.astype(np.int32)
        self.duration = n / RATE
        self.other = None
        if other is not None:
            self.other = OtherStream(self, other, other_name)

    # worst active blocks by their SNR without the postfilter
    def worst_blocks(self, count=5, which="off"):
        c = self.cmp[which]
        snr = np.asarray(c.block_snr)
        active = np.asarray(c.block_active, dtype=bool)
        idx = np.nonzero(active)[0]
        if not len(idx):
            return []
        order = idx[np.argsort(snr[idx], kind="stable")]
        picked = []
        gap = max(RATE // 2, self.n // 40)   # samples between marks, so that they spread over the trouble spots
        for b in order:
            if all(abs(int(b) - p) * BLOCK >= gap for p in picked):
                picked.append(int(b))
            if len(picked) == count:
                break
        return [{"block": b + 1, "time": block_time(b + 1), "snr": float(snr[b]),
                 "snr_on": float(np.asarray(self.cmp["on"].block_snr)[b]) if b < len(self.cmp["on"].block_snr) else None}
                for b in picked]

    def struggle_share(self, which="off"):
        c = self.cmp[which]
        snr = np.asarray(c.block_snr)
        active = np.asarray(c.block_active, dtype=bool)
        if not active.any():
            return 0.0
        return float(np.mean(snr[active] < STRUGGLE_DB))

    def figures_json(self):
        """The figures as the programs print them (their rounding)."""
        rate = {"vectors": int(self.rate.vectors), "counted": int(self.rate.counted),
                "wsnr": printed_wsnr(self.rate.wsnr)}
        out = {"input": self.input_name, "samples": self.n, "duration": self.duration,
               "codewords": int(len(self.used_codewords)), "rate": rate,
               "compare": {k: compare_json(v) for k, v in self.cmp.items()},
               "worst_blocks": self.worst_blocks()}
        if self.other is not None:
            out["other"] = self.other.figures_json()
        return out


def compare_json(c):
    d = {"status": c.status, "active_segments": int(c.active_segments), "total_segments": int(c.total_segments)}
    if c.status == "differ":
        d["seg256"] = printed_fixed(c.seg256)
        d["glob"] = printed_fixed(c.glob)
        for name in SEGMENT_NAMES:
            d["min" + name] = printed_fixed(getattr(c, "min" + name))
            d["min" + name + "_segment"] = int(getattr(c, "min" + name + "_segment"))
    return d


class OtherStream:
    """A second codeword stream of the same signal, against this one."""

    def __init__(self, a, codewords, name):
        self.name = name
        self.codewords = np.asarray(codewords, dtype=np.uint16)
        self.cw = api.cwcompare(a.codewords, self.codewords)
        used = min(len(self.codewords), len(a.used_codewords))
        self.n = min(a.n, VECTOR * used)
        self.decoded = np.asarray(api.decode(self.codewords[:used], postfilter=False), dtype=np.int16)[:self.n]
        self.postfiltered = np.asarray(api.decode(self.codewords[:used], postfilter=True), dtype=np.int16)[:self.n]
        self.difference = self.decoded.astype(np.int32) - a.decoded[:self.n].astype(np.int32)
        self.rate = api.wsnr(a.original[:self.n], self.codewords[:used])
        self.vs_original = api.compare(a.original[:self.n], self.decoded)
        self.vs_this = api.compare(a.decoded[:self.n], self.decoded, per_block=True)
        self.vs_this_pf = api.compare(a.postfiltered[:self.n], self.postfiltered)
        m = min(len(a.codewords), len(self.codewords))
        self.diff_positions = np.nonzero(a.codewords[:m] != self.codewords[:m])[0]
        nz = np.nonzero(self.difference)[0]
        self.first_sample_difference = int(nz[0]) if len(nz) else None

    def figures_json(self):
        fd = self.cw.first_difference
        return {"name": self.name,
                "cwcompare": {"compared": int(self.cw.compared), "different": int(self.cw.different),
                              "first_difference": int(fd) if fd else None,
                              "reference_codewords": int(self.cw.reference_codewords),
                              "test_codewords": int(self.cw.test_codewords)},
                "rate": {"vectors": int(self.rate.vectors), "counted": int(self.rate.counted),
                         "wsnr": printed_wsnr(self.rate.wsnr)},
                "compare_original": compare_json(self.vs_original),
                "compare_decoded": compare_json(self.vs_this),
                "compare_postfiltered": compare_json(self.vs_this_pf),
                "first_sample_difference": self.first_sample_difference}


# ---------------------------------------------------------------------------
# Decimation for plots

def envelope(x, columns=MAX_COLUMNS):
    """(t_index, lo, hi): per-column min and max of x, at most `columns`
    columns; short signals come back sample by sample (lo == hi)."""
    x = np.asarray(x)
    n = len(x)
    if n <= 2 * columns:
        t = np.arange(n)
        return t, x, x
    per = -(-n // columns)
    m = n // per
    head = x[:m * per].reshape(m, per)
    lo, hi = head.min(axis=1), head.max(axis=1)
    t = np.arange(m) * per + per / 2
    if m * per < n:
        tail = x[m * per:]
        lo = np.append(lo, tail.min())
        hi = np.append(hi, tail.max())
        t = np.append(t, m * per + (n - m * per) / 2)
    return t, lo, hi


def binned(values, mask, columns=MAX_COLUMNS, band=(10, 90)):
    """Per-column (index, low, mean, high) of values where mask is true, low
    and high the `band` percentiles; NaN where a column has none. Returns
    the values themselves when there are few."""
    values = np.asarray(values, dtype=float)
    mask = np.asarray(mask, dtype=bool)
    n = len(values)
    v = np.where(mask, values, np.nan)
    if n <= columns:
        return np.arange(n) + 0.5, v, v, v
    per = -(-n // columns)
    m = -(-n // per)
    pad = np.full(m * per, np.nan)
    pad[:n] = v
    g = pad.reshape(m, per)
    cnt = np.sum(~np.isnan(g), axis=1)
    mean = np.full(m, np.nan)
    lo = np.full(m, np.nan)
    hi = np.full(m, np.nan)
    some = cnt > 0
    if some.any():
        gs = g[some]
        mean[some] = np.nansum(gs, axis=1) / cnt[some]
        lo[some], hi[some] = np.nanpercentile(gs, band, axis=1)
    return np.arange(m) * per + per / 2, lo, mean, hi


def spectrogram(x, columns=900, size=256):
    """Power spectrum in dB (frequency bins x columns) of x, with frames of
    `size` samples (Hann window); a column averages the power of the frames
    that fall in it, so long signals keep every frame's energy."""
    x = np.asarray(x, dtype=float) / 32768.0
    hop = size // 2 if len(x) < 16 * columns * size else size   # long signals: frames side by side
    if len(x) < size:
        x = np.pad(x, (0, size - len(x)))
    frames = 1 + (len(x) - size) // hop
    per = max(1, -(-frames // columns))
    cols = -(-frames // per)
    win = np.hanning(size)
    out = np.zeros((size // 2 + 1, cols))
    chunk = per * max(1, 4096 // per)
    for start in range(0, frames, chunk):
        stop = min(frames, start + chunk)
        idx = np.arange(start, stop)[:, None] * hop + np.arange(size)[None, :]
        p = np.abs(np.fft.rfft(x[idx] * win, axis=1)) ** 2
        c0 = start // per
        groups = -(-(stop - start) // per)
        padded = np.zeros((groups * per, p.shape[1]))
        padded[:stop - start] = p
        counts = np.full(groups, per)
        counts[-1] = (stop - start) - per * (groups - 1)
        out[:, c0:c0 + groups] = (padded.reshape(groups, per, -1).sum(axis=1) / counts[:, None]).T
    return 10 * np.log10(out + 1e-12), frames * hop / RATE


# ---------------------------------------------------------------------------
# Figures

COLORS = {"original": "#1f4e79", "off": "#d62728", "on": "#ff7f0e", "error": "#7f1d1d", "other": "#2ca02c",
          "threshold": "#555555"}


def _time_formatter(duration):
    from matplotlib.ticker import FuncFormatter
    if duration >= 60:
        return FuncFormatter(lambda v, _: clock(max(v, 0), 0))
    return FuncFormatter(lambda v, _: "%g" % round(v, 3))


def _time_label(duration):
    return "time (m:ss)" if duration >= 60 else "time (s)"


def _png(fig):
    buf = io.BytesIO()
    fig.savefig(buf, format="png", dpi=100)
    import matplotlib.pyplot as plt
    plt.close(fig)
    return buf.getvalue()


class Figure:
    def __init__(self, name, title, png, axes_x=None, caption=""):
        self.name = name
        self.title = title
        self.png = png
        self.axes_x = axes_x      # (left, right) of the time axes as figure fractions, for seeking
        self.caption = caption

    @property
    def data_uri(self):
        return "data:image/png;base64," + base64.b64encode(self.png).decode("ascii")


def _axes_x(ax):
    pos = ax.get_position()
    return (pos.x0, pos.x1)


def _mark_worst(ax, worst, label=True, ymax=None):
    for i, w in enumerate(worst):
        t0 = w["time"]
        ax.axvspan(t0, t0 + BLOCK / RATE, color="#ff0000", alpha=0.25, lw=0)
        ax.axvline(t0 + BLOCK / RATE / 2, color="#cc0000", lw=0.8, alpha=0.7)
        if label:
            ax.annotate("#%d" % (i + 1), (t0 + BLOCK / RATE / 2, 1.0), xycoords=("data", "axes fraction"),
                        xytext=(0, 2), textcoords="offset points", ha="center", va="bottom", fontsize=9,
                        color="#b00000", fontweight="bold")


def fig_overview(a, worst):
    import matplotlib.pyplot as plt
    from matplotlib.colors import LinearSegmentedColormap
    d = a.duration
    fig = plt.figure(figsize=(14, 5.6))
    gs = fig.add_gridspec(3, 1, height_ratios=[3, 3, 0.7], hspace=0.12, left=0.06, right=0.985, top=0.93,
                          bottom=0.11)
    ax0 = fig.add_subplot(gs[0])
    ax1 = fig.add_subplot(gs[1], sharex=ax0)
    ax2 = fig.add_subplot(gs[2], sharex=ax0)
    lim = max(1, int(np.max(np.abs(a.original))) if a.n else 1)
    for ax, x, color, label in ((ax0, a.original, COLORS["original"], "original"),
                                (ax1, a.error, COLORS["error"], "error = decoded (no postfilter) − original")):
        t, lo, hi = envelope(x)
        tt = t / RATE
        if len(x) <= 2 * MAX_COLUMNS:
            ax.plot(tt, x, color=color, lw=0.7)
        else:
            ax.fill_between(tt, lo, hi, color=color, lw=0, step="mid")
        ax.set_ylim(-1.08 * lim, 1.08 * lim)
        ax.text(0.005, 0.95, label, transform=ax.transAxes, va="top", fontsize=10,
                bbox=dict(facecolor="white", alpha=0.8, lw=0))
        ax.grid(alpha=0.25)
        ax.tick_params(labelbottom=False)
        _mark_worst(ax, worst, label=(ax is ax0))
    ax0.set_ylabel("sample")
    ax1.set_ylabel("sample")
    ax1.text(0.995, 0.95, "same scale as the original", transform=ax1.transAxes, va="top", ha="right",
             fontsize=8, color="#555")
    # per-block SNR strip: red where the codec struggles
    c = a.cmp["off"]
    snr = np.asarray(c.block_snr, dtype=float)
    active = np.asarray(c.block_active, dtype=bool)
    vals = np.where(active, snr, np.nan)
    strip = "SNR of each 256-sample block"
    if len(vals) > MAX_COLUMNS:   # each column: the mean SNR of its active blocks (their SEG256)
        per = -(-len(vals) // MAX_COLUMNS)
        _, _, vals, _ = binned(snr, active)
        edges = np.arange(len(vals) + 1) * per * BLOCK / RATE
        strip = "mean SNR of the blocks in each %.2f s" % (per * BLOCK / RATE)
    else:
        edges = np.arange(len(vals) + 1) * BLOCK / RATE
    cmap = LinearSegmentedColormap.from_list("snr", ["#8b0000", "#ff3b30", "#ffd60a", "#34c759", "#1b7f3b"])
    cmap.set_bad("#e6e6e6")
    mesh = ax2.pcolormesh(edges, [0, 1], np.ma.masked_invalid(vals)[None, :], cmap=cmap, vmin=0, vmax=30,
                          shading="flat")
    ax2.set_yticks([])
    ax2.set_ylabel("block\nSNR", rotation=0, ha="right", va="center", fontsize=9)
    ax2.set_xlim(0, max(d, 1e-3))
    ax2.xaxis.set_major_formatter(_time_formatter(d))
    ax2.set_xlabel(_time_label(d) + "     strip: %s without postfilter (grey: too quiet to count)" % strip,
                   fontsize=9)
    cax = fig.add_axes([0.875, 0.03, 0.11, 0.02])
    cb = fig.colorbar(mesh, cax=cax, orientation="horizontal")
    cb.set_ticks([0, 10, 20, 30])
    cb.ax.tick_params(labelsize=7, pad=1)
    cax.text(-0.04, 0.5, "dB", transform=cax.transAxes, ha="right", va="center", fontsize=8)
    fig.suptitle("Waveform and error; red bands: the worst blocks (#1 worst)", x=0.06, ha="left", y=0.985,
                 fontsize=12)
    axes_x = _axes_x(ax0)
    return Figure("overview", "Waveform, error and worst blocks", _png(fig), axes_x,
                  "Click a figure with a time axis to play from there.")


def fig_block_snr(a, worst):
    import matplotlib.pyplot as plt
    d = a.duration
    fig, ax = plt.subplots(figsize=(14, 3.6))
    fig.subplots_adjust(left=0.06, right=0.985, top=0.86, bottom=0.17)
    for key, label in (("off", "without postfilter"), ("on", "with postfilter")):
        c = a.cmp[key]
        snr = np.asarray(c.block_snr, dtype=float)
        active = np.asarray(c.block_active, dtype=bool)
        t, lo, mean, hi = binned(snr, active)
        tt = t * BLOCK / RATE
        if len(snr) <= MAX_COLUMNS:
            ax.plot(tt, mean, ".-", color=COLORS[key], lw=0.9, ms=3, label=label + " (each active block)")
        else:
            ax.fill_between(tt, lo, hi, color=COLORS[key], alpha=0.18, lw=0)
            ax.plot(tt, mean, color=COLORS[key], lw=0.9, label=label + " (mean; band: 10..90 %)")
        if c.status == "differ" and c.active_segments:
            ax.axhline(c.seg256, color=COLORS[key], ls="--", lw=1, label="SEG256 %.2f dB" % c.seg256)
    ax.axhspan(-100, STRUGGLE_DB, color="#ff0000", alpha=0.06, lw=0)
    _mark_worst(ax, worst)
    lo_y = min(-5, np.nanmin(np.where(np.asarray(a.cmp["on"].block_active), a.cmp["on"].block_snr, np.nan))
               if np.any(a.cmp["on"].block_active) else 0)
    ax.set_ylim(lo_y - 2, 45)
    ax.set_xlim(0, max(d, 1e-3))
    ax.set_ylabel("SNR (dB)")
    ax.xaxis.set_major_formatter(_time_formatter(d))
    ax.set_xlabel(_time_label(d))
    ax.grid(alpha=0.25)
    ax.legend(loc="lower right", fontsize=8, ncol=2, framealpha=0.9)
    ax.set_title("SNR of each 256-sample block (blocks with reference RMS ≤ 100 do not count and are left out)",
                 loc="left", fontsize=11, pad=14)
    return Figure("block_snr", "SNR of each block over time", _png(fig), _axes_x(ax))


def fig_vector_wsnr(a, worst):
    import matplotlib.pyplot as plt
    d = a.duration
    r = a.rate
    snr = np.asarray(r.vector_snr, dtype=float)
    level = np.asarray(r.vector_level, dtype=float)
    counted = np.asarray(r.vector_counted, dtype=bool)
    fig = plt.figure(figsize=(14, 4.8))
    gs = fig.add_gridspec(2, 1, height_ratios=[2.2, 1], hspace=0.1, left=0.06, right=0.985, top=0.88, bottom=0.13)
    ax = fig.add_subplot(gs[0])
    axl = fig.add_subplot(gs[1], sharex=ax)
    scale = VECTOR / RATE
    t, lo, mean, hi = binned(snr, counted)
    tt = t * scale
    if len(snr) <= MAX_COLUMNS:
        ax.plot(tt, mean, ".", color="#6a3d9a", ms=3, label="counted vectors")
    else:
        ax.fill_between(tt, lo, hi, color="#6a3d9a", alpha=0.18, lw=0)
        ax.plot(tt, mean, color="#6a3d9a", lw=0.9, label="counted vectors (mean; band: 10..90 %)")
    if r.counted:
        ax.axhline(r.wsnr, color="#6a3d9a", ls="--", lw=1, label="WSNR %s dB" % format_list_real(r.wsnr))
    ax.axhspan(-100, STRUGGLE_DB, color="#ff0000", alpha=0.06, lw=0)
    _mark_worst(ax, worst)
    ax.set_ylabel("WSNR (dB)")
    finite = mean[np.isfinite(lo)] if np.any(np.isfinite(lo)) else np.array([0.0])
    ax.set_ylim(min(-5, float(np.nanmin(lo)) - 2 if np.any(np.isfinite(lo)) else -5),
                max(40, float(np.nanmax(finite)) + 5))
    ax.grid(alpha=0.25)
    ax.legend(loc="lower right", fontsize=8, ncol=2, framealpha=0.9)
    ax.tick_params(labelbottom=False)
    ax.set_title("Weighted SNR of each 5-sample vector; only vectors whose level is above the threshold count",
                 loc="left", fontsize=11, pad=14)
    # level against the threshold, in file units (dB re 1)
    level_db = 20 * np.log10(np.maximum(level * SIGNAL_SCALE, 1e-3))
    t2, lo2, hi2 = envelope(level_db)
    if len(level_db) <= 2 * MAX_COLUMNS:
        axl.plot(t2 * scale, level_db, color="#444", lw=0.6)
    else:
        axl.fill_between(t2 * scale, lo2, hi2, color="#444", lw=0, step="mid")
    thr = 20 * math.log10(LEVEL_THRESHOLD * SIGNAL_SCALE)
    axl.axhline(thr, color="#d62728", lw=1.2, label="threshold: RMS %g (%.1f dB)" % (LEVEL_THRESHOLD * SIGNAL_SCALE,
                                                                                       thr))
    axl.axhspan(-10, thr, color="#999999", alpha=0.15, lw=0)
    axl.set_ylim(0, 95)
    axl.set_ylabel("level (dB)")
    axl.legend(loc="upper right", fontsize=8, framealpha=0.9)
    axl.grid(alpha=0.25)
    axl.set_xlim(0, max(d, 1e-3))
    axl.xaxis.set_major_formatter(_time_formatter(d))
    axl.set_xlabel(_time_label(d) + "     lower: RMS level of each vector in sample units (grey: does not count)")
    return Figure("vector_wsnr", "WSNR of each vector over time", _png(fig), _axes_x(ax))


def fig_spectrograms(a):
    import matplotlib.pyplot as plt
    d = a.duration
    panels = [("original", a.original), ("decoded, no postfilter", a.decoded),
              ("decoded, with postfilter", a.postfiltered), ("error (no postfilter)", a.error)]
    specs = [spectrogram(x, columns=450) for _, x in panels]
    vmax = max(float(np.max(s)) for s, _ in specs[:3])
    vmin = vmax - 80
    fig, axes = plt.subplots(1, 4, figsize=(14, 3.9), sharey=True)
    fig.subplots_adjust(left=0.05, right=0.93, top=0.86, bottom=0.16, wspace=0.06)
    for ax, (title, _), (s, length) in zip(axes, panels, specs):
        im = ax.imshow(s, origin="lower", aspect="auto", cmap="magma", vmin=vmin, vmax=vmax,
                       extent=[0, length, 0, RATE / 2], interpolation="nearest")
        ax.set_title(title, fontsize=10)
        ax.xaxis.set_major_formatter(_time_formatter(d))
        ax.set_xlabel(_time_label(d))
    axes[0].set_ylabel("frequency (Hz)")
    cax = fig.add_axes([0.94, 0.16, 0.012, 0.7])
    fig.colorbar(im, cax=cax).set_label("dB (same scale in all four)")
    fig.suptitle("Spectrograms on one scale", x=0.05, ha="left", fontsize=12)
    return Figure("spectrograms", "Spectrograms", _png(fig))


def average_spectrum(x, size=256):
    """Mean power spectrum (linear, per frequency bin) over frames of `size`
    samples with a Hann window, half overlapping (side by side for long
    signals)."""
    x = np.asarray(x, dtype=float) / 32768.0
    if len(x) < size:
        x = np.pad(x, (0, size - len(x)))
    hop = size // 2 if len(x) < 60 * RATE else size
    frames = 1 + (len(x) - size) // hop
    win = np.hanning(size)
    total = np.zeros(size // 2 + 1)
    for start in range(0, frames, 8192):
        stop = min(frames, start + 8192)
        idx = np.arange(start, stop)[:, None] * hop + np.arange(size)[None, :]
        total += np.sum(np.abs(np.fft.rfft(x[idx] * win, axis=1)) ** 2, axis=0)
    return total / frames


def fig_average_spectra(a):
    import matplotlib.pyplot as plt
    f = np.fft.rfftfreq(256, 1 / RATE)
    p_orig = average_spectrum(a.original)
    p_off = average_spectrum(a.decoded)
    p_on = average_spectrum(a.postfiltered)
    e_off = average_spectrum(a.error)
    e_on = average_spectrum(a.postfiltered.astype(np.int32) - a.original)
    db = lambda p: 10 * np.log10(p + 1e-12)  # noqa: E731
    fig, (ax0, ax1) = plt.subplots(1, 2, figsize=(14, 3.6))
    fig.subplots_adjust(left=0.06, right=0.99, top=0.85, bottom=0.16, wspace=0.18)
    ax0.plot(f, db(p_orig), color=COLORS["original"], lw=1.6, label="original")
    ax0.plot(f, db(p_off), color=COLORS["off"], lw=1, label="decoded")
    ax0.plot(f, db(p_on), color=COLORS["on"], lw=1, label="with postfilter")
    ax0.plot(f, db(e_off), color="#555", lw=1, ls="--", label="error (no postfilter)")
    ax0.plot(f, db(e_on), color="#999", lw=1, ls=":", label="error (with postfilter)")
    ax0.set_title("Average spectra", loc="left", fontsize=10)
    ax0.set_ylabel("dB")
    ax1.axhspan(-30, STRUGGLE_DB, color="#ff0000", alpha=0.06, lw=0)
    with np.errstate(divide="ignore", invalid="ignore"):
        ax1.plot(f, db(p_orig) - db(e_off), color=COLORS["off"], lw=1.2, label="without postfilter")
        ax1.plot(f, db(p_orig) - db(e_on), color=COLORS["on"], lw=1.2, label="with postfilter")
    ax1.set_ylim(-10, 40)
    ax1.set_title("SNR per frequency: original power over error power (where in frequency the error lies)",
                  loc="left", fontsize=10)
    ax1.set_ylabel("dB")
    for ax, where in ((ax0, "lower left"), (ax1, "upper right")):
        ax.set_xlim(0, RATE / 2)
        ax.set_xlabel("frequency (Hz)")
        ax.grid(alpha=0.25)
        ax.legend(fontsize=8, loc=where, framealpha=0.9)
    return Figure("average_spectra", "Average spectra and SNR per frequency", _png(fig))


def fig_worst_zoom(a, worst):
    import matplotlib.pyplot as plt
    if not worst:
        return None
    k = min(4, len(worst))
    fig, axes = plt.subplots(1, k, figsize=(14, 3.4), squeeze=False)
    fig.subplots_adjust(left=0.06, right=0.99, top=0.8, bottom=0.17, wspace=0.2)
    for i, (ax, w) in enumerate(zip(axes[0], worst[:k])):
        s0 = (w["block"] - 1) * BLOCK
        lo = max(0, s0 - BLOCK)
        hi = min(a.n, s0 + 2 * BLOCK)
        t = np.arange(lo, hi) / RATE * 1000
        ax.axvspan(s0 / RATE * 1000, (s0 + BLOCK) / RATE * 1000, color="#ff0000", alpha=0.08, lw=0)
        ax.plot(t, a.original[lo:hi], color=COLORS["original"], lw=1.4, label="original")
        ax.plot(t, a.postfiltered[lo:hi], color=COLORS["on"], lw=0.8, alpha=0.75, label="with postfilter")
        ax.plot(t, a.decoded[lo:hi], color=COLORS["off"], lw=0.9, label="decoded")
        ax.plot(t, a.error[lo:hi], color="#555", lw=0.6, alpha=0.8, label="error (no postfilter)")
        # the scale of the block itself, so that what goes wrong in it shows; louder context is cut
        s1 = min(a.n, s0 + BLOCK)
        peak = max(1, int(np.max(np.abs(np.r_[a.original[s0:s1], a.decoded[s0:s1], a.postfiltered[s0:s1],
                                               a.error[s0:s1]]))))
        ax.set_ylim(-1.35 * peak, 1.35 * peak)
        on = "" if w.get("snr_on") is None else ", %.2f with postfilter" % w["snr_on"]
        ax.set_title("#%d at %s: block %d\nSNR %.2f dB%s" % (i + 1, clock(w["time"]), w["block"], w["snr"], on),
                     fontsize=9)
        ax.set_xlabel("time (ms)")
        ax.grid(alpha=0.25)
    axes[0][0].set_ylabel("sample")
    axes[0][0].legend(fontsize=7, loc="lower left", framealpha=0.85)
    fig.suptitle("The worst blocks up close (shaded: the block, on its own scale; one block of context each side)",
                 x=0.05,
                 ha="left", fontsize=12)
    return Figure("worst_blocks", "Worst blocks up close", _png(fig))


def fig_histograms(a):
    import matplotlib.pyplot as plt
    cw = a.used_codewords.astype(np.int64)
    shape = np.bincount(cw // 8, minlength=128)
    gain = np.bincount(cw % 8, minlength=8)
    fig, (ax0, ax1) = plt.subplots(1, 2, figsize=(14, 3.4), gridspec_kw={"width_ratios": [2.4, 1]})
    fig.subplots_adjust(left=0.05, right=0.99, top=0.86, bottom=0.2, wspace=0.15)
    ax0.bar(np.arange(128), shape, width=0.9, color="#1f77b4")
    ax0.set_xlim(-1, 128)
    ax0.set_xlabel("shape index (codeword bits 3..9 = codeword div 8)")
    ax0.set_ylabel("vectors")
    ax0.set_title("Shape indices", fontsize=10, loc="left")
    ax0.grid(alpha=0.25, axis="y")
    labels = ["%d\n%+.2f" % (i, (GAIN_VALUES[i % 4] * (1 if i < 4 else -1))) for i in range(8)]
    ax1.bar(np.arange(8), gain, color=["#2ca02c"] * 4 + ["#9467bd"] * 4)
    ax1.set_xticks(np.arange(8))
    ax1.set_xticklabels(labels, fontsize=8)
    ax1.set_xlabel("gain index (bits 0..2) and gain")
    ax1.set_title("Gain indices", fontsize=10, loc="left")
    ax1.grid(alpha=0.25, axis="y")
    fig.suptitle("Codeword use (%d codewords)" % len(cw), x=0.05, ha="left", fontsize=12)
    return Figure("histograms", "Shape and gain indices", _png(fig)), shape, gain


def fig_compare(a):
    import matplotlib.pyplot as plt
    o = a.other
    d = a.duration
    fig = plt.figure(figsize=(14, 7.2))
    gs = fig.add_gridspec(3, 2, height_ratios=[1, 2, 2], width_ratios=[2.2, 1], hspace=0.45, wspace=0.15,
                          left=0.06, right=0.985, top=0.92, bottom=0.08)
    ax_cw = fig.add_subplot(gs[0, 0])
    ax_diff = fig.add_subplot(gs[1, 0], sharex=ax_cw)
    ax_snr = fig.add_subplot(gs[2, 0], sharex=ax_cw)
    ax_zoom = fig.add_subplot(gs[:, 1])
    fd = o.cw.first_difference
    ncw = int(o.cw.compared)
    # where the codewords differ: share of differing codewords per column
    if ncw:
        flags = np.zeros(ncw)
        flags[o.diff_positions[o.diff_positions < ncw]] = 1
        t, _, mean, _ = binned(flags, np.ones(ncw, bool))
        ax_cw.fill_between(t * VECTOR / RATE, 0, mean * 100, color="#2ca02c", step="mid", lw=0)
        if len(o.diff_positions) <= 3000:   # few: each one as a tick, so that a single error shows
            ax_cw.vlines(o.diff_positions * VECTOR / RATE, 0, 100, color="#2ca02c", lw=0.8)
    ax_cw.set_ylim(0, 105)
    ax_cw.set_ylabel("differ (%)")
    ax_cw.set_title("Codewords that differ: %d of %d (share per column; dashed: the first)" % (int(o.cw.different), ncw),
                    loc="left", fontsize=10)
    ax_cw.tick_params(labelbottom=False)
    # level of the difference per block, in dB: it shows how an error dies away over orders of magnitude
    nb = o.n // BLOCK
    if nb:
        def block_db(x):
            b = np.asarray(x[:nb * BLOCK], dtype=float).reshape(nb, BLOCK)
            return 10 * np.log10(np.maximum(np.mean(b * b, axis=1), 1e-2))
        tb = (np.arange(nb) + 0.5) * BLOCK / RATE
        ref_db = block_db(a.decoded[:o.n])
        diff_db = block_db(o.difference)
        for series, color, label, alpha in ((ref_db, "#1f4e79", "this decode", 0.35),
                                            (diff_db, "#2ca02c", "difference", 1.0)):
            t, lo, mean, hi = binned(series, np.ones(nb, bool))
            if nb <= MAX_COLUMNS:
                ax_diff.step(tb, series, where="mid", color=color, lw=0.9, alpha=alpha, label=label)
            else:
                ax_diff.fill_between(t * BLOCK / RATE, lo, hi, color=color, alpha=0.3 * alpha, lw=0)
                ax_diff.plot(t * BLOCK / RATE, hi, color=color, lw=0.8, alpha=alpha, label=label + " (max)")
        ax_diff.set_ylim(-22, 95)
        ax_diff.legend(loc="upper right", fontsize=8, framealpha=0.9)
    ax_diff.set_title("Level of each block (dB): difference of the decodes (other − this, "
                      "no postfilter) against this decode; -20: none", loc="left", fontsize=10)
    ax_diff.set_ylabel("level (dB)")
    ax_diff.tick_params(labelbottom=False)
    c = o.vs_this
    snr = np.asarray(c.block_snr, dtype=float)
    active = np.asarray(c.block_active, dtype=bool)
    tb, lo, mean, hi = binned(np.minimum(snr, 120), active)
    ax_snr.plot(tb * BLOCK / RATE, mean, color="#2ca02c", lw=0.9)
    if len(snr) > MAX_COLUMNS:
        ax_snr.fill_between(tb * BLOCK / RATE, lo, hi, color="#2ca02c", alpha=0.2, lw=0)
    ax_snr.set_ylabel("SNR (dB)")
    ax_snr.set_title("SNR of each block of the other decode against this decode (200 dB = identical, drawn at 120)",
                     loc="left", fontsize=10)
    ax_snr.grid(alpha=0.25)
    ax_snr.set_xlim(0, max(d, 1e-3))
    ax_snr.xaxis.set_major_formatter(_time_formatter(d))
    ax_snr.set_xlabel(_time_label(d))
    for ax in (ax_cw, ax_diff, ax_snr):
        if fd:
            ax.axvline((fd - 1) * VECTOR / RATE, color="#000", lw=1, ls="--")
        ax.grid(alpha=0.25)
    if fd:
        s0 = (fd - 1) * VECTOR
        lo_s = max(0, s0 - 160)
        hi_s = min(o.n, s0 + 640)
        tz = np.arange(lo_s, hi_s) / RATE * 1000
        ax_zoom.plot(tz, a.decoded[lo_s:hi_s], color=COLORS["off"], lw=0.9, label="this decode")
        ax_zoom.plot(tz, o.decoded[lo_s:hi_s], color=COLORS["other"], lw=0.9, label="other decode")
        ax_zoom.plot(tz, o.difference[lo_s:hi_s], color="#000", lw=0.6, label="difference")
        ax_zoom.axvline(s0 / RATE * 1000, color="#000", lw=1, ls="--")
        ax_zoom.set_title("Around the first difference\n(codeword %d at %s)" % (fd, clock((fd - 1) * VECTOR / RATE, 3)),
                          fontsize=10)
        ax_zoom.legend(fontsize=8, loc="upper right")
    else:
        ax_zoom.text(0.5, 0.5, "the codeword streams are identical\nover %d codewords" % ncw, ha="center",
                     va="center", transform=ax_zoom.transAxes)
        ax_zoom.set_title("Around the first difference", fontsize=10)
    ax_zoom.set_xlabel("time (ms)")
    ax_zoom.grid(alpha=0.25)
    fig.suptitle("Second codeword stream: %s" % os.path.basename(o.name), x=0.06, ha="left", fontsize=12)
    return Figure("compare", "Second stream against this one", _png(fig), _axes_x(ax_snr))


# ---------------------------------------------------------------------------
# Audio

def wav_data_uri(samples):
    x = np.clip(np.asarray(samples), -32768, 32767).astype("<i2")
    buf = io.BytesIO()
    with wave.open(buf, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(RATE)
        w.writeframes(x.tobytes())
    return "data:audio/wav;base64," + base64.b64encode(buf.getvalue()).decode("ascii")


# ---------------------------------------------------------------------------
# Page

def summary_rows(a):
    """Rows of the SNR table: (name, what, value off, value on, block off, block on)."""
    rows = []
    off, on = a.cmp["off"], a.cmp["on"]

    def val(c, name):
        return "%.2f" % getattr(c, name) if c.status == "differ" else "–"

    rows.append({"name": "SEG256", "what": "mean SNR of the active 256-sample blocks (dB)",
                 "off": val(off, "seg256"), "on": val(on, "seg256")})
    rows.append({"name": "GLOB", "what": "SNR over the whole signal (dB)", "off": val(off, "glob"),
                 "on": val(on, "glob")})
    for name in SEGMENT_NAMES:
        item = {"name": "MIN" + name, "what": "worst SNR of an active %s-sample segment (dB); in block" % name,
                "off": val(off, "min" + name), "on": val(on, "min" + name), "seek": True}
        for key, c in (("off", off), ("on", on)):
            b = int(getattr(c, "min" + name + "_segment")) if c.status == "differ" else 0
            item[key + "_block"] = b
            item[key + "_time"] = block_time(b) if b else None
            item[key + "_clock"] = clock(block_time(b)) if b else ""
        rows.append(item)
    return rows


def render(a, figures, shape_hist, gain_hist):
    import jinja2
    from ._report_page import TEMPLATE
    env = jinja2.Environment(autoescape=True, trim_blocks=True, lstrip_blocks=True)
    env.filters["clock"] = clock
    env.filters["snrclass"] = lambda v: "" if v is None else ("vbad" if v < 5 else "bad" if v < STRUGGLE_DB else "")
    tmpl = env.from_string(TEMPLATE)
    worst = a.worst_blocks()
    tracks = [("original", "Original (8 kHz)", a.original),
              ("decoded", "Decoded, no postfilter", a.decoded),
              ("postfiltered", "Decoded, with postfilter", a.postfiltered),
              ("error", "Error (decoded − original)", a.error)]
    if a.other is not None:
        tracks.append(("other", "Other stream, decoded", a.other.decoded))
    off = a.cmp["off"]
    verdict = []
    if off.status == "differ" and worst:
        verdict.append("Worst block #1 at %s (block %d): %.2f dB SNR without postfilter."
                       % (clock(worst[0]["time"]), worst[0]["block"], worst[0]["snr"]))
        verdict.append("%.0f %% of the active blocks are below %g dB SNR."
                       % (100 * a.struggle_share(), STRUGGLE_DB))
    elif off.status == "identical":
        verdict.append("The decoded signal equals the original.")
    elif off.status == "zero_reference":
        verdict.append("The original is silent throughout.")
    elif not worst:
        verdict.append("No block is loud enough to count (reference RMS above 100).")
    other = None
    if a.other is not None:
        o = a.other
        fd = o.cw.first_difference
        other = {"name": o.name, "cw": o.cw, "fd": fd,
                 "fd_time": (fd - 1) * VECTOR / RATE if fd else None,
                 "rate": o.rate, "wsnr_text": format_list_real(o.rate.wsnr),
                 "vs_original": o.vs_original, "vs_this": o.vs_this, "vs_this_pf": o.vs_this_pf,
                 "first_sample": o.first_sample_difference,
                 "fmt": lambda c, n: "%.2f" % getattr(c, n) if c.status == "differ" else c.status}
    info = a.info
    html = tmpl.render(
        a=a, title=os.path.basename(a.input_name), lead=figures[0], figures=figures[1:], worst=worst,
        verdict=verdict,
        tracks=[{"id": k, "label": l, "src": wav_data_uri(x)} for k, l, x in tracks],
        rows=summary_rows(a), cmp=a.cmp, rate=a.rate, wsnr_text=format_list_real(a.rate.wsnr),
        bit_rate=10 * len(a.used_codewords) / a.duration / 1000 if a.duration else 0.0,
        info=info, other=other, struggle_db=STRUGGLE_DB,
        figures_json=json.dumps(a.figures_json(), indent=1).replace("</", "<\\/"),
        shape_used=int(np.count_nonzero(shape_hist)), gain_hist=[int(g) for g in gain_hist],
        threshold=LEVEL_THRESHOLD * SIGNAL_SCALE)
    return html


def build_figures(a):
    worst = a.worst_blocks()
    figs = [fig_overview(a, worst)]
    z = fig_worst_zoom(a, worst)
    if z is not None:
        figs.append(z)
    figs.append(fig_block_snr(a, worst))
    figs.append(fig_vector_wsnr(a, worst))
    figs.append(fig_spectrograms(a))
    figs.append(fig_average_spectra(a))
    h, shape, gain = fig_histograms(a)
    figs.append(h)
    if a.other is not None:
        figs.append(fig_compare(a))
    return figs, shape, gain


def make_report(input_path, codewords_path=None, out="report.html", png_dir=None, compare_path=None, raw=False):
    import matplotlib
    matplotlib.use("Agg")
    original, info = read_signal(input_path, raw)
    if codewords_path:
        codewords = read_codewords(codewords_path)
        check_codewords(codewords, codewords_path)
    else:
        codewords = np.asarray(api.encode(original), dtype=np.uint16)
    if len(original) < VECTOR or len(codewords) == 0:
        raise ReportError(f'input file "{input_path}": too short for one vector of {VECTOR} samples'
                          if len(original) < VECTOR else f'codeword file "{codewords_path}": no codewords')
    other = None
    if compare_path:
        other = read_codewords(compare_path)
        check_codewords(other, compare_path)
        if len(other) == 0:
            raise ReportError(f'codeword file "{compare_path}": no codewords')
    a = Analysis(original, codewords, info, input_path, codewords_path, other, compare_path)
    figures, shape, gain = build_figures(a)
    html = render(a, figures, shape, gain)
    try:
        write_atomically(out, html)
    except OSError as e:
        raise ReportError(f'cannot write report "{out}": {e.strerror or e}')
    if png_dir:
        try:
            os.makedirs(png_dir, exist_ok=True)
            for f in figures:
                write_atomically(os.path.join(png_dir, f.name + ".png"), f.png)
        except OSError as e:
            raise ReportError(f'cannot write figures to "{png_dir}": {e.strerror or e}')
    return a, figures


def main(argv=None):
    p = argparse.ArgumentParser(prog="python3 -m celpkit.report",
                                description="Writes a self-contained HTML report of what the codec does to a "
                                            "recording: figures, plots and players.")
    p.add_argument("input", metavar="INPUT", help="the original: an audio file, or .raw 16-bit 8 kHz")
    p.add_argument("--codewords", metavar="FILE", help="codeword file (.cw 16-bit values, .bit packed) "
                                                       "instead of coding INPUT")
    p.add_argument("--out", metavar="FILE", default="report.html", help="the page to write (report.html)")
    p.add_argument("--png", metavar="DIR", help="also write the figures as PNG files into DIR")
    p.add_argument("--compare", metavar="OTHER", help="a second codeword file of the same signal")
    p.add_argument("--raw", action="store_true",
                   help="INPUT is headerless 16-bit little-endian 8 kHz, whatever its name")
    args = p.parse_args(argv)
    try:
        make_report(args.input, args.codewords, args.out, args.png, args.compare, args.raw)
    except ReportError as e:
        print(f"{PROGRAM}: {e}", file=sys.stderr)
        return 1
    except MemoryError:
        print(f'{PROGRAM}: "{args.input}": out of memory', file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
