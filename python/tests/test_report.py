"""The report page against the dialogue programs: its figures are the
numbers cwencode, cwdecode, wsnrmeter, sigcompare and cwcompare print for
the same files, its players hold the signals the programs write, and the
page works in a real browser."""
import base64
import html.parser
import io
import json
import os
import re
import subprocess
import sys
import wave

import numpy as np
import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.abspath(os.path.join(HERE, "..", ".."))
FIXTURES = os.path.join(ROOT, "tests", "fixtures")
BIN = os.environ.get("CELPKIT_BIN_DIR", os.path.join(ROOT, "build", "tools"))
PYTHON = sys.executable

sys.path.insert(0, HERE)
import browser  # noqa: E402

try:   # the package as installed (scripts/test-python), else the one in this tree
    from celpkit import report
except ImportError:
    sys.path.insert(0, os.path.join(ROOT, "python"))
    from celpkit import report

CODEWORDS_PER_FILE_BLOCK = 256
ALIGNED = 5 * CODEWORDS_PER_FILE_BLOCK   # samples that make whole blocks in every file the programs write


# ---------------------------------------------------------------------------
# The programs

def run_program(name, *answers):
    exe = os.path.join(BIN, name)
    if not os.path.exists(exe):
        pytest.skip(f"{exe} not built")
    p = subprocess.run([exe], input="".join(a + "\n" for a in answers), capture_output=True, text=True,
                       timeout=600)
    assert p.returncode == 0, p.stderr
    return p.stdout


def program_wsnr(signal, codewords):
    out = run_program("wsnrmeter", signal, codewords)
    m = re.search(r"^\s*(-?\d+) segments above threshold, WSNR =\s+(\S+)\s*$", out, re.M)
    assert m, out
    return {"counted": int(m.group(1)), "wsnr_text": m.group(2)}


def program_sigcompare(reference, test):
    out = run_program("sigcompare", reference, test)
    lines = out.splitlines()
    d = {}
    m = re.search(r"Active segments :\s*(\d+)", out)
    d["active_segments"] = int(m.group(1))
    d["total_segments"] = int(re.search(r"Total segments  :\s*(\d+)", out).group(1))
    if "Files are identical" in out:
        d["status"] = "identical"
        return d
    if "Zero input signal" in out:
        d["status"] = "zero_reference"
        return d
    d["status"] = "differ"
    i = next(k for k, line in enumerate(lines) if "SEG256" in line)
    values = lines[i + 1].split()
    blocks = lines[i + 2].split(":")[1].split()
    names = ["seg256", "glob"] + ["min" + n for n in report.SEGMENT_NAMES]
    d["text"] = dict(zip(names, values))
    for name, v in zip(names, values):
        d[name] = float(v)
    for name, b in zip(report.SEGMENT_NAMES, blocks):
        d["min" + name + "_segment"] = int(b)
    return d


def program_cwcompare(reference, test):
    out = run_program("cwcompare", reference, test)
    d = {"compared": int(re.search(r"(\d+) codewords compared", out).group(1)),
         "different": int(re.search(r"(\d+) different codewords found", out).group(1))}
    m = re.search(r"First error position:\s*(\d+)", out)
    d["first_difference"] = int(m.group(1)) if m else None
    return d


# ---------------------------------------------------------------------------
# Inputs

def write_raw(path, samples):
    np.asarray(samples, dtype="<i2").tofile(path)
    return str(path)


def speech(n=83200):
    """The bundled speech sample (tests/fixtures/speech.raw), cut to whole
    blocks of every file the programs write."""
    return np.fromfile(os.path.join(FIXTURES, "speech.raw"), "<i2")[:n]


