"""Shared fixtures of the Python package tests.

They test the package as installed (scripts/test-python installs it into a
fresh virtual environment first) against the dialogue programs and the
reference files in tests/fixtures. CELPKIT_BIN_DIR names the folder above
the built programs (build/tools), CELPKIT_FIXTURES the reference files.
"""
import os
import subprocess
import wave
from pathlib import Path

import numpy as np
import pytest

REPO = Path(__file__).resolve().parents[2]
FIXTURES = Path(os.environ.get("CELPKIT_FIXTURES", REPO / "tests" / "fixtures"))
BIN_DIR = Path(os.environ.get("CELPKIT_BIN_DIR", REPO / "build" / "tools"))


def program(name):
    """Path of a built program (build/tools/NAME, build/cli/celpkit), or None."""
    for candidate in (BIN_DIR / name, BIN_DIR / name / name, BIN_DIR.parent / "cli" / name):
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return str(candidate)
    return None


def run_dialogue(name, answers, cwd):
    """Runs a dialogue program with its answers on standard input; its output."""
    exe = program(name)
    if exe is None:
        pytest.fail(f"program {name} not built under {BIN_DIR} (set CELPKIT_BIN_DIR)")
    done = subprocess.run([exe], input="".join(f"{a}\n" for a in answers), capture_output=True, text=True,
                          cwd=cwd, timeout=300)
    assert done.returncode == 0, done.stderr
    return done.stdout


def write_wav(path, frames, rate):
    """int16 (frames,) or (frames, channels) as a 16-bit PCM WAV."""
    frames = np.asarray(frames, dtype=np.int16)
    if frames.ndim == 1:
        frames = frames[:, None]
    with wave.open(str(path), "wb") as w:
        w.setnchannels(frames.shape[1])
        w.setsampwidth(2)
        w.setframerate(int(rate))
        w.writeframes(frames.astype("<i2").tobytes())


@pytest.fixture(scope="session")
def speech():
    """tests/fixtures/speech.raw: 10.4 s of speech, 8 kHz 16-bit."""
    return np.fromfile(FIXTURES / "speech.raw", dtype="<i2")


@pytest.fixture(scope="session")
def speech_codewords():
    """tests/fixtures/speech.cw: the reference codewords of speech.raw (whole blocks)."""
    return np.fromfile(FIXTURES / "speech.cw", dtype="<u2")


@pytest.fixture(scope="session")
def random_codewords():
    return np.fromfile(FIXTURES / "random.cw", dtype="<u2")
