#!/usr/bin/env python3
"""The celpkit program as users meet it: the real program on real files.

Audio files are made in the test from the bundled speech sample
(tests/fixtures/speech.raw, 8 kHz 16-bit) with sox, opusenc and espeak-ng;
the dialogue programs (cwencode, cwdecode, wsnrmeter, sigcompare, cwcompare)
are the references. Run by ctest with the paths in the environment:
CELPKIT (the program), TOOLS (folder of the dialogue programs), FIXTURES.
"""
import json
import os
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import wave

CELPKIT = os.environ["CELPKIT"]
TOOLS = os.environ["TOOLS"]
FIXTURES = os.environ["FIXTURES"]
SPEECH = os.path.join(FIXTURES, "speech.raw")


def run(*args, stdin=None, check=None, **kw):
    p = subprocess.run([CELPKIT, *map(str, args)], input=stdin, capture_output=True, **kw)
    if check is not None and p.returncode != check:
        raise AssertionError(f"celpkit {' '.join(map(str, args))}: status {p.returncode}, "
                             f"stderr {p.stderr.decode(errors='replace')}")
    return p


def dialogue(program, *answers):
    text = "".join(f"{a}\n" for a in answers).encode()
    p = subprocess.run([os.path.join(TOOLS, program)], input=text, capture_output=True, check=True)
    return p.stdout.decode()


