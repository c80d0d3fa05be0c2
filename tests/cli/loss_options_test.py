#!/usr/bin/python3
"""celpkit decode with lost packets, as users run it: the real program on the
bundled speech codewords with pattern files and simulated losses.

Run by ctest with the paths in the environment: CELPKIT (the program) and
FIXTURES (tests/fixtures, whose speech.pf0.raw and speech.pf1.raw are what
cwdecode makes of speech.cw).
"""
import os
import subprocess
import tempfile
import unittest

CELPKIT = os.environ["CELPKIT"]
FIXTURES = os.environ["FIXTURES"]
CODEWORDS = os.path.join(FIXTURES, "speech.cw")
PACKET = 16 * 5 * 2   # bytes of one 10 ms packet of samples


def run(*args):
    return subprocess.run([CELPKIT, *args], capture_output=True, text=True, stdin=subprocess.DEVNULL)


def reference(postfilter):
    with open(os.path.join(FIXTURES, f"speech.pf{postfilter}.raw"), "rb") as f:
        return f.read()


class LossOptions(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def decode(self, *options, out="out.raw"):
        r = run("decode", *options, CODEWORDS, self.path(out))
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(self.path(out), "rb") as f:
            return f.read(), r.stderr

    def test_no_loss_is_the_plain_decode_bit_for_bit(self):
        zeros = self.write("zeros.txt", "0 0\n0\n")
        for postfilter in (0, 1):
            pf = ["--postfilter"] if postfilter else []
            want = reference(postfilter)
            for options in (["--loss", zeros], ["--loss-rate", "0"], ["--loss-rate", "0", "--burst", "3"]):
                got, err = self.decode(*pf, *options)
                self.assertEqual(got[:len(want)], want, options)
                self.assertIn("0 of 1040 packets of 10 ms lost", err)

    def test_pattern_file_repeats_and_conceals_only_lost_packets(self):
        # "0 1" repeated: the first packet decodes as without loss; the second
        # is concealed; with 20 ms packets the first 20 ms are untouched.
        want = reference(0)
        got, err = self.decode("--loss", self.write("p.txt", "0\t1\n"))
        self.assertEqual(got[:PACKET], want[:PACKET])
        self.assertNotEqual(got[PACKET:2 * PACKET], want[PACKET:2 * PACKET])
        self.assertIn("520 of 1040 packets of 10 ms lost (50.0 %), concealed", err)
        got20, err20 = self.decode("--loss", self.path("p.txt"), "--packet-ms", "20", out="out20.raw")
        self.assertEqual(got20[:2 * PACKET], want[:2 * PACKET])
        self.assertNotEqual(got20, got)
        self.assertIn("260 of 520 packets of 20 ms lost", err20)

    def test_simulated_losses_follow_the_seed(self):
        a, err = self.decode("--loss-rate", "0.1", "--burst", "2", "--seed", "7")
        b, _ = self.decode("--loss-rate", "0.1", "--burst", "2", "--seed", "7", out="b.raw")
        c, _ = self.decode("--loss-rate", "0.1", "--burst", "2", "--seed", "8", out="c.raw")
        self.assertEqual(a, b)
        self.assertNotEqual(a, c)
        self.assertNotEqual(a[:len(reference(0))], reference(0))
        self.assertRegex(err, r"\d+ of 1040 packets of 10 ms lost \(\d+\.\d %\), concealed")

    def test_many_files_each_from_the_start_of_the_pattern(self):
        # With -d every file gets the same simulated pattern from its seed
        # (file by file: the batch decoder has no concealment), as alone.
        alone, _ = self.decode("--loss-rate", "0.1", "--seed", "3", out="alone.wav")
        r = run("decode", "--loss-rate", "0.1", "--seed", "3", "-d", self.path("many"), CODEWORDS, CODEWORDS)
        self.assertNotEqual(r.returncode, 0)   # two inputs of one name: refused as usual
        other = self.path("copy.cw")
        with open(CODEWORDS, "rb") as f, open(other, "wb") as g:
            g.write(f.read())
        r = run("decode", "--loss-rate", "0.1", "--seed", "3", "-d", self.path("many"), CODEWORDS, other)
        self.assertEqual(r.returncode, 0, r.stderr)
        for name in ("speech.wav", "copy.wav"):
            with open(os.path.join(self.path("many"), name), "rb") as f:
                self.assertEqual(f.read(), alone, name)
        self.assertEqual(r.stderr.count("of 1040 packets of 10 ms lost"), 2, r.stderr)

    def test_bad_options_are_usage_errors_and_write_nothing(self):
        pattern = self.write("p.txt", "01")
        cases = [
            ["--loss", pattern, "--loss-rate", "0.1"],
            ["--burst", "3"],
            ["--seed", "3"],
            ["--packet-ms", "20"],
            ["--loss-rate", "0.9", "--burst", "1"],
            ["--loss-rate", "0.1", "--burst", "0.5"],
            ["--loss-rate", "1.5"],
            ["--loss-rate", "0.1", "--packet-ms", "3"],
        ]
        for options in cases:
            r = run("decode", *options, CODEWORDS, self.path("never.raw"))
            self.assertEqual(r.returncode, 2, options)
            self.assertTrue(r.stderr.startswith("celpkit decode: "), r.stderr)
            self.assertFalse(os.path.exists(self.path("never.raw")), options)

    def test_bad_pattern_files_name_the_file_and_the_place(self):
        cases = [
            ("bad.txt", "0 0 1\n0 x1\n", "line 2, column 3"),
            ("empty.txt", " \n\n", "no packets"),
        ]
        for name, text, cause in cases:
            path = self.write(name, text)
            r = run("decode", "--loss", path, CODEWORDS, self.path("never.raw"))
            self.assertEqual(r.returncode, 1, name)
            self.assertIn(f'"{path}"', r.stderr)
            self.assertIn(cause, r.stderr)
            self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
            self.assertFalse(os.path.exists(self.path("never.raw")))
        r = run("decode", "--loss", self.path("missing.txt"), CODEWORDS, self.path("never.raw"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("missing.txt", r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
