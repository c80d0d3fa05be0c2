"""The package against the dialogue programs, its conversions, streams,
pickling, threads and every error path."""
import pickle
import re
import subprocess
import sys
import threading
import warnings
from pathlib import Path

import numpy as np
import pytest

import celpkit
from conftest import FIXTURES, REPO, program, run_dialogue, write_wav


def test_the_installed_package_is_tested():
    # scripts/test-python installs the package; the tests must not pick up
    # the source folder instead.
    assert not Path(celpkit.__file__).resolve().is_relative_to(REPO / "python"), celpkit.__file__


# ---------------------------------------------------------------------------
# Against the programs and the reference files

def test_encode_equals_cwencode(speech, speech_codewords, tmp_path):
    (tmp_path / "in.raw").write_bytes(speech.astype("<i2").tobytes())
    run_dialogue("cwencode", ["in.raw", "out.cw"], tmp_path)
    program_cw = np.fromfile(tmp_path / "out.cw", dtype="<u2")
    codewords = celpkit.encode(speech)
    assert codewords.dtype == np.uint16
    assert len(codewords) == -(-len(speech) // 5)  # every sample coded
    assert np.array_equal(codewords[:len(program_cw)], program_cw)
    assert np.array_equal(codewords[:len(speech_codewords)], speech_codewords)


@pytest.mark.parametrize("name,postfilter", [("speech", 0), ("speech", 1), ("random", 0), ("random", 1)])
def test_decode_equals_cwdecode_and_the_reference(name, postfilter, tmp_path):
    codewords = np.fromfile(FIXTURES / f"{name}.cw", dtype="<u2")
    samples = celpkit.decode(codewords, postfilter=bool(postfilter))
    assert samples.dtype == np.int16 and len(samples) == 5 * len(codewords)
    assert samples.tobytes() == (FIXTURES / f"{name}.pf{postfilter}.raw").read_bytes()
    run_dialogue("cwdecode", [str(FIXTURES / f"{name}.cw"), "out.raw", postfilter], tmp_path)
    assert samples.tobytes() == (tmp_path / "out.raw").read_bytes()


@pytest.mark.parametrize("postfilter", [False, True])
def test_decode_many_equals_decode_on_each(speech_codewords, random_codewords, postfilter):
    rng = np.random.default_rng(11)
    streams = [speech_codewords, random_codewords, [], [7]]
    for k in range(37):  # more streams than a batch has lanes, of all lengths
        a, b = sorted(rng.integers(0, len(speech_codewords), 2))
        streams.append(speech_codewords[a:b] if k % 3 else random_codewords[: b % len(random_codewords)])
    decoded = celpkit.decode_many(streams, postfilter=postfilter)
    assert len(decoded) == len(streams)
    for s, d in zip(streams, decoded):
        assert d.dtype == np.int16 and np.array_equal(d, celpkit.decode(s, postfilter=postfilter))
    bad = [speech_codewords[:10], np.array([1, 2, 1500], np.uint16)]
    with pytest.raises(celpkit.IllegalCodewordError, match="stream 1") as e:
        celpkit.decode_many(bad)
    assert e.value.stream == 1 and e.value.position == 2 and e.value.value == 1500


def test_wsnr_many_equals_wsnr_on_each(speech_codewords, random_codewords):
    signal = np.fromfile(FIXTURES / "speech.raw", dtype="<i2")
    rng = np.random.default_rng(5)
    signals = [signal, signal, signal[:3], np.zeros(0, np.int16), signal.astype(np.float64) / 32768.0]
    codes = [speech_codewords, random_codewords, [1], [], speech_codewords]
    for k in range(35):  # more streams than a batch has lanes, of all lengths
        a, b = sorted(rng.integers(0, len(speech_codewords), 2))
        signals.append(signal[5 * a: 5 * b + int(rng.integers(0, 5))])
        codes.append(speech_codewords[a:b] if k % 3 else random_codewords[: (b - a) % len(random_codewords)])
    results = celpkit.wsnr_many(signals, codes)
    assert len(results) == len(signals)
    for s, c, r in zip(signals, codes, results):
        alone = celpkit.wsnr(s, c)
        assert r == alone
        assert r.wsnr == alone.wsnr and r.wsnr_single == alone.wsnr_single
    # wsnrmeter on speech.raw and speech.cw prints 13750 and 16.619850 (seven digits of the single value)
    assert results[0].counted == 13750 and f"{results[0].wsnr_single:.7g}" == "16.61985"
    bad = [speech_codewords[:10], np.array([1, 2, 1500], np.uint16)]
    with pytest.raises(celpkit.IllegalCodewordError, match="stream 1") as e:
        celpkit.wsnr_many([signal, signal], bad)
    assert e.value.stream == 1 and e.value.position == 2 and e.value.value == 1500
    with pytest.raises(ValueError):
        celpkit.wsnr_many([signal], [])
    with pytest.raises(TypeError):
        celpkit.wsnr_many(signal, speech_codewords)


def test_encode_many_equals_encode_on_each(speech):
    rng = np.random.default_rng(17)
    piece = speech[:8000]
    # Lengths that are whole cycles, whole vectors, and neither; silence, full
    # scale, noise, float input, another rate; more signals than a group.
    signals = [piece, np.zeros(0, np.int16), piece[:3], piece[:20], piece[:23], np.zeros(800, np.int16),
               np.where(np.arange(1600) % 40 < 20, 32767, -32768).astype(np.int16),
               rng.integers(-20000, 20000, 1203).astype(np.int16), piece.astype(np.float64) / 32768.0]
    for _ in range(4):
        a, b = sorted(rng.integers(0, len(piece), 2))
        signals.append(piece[a:b])
    coded = celpkit.encode_many(signals)
    assert len(coded) == len(signals)
    for s, c in zip(signals, coded):
        assert c.dtype == np.uint16 and np.array_equal(c, celpkit.encode(s))
    at16k = np.repeat(piece[:4000], 2)
    assert np.array_equal(celpkit.encode_many([at16k, piece], rate=16000)[0], celpkit.encode(at16k, rate=16000))
    with pytest.raises(TypeError):
        celpkit.encode_many(piece)


def _wsnrmeter(signal_path, codeword_path, cwd):
    out = run_dialogue("wsnrmeter", [signal_path, codeword_path], cwd)
    m = re.search(r"^\s*(\d+) segments above threshold, WSNR =\s*(\S+)\s*$", out, re.M)
    return int(m.group(1)), m.group(2)


def _list_real(x):
    """A single-precision real as the programs print it in list layout."""
    x = float(np.float32(x))
    if 1 <= abs(x) < 1e7:
        digits = f"{abs(x):.7g}"
        intpart = digits.split(".")[0]
        s = f"{float(digits):.{max(0, 7 - len(intpart))}f}".ljust(len(intpart) + 7, "0")
        s = s if "." in s else s + "."
        s = (s + "000000")[: len(intpart) + 7]
        return ("-" if x < 0 else "") + s
    m, e = f"{abs(x):.6E}".split("E")
    return ("-" if x < 0 else "") + f"{m}E{int(e):+03d}"


@pytest.mark.parametrize("signal,codewords", [("speech.raw", "speech.cw"), ("random.pf0.raw", "random.cw"),
                                              ("speech.pf1.raw", "speech.cw")])
def test_wsnr_equals_wsnrmeter(signal, codewords, tmp_path):
    counted, printed = _wsnrmeter(str(FIXTURES / signal), str(FIXTURES / codewords), tmp_path)
    s = np.fromfile(FIXTURES / signal, dtype="<i2")
    cw = np.fromfile(FIXTURES / codewords, dtype="<u2")
    vectors = min(len(s) // 256 * 256 // 5, len(cw))  # what wsnrmeter reads
    r = celpkit.wsnr(s[: vectors * 5], cw[:vectors], per_vector=True)
    assert r.counted == counted and r.vectors == vectors
    assert _list_real(r.wsnr_single) == printed
    assert np.float32(r.wsnr) == np.float32(r.wsnr_single)
    assert len(r.vector_snr) == vectors and r.vector_counted.sum() == counted
    assert np.mean(r.vector_snr[r.vector_counted]) == pytest.approx(r.wsnr, rel=1e-12)
    assert set(r.as_dict()) >= {"vectors", "counted", "wsnr", "vector_snr", "vector_level", "vector_counted"}


def _fixed(x):
    """A value as sigcompare prints it: 8 wide, two decimals, no leading zero."""
    s = f"{x:.2f}"
    s = s[1:] if s.startswith("0.") else "-" + s[2:] if s.startswith("-0.") else s
    return s.rjust(8)


@pytest.mark.parametrize("reference,test", [("speech.raw", "speech.pf0.raw"), ("speech.raw", "speech.pf1.raw"),
                                            ("random.pf0.raw", "random.pf1.raw"), ("speech.raw", "speech.raw"),
                                            ("zeros", "speech.raw")])
def test_compare_equals_sigcompare(reference, test, tmp_path):
    if reference == "zeros":
        (tmp_path / "zeros").write_bytes(bytes(51200))
        reference = tmp_path / "zeros"
    else:
        reference = FIXTURES / reference
    out = run_dialogue("sigcompare", [str(reference), str(FIXTURES / test)], tmp_path)
    r = celpkit.compare(np.fromfile(reference, "<i2"), np.fromfile(FIXTURES / test, "<i2"), per_block=True)
    counts = re.findall(r"segments\s*:\s*(\d+)", out)
    assert [r.active_segments, r.total_segments] == [int(c) for c in counts]
    if "Files are identical" in out:
        assert r.status == "identical" and r.glob is None and r.seg256 is None and r.min4_segment is None
    elif "Zero input signal" in out:
        assert r.status == "zero_reference" and r.glob is None and r.min256 is None
    else:
        assert r.status == "differ"
        lines = out.splitlines()
        values = lines[lines.index(next(l for l in lines if "SEG256" in l)) + 1]
        blocks = next(l for l in lines if "Min. segment" in l)
        names = ["seg256", "glob"] + [f"min{n}" for n in (256, 128, 64, 32, 16, 8, 4)]
        assert "".join(_fixed(getattr(r, k)) for k in names)[1:] == values
        assert [int(b) for b in blocks.split(":")[1].split()] == \
            [getattr(r, f"min{n}_segment") for n in (256, 128, 64, 32, 16, 8, 4)]
    assert len(r.block_snr) == r.total_segments and r.block_active.sum() == r.active_segments
    active = r.block_snr[r.block_active]
    if r.active_segments and r.status == "differ":
        assert np.mean(active) == pytest.approx(r.seg256, rel=1e-12)


def test_cwcompare_equals_the_program(speech_codewords, tmp_path):
    test = speech_codewords.copy()
    test[299] ^= 1
    test[1000] += 1024  # differs only above bit 9
    (tmp_path / "test.cw").write_bytes(test[:3000].astype("<u2").tobytes())
    out = run_dialogue("cwcompare", [str(FIXTURES / "speech.cw"), "test.cw"], tmp_path)
    numbers = [int(n) for n in re.findall(r"-?\d+", out)]
    # the program compares whole blocks of 256 (2816 here); arrays compare
    # every common value
    r = celpkit.cwcompare(speech_codewords, test[:2816])
    assert [r.compared, r.different, r.first_difference] == numbers
    r = celpkit.cwcompare(speech_codewords, test[:3000])
    assert r.compared == 3000 and r.reference_codewords == len(speech_codewords) and r.test_codewords == 3000
    same = celpkit.cwcompare(speech_codewords, speech_codewords)
    assert same.different == 0 and same.first_difference is None
    # int16 -1 and uint16 65535 are the same file value
    assert celpkit.cwcompare(np.array([-1], np.int16), np.array([65535], np.uint16)).different == 0


def test_as_dict_has_the_names_and_values_of_the_programs_json(speech, tmp_path):
    exe = program("celpkit")
    if exe is None:
        pytest.skip("the celpkit program is not built")
    import json

    def run(*args):
        done = subprocess.run([exe, *args, "--json"], capture_output=True, text=True, check=True)
        return json.loads(done.stdout)

    f = {n: str(FIXTURES / n) for n in ("speech.raw", "speech.cw", "speech.pf0.raw", "random.cw")}
    s, cw = speech, np.fromfile(f["speech.cw"], "<u2")
    rate = run("rate", f["speech.raw"], f["speech.cw"])
    ours = celpkit.wsnr(s, cw).as_dict()
    assert ours.keys() == rate.keys()
    assert [ours["vectors"], ours["counted"], _list_real(ours["wsnr"])] == \
        [rate["vectors"], rate["counted"], f"{rate['wsnr']:.6f}"]
    for ref, test in [("speech.raw", "speech.pf0.raw"), ("speech.raw", "speech.raw")]:
        theirs = run("compare", f[ref], f[test])
        ours = celpkit.compare(np.fromfile(f[ref], "<i2"), np.fromfile(f[test], "<i2")).as_dict()
        assert ours.keys() == theirs.keys()
        for k, v in theirs.items():
            assert (round(ours[k], 2) if isinstance(ours[k], float) else ours[k]) == v, k
    theirs = run("cwcompare", f["speech.cw"], f["random.cw"])
    assert celpkit.cwcompare(cw, np.fromfile(f["random.cw"], "<u2")).as_dict() == theirs


def test_the_celpkit_program_gives_the_same_bits(speech, tmp_path):
    exe = program("celpkit")
    if exe is None:
        pytest.skip("the celpkit program is not built")
    rng = np.random.default_rng(7)
    for rate, channels in [(8000, 1), (16000, 2), (44100, 2), (22050, 1)]:
        x = celpkit.resample(speech.astype(np.float64), 8000, rate)
        frames = np.clip(np.round(x), -32768, 32767).astype(np.int16)
        if channels == 2:
            frames = np.stack([frames, (frames // 2 + rng.integers(-50, 50, len(frames))).astype(np.int16)], 1)
        write_wav(tmp_path / "in.wav", frames, rate)
        subprocess.run([exe, "encode", "in.wav", "out.cw"], cwd=tmp_path, check=True, capture_output=True)
        ours = celpkit.encode(frames, rate=rate)
        assert ours.tobytes() == (tmp_path / "out.cw").read_bytes(), (rate, channels)
        samples, info = celpkit.read_audio(tmp_path / "in.wav")
        assert np.array_equal(celpkit.encode(samples), ours)
        assert info["source_rate"] == rate and info["source_channels"] == channels
        # the same frames as 24-bit and as float WAV files, and as floats in Python
        floats = frames.astype(np.float64) / 32768
        for encoding in (["-b", "24"], ["-e", "floating-point", "-b", "32"]):
            subprocess.run(["sox", "in.wav", *encoding, "other.wav"], cwd=tmp_path, check=True)
            subprocess.run([exe, "encode", "other.wav", "other.cw"], cwd=tmp_path, check=True, capture_output=True)
            assert (tmp_path / "other.cw").read_bytes() == ours.tobytes(), (rate, channels, encoding)
        assert np.array_equal(celpkit.encode(floats, rate=rate), ours)
        assert np.array_equal(celpkit.encode(floats.astype(np.float32), rate=rate), ours)
    # compressed files: read_audio gives what the program codes
    for name in ("talk.flac", "talk.ogg"):
        subprocess.run(["sox", "in.wav", name], cwd=tmp_path, check=True)
        subprocess.run([exe, "encode", name, "out.cw"], cwd=tmp_path, check=True, capture_output=True)
        samples, info = celpkit.read_audio(tmp_path / name)
        assert celpkit.encode(samples).tobytes() == (tmp_path / "out.cw").read_bytes(), name


# ---------------------------------------------------------------------------
# Input conversions

def test_float_input_is_scaled_rounded_and_clipped(speech):
    as_float = speech.astype(np.float64) / 32768
    assert np.array_equal(celpkit.encode(as_float), celpkit.encode(speech))
    assert np.array_equal(celpkit.encode(as_float.astype(np.float32)), celpkit.encode(speech))
    x = np.array([0.0, 0.5 / 32768, -0.5 / 32768, 1.4 / 32768, 1.0, -1.0, 2.0, -1.5, 32767.5 / 32768])
    samples, info = celpkit.to_codec_input(x)
    assert samples.tolist() == [0, 1, -1, 1, 32767, -32768, 32767, -32768, 32767]
    assert info["clipped"] == 4  # 1.0, 2.0, -1.5 and 32767.5 round beyond 16 bits
    with pytest.warns(celpkit.ClippingWarning, match="4 samples clipped"):
        celpkit.encode(x)


def test_two_dimensional_input_is_mixed_down(speech):
    stereo = np.stack([speech, speech], axis=1)
    assert np.array_equal(celpkit.encode(stereo), celpkit.encode(speech))
    assert np.array_equal(celpkit.encode(stereo.T), celpkit.encode(speech))  # (channels, frames)
    left, right = np.array([100, 3, -3, 7], np.int16), np.array([200, 0, 0, -8], np.int16)
    mixed, _ = celpkit.to_codec_input(np.stack([left, right], 1))
    assert mixed.tolist() == [150, 2, -2, -1]  # the mean, halves away from zero
    floats = np.stack([left, right], 1) / 32768.0
    assert celpkit.to_codec_input(floats)[0].tolist() == mixed.tolist()


def test_other_rates_are_resampled(speech):
    up = celpkit.resample(speech.astype(np.float64), 8000, 16000)
    assert abs(len(up) - 2 * len(speech)) <= 2
    back, info = celpkit.to_codec_input(up / 32768, rate=16000)
    assert abs(len(back) - len(speech)) <= 2 and info["source_rate"] == 16000
    assert np.array_equal(celpkit.encode(up / 32768, rate=16000), celpkit.encode(back))
    # the coded speech keeps the codec's quality
    r = celpkit.compare(speech[: len(back)], celpkit.decode(celpkit.encode(back))[: len(back)])
    assert r.seg256 > 12


@pytest.mark.parametrize("convert", [
    lambda s: s.astype(np.int32), lambda s: s.astype(np.int64), lambda s: s.astype(">i2"),
    lambda s: np.repeat(s, 2)[::2], lambda s: s.tolist(), lambda s: np.asfortranarray(np.stack([s, s], 1)),
])
def test_what_numpy_converts_without_loss_is_taken(speech, convert):
    assert np.array_equal(celpkit.encode(convert(speech[:4000])), celpkit.encode(speech[:4000]))


def test_empty_and_short_inputs():
    assert celpkit.encode(np.zeros(0, np.int16)).shape == (0,)
    assert celpkit.encode(np.zeros((0, 2), np.float32), rate=44100).shape == (0,)
    assert len(celpkit.encode(np.zeros(3, np.int16))) == 1
    assert celpkit.decode(np.zeros(0, np.uint16)).shape == (0,)
    assert celpkit.wsnr(np.zeros(0, np.int16), []).vectors == 0
    r = celpkit.compare(np.zeros(10, np.int16), np.ones(10, np.int16))
    assert r.total_segments == 0 and r.min256 == 200 and r.seg256 == 0


def test_read_audio_reads_wav_and_raw_as_the_coder_gets_them(speech, tmp_path):
    write_wav(tmp_path / "a.wav", speech, 8000)
    samples, info = celpkit.read_audio(tmp_path / "a.wav")
    assert np.array_equal(samples, speech) and info["clipped"] == 0 and info["source_channels"] == 1
    (tmp_path / "b.raw").write_bytes(speech.astype("<i2").tobytes())
    samples, info = celpkit.read_audio(str(tmp_path / "b.raw"))
    assert np.array_equal(samples, speech) and info["source_format"] == "raw"
    (tmp_path / "c.dat").write_bytes(speech.astype("<i2").tobytes())
    samples, _ = celpkit.read_audio(tmp_path / "c.dat", type="raw")
    assert np.array_equal(samples, speech)


@pytest.mark.parametrize("codewords", [[], [5], [1023, 0], [1, 2, 3], list(range(4)), list(range(9)),
                                       list(range(1019, 1024)) * 3])
@pytest.mark.parametrize("order", ["msb", "lsb"])
def test_pack_and_unpack(codewords, order):
    data = celpkit.pack(codewords, order)
    assert isinstance(data, bytes) and len(data) == -(-10 * len(codewords) // 8)
    back = celpkit.unpack(data, order)
    assert back.dtype == np.uint16 and back.tolist() == codewords
    assert celpkit.unpack(np.frombuffer(data, np.uint8), order).tolist() == codewords


def test_packed_layout():
    assert celpkit.pack([1023, 0, 0, 0]) == bytes([0xFF, 0xC0, 0, 0, 0])
    assert celpkit.pack([0, 0, 0, 1]) == bytes([0, 0, 0, 0, 1])
    assert celpkit.pack([1, 0, 0, 0], "lsb") == bytes([1, 0, 0, 0, 0])
    assert celpkit.pack([0, 0, 0, 512], "lsb") == bytes([0, 0, 0, 0, 0x80])
    assert len(celpkit.unpack(bytes(7))) == 5  # floor(8 * 7 / 10)


# ---------------------------------------------------------------------------
# Streams

def _pieces(x, seed):
    rng = np.random.default_rng(seed)
    cuts = np.sort(rng.integers(0, len(x), 12))
    return np.split(x, cuts)


@pytest.mark.parametrize("length", [83462, 83460, 7])
def test_streams_equal_one_shot(speech, length):
    signal = np.resize(speech, length)
    codewords = celpkit.encode(signal)
    encoder = celpkit.Encoder()
    parts = [encoder.encode(p) for p in _pieces(signal, 1)] + [encoder.flush()]
    assert np.array_equal(np.concatenate(parts), codewords)
    assert encoder.vectors == len(codewords) and encoder.pending == 0
    for postfilter in (False, True):
        decoder = celpkit.Decoder(postfilter=postfilter)
        parts = [decoder.decode(p) for p in _pieces(codewords, 2)]
        assert np.array_equal(np.concatenate(parts), celpkit.decode(codewords, postfilter=postfilter))
    scorer = celpkit.Scorer()
    for s, c in zip(_pieces(signal, 3), _pieces(codewords, 4)):
        scorer.score(s, c)
    assert scorer.result() == celpkit.wsnr(signal, codewords)


def _restored_elsewhere(obj):
    """The object pickled, restored in another process, pickled back."""
    code = "import pickle, sys; sys.stdout.buffer.write(pickle.dumps(pickle.loads(sys.stdin.buffer.read())))"
    done = subprocess.run([sys.executable, "-c", code], input=pickle.dumps(obj), capture_output=True, check=True)
    return pickle.loads(done.stdout)


def test_pickling_mid_stream_continues_bit_for_bit(speech):
    first, rest = speech[:40003], speech[40003:]
    codewords = celpkit.encode(speech)

    encoder = celpkit.Encoder()
    head = encoder.encode(first)
    assert encoder.pending == 3
    moved = _restored_elsewhere(encoder)
    tails = [np.concatenate([e.encode(rest), e.flush()]) for e in (encoder, moved, pickle.loads(pickle.dumps(moved)))]
    for tail in tails:
        assert np.array_equal(np.concatenate([head, tail]), codewords)

    for postfilter in (False, True):
        decoder = celpkit.Decoder(postfilter)
        head = decoder.decode(codewords[:3001])
        moved = _restored_elsewhere(decoder)
        assert moved.postfilter == postfilter and moved.vectors == 3001
        whole = celpkit.decode(codewords, postfilter)
        for d in (decoder, moved):
            assert np.array_equal(np.concatenate([head, d.decode(codewords[3001:])]), whole)

    scorer = celpkit.Scorer()
    scorer.score(first, codewords[:5000])  # samples wait for codewords
    assert scorer.waiting == (40003 - 25000, 0)
    moved = _restored_elsewhere(scorer)
    for s in (scorer, moved):
        s.score(rest, codewords[5000:])
        assert s.result() == celpkit.wsnr(speech, codewords)


# ---------------------------------------------------------------------------
# Threads

def test_loops_run_without_the_gil(speech):
    # While another thread encodes two minutes of speech, this thread keeps
    # running: no pause in it comes near the length of the call, as it would
    # if the call held the GIL throughout.
    import time
    long = np.tile(speech, 12)
    span = []

    def work():
        t = time.monotonic()
        celpkit.encode(long)
        span.append(time.monotonic() - t)

    worker = threading.Thread(target=work)
    stamps = [time.monotonic()]
    worker.start()
    while worker.is_alive():
        stamps.append(time.monotonic())
    worker.join()
    longest_pause = float(np.max(np.diff(stamps)))
    assert longest_pause < span[0] / 2, (longest_pause, span[0])


def test_separate_objects_on_separate_threads_and_one_object_shared(speech):
    codewords = celpkit.encode(speech)
    results = {}

    def decode(k):
        d = celpkit.Decoder(postfilter=k % 2 == 1)
        results[k] = np.concatenate([d.decode(p) for p in np.array_split(codewords, 7)])

    threads = [threading.Thread(target=decode, args=(k,)) for k in range(6)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    for k in range(6):
        assert np.array_equal(results[k], celpkit.decode(codewords, postfilter=k % 2 == 1))

    shared = celpkit.Decoder()
    out = []
    pieces = np.array_split(codewords, 40)
    threads = [threading.Thread(target=lambda p=p: out.append(len(shared.decode(p)))) for p in pieces]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert shared.vectors == len(codewords) and sum(out) == 5 * len(codewords)


# ---------------------------------------------------------------------------
# Errors

@pytest.mark.parametrize("codewords,position,value", [
    ([0, 1024], 1, 1024), (np.array([5, 6, -1], np.int16), 2, -1), (np.array([70000], np.int64), 0, 70000),
    (np.array([3, 65535], np.uint16), 1, 65535),
])
def test_an_illegal_codeword_names_its_position(codewords, position, value, speech):
    for call in (lambda: celpkit.decode(codewords), lambda: celpkit.decode(codewords, postfilter=True),
                 lambda: celpkit.pack(codewords), lambda: celpkit.wsnr(speech, codewords),
                 lambda: celpkit.Decoder().decode(codewords)):
        with pytest.raises(celpkit.IllegalCodewordError, match=f"position {position}") as e:
            call()
        assert isinstance(e.value, ValueError) and e.value.position == position and e.value.value == value
        assert pickle.loads(pickle.dumps(e.value)).position == position


def test_a_stream_that_refuses_a_codeword_is_unchanged(speech):
    codewords = celpkit.encode(speech)
    decoder, scorer = celpkit.Decoder(), celpkit.Scorer()
    head = decoder.decode(codewords[:100])
    scorer.score(speech[:500], codewords[:100])
    bad = codewords[100:200].copy()
    bad[50] = 2000
    with pytest.raises(ValueError):
        decoder.decode(bad)
    with pytest.raises(ValueError):
        scorer.score(speech[500:1000], bad)
    assert decoder.vectors == 100 and scorer.waiting == (0, 0)
    assert np.array_equal(np.concatenate([head, decoder.decode(codewords[100:])]), celpkit.decode(codewords))
    scorer.score(speech[500:], codewords[100:])
    assert scorer.result() == celpkit.wsnr(speech, codewords)


@pytest.mark.parametrize("call,error", [
    (lambda: celpkit.decode(np.array([1.0, 2.0])), TypeError),
    (lambda: celpkit.decode(np.zeros((2, 3), np.uint16)), ValueError),
    (lambda: celpkit.decode("abc"), TypeError),
    (lambda: celpkit.decode([1, 2], lost=[0]), ValueError),       # one flag per codeword
    (lambda: celpkit.encode(np.zeros(8, np.complex64)), TypeError),
    (lambda: celpkit.encode(np.zeros(8, bool)), TypeError),
    (lambda: celpkit.encode(np.array(["a", "b"])), TypeError),
    (lambda: celpkit.encode(np.zeros((2, 3, 4), np.int16)), ValueError),
    (lambda: celpkit.encode(np.int16(3)), ValueError),
    (lambda: celpkit.encode(np.array([0.1, np.nan])), ValueError),
    (lambda: celpkit.encode(np.array([0.1, np.inf])), ValueError),
    (lambda: celpkit.encode(np.array([40000], np.int32)), ValueError),
    (lambda: celpkit.encode([[1, 2], [3]]), TypeError),
    (lambda: celpkit.encode(np.zeros(8, np.int16), rate=0), ValueError),
    (lambda: celpkit.encode(np.zeros(8, np.int16), rate=-8000), ValueError),
    (lambda: celpkit.encode(np.zeros(8, np.int16), rate=float("nan")), ValueError),
    (lambda: celpkit.encode(np.zeros(8, np.int16), rate="8000"), TypeError),
    (lambda: celpkit.encode(np.zeros(800, np.int16), rate=1), ValueError),
    (lambda: celpkit.Encoder().encode(np.zeros((2, 3, 4))), ValueError),
    (lambda: celpkit.compare(np.zeros((300, 2), np.int16), np.zeros(300, np.int16)), ValueError),
    (lambda: celpkit.cwcompare([1.5], [1]), TypeError),
    (lambda: celpkit.cwcompare([70000], [1]), ValueError),
    (lambda: celpkit.pack([1, 2], bit_order="big"), ValueError),
    (lambda: celpkit.unpack(np.zeros(3, np.uint16)), TypeError),
    (lambda: celpkit.unpack(12), TypeError),
    (lambda: celpkit.resample(np.zeros(10), 8000, 0), ValueError),
    (lambda: celpkit.resample(np.zeros((10, 2)), 8000, 16000), ValueError),
    (lambda: celpkit.read_audio("/nonexistent/file.wav"), FileNotFoundError),
    (lambda: celpkit.read_audio("/"), IsADirectoryError),
    (lambda: celpkit.read_audio(FIXTURES / "speech.raw", type="mp3"), ValueError),
])
def test_bad_arguments_raise_python_errors(call, error):
    with pytest.raises(error):
        call()


def test_a_file_that_is_not_audio(tmp_path):
    for name, data in [("text.wav", b"hello, world\n" * 10), ("empty.wav", b""),
                       ("truncated.wav", b"RIFF\x24\x00\x00\x00WAVEfmt ")]:
        (tmp_path / name).write_bytes(data)
        with pytest.raises(celpkit.AudioFileError, match=name):
            celpkit.read_audio(tmp_path / name)


@pytest.mark.parametrize("cls", [celpkit.Encoder, celpkit.Decoder, celpkit.Scorer])
def test_a_damaged_saved_state_is_refused(cls):
    state = cls().__getstate__()
    for damage in [lambda s: s.update(record=s["record"][:-1]),
                   lambda s: s.update(record=b"XXXX" + s["record"][4:]),
                   lambda s: s.update(version=99),
                   lambda s: s.update(kind="other")]:
        broken = dict(state)
        damage(broken)
        with pytest.raises(ValueError):
            cls.__new__(cls).__setstate__(broken)


def test_help_explains_units_and_shapes():
    for f, words in [(celpkit.encode, ["int16", "float", "[-1, 1)", "(frames, channels)", "uint16", "rate"]),
                     (celpkit.decode, ["int16", "five samples per", "postfilter", "IllegalCodewordError"]),
                     (celpkit.wsnr, ["dB", "per_vector"]), (celpkit.compare, ["256", "dB"])]:
        for w in words:
            assert w in f.__doc__, (f.__name__, w)