def synthetic(seconds=1.6):
    """A sweep, a silence, a noise burst and a loud clipped square: easy and
    hard stretches, active and inactive blocks (deterministic)."""
    rate = 8000
    n = int(round(seconds * rate / ALIGNED)) * ALIGNED
    t = np.arange(n) / rate
    x = 6000 * np.sin(2 * np.pi * (200 + 1500 * t / seconds) * t)
    x[n // 4:n // 2] = 0
    rng = np.random.default_rng(16)
    x[n // 2:3 * n // 4] = rng.normal(0, 3000, 3 * n // 4 - n // 2)
    x[3 * n // 4:] = np.where(np.sin(2 * np.pi * 150 * t[3 * n // 4:]) >= 0, 30000, -30000)
    return np.clip(np.round(x), -32768, 32767).astype(np.int16)


class Page(html.parser.HTMLParser):
    """The parts of the page the tests read: the figures' JSON, the table
    rows by id, the cards, and the audio sources."""

    def __init__(self, text):
        super().__init__()
        self.rows, self.audio, self.ids = {}, {}, {}
        self._row = self._cell = self._id = None
        self._script = False
        self.json_text = ""
        self.feed(text)
        self.figures = json.loads(self.json_text)

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if tag == "tr" and a.get("id"):
            self._row = a["id"]
            self.rows[self._row] = []
        elif tag in ("td", "th") and self._row:
            self._cell = ""
        elif tag == "audio":
            self.audio[a["id"]] = a["src"]
        elif tag == "script" and a.get("id") == "celpkit-figures":
            self._script = True
        if a.get("id") and tag not in ("tr", "audio", "script"):
            self._id = a["id"]
            self.ids[self._id] = ""

    def handle_endtag(self, tag):
        if tag in ("td", "th") and self._cell is not None and self._row:
            self.rows[self._row].append(self._cell.strip())
            self._cell = None
        elif tag == "tr":
            self._row = None
        elif tag == "script":
            self._script = False
        if self._id and tag in ("div", "span", "td"):
            self._id = None

    def handle_data(self, data):
        if self._script:
            self.json_text += data
        if self._cell is not None:
            self._cell += data
        if self._id:
            self.ids[self._id] += data


def wav_samples(uri):
    assert uri.startswith("data:audio/wav;base64,")
    with wave.open(io.BytesIO(base64.b64decode(uri.split(",", 1)[1]))) as w:
        assert (w.getnchannels(), w.getsampwidth(), w.getframerate()) == (1, 2, 8000)
        return np.frombuffer(w.readframes(w.getnframes()), "<i2")


def make(tmp_path, *args):
    out = tmp_path / "report.html"
    p = subprocess.run([PYTHON, "-m", "celpkit.report", *map(str, args), "--out", str(out)], capture_output=True,
                       text=True, env=_env(), timeout=900)
    assert p.returncode == 0, p.stderr
    with open(out, encoding="utf-8") as f:
        return Page(f.read()), out


def _env():
    """The environment in which `python -m celpkit.report` finds the same
    package as these tests."""
    env = dict(os.environ)
    package_parent = os.path.dirname(os.path.dirname(os.path.abspath(report.__file__)))
    env["PYTHONPATH"] = package_parent + (os.pathsep + env["PYTHONPATH"] if env.get("PYTHONPATH") else "")
    env["CELPKIT_PYTHON"] = sys.executable
    return env


# ---------------------------------------------------------------------------
# The numbers are the programs'

def check_compare(figure, prog):
    assert figure["status"] == prog["status"]
    assert figure["active_segments"] == prog["active_segments"]
    assert figure["total_segments"] == prog["total_segments"]
    if prog["status"] == "differ":
        for name in ["seg256", "glob"] + ["min" + n for n in report.SEGMENT_NAMES]:
            assert figure[name] == prog[name], name
        for n in report.SEGMENT_NAMES:
            assert figure["min" + n + "_segment"] == prog["min" + n + "_segment"], n


CASES = {
    # name: (signal, how the codewords come, a second stream made from the first)
    "speech coded by the report": (speech, "encode", None),
    "synthetic, codewords from cwencode": (synthetic, "cwencode", None),
    "speech against a stream with codeword errors": (speech, "encode", "errors"),
    "speech against the same stream": (speech, "cwencode", "same"),
}


@pytest.mark.parametrize("case", list(CASES))
def test_figures_are_the_programs_output(tmp_path, case):
    make_signal, source, other = CASES[case]
    x = make_signal()
    sig = write_raw(tmp_path / "input.raw", x)
    cw = str(tmp_path / "input.cw")
    run_program("cwencode", sig, cw)
    args = [sig]
    if source == "cwencode":
        args += ["--codewords", cw]
    other_cw = None
    if other:
        codewords = np.fromfile(cw, "<u2").copy()
        if other == "errors":      # one flipped bit, then a burst of three, as after a lossy channel
            codewords[5000] ^= 1 << 6
            codewords[9000:9003] ^= 0x155
        other_cw = str(tmp_path / "other.cw")
        codewords.astype("<u2").tofile(other_cw)
        args += ["--compare", other_cw]
    page, _ = make(tmp_path, *args)
    f = page.figures

    # the report codes exactly as cwencode does
    if source == "encode":
        assert f["codewords"] == len(np.fromfile(cw, "<u2"))
    pf0, pf1 = str(tmp_path / "pf0.raw"), str(tmp_path / "pf1.raw")
    run_program("cwdecode", cw, pf0, "0")
    run_program("cwdecode", cw, pf1, "1")

    rate = program_wsnr(sig, cw)
    assert f["rate"]["counted"] == rate["counted"]
    assert f["rate"]["wsnr"] == float(rate["wsnr_text"])
    assert page.ids["wsnr"].strip() == rate["wsnr_text"]          # the card shows wsnrmeter's text
    for key, decoded in (("off", pf0), ("on", pf1)):
        prog = program_sigcompare(sig, decoded)
        check_compare(f["compare"][key], prog)
        if prog["status"] == "differ":   # and the table shows the same values and blocks
            col = 2 if key == "off" else 4
            assert float(page.rows["row-seg256"][col]) == prog["seg256"]
            assert float(page.rows["row-glob"][col]) == prog["glob"]
            for n in report.SEGMENT_NAMES:
                row = page.rows["row-min" + n]
                assert float(row[col]) == prog["min" + n]
                assert int(row[col + 1].split()[0]) == prog["min" + n + "_segment"]
            assert page.ids["seg256-" + key].strip() == "%.2f" % prog["seg256"]

    # the players hold the original and what cwdecode writes
    assert np.array_equal(wav_samples(page.audio["audio-original"]), x)
    assert np.array_equal(wav_samples(page.audio["audio-decoded"]), np.fromfile(pf0, "<i2"))
    assert np.array_equal(wav_samples(page.audio["audio-postfiltered"]), np.fromfile(pf1, "<i2"))
    err = np.fromfile(pf0, "<i2").astype(np.int32) - x
    assert np.array_equal(wav_samples(page.audio["audio-error"]), np.clip(err, -32768, 32767))

    if other_cw:
        o = f["other"]
        assert {k: o["cwcompare"][k] for k in ("compared", "different", "first_difference")} == \
            program_cwcompare(cw, other_cw)
        opf0, opf1 = str(tmp_path / "opf0.raw"), str(tmp_path / "opf1.raw")
        run_program("cwdecode", other_cw, opf0, "0")
        run_program("cwdecode", other_cw, opf1, "1")
        check_compare(o["compare_decoded"], program_sigcompare(pf0, opf0))
        check_compare(o["compare_postfiltered"], program_sigcompare(pf1, opf1))
        check_compare(o["compare_original"], program_sigcompare(sig, opf0))
        other_rate = program_wsnr(sig, other_cw)
        assert o["rate"]["counted"] == other_rate["counted"]
        assert o["rate"]["wsnr"] == float(other_rate["wsnr_text"])
        assert np.array_equal(wav_samples(page.audio["audio-other"]), np.fromfile(opf0, "<i2"))
        if other == "errors":
            assert o["cwcompare"]["first_difference"] == 5001
            # the decoded signals agree up to the vector of the first error
            assert o["first_sample_difference"] >= 5000 * 5


def test_plotted_series_give_the_printed_figures(tmp_path):
    """The per-block and per-vector series that the plots draw reduce to the
    figures sigcompare and wsnrmeter print."""
    x = speech()
    sig = write_raw(tmp_path / "input.raw", x)
    cw = str(tmp_path / "input.cw")
    run_program("cwencode", sig, cw)
    a, figures = report.make_report(sig, cw, str(tmp_path / "r.html"), str(tmp_path / "png"))
    for key, pf in (("off", "0"), ("on", "1")):
        dec = str(tmp_path / f"pf{pf}.raw")
        run_program("cwdecode", cw, dec, pf)
        prog = program_sigcompare(sig, dec)
        snr = np.asarray(a.cmp[key].block_snr)
        active = np.asarray(a.cmp[key].block_active, bool)
        assert len(snr) == prog["total_segments"] and active.sum() == prog["active_segments"]
        assert report.printed_fixed(np.cumsum(snr[active])[-1] / active.sum()) == prog["seg256"]
        worst = int(np.argmin(np.where(active, snr, np.inf)))
        assert report.printed_fixed(snr[worst]) == prog["min256"]
        assert worst + 1 == prog["min256_segment"]
    rate = program_wsnr(sig, cw)
    v = np.asarray(a.rate.vector_snr)
    counted = np.asarray(a.rate.vector_counted, bool)
    assert counted.sum() == rate["counted"]
    assert report.format_list_real(np.cumsum(v[counted])[-1] / counted.sum()) == rate["wsnr_text"]
    # the threshold is the level under which a vector does not count
    level = np.asarray(a.rate.vector_level)
    assert np.array_equal(counted, level > report.LEVEL_THRESHOLD)
    # the histograms count every codeword once
    cws = np.fromfile(cw, "<u2")
    assert a.used_codewords.tolist() == cws.tolist()
    names = sorted(os.listdir(tmp_path / "png"))
    assert names == sorted(f.name + ".png" for f in figures)
    for name in names:
        with open(tmp_path / "png" / name, "rb") as fh:
            assert fh.read(8) == b"\x89PNG\r\n\x1a\n"


def test_wav_input_is_the_same_signal(tmp_path):
    """A WAV file at 8 kHz mono gives the page of the same raw samples:
    the same original track and the same figures."""
    x = speech(12800)
    raw = write_raw(tmp_path / "talk.raw", x)
    wav_path = str(tmp_path / "talk.wav")
    with wave.open(wav_path, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(8000)
        w.writeframes(x.astype("<i2").tobytes())
    (tmp_path / "a").mkdir()
    (tmp_path / "b").mkdir()
    from_raw, _ = make(tmp_path / "a", raw)
    from_wav, _ = make(tmp_path / "b", wav_path)
    assert np.array_equal(wav_samples(from_wav.audio["audio-original"]), x)
    for key in ("rate", "compare", "worst_blocks", "codewords", "samples"):
        assert from_wav.figures[key] == from_raw.figures[key], key


def celpkit_program():
    for path in (os.path.join(BIN, "celpkit"), os.path.join(BIN, "..", "cli", "celpkit")):
        if os.path.isfile(path) and os.access(path, os.X_OK):
            return path
    return None


def test_celpkit_report_on_a_resampled_file(tmp_path):
    """`celpkit report` on a 16 kHz stereo WAV file: the page's figures are
    those `celpkit rate`, `celpkit compare` and `celpkit cwcompare` print for
    the same file (read, mixed and resampled the same way), and its tracks
    hold what `celpkit decode` writes."""
    exe = celpkit_program()
    if exe is None:
        pytest.skip("the celpkit program is not built")
    if getattr(report.api, "STANDIN", False):
        pytest.skip("resampling needs the package's extension")
    x = speech(40000).astype(float)
    up = np.interp(np.arange(2 * len(x)) / 2, np.arange(len(x)), x)      # 16 kHz
    frames = np.stack([up, 0.5 * up], axis=1)                               # two channels, not alike
    talk = str(tmp_path / "talk.wav")
    with wave.open(talk, "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(16000)
        w.writeframes(np.round(frames).astype("<i2").tobytes())
    cw, lossy = str(tmp_path / "talk.cw"), str(tmp_path / "lossy.cw")

    def celpkit(*args):
        p = subprocess.run([exe, *args], capture_output=True, text=True, env=_env(), timeout=600)
        assert p.returncode == 0, p.stderr
        return p.stdout

    celpkit("encode", talk, cw)
    codewords = np.fromfile(cw, "<u2").copy()
    codewords[3000] ^= 0x2a
    codewords.astype("<u2").tofile(lossy)
    out = str(tmp_path / "page.html")
    celpkit("report", talk, "--compare", lossy, "--out", out)      # the report codes the file itself
    with open(out, encoding="utf-8") as f:
        page = Page(f.read())
    fig = page.figures
    assert fig["rate"] == json.loads(celpkit("rate", "--json", talk, cw))
    for key, flag in (("off", []), ("on", ["--postfilter"])):
        decoded = str(tmp_path / f"{key}.raw")
        celpkit("decode", *flag, cw, decoded)
        program = json.loads(celpkit("compare", "--json", talk, decoded))
        assert fig["compare"][key] == {k: v for k, v in program.items() if k in fig["compare"][key]}
        track = "audio-decoded" if key == "off" else "audio-postfiltered"
        assert np.array_equal(wav_samples(page.audio[track]), np.fromfile(decoded, "<i2")[:fig["samples"]])
    program = json.loads(celpkit("cwcompare", "--json", cw, lossy))
    assert {k: fig["other"]["cwcompare"][k] for k in program} == program
    assert fig["other"]["cwcompare"]["first_difference"] == 3001


@pytest.mark.parametrize("value,text", [(16.61985, "16.619850"), (15.2, "15.200000"), (0.5, "5.000000E-01"),
                                        (-3.2, "-3.200000"), (0.0, "0.000000E+00"), (9.9999999, "10.000000"),
                                        (12345678.0, "1.234568E+07")])
def test_list_layout_of_reals(value, text):
    assert report.format_list_real(value) == text


@pytest.mark.parametrize("n", [1000, 80000, 4_800_000])
def test_long_signals_are_drawn_from_envelopes(n):
    """Ten minutes are drawn from at most a few thousand points, and the
    envelope keeps every peak."""
    rng = np.random.default_rng(n)
    x = rng.integers(-30000, 30000, n)
    x[n // 3] = 32767
    x[2 * n // 3] = -32768
    t, lo, hi = report.envelope(x)
    assert len(t) <= 2 * report.MAX_COLUMNS + 1
    assert lo.min() == -32768 and hi.max() == 32767
    t, lo, mean, hi = report.binned(x.astype(float), x > 0)
    assert len(t) <= report.MAX_COLUMNS + 1
    s, length = report.spectrogram(x, columns=450)
    assert s.shape[1] <= 450 and abs(length - n / 8000) < 0.05


# ---------------------------------------------------------------------------
# Failures: one line naming the file, status 1, nothing left in place of the page

FAILURES = {
    "missing input": (lambda d: [str(d / "nope.raw")], "nope.raw"),
    "illegal codeword": (lambda d: [write_raw(d / "in.raw", speech(12800)), "--codewords",
                                    write_raw(d / "bad.cw", np.r_[np.zeros(10), 1024, np.zeros(2549)])], "bad.cw"),
    "missing codewords": (lambda d: [write_raw(d / "in.raw", speech(12800)), "--codewords", str(d / "none.cw")],
                          "none.cw"),
    "unwritable page": (lambda d: [write_raw(d / "in.raw", speech(12800)), "--out", str(d / "no" / "r.html")],
                        "r.html"),
}


@pytest.mark.parametrize("case", list(FAILURES))
def test_failures(tmp_path, case):
    make_args, name = FAILURES[case]
    args = make_args(tmp_path)
    page = tmp_path / "report.html"
    page.write_text("an older report\n")
    if "--out" not in args:
        args += ["--out", str(page)]
    p = subprocess.run([PYTHON, "-m", "celpkit.report", *args], capture_output=True, text=True, env=_env(),
                       timeout=600)
    assert p.returncode == 1
    lines = p.stderr.strip().splitlines()
    assert len(lines) == 1 and name in lines[0], p.stderr
    assert page.read_text() == "an older report\n"
    assert not [f for f in os.listdir(tmp_path) if f.startswith(".")]


# ---------------------------------------------------------------------------
# In a real browser

@pytest.fixture(scope="module")
def page_file(tmp_path_factory):
    d = tmp_path_factory.mktemp("page")
    x = speech()
    sig = write_raw(d / "input.raw", x)
    cw = str(d / "input.cw")
    run_program("cwencode", sig, cw)
    codewords = np.fromfile(cw, "<u2").copy()
    codewords[8000] ^= 0x3
    other = str(d / "other.cw")
    codewords.astype("<u2").tofile(other)
    page, out = make(d, sig, "--compare", other)
    return out, len(x), page


def test_page_in_headless_chromium(page_file, tmp_path):
    if not browser.chromium_path() or not browser.chromedriver_path():
        pytest.skip("chromium or chromedriver missing (scripts/install-deps report installs them)")
    pytest.importorskip("selenium")
    out, n, page = page_file
    with browser.Browser() as b:
        b.open(str(out))
        durations = b.driver.execute_async_script("""
            var done = arguments[arguments.length - 1];
            var audio = Array.from(document.querySelectorAll('audio'));
            function ready() { return audio.every(a => a.readyState >= 1); }
            (function wait() { ready() ? done(audio.map(a => [a.id, a.duration])) : setTimeout(wait, 50); })();
        """)
        assert [d[0] for d in durations] == ["audio-original", "audio-decoded", "audio-postfiltered", "audio-error",
                                             "audio-other"]
        for name, duration in durations:
            assert abs(duration - n / 8000) < 1e-3, name
        # switching players keeps the position
        state = b.driver.execute_async_script("""
            var done = arguments[arguments.length - 1];
            var a = document.querySelectorAll('audio');
            a[0].currentTime = 4.25;
            a[0].addEventListener('seeked', function () {
              document.querySelector('#tabs button[data-track="2"]').click();
              setTimeout(function () {
                done([a[2].currentTime, a[0].hidden, a[2].hidden,
                      document.querySelector('#tabs button.on').getAttribute('data-track')]);
              }, 100);
            }, {once: true});
        """)
        assert abs(state[0] - 4.25) < 0.01 and state[1] is True and state[2] is False and state[3] == "2"
        # a click on the overview plays from the time under the pointer
        t = b.driver.execute_async_script("""
            var done = arguments[arguments.length - 1];
            var w = document.querySelector('#fig-overview .wrap');
            var x0 = parseFloat(w.dataset.x0), x1 = parseFloat(w.dataset.x1), r = w.getBoundingClientRect();
            w.scrollIntoView();
            r = w.getBoundingClientRect();
            w.dispatchEvent(new MouseEvent('click', {clientX: r.left + r.width * (x0 + 0.5 * (x1 - x0)),
                                                     clientY: r.top + r.height / 2, bubbles: true}));
            setTimeout(function () {
              var a = document.querySelectorAll('audio')[2]; a.pause();
              setTimeout(function () {
                var h = w.querySelector('.playhead');
                done([a.currentTime, h.style.display, parseFloat(h.style.left), x0, x1]);
              }, 50);
            }, 200);
        """)
        t, shown, left, x0, x1 = t
        assert -0.05 < t - n / 8000 / 2 < 0.4     # it played for 0.2 s from there
        assert shown == "block" and abs(left - 100 * (x0 + (x1 - x0) * t / (n / 8000))) < 0.5
        errors = [e for e in b.console() if e["level"] == "SEVERE"]
        assert errors == []
        shot = str(tmp_path / "page.png")
        b.full_screenshot(shot)
    import matplotlib.image
    img = matplotlib.image.imread(shot)
    assert img.shape[0] > 2000 and img.shape[1] >= 1200
    assert img[..., :3].std() > 0.05                    # not a blank page
    # the overview's red marks and the plots are there: enough non-white pixels
    assert np.mean(img[..., :3].mean(axis=2) < 0.9) > 0.1