def sox(*args):
    subprocess.run(["sox", *map(str, args)], check=True, capture_output=True)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def values16(data):
    return list(struct.unpack(f"<{len(data) // 2}h", data[: len(data) // 2 * 2]))


def wav_samples(path):
    with wave.open(str(path), "rb") as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 1
        return w.getframerate(), values16(w.readframes(w.getnframes()))


def unpack_independent(data, lsb=False):
    """Packed codewords, read bit by bit from a string of bits."""
    if lsb:
        bits = "".join(format(b, "08b")[::-1] for b in data)
        words = [bits[i:i + 10][::-1] for i in range(0, len(bits) // 10 * 10, 10)]
    else:
        bits = "".join(format(b, "08b") for b in data)
        words = [bits[i:i + 10] for i in range(0, len(bits) // 10 * 10, 10)]
    return [int(w, 2) for w in words]


def pack_independent(codewords):
    bits = "".join(format(c, "010b") for c in codewords)
    bits += "0" * (-len(bits) % 8)
    return bytes(int(bits[i:i + 8], 2) for i in range(0, len(bits), 8))


class Folder(unittest.TestCase):
    """Each test in a folder of its own."""

    @classmethod
    def setUpClass(cls):
        cls.shared = tempfile.mkdtemp(prefix="celpkit-cli-")
        # 3 s of speech (24000 samples, not a multiple of 256 or 5 ... 24000 is
        # a multiple of 5; take 23999 so that the last vector is partial).
        cls.short_raw = os.path.join(cls.shared, "short.raw")
        with open(cls.short_raw, "wb") as f:
            f.write(read(SPEECH)[: 2 * 23999])
        cls.short_wav = os.path.join(cls.shared, "short.wav")
        sox("-t", "raw", "-r", 8000, "-e", "signed", "-b", 16, "-c", 1, cls.short_raw, cls.short_wav)
        cls.speech_wav = os.path.join(cls.shared, "speech.wav")
        sox("-t", "raw", "-r", 8000, "-e", "signed", "-b", 16, "-c", 1, SPEECH, cls.speech_wav)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.shared, ignore_errors=True)

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="t-", dir=self.shared)

    def tearDown(self):
        os.chmod(self.dir, 0o755)
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def cwencode(self, signal_path):
        out = self.path("cwencode.cw")
        dialogue("cwencode", signal_path, out)
        return read(out)

    def cwdecode(self, cw_path, postfilter):
        out = self.path(f"cwdecode.pf{postfilter}.raw")
        dialogue("cwdecode", cw_path, out, postfilter)
        return read(out)


class BitExactness(Folder):
    def test_8khz_input_codes_as_cwencode_on_every_vector_it_codes(self):
        reference = self.cwencode(SPEECH)
        self.assertEqual(reference, read(os.path.join(FIXTURES, "speech.cw")))
        for name in (SPEECH, self.speech_wav):
            out = self.path("all.cw")
            run("encode", name, out, check=0)
            data = read(out)
            samples = os.path.getsize(SPEECH) // 2
            self.assertEqual(len(data) // 2, -(-samples // 5), "every sample coded, the last vector zero-filled")
            self.assertEqual(data[: len(reference)], reference, name)
            run("encode", "--whole-blocks", name, out, check=0)
            self.assertEqual(read(out), reference, f"--whole-blocks gives cwencode's file ({name})")

    def test_last_partial_vector_is_coded_as_zero_filled(self):
        out = self.path("s.cw")
        run("encode", self.short_raw, out, check=0)
        padded = self.path("padded.raw")
        with open(padded, "wb") as f:
            f.write(read(self.short_raw) + b"\0\0")
        run("encode", padded, self.path("p.cw"), check=0)
        self.assertEqual(len(read(out)), 2 * 4800)
        self.assertEqual(read(out), read(self.path("p.cw")))

    def test_odd_last_byte_of_raw_input_is_named(self):
        odd = self.path("odd.raw")
        with open(odd, "wb") as f:
            f.write(read(self.short_raw) + b"\x7f")
        for how in ("file", "pipe"):
            with self.subTest(how=how):
                if how == "file":
                    p = run("encode", odd, self.path("o.cw"), check=0)
                else:
                    p = run("encode", "-t", "raw", "-", self.path("o.cw"), stdin=read(odd), check=0)
                self.assertIn("odd length, the last byte (half a sample) left out", p.stderr.decode())
                run("encode", self.short_raw, self.path("s.cw"), check=0)
                self.assertEqual(read(self.path("o.cw")), read(self.path("s.cw")))
        self.assertNotIn(b"odd length", run("encode", self.short_raw, self.path("s.cw"), check=0).stderr)

    def test_decode_equals_cwdecode_bit_for_bit(self):
        for cw in ("speech.cw", "random.cw"):
            source = os.path.join(FIXTURES, cw)
            for pf in (0, 1):
                reference = self.cwdecode(source, pf)
                fixture = os.path.join(FIXTURES, cw.replace(".cw", f".pf{pf}.raw"))
                self.assertEqual(reference, read(fixture))
                opts = ["--postfilter"] if pf else []
                for extra in ([], ["--whole-blocks"]):
                    out = self.path("d.raw")
                    run("decode", *opts, *extra, source, out, check=0)
                    self.assertEqual(read(out), reference, f"{cw} pf{pf} {extra}")
                out = self.path("d.wav")
                run("decode", *opts, source, out, check=0)
                rate, samples = wav_samples(out)
                self.assertEqual(rate, 8000)
                self.assertEqual(samples, values16(reference))

    def test_decode_of_a_partial_block_keeps_every_codeword(self):
        # 300 codewords: cwdecode keeps the first 256, celpkit all 300 (the
        # first 1280 samples the same), --whole-blocks exactly cwdecode's.
        cw = self.path("300.cw")
        with open(cw, "wb") as f:
            f.write(read(os.path.join(FIXTURES, "speech.cw"))[:600])
        reference = self.cwdecode(cw, 1)
        self.assertEqual(len(reference), 2 * 1280)
        run("decode", "-p", cw, self.path("a.raw"), check=0)
        self.assertEqual(len(read(self.path("a.raw"))), 2 * 1500)
        self.assertEqual(read(self.path("a.raw"))[: len(reference)], reference)
        run("decode", "-p", "--whole-blocks", cw, self.path("b.raw"), check=0)
        self.assertEqual(read(self.path("b.raw")), reference)


class AudioFormats(Folder):
    """Every kind of file codes; 8 kHz files as the raw samples they hold,
    other rates to speech of the codec's quality."""

    def encode_decode(self, source):
        cw, out = self.path("x.cw"), self.path("x.wav")
        run("encode", source, cw, check=0)
        run("decode", cw, out, check=0)
        return read(cw), json.loads(run("compare", "--json", self.short_wav, out, check=0).stdout)

    def test_8khz_files_code_exactly_as_their_samples(self):
        reference, _ = self.encode_decode(self.short_raw)
        cases = [("s16.wav", ["-b", 16]), ("s24.wav", ["-b", 24]), ("f32.wav", ["-e", "floating-point", "-b", 32]),
                 ("f64.wav", ["-e", "floating-point", "-b", 64]), ("s.flac", ["-b", 16]), ("s24.flac", ["-b", 24]),
                 ("s.aiff", ["-b", 16]), ("dup-stereo.wav", ["-c", 2])]
        for name, opts in cases:
            with self.subTest(name):
                target = self.path(name)
                sox(self.short_wav, *opts, target)
                codewords, _ = self.encode_decode(target)
                self.assertEqual(codewords, reference)

    def test_an_audio_file_named_raw_is_read_for_what_it_is(self):
        reference, _ = self.encode_decode(self.short_raw)
        wav16 = self.path("s16k.wav")
        sox(self.short_wav, "-r", 16000, wav16)
        misnamed = self.path("really-a-wav.raw")
        shutil.copy(wav16, misnamed)
        run("encode", misnamed, self.path("m.cw"), check=0)
        run("encode", wav16, self.path("w.cw"), check=0)
        self.assertEqual(read(self.path("m.cw")), read(self.path("w.cw")))
        # --type raw takes it as samples all the same (its header is coded as noise)
        run("encode", "--type", "raw", misnamed, self.path("forced.cw"), check=0)
        self.assertEqual(len(read(self.path("forced.cw"))) // 2, -(-(os.path.getsize(misnamed) // 2) // 5))

    def test_stereo_is_the_mean_of_the_channels_rounded_half_away_from_zero(self):
        left = values16(read(self.short_raw))
        right = [(-3 * v + 1) // 2 for v in left]  # another signal; sums of odd parity give halves
        right = [max(-32768, min(32767, v)) for v in right]
        stereo = self.path("st.wav")
        with wave.open(stereo, "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(8000)
            w.writeframes(b"".join(struct.pack("<hh", a, b) for a, b in zip(left, right)))

        def mean(a, b):
            s = a + b
            return s // 2 if s >= 0 else -((-s) // 2) if s % 2 == 0 else -((-s + 1) // 2)

        def mean_half_away(a, b):
            s = a + b
            q, r = divmod(abs(s), 2)
            return (q + r) * (1 if s >= 0 else -1)

        mono = self.path("mono.raw")
        with open(mono, "wb") as f:
            f.write(struct.pack(f"<{len(left)}h", *[mean_half_away(a, b) for a, b in zip(left, right)]))
        run("encode", stereo, self.path("st.cw"), check=0)
        run("encode", mono, self.path("mono.cw"), check=0)
        self.assertEqual(read(self.path("st.cw")), read(self.path("mono.cw")))

    def test_other_rates_and_channels_give_the_codecs_quality(self):
        _, direct = self.encode_decode(self.short_raw)
        for rate in (16000, 22050, 44100, 48000):
            for channels in (1, 2):
                for opts in (["-b", 16], ["-b", 24], ["-e", "floating-point", "-b", 32]):
                    if channels == 2 and opts[1] != "-b":
                        continue
                    with self.subTest(rate=rate, channels=channels, opts=opts):
                        target = self.path(f"r{rate}c{channels}.wav")
                        sox(self.short_wav, *opts, "-r", rate, "-c", channels, target)
                        codewords, figures = self.encode_decode(target)
                        frames = int(subprocess.run(["soxi", "-s", target], capture_output=True, check=True,
                                                    text=True).stdout)
                        # every sample: round(frames * 8000 / rate) at 8 kHz, in vectors of five
                        self.assertEqual(len(codewords) // 2, -(-round(frames * 8000 / rate) // 5))
                        self.assertGreater(figures["seg256"], direct["seg256"] - 1.0)
                        self.assertGreater(figures["glob"], direct["glob"] - 1.0)
        for name, maker, floor in (("v.ogg", ["sox", self.short_wav, "-r", 16000], 10.0),
                                   ("o.opus", ["opusenc", "--quiet", self.short_wav], 8.0),
                                   ("s44.flac", ["sox", self.short_wav, "-r", 44100, "-c", 2], direct["seg256"] - 1)):
            with self.subTest(name):
                target = self.path(name)
                subprocess.run([*map(str, maker), target], check=True, capture_output=True)
                _, figures = self.encode_decode(target)
                self.assertGreater(figures["seg256"], floor)

    def test_synthetic_speech_at_22050_hz(self):
        spoken = self.path("espeak.wav")
        subprocess.run(["espeak-ng", "-w", spoken, "The quick brown fox jumps over the lazy dog."], check=True,
                       capture_output=True)
        at8k = self.path("espeak8k.wav")
        sox(spoken, "-r", 8000, at8k)
        run("encode", spoken, self.path("e.cw"), check=0)
        run("decode", self.path("e.cw"), self.path("e.wav"), check=0)
        figures = json.loads(run("compare", "--json", at8k, self.path("e.wav"), check=0).stdout)
        self.assertEqual(figures["status"], "differ")
        self.assertGreater(figures["seg256"], 10.0)
        wsnr = json.loads(run("rate", "--json", spoken, self.path("e.cw"), check=0).stdout)
        self.assertGreater(wsnr["wsnr"], 10.0)

    def test_decode_to_other_rates_and_flac(self):
        cw = os.path.join(FIXTURES, "speech.cw")
        run("decode", cw, self.path("d8.wav"), check=0)
        _, d8 = wav_samples(self.path("d8.wav"))
        run("decode", "--rate", 16000, cw, self.path("d16.wav"), check=0)
        rate, d16 = wav_samples(self.path("d16.wav"))
        self.assertEqual(rate, 16000)
        self.assertLessEqual(abs(len(d16) - 2 * len(d8)), 4)
        # Back to 8 kHz by celpkit's own converter: the same speech.
        figures = json.loads(run("compare", "--json", self.path("d8.wav"), self.path("d16.wav"), check=0).stdout)
        self.assertGreater(figures["seg256"], 25.0)
        run("decode", cw, self.path("d.flac"), check=0)
        info = subprocess.run(["soxi", self.path("d.flac")], capture_output=True, check=True, text=True).stdout
        self.assertIn("FLAC", info)
        sox(self.path("d.flac"), "-t", "raw", self.path("flac.raw"))
        self.assertEqual(values16(read(self.path("flac.raw"))), d8)
        self.assertEqual(run("decode", "--rate", 16000, cw, self.path("x.raw")).returncode, 2)

    def test_clipping_is_counted_and_reported(self):
        loud = self.path("loud.wav")
        sox(self.short_wav, "-e", "floating-point", "-b", 32, loud, "vol", 4)
        p = run("encode", loud, self.path("l.cw"), check=0)
        self.assertRegex(p.stderr.decode(), r"\d+ samples clipped")


class PackedFormat(Folder):
    def test_packed_files_read_by_an_independent_reader(self):
        plain = self.path("s.cw")
        run("encode", self.short_raw, plain, check=0)
        codewords = values16(read(plain))
        for order, lsb in (("msb", False), ("lsb", True)):
            packed = self.path(f"s.{order}.bit")
            run("encode", "--bit-order", order, self.short_raw, packed, check=0)
            data = read(packed)
            self.assertEqual(len(data), (10 * len(codewords) + 7) // 8)
            self.assertEqual(unpack_independent(data, lsb), codewords)
            run("decode", "--bit-order", order, packed, self.path("b.raw"), check=0)
            run("decode", plain, self.path("c.raw"), check=0)
            self.assertEqual(read(self.path("b.raw")), read(self.path("c.raw")))
        run("encode", "-f", "bit", self.short_raw, self.path("forced.cw"), check=0)
        self.assertEqual(read(self.path("forced.cw")), read(self.path("s.msb.bit")))

    def test_last_group_of_one_to_three_codewords(self):
        speech = read(SPEECH)
        for n in range(1, 9):
            with self.subTest(codewords=n):
                raw = self.path("n.raw")
                with open(raw, "wb") as f:
                    f.write(speech[4000: 4000 + 10 * n])
                run("encode", raw, self.path("n.bit"), check=0)
                run("encode", raw, self.path("n.cw"), check=0)
                data = read(self.path("n.bit"))
                self.assertEqual(len(data), {1: 2, 2: 3, 3: 4, 0: 5}[n % 4] + 5 * ((n - 1) // 4))
                self.assertEqual(len(data) * 8 // 10, n)
                expected = values16(read(self.path("n.cw")))
                self.assertEqual(data, pack_independent(expected))
                # Written by the independent packer, decoded by celpkit.
                with open(self.path("ind.bit"), "wb") as f:
                    f.write(pack_independent(expected))
                run("decode", self.path("ind.bit"), self.path("a.raw"), check=0)
                run("decode", self.path("n.cw"), self.path("b.raw"), check=0)
                self.assertEqual(read(self.path("a.raw")), read(self.path("b.raw")))

    def test_rate_and_cwcompare_read_packed_files(self):
        run("encode", SPEECH, self.path("s.bit"), check=0)
        a = json.loads(run("rate", "--json", SPEECH, self.path("s.bit"), check=0).stdout)
        run("encode", SPEECH, self.path("s.cw"), check=0)
        b = json.loads(run("rate", "--json", SPEECH, self.path("s.cw"), check=0).stdout)
        self.assertEqual(a, b)
        c = json.loads(run("cwcompare", "--json", self.path("s.bit"), self.path("s.cw"), check=0).stdout)
        self.assertEqual((c["different"], c["compared"]), (0, len(read(self.path("s.cw"))) // 2))


class Pipes(Folder):
    def test_encode_to_a_pipe_into_decode(self):
        shell = f"'{CELPKIT}' encode '{self.short_wav}' - | '{CELPKIT}' decode - '{self.path('y.wav')}'"
        p = subprocess.run(shell, shell=True, capture_output=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        self.assertEqual(p.stdout, b"")
        run("encode", self.short_wav, self.path("x.cw"), check=0)
        run("decode", self.path("x.cw"), self.path("x.wav"), check=0)
        self.assertEqual(read(self.path("y.wav")), read(self.path("x.wav")))

    def test_standard_input_and_output_of_every_kind(self):
        run("encode", self.short_raw, self.path("x.cw"), check=0)
        expected_cw = read(self.path("x.cw"))
        self.assertEqual(run("encode", "-", "-", stdin=read(self.short_wav), check=0).stdout, expected_cw)
        self.assertEqual(run("encode", "-t", "raw", "-", "-", stdin=read(self.short_raw), check=0).stdout, expected_cw)
        flac = self.path("s.flac")
        sox(self.short_wav, flac)
        self.assertEqual(run("encode", "-", "-", stdin=read(flac), check=0).stdout, expected_cw)
        packed = run("encode", "-f", "bit", "-", "-", stdin=read(self.short_wav), check=0).stdout
        self.assertEqual(unpack_independent(packed), values16(expected_cw))
        run("decode", self.path("x.cw"), self.path("x.raw"), check=0)
        self.assertEqual(run("decode", "-t", "raw", "-", "-", stdin=expected_cw, check=0).stdout,
                         read(self.path("x.raw")))
        self.assertEqual(run("decode", "-f", "bit", "-t", "raw", "-", "-", stdin=packed, check=0).stdout,
                         read(self.path("x.raw")))
        wav = run("decode", "-", "-", stdin=expected_cw, check=0).stdout
        with open(self.path("pipe.wav"), "wb") as f:
            f.write(wav)
        self.assertEqual(wav_samples(self.path("pipe.wav"))[1], values16(read(self.path("x.raw"))))
        a = run("rate", "--json", "-", self.path("x.cw"), stdin=read(self.short_wav), check=0).stdout
        b = run("rate", "--json", self.short_raw, "-", stdin=expected_cw, check=0).stdout
        self.assertEqual(a, b)

    def test_standard_output_that_cannot_be_written_is_named_with_the_cause(self):
        cw = os.path.join(FIXTURES, "speech.cw")
        for args in (["decode", cw, "-"], ["encode", self.short_raw, "-"], ["rate", SPEECH, cw],
                     ["compare", SPEECH, SPEECH], ["cwcompare", "--json", cw, cw], ["--help"],
                     ["--version"], ["encode", "--help"]):
            with self.subTest(args[0]):
                with open("/dev/full", "wb") as full:
                    p = subprocess.run([CELPKIT, *args], stdout=full, stderr=subprocess.PIPE)
                self.assertEqual(p.returncode, 1)
                lines = p.stderr.decode().strip().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertIn("standard output: No space left on device", lines[0])

    def test_progress_on_a_terminal_goes_to_standard_error_only(self):
        import pty
        long_wav = self.path("long.wav")
        sox("-t", "raw", "-r", 8000, "-e", "signed", "-b", 16, "-c", 1, SPEECH, "-r", 44100, long_wav,
            "repeat", 5)
        master, slave = pty.openpty()
        with open(self.path("out.cw"), "wb") as out:
            proc = subprocess.Popen([CELPKIT, "encode", long_wav, "-"], stdout=out, stderr=slave)
            os.close(slave)
            shown = b""
            while True:
                try:
                    chunk = os.read(master, 4096)
                except OSError:
                    break
                if not chunk:
                    break
                shown += chunk
            proc.wait()
        os.close(master)
        self.assertEqual(proc.returncode, 0)
        self.assertIn(b"reading", shown)
        self.assertIn(b"encoding", shown)
        self.assertIn(b"%", shown)
        run("encode", "-q", long_wav, self.path("quiet.cw"), check=0)
        self.assertEqual(read(self.path("out.cw")), read(self.path("quiet.cw")))


class Safety(Folder):
    def test_output_that_is_the_input_is_refused_before_anything_is_written(self):
        source = self.path("in.raw")
        shutil.copy(self.short_raw, source)
        os.link(source, self.path("hard.raw"))
        os.symlink(source, self.path("soft.cw"))
        os.symlink("in.raw", self.path("rel.cw"))
        before = read(source)
        for output in (source, self.path("hard.raw"), self.path("soft.cw"), self.path("rel.cw"),
                       os.path.join(self.dir, ".", "in.raw")):
            with self.subTest(output):
                p = run("encode", "-t", "raw", source, output)
                self.assertEqual(p.returncode, 1)
                self.assertIn("same file", p.stderr.decode())
                self.assertEqual(len(p.stderr.decode().strip().splitlines()), 1)
                self.assertEqual(read(source), before)
        cw = self.path("c.cw")
        shutil.copy(os.path.join(FIXTURES, "speech.cw"), cw)
        p = run("decode", "-t", "raw", cw, cw)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(read(cw), read(os.path.join(FIXTURES, "speech.cw")))
        # Many files: an input in the output folder under the derived name.
        shutil.copy(os.path.join(FIXTURES, "speech.cw"), self.path("x.cw"))
        p = run("encode", "-t", "raw", "-d", self.dir, self.path("x.cw"))
        self.assertEqual(p.returncode, 1)
        self.assertEqual(read(self.path("x.cw")), read(os.path.join(FIXTURES, "speech.cw")))

    def test_writing_through_a_link_replaces_the_file_it_points_to(self):
        target = self.path("target.cw")
        with open(target, "wb") as f:
            f.write(b"old")
        os.symlink("target.cw", self.path("link.cw"))
        run("encode", self.short_raw, self.path("link.cw"), check=0)
        self.assertTrue(os.path.islink(self.path("link.cw")))
        run("encode", self.short_raw, self.path("direct.cw"), check=0)
        self.assertEqual(read(target), read(self.path("direct.cw")))
        # A link to a file that is not there yet: the file is made where it points.
        os.mkdir(self.path("sub"))
        os.symlink("sub/new.cw", self.path("dangling.cw"))
        run("encode", self.short_raw, self.path("dangling.cw"), check=0)
        self.assertTrue(os.path.islink(self.path("dangling.cw")))
        self.assertEqual(read(self.path("sub/new.cw")), read(self.path("direct.cw")))

    def assert_untouched(self, old, output):
        self.assertEqual(read(output), old)
        self.assertEqual(sorted(os.listdir(self.dir)), sorted(["long.raw", os.path.basename(output)]),
                         "no temporary file left")

    def long_input(self):
        long_raw = self.path("long.raw")
        with open(long_raw, "wb") as f:
            f.write(read(SPEECH) * 60)  # ten minutes of speech: seconds of coding
        return long_raw

    def test_interrupted_runs_leave_the_old_file_and_nothing_else(self):
        long_raw = self.long_input()
        output = self.path("out.cw")
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGKILL):
            with self.subTest(sig=sig):
                with open(output, "wb") as f:
                    f.write(b"previous contents")
                proc = subprocess.Popen([CELPKIT, "encode", long_raw, output], stderr=subprocess.DEVNULL)
                time.sleep(0.3)
                self.assertIsNone(proc.poll(), "still coding when interrupted")
                proc.send_signal(sig)
                proc.communicate()
                self.assertNotEqual(proc.returncode, 0)
                self.assert_untouched(b"previous contents", output)

    def test_an_interrupt_ends_the_run_by_the_signal(self):
        # The handler removes any named temporary file and dies by the same
        # signal, so that a calling shell sees the interrupt.
        long_raw = self.long_input()
        output = self.path("out.cw")
        proc = subprocess.Popen([CELPKIT, "encode", long_raw, output], stderr=subprocess.DEVNULL)
        time.sleep(0.3)
        self.assertIsNone(proc.poll(), "still coding when interrupted")
        proc.send_signal(signal.SIGINT)
        proc.communicate()
        self.assertEqual(proc.returncode, -signal.SIGINT)
        self.assertEqual(sorted(os.listdir(self.dir)), ["long.raw"])

    def test_failures_keep_an_existing_output(self):
        output = self.path("out.cw")
        with open(output, "wb") as f:
            f.write(b"keep me")
        text = self.path("notes.wav")
        with open(text, "w") as f:
            f.write("this is not audio\n" * 20)
        p = run("encode", text, output)
        self.assertEqual(p.returncode, 1)
        self.assertEqual(read(output), b"keep me")
        self.assertEqual(sorted(os.listdir(self.dir)), ["notes.wav", "out.cw"])

    def test_devices_and_pipes_as_outputs_are_written_in_place_never_replaced(self):
        # An output such as /dev/null or /dev/stdout must not become a regular
        # file of that name (as root that would replace the system's device).
        run("encode", self.short_raw, self.path("x.cw"), check=0)
        expected = read(self.path("x.cw"))
        fifo = self.path("fifo")
        os.mkfifo(fifo)
        reader = subprocess.Popen(["cat", fifo], stdout=subprocess.PIPE)
        try:
            run("encode", self.short_raw, fifo, check=0)
            self.assertEqual(reader.communicate(timeout=60)[0], expected)
        except subprocess.TimeoutExpired:
            self.fail("nothing was written into the named pipe")
        finally:
            if reader.poll() is None:
                reader.kill()
                reader.wait()
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        os.symlink("/proc/self/fd/1", self.path("stdout-link"))
        self.assertEqual(run("encode", self.short_raw, self.path("stdout-link"), check=0).stdout, expected)
        self.assertTrue(os.path.islink(self.path("stdout-link")))
        self.assertEqual(run("encode", self.short_raw, "/dev/stdout", check=0).stdout, expected)
        if os.getuid() == 0:
            null = self.path("null")
            os.mknod(null, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
            for args in (["encode", self.short_raw, null], ["decode", self.path("x.cw"), null]):
                run(*args, check=0)
                self.assertTrue(stat.S_ISCHR(os.lstat(null).st_mode), args)

    def test_file_size_limit_fails_with_a_message_and_keeps_the_old_file(self):
        # Past RLIMIT_FSIZE a write fails (File too large) instead of the
        # signal killing the program without a word.
        import resource

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (1000, 1000))

        output = self.path("out.wav")
        with open(output, "wb") as f:
            f.write(b"keep me")
        cw = os.path.join(FIXTURES, "speech.cw")
        for args in (["decode", cw, output], ["encode", SPEECH, output, "-f", "cw"]):
            with self.subTest(args[0]):
                p = subprocess.run([CELPKIT, *args], capture_output=True, preexec_fn=limit)
                self.assertEqual(p.returncode, 1, p.stderr)
                self.assertIn("File too large", p.stderr.decode())
                self.assertIn("out.wav", p.stderr.decode())
                self.assertEqual(read(output), b"keep me")
                self.assertEqual(os.listdir(self.dir), ["out.wav"])

    def test_unwritable_folder(self):
        folder = self.path("ro")
        os.mkdir(folder)
        p = run("encode", self.short_raw, os.path.join(self.dir, "missing", "x.cw"))
        self.assertEqual(p.returncode, 1)
        self.assertIn("missing/x.cw", p.stderr.decode())
        if os.getuid() == 0:
            if not shutil.which("setpriv"):
                self.skipTest("root without setpriv")
            os.chmod(self.shared, 0o755)
            os.chmod(self.dir, 0o755)
            os.chmod(folder, 0o555)
            prefix = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
            if subprocess.run([*prefix, "test", "-x", CELPKIT]).returncode != 0:
                self.skipTest("the user nobody cannot reach the program")
        else:
            os.chmod(folder, 0o555)
            prefix = []
        p = subprocess.run([*prefix, CELPKIT, "encode", self.short_raw, os.path.join(folder, "x.cw")],
                           capture_output=True)
        self.assertEqual(p.returncode, 1, p.stderr)
        self.assertIn("Permission denied", p.stderr.decode())
        self.assertIn("cannot write output file", p.stderr.decode())
        self.assertEqual(os.listdir(folder), [])
        # the same user can read the input and write elsewhere
        writable = self.path("rw")
        os.mkdir(writable)
        os.chmod(writable, 0o777)
        p = subprocess.run([*prefix, CELPKIT, "encode", self.short_raw, os.path.join(writable, "x.cw")],
                           capture_output=True)
        self.assertEqual(p.returncode, 0, p.stderr)


class BadInput(Folder):
    def test_bad_inputs_fail_with_one_line_naming_the_file(self):
        whole = read(self.short_wav)
        cases = {
            "text.wav": b"RIFF but not really a wave file at all\n" * 10,
            "truncated.wav": whole[:30],
            "header-only.wav": whole[:20],
            "empty.wav": b"",
            "empty.raw": b"",
            "noise.bin": bytes(range(256)) * 20,
        }
        for name, data in cases.items():
            with self.subTest(name):
                source = self.path(name)
                with open(source, "wb") as f:
                    f.write(data)
                output = self.path("out.cw")
                p = run("encode", source, output)
                self.assertEqual(p.returncode, 1)
                lines = p.stderr.decode().strip().splitlines()
                self.assertEqual(len(lines), 1, lines)
                self.assertIn(name, lines[0])
                self.assertFalse(os.path.exists(output))
        p = run("encode", self.path("does-not-exist.wav"), self.path("o.cw"))
        self.assertEqual(p.returncode, 1)
        self.assertIn("No such file", p.stderr.decode())

    def test_codeword_files_with_illegal_values(self):
        good = read(os.path.join(FIXTURES, "speech.cw"))
        for value, position in ((1024, 10), (-1, 300), (40000 - 65536, 1)):
            with self.subTest(value=value):
                bad = bytearray(good)
                bad[2 * (position - 1): 2 * position] = struct.pack("<h", value)
                with open(self.path("bad.cw"), "wb") as f:
                    f.write(bad)
                for command in (["decode", self.path("bad.cw"), self.path("o.wav")],
                                ["rate", SPEECH, self.path("bad.cw")]):
                    p = run(*command)
                    self.assertEqual(p.returncode, 1)
                    self.assertIn(f"codeword {position} ", p.stderr.decode())
                    self.assertIn("bad.cw", p.stderr.decode())
                self.assertFalse(os.path.exists(self.path("o.wav")))
        with open(self.path("odd.cw"), "wb") as f:
            f.write(good[:101])
        self.assertEqual(run("decode", self.path("odd.cw"), self.path("o.wav")).returncode, 1)
        with open(self.path("empty.cw"), "wb") as f:
            pass
        self.assertEqual(run("decode", self.path("empty.cw"), self.path("o.wav")).returncode, 1)


class Reports(Folder):
    def test_rate_json_equals_wsnrmeter(self):
        cases = [(SPEECH, os.path.join(FIXTURES, "speech.cw")), (SPEECH, os.path.join(FIXTURES, "random.cw"))]
        quiet = self.path("quiet.raw")
        with open(quiet, "wb") as f:
            f.write(struct.pack("<2560h", *([3] * 2560)))
        cases.append((quiet, os.path.join(FIXTURES, "speech.cw")))
        for signal_path, cw in cases:
            with self.subTest(cw=cw, signal=signal_path):
                line = dialogue("wsnrmeter", signal_path, cw).splitlines()[-1]
                count, _, wsnr = line.partition(" segments above threshold, WSNR =")
                result = run("rate", "--json", signal_path, cw, check=0).stdout.decode()
                data = json.loads(result)
                self.assertEqual(data["counted"], int(count))
                self.assertIn(f'"wsnr": {wsnr.strip()}', result)
                self.assertEqual(json.loads(run("rate", "--json", "--whole-blocks", signal_path, cw, check=0).stdout),
                                 data)
                self.assertIn("dB", run("rate", signal_path, cw, check=0).stdout.decode())

    def test_rate_many_pairs_equals_each_pair_alone(self):
        # More pairs than a batch has lanes (16), of different lengths, one
        # with an illegal codeword and one unreadable: each good pair's
        # report is that of rating it alone; the bad ones are named on
        # standard error, and the status is 1.
        speech_cw = read(os.path.join(FIXTURES, "speech.cw"))
        random_cw = os.path.join(FIXTURES, "random.cw")
        pairs = []
        for i in range(19):
            cw = self.path(f"part{i}.cw")
            with open(cw, "wb") as f:
                f.write(speech_cw[: 2 * (37 + 811 * i)])
            pairs.append((SPEECH, cw))
        pairs[5] = (SPEECH, random_cw)
        bad = bytearray(speech_cw)
        bad[2 * 999: 2 * 1000] = struct.pack("<h", 1024)
        with open(self.path("bad.cw"), "wb") as f:
            f.write(bad)
        pairs[7] = (SPEECH, self.path("bad.cw"))
        pairs[17] = (self.path("missing.raw"), pairs[17][1])
        args = [name for pair in pairs for name in pair]
        for json_flag in (["--json"], []):
            expected = []
            for i, (signal_path, cw) in enumerate(pairs):
                if i in (7, 17):
                    continue
                alone = run("rate", *json_flag, signal_path, cw, check=0).stdout.decode()
                if json_flag:
                    fields = json.loads(alone)
                    expected.append(json.dumps({"signal": signal_path, "codewords": cw, **fields}))
                else:
                    expected.append(f'signal "{signal_path}", codewords "{cw}"\n{alone}')
            # One thread, several (groups of fewer pairs on each), and the
            # default: the same reports in the pairs' order.
            for jobs in ([], ["-j", "1"], ["-j", "3"], ["-j", "19"]):
                with self.subTest(json=bool(json_flag), jobs=jobs):
                    p = run("rate", *json_flag, *jobs, *args)
                    self.assertEqual(p.returncode, 1)
                    err = p.stderr.decode().splitlines()
                    self.assertEqual(len(err), 2)
                    self.assertIn("bad.cw", err[0])
                    self.assertIn("codeword 1000 ", err[0])
                    self.assertIn("missing.raw", err[1])
                    out = p.stdout.decode()
                    if json_flag:
                        self.assertEqual([json.loads(l) for l in out.splitlines()], [json.loads(l) for l in expected])
                        # The figures as the single report prints them (wsnrmeter's digits).
                        for line, alone in zip(out.splitlines(), expected):
                            self.assertIn(alone.split('"wsnr": ')[1].rstrip("}"), line)
                    else:
                        self.assertEqual(out, "".join(expected))
        p = run("rate", SPEECH, pairs[0][1], SPEECH)
        self.assertEqual(p.returncode, 2)
        self.assertIn("pairs", p.stderr.decode())

    def sigcompare_figures(self, reference, test):
        lines = dialogue("sigcompare", reference, test).splitlines()
        text = "\n".join(lines)
        counts = [int(l.split(":")[1]) for l in lines if l.startswith(("Active", "Total"))]
        if "Files are identical" in text:
            return "identical", None, None, counts
        if "Zero input signal" in text:
            return "zero_reference", None, None, counts
        header = next(i for i, l in enumerate(lines) if "SEG256" in l)
        return "differ", lines[header + 1].split(), lines[header + 2].split(":")[1].split(), counts

    def test_compare_json_equals_sigcompare(self):
        silent = self.path("silent.raw")
        with open(silent, "wb") as f:
            f.write(bytes(2 * 2560))
        tiny = self.path("tiny.raw")
        with open(tiny, "wb") as f:
            f.write(read(SPEECH)[:400])
        pf0 = os.path.join(FIXTURES, "speech.pf0.raw")
        pf1 = os.path.join(FIXTURES, "speech.pf1.raw")
        keys = ["seg256", "glob", "min256", "min128", "min64", "min32", "min16", "min8", "min4"]
        for reference, test in ((SPEECH, pf0), (SPEECH, pf1), (pf0, SPEECH), (SPEECH, SPEECH), (silent, pf0),
                                (SPEECH, tiny), (os.path.join(FIXTURES, "random.pf0.raw"), pf1)):
            with self.subTest(reference=reference, test=test):
                status, values, blocks, counts = self.sigcompare_figures(reference, test)
                data = json.loads(run("compare", "--json", reference, test, check=0).stdout)
                self.assertEqual(data["status"], status)
                self.assertEqual([data["active_segments"], data["total_segments"]], counts)
                self.assertEqual(data["reference_samples"], os.path.getsize(reference) // 2)
                self.assertEqual(data["test_samples"], os.path.getsize(test) // 2)
                if values is None:
                    self.assertIsNone(data["seg256"])
                    continue
                for key, printed, block in zip(keys, values, [None, None] + blocks):
                    self.assertEqual(data[key], float(printed), key)
                    # the same digits as printed
                    self.assertEqual(f"{data[key]:.2f}".replace("0.", ".", 1) if abs(data[key]) < 1 else
                                     f"{data[key]:.2f}", printed, key)
                    if block is not None:
                        self.assertEqual(data[key + "_segment"], int(block))
        text = run("compare", SPEECH, os.path.join(FIXTURES, "speech.pf0.raw"), check=0).stdout.decode()
        self.assertIn("dB", text)
        self.assertIn("lengths differ", text)

    def test_cwcompare_json_equals_cwcompare(self):
        speech_cw = os.path.join(FIXTURES, "speech.cw")
        changed = bytearray(read(speech_cw))
        changed[2 * 299] ^= 0x04  # value 300 differs (only in bit 2 of its low byte)
        changed[2 * 1000 + 1] ^= 0x04  # value 1001 differs above bit 9
        with open(self.path("changed.cw"), "wb") as f:
            f.write(changed)
        with open(self.path("longer.cw"), "wb") as f:
            f.write(read(speech_cw) + read(speech_cw)[:1000])
        for reference, test in ((speech_cw, os.path.join(FIXTURES, "random.cw")), (speech_cw, speech_cw),
                                (speech_cw, self.path("changed.cw")), (speech_cw, self.path("longer.cw"))):
            with self.subTest(test=test):
                lines = dialogue("cwcompare", reference, test).splitlines()
                compared = int(next(l for l in lines if "compared" in l).split()[0])
                different = int(next(l for l in lines if "different" in l).split()[0])
                first = [int(l.split(":")[1]) for l in lines if l.startswith("First")]
                data = json.loads(run("cwcompare", "--json", reference, test, check=0).stdout)
                self.assertEqual((data["compared"], data["different"]), (compared, different))
                self.assertEqual(data["first_difference"], first[0] if first else None)
                self.assertEqual(data["test_codewords"], os.path.getsize(test) // 2)
        text = run("cwcompare", speech_cw, self.path("longer.cw"), check=0).stdout.decode()
        self.assertIn("lengths differ", text)


class CommandLine(Folder):
    def test_usage_errors_exit_2_with_one_line_and_the_usage(self):
        for args in ([], ["encode"], ["encode", "a.wav"], ["encode", "a", "b", "c"], ["encode", "--bogus", "a", "b"],
                     ["decode", "--rate", "abc", "a", "b"], ["decode", "--rate", "5", "a", "b"],
                     ["encode", "--format", "mp3", "a", "b"], ["rate", "x"], ["compare", "--json"],
                     ["cwcompare", "a", "b", "c"], ["frobnicate"], ["--bogus"], ["decode", "-j", "0", "-d", "o", "a"],
                     ["decode", "a.cw", "b.ogg"], ["decode", "a.cw", "b.MP3"], ["decode", "a.cw", "b.aiff"]):
            with self.subTest(args=args):
                p = run(*args)
                self.assertEqual(p.returncode, 2)
                err = p.stderr.decode().splitlines()
                self.assertTrue(err[0].startswith("celpkit"), err)
                self.assertTrue(any(l.lstrip().startswith("usage: celpkit") for l in err[1:]), err)
                self.assertEqual(p.stdout, b"")
        for args, said in ((["frobnicate"], 'unknown subcommand "frobnicate"'), (["--bogus", "encode"], 'unknown option "--bogus"'),
                           (["encode", "--bogus"], 'unknown option "--bogus"'), (["rate", "--bogus"], 'unknown option "--bogus"'),
                           (["encode"], "expected INPUT and OUTPUT"), (["decode", "-d", "o"], "no input files")):
            with self.subTest(args=args):
                p = run(*args)
                self.assertEqual(p.returncode, 2)
                self.assertIn(said, p.stderr.decode().splitlines()[0])

    def test_help_and_version(self):
        p = run("--help", check=0)
        for sub in ("encode", "decode", "rate", "compare", "cwcompare"):
            self.assertIn(sub, p.stdout.decode())
            self.assertIn("Usage", run(sub, "--help", check=0).stdout.decode())
        self.assertIn("--postfilter", run("decode", "--help", check=0).stdout.decode())
        self.assertRegex(run("--version", check=0).stdout.decode(), r"^celpkit \d+\.\d+\.\d+\n$")


class ManyFiles(Folder):
    def test_many_files_on_threads_equal_single_runs(self):
        names = []
        for i, (rate, channels) in enumerate([(8000, 1), (16000, 2), (44100, 1), (22050, 2), (8000, 2)]):
            name = self.path(f"in{i}.wav")
            sox(self.short_wav, "-r", rate, "-c", channels, name)
            names.append(name)
        out = self.path("out")
        os.mkdir(out)
        p = run("encode", "-j", 3, "-d", out, *names, check=0)
        lines = p.stderr.decode().strip().splitlines()
        self.assertEqual(len(lines), len(names))
        for name in names:
            base = os.path.splitext(os.path.basename(name))[0]
            self.assertTrue(any(name in l and f"{base}.cw" in l for l in lines), lines)
            run("encode", name, self.path("single.cw"), check=0)
            self.assertEqual(read(os.path.join(out, base + ".cw")), read(self.path("single.cw")))
        cws = [os.path.join(out, f"in{i}.cw") for i in range(len(names))]
        dec = self.path("dec")
        os.mkdir(dec)
        for jobs in (1, 4):
            run("decode", "-j", jobs, "-p", "-d", dec, *cws, check=0)
            for cw in cws:
                run("decode", "-p", cw, self.path("single.wav"), check=0)
                base = os.path.splitext(os.path.basename(cw))[0]
                self.assertEqual(read(os.path.join(dec, base + ".wav")), read(self.path("single.wav")))
        run("encode", "-q", "-f", "bit", "-d", out, names[0], check=0)
        self.assertTrue(os.path.exists(os.path.join(out, "in0.bit")))

    def test_many_codeword_files_decode_in_batches_as_one_by_one(self):
        speech = read(os.path.join(FIXTURES, "speech.cw"))
        random_cw = read(os.path.join(FIXTURES, "random.cw"))
        inputs = []
        # 20 streams of many lengths (more than one batch of 16 lanes), one
        # with an illegal codeword at codeword 777, one packed.
        for i in range(20):
            data = (speech if i % 2 == 0 else random_cw)[: 2 * (37 + 811 * i)] if i % 5 else speech * (1 + i % 3)
            name = self.path(f"s{i:02d}.cw")
            if i == 7:
                bad = bytearray(data)
                bad[2 * 776: 2 * 777] = struct.pack("<H", 2000)
                data = bytes(bad)
            with open(name, "wb") as f:
                f.write(data)
            inputs.append(name)
        run("encode", self.short_raw, self.path("p.bit"), check=0)
        inputs.append(self.path("p.bit"))
        for jobs in (1, 3):
            for pf in ([], ["-p"]):
                with self.subTest(jobs=jobs, postfilter=bool(pf)):
                    out = self.path(f"out{jobs}{len(pf)}")
                    p = run("decode", *pf, "-j", jobs, "-d", out, *inputs)
                    self.assertEqual(p.returncode, 1)
                    err = p.stderr.decode()
                    self.assertIn("s07.cw", err)
                    self.assertIn("codeword 777 ", err)
                    self.assertFalse(os.path.exists(os.path.join(out, "s07.wav")))
                    for name in inputs:
                        if name.endswith("s07.cw"):
                            continue
                        base = os.path.splitext(os.path.basename(name))[0]
                        run("decode", *pf, "-t", "raw", name, self.path("one.raw"), check=0)
                        rate, samples = wav_samples(os.path.join(out, base + ".wav"))
                        self.assertEqual(samples, values16(read(self.path("one.raw"))), name)
                    self.assertEqual(len(os.listdir(out)), len(inputs) - 1)

    def test_many_files_encode_in_groups_as_one_by_one(self):
        speech = read(SPEECH)
        # 9 signals (more than one group of 4): speech at different places,
        # silence, a full-scale square, noise; lengths of 0 samples, part of
        # a vector, and not whole vectors or cycles; one file that is not audio.
        signals = [speech[: 2 * 23999], b"\0\0" * 3, speech[2 * 4001: 2 * 16004], b"\0\0" * 5003,
                   struct.pack("<2000h", *[32767 if (i // 20) % 2 == 0 else -32768 for i in range(2000)]),
                   b"", os.urandom(2 * 7777), speech[2 * 9000: 2 * 9013], speech]
        inputs = []
        for i, data in enumerate(signals):
            name = self.path(f"x{i}.raw")
            with open(name, "wb") as f:
                f.write(data)
            inputs.append(name)
        bad = self.path("x9.wav")
        with open(bad, "w") as f:
            f.write("not audio")
        inputs.insert(3, bad)
        for jobs in (1, 2):
            for whole in ([], ["--whole-blocks"]):
                with self.subTest(jobs=jobs, whole=bool(whole)):
                    out = self.path(f"out{jobs}{len(whole)}")
                    p = run("encode", *whole, "-j", jobs, "-d", out, *inputs)
                    self.assertEqual(p.returncode, 1)
                    err = p.stderr.decode()
                    self.assertIn("x9.wav", err)
                    self.assertIn("x5.raw", err)  # no samples to code
                    for name in inputs:
                        base = os.path.splitext(os.path.basename(name))[0]
                        one = run("encode", *whole, name, self.path("one.cw"))
                        if one.returncode != 0:
                            self.assertFalse(os.path.exists(os.path.join(out, base + ".cw")), name)
                            continue
                        self.assertEqual(read(os.path.join(out, base + ".cw")), read(self.path("one.cw")), name)
                    self.assertEqual(len(os.listdir(out)), len(inputs) - 2)

    def test_unreadable_files_among_many_leave_every_other_output_whole(self):
        # Files that are not audio, read by several threads beside good ones:
        # a failed read must close only its own file, never one another thread
        # has just opened for its output (which would fail or misdirect it).
        speech = read(SPEECH)
        good, bad = [], []
        for i in range(16):
            name = self.path(f"g{i:02}.raw")
            with open(name, "wb") as f:
                f.write(speech[2 * 500 * i: 2 * (500 * i + 1600)])
            good.append(name)
            junk = self.path(f"b{i:02}.wav")
            with open(junk, "w") as f:
                f.write("not audio\n" * (i + 1))
            bad.append(junk)
        expected = {}
        for name in good:
            run("encode", name, self.path("one.cw"), check=0)
            expected[name] = read(self.path("one.cw"))
        inputs = [n for pair in zip(bad, good) for n in pair]
        for attempt in range(6):
            with self.subTest(attempt=attempt):
                out = self.path(f"many{attempt}")
                p = run("encode", "-q", "-j", 4, "-d", out, *inputs)
                self.assertEqual(p.returncode, 1)
                err = p.stderr.decode()
                for name in good:
                    base = os.path.splitext(os.path.basename(name))[0]
                    self.assertNotIn(base, err)
                    self.assertEqual(read(os.path.join(out, base + ".cw")), expected[name], name)
                for name in bad:
                    self.assertIn(os.path.basename(name), err)
                self.assertEqual(len(os.listdir(out)), len(good))

    def test_one_bad_file_fails_the_run_but_not_the_others(self):
        bad = self.path("bad.wav")
        with open(bad, "w") as f:
            f.write("not audio")
        out = self.path("out")
        os.mkdir(out)
        p = run("encode", "-d", out, self.short_wav, bad)
        self.assertEqual(p.returncode, 1)
        self.assertIn("bad.wav", p.stderr.decode())
        self.assertEqual(sorted(os.listdir(out)), ["short.cw"])
        p = run("encode", "-d", out, self.short_wav, self.short_raw)
        self.assertEqual(p.returncode, 2, "two inputs, one output name")
        p = run("encode", "-d", self.path("fresh"), self.short_wav, self.short_raw)
        self.assertEqual(p.returncode, 2)
        self.assertFalse(os.path.exists(self.path("fresh")), "a refused command line creates no folder")
        run("encode", "-d", self.path("new/folder"), self.short_wav, check=0)
        self.assertEqual(os.listdir(self.path("new/folder")), ["short.cw"])
        p = run("encode", "-d", bad, self.short_wav)
        self.assertEqual(p.returncode, 1)
        self.assertIn("output folder", p.stderr.decode())


if __name__ == "__main__":
    unittest.main(verbosity=2)
