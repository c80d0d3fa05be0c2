"""Decoding with lost packets through the installed package: decode(lost=),
Decoder.decode(lost=), loss_mask and loss_pattern, against the reference
files and the C library's own loss models."""
import pickle

import numpy as np
import pytest

import celpkit
from conftest import FIXTURES


def codewords():
    return np.fromfile(FIXTURES / "speech.cw", dtype="<i2").astype(np.uint16)


def reference(postfilter):
    return np.fromfile(FIXTURES / f"speech.pf{postfilter}.raw", dtype="<i2")


@pytest.mark.parametrize("postfilter", [False, True])
def test_no_loss_is_the_plain_decode_bit_for_bit(postfilter):
    cw = codewords()
    want = reference(int(postfilter))
    for lost in (np.zeros(len(cw), dtype=bool), [0] * len(cw), celpkit.loss_mask(len(cw), 0.0)):
        got = celpkit.decode(cw, postfilter=postfilter, lost=lost)
        assert np.array_equal(got[:len(want)], want)


def test_lost_codewords_are_not_looked_at_and_received_ones_are_checked():
    cw = codewords().astype(np.int64)
    mask = celpkit.loss_mask(len(cw), 0.1, burst=3, seed=4, packet_ms=20)
    a = celpkit.decode(cw, lost=mask)
    junk = cw.copy()
    junk[mask != 0] = -7                       # anything at all where lost
    assert np.array_equal(celpkit.decode(junk, lost=mask.astype(bool)), a)
    first_received = int(np.argmin(mask))
    junk[first_received] = 5000
    with pytest.raises(celpkit.IllegalCodewordError) as e:
        celpkit.decode(junk, lost=mask)
    assert e.value.position == first_received
    with pytest.raises(ValueError):
        celpkit.decode(cw, lost=mask[:-1])
    with pytest.raises(TypeError):
        celpkit.decode(cw, lost=mask.astype(float))


def test_streaming_decoder_in_pieces_and_pickled_mid_loss():
    cw = codewords()
    mask = celpkit.loss_mask(len(cw), 0.2, burst=2, seed=9)
    whole = celpkit.decode(cw, postfilter=True, lost=mask)
    d = celpkit.Decoder(postfilter=True)
    cut = int(np.nonzero(mask[1000:])[0][0]) + 1001   # inside a loss
    first = d.decode(cw[:cut], lost=mask[:cut])
    d2 = pickle.loads(pickle.dumps(d))
    rest = d2.decode(cw[cut:], lost=mask[cut:])
    assert np.array_equal(np.concatenate([first, rest]), whole)
    assert d2.vectors == len(cw)


def test_masks():
    m = celpkit.loss_mask(100000, 0.1, burst=3, seed=1, packet_ms=10)
    assert m.dtype == np.uint8 and len(m) == 100000
    assert np.array_equal(m, celpkit.loss_mask(100000, 0.1, burst=3, seed=1, packet_ms=10))
    assert not np.array_equal(m, celpkit.loss_mask(100000, 0.1, burst=3, seed=2, packet_ms=10))
    packets = m[::16]
    assert np.all(m.reshape(-1, 16) == packets[:, None])     # whole packets
    assert abs(packets.mean() - 0.1) < 0.02
    p = celpkit.loss_pattern("0 1\n1", 40, packet_ms=2.5)
    assert np.array_equal(p, np.tile(np.repeat([0, 1, 1], 4), 4)[:40])
    for bad in [dict(rate=1.5), dict(rate=0.9, burst=1), dict(rate=0.1, packet_ms=3)]:
        with pytest.raises(ValueError):
            celpkit.loss_mask(10, **bad)
    with pytest.raises(ValueError):
        celpkit.loss_pattern("01x", 10)
    with pytest.raises(ValueError):
        celpkit.loss_pattern("  ", 10)


def test_same_losses_and_samples_as_the_program(tmp_path):
    from conftest import program
    import subprocess
    exe = program("celpkit")
    if exe is None:
        pytest.skip("the celpkit program is not built")
    cw = codewords()
    out = tmp_path / "out.raw"
    done = subprocess.run([exe, "decode", "--postfilter", "--loss-rate", "0.1", "--burst", "2", "--seed", "5",
                           "--packet-ms", "20", str(FIXTURES / "speech.cw"), str(out)], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    mask = celpkit.loss_mask(len(cw), 0.1, burst=2, seed=5, packet_ms=20)
    got = celpkit.decode(cw, postfilter=True, lost=mask)
    assert np.array_equal(np.fromfile(out, dtype="<i2"), got)
