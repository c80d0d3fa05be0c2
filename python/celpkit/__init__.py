"""celpkit: a low-delay CELP speech codec for numpy arrays.

The codec codes speech at 8000 samples a second in vectors of five samples,
one 10-bit codeword (0..1023) per vector: 16 kbit/s. Its results are bit for
bit those of the programs cwencode, cwdecode, wsnrmeter, sigcompare and
cwcompare, and of the ``celpkit`` program.

Units and shapes used throughout:

* samples: ``int16`` in file units (full scale -32768..32767), or floating
  point in [-1, 1) (multiplied by 32768, rounded to nearest with halves away
  from zero, clipped to 16 bits; clipped samples are counted and reported by
  a :class:`ClippingWarning`). Other integer arrays are taken when every value
  fits in 16 bits. A 1-D array is one channel; a 2-D array is
  (frames, channels), as soundfile and scipy.io.wavfile give it, and is mixed
  to mono by the mean of its channels; an array with fewer rows than columns
  is taken as (channels, frames), as librosa gives it. Any ``rate`` other
  than 8000 is resampled to 8 kHz with libsamplerate, as the program does it.
* codewords: ``uint16`` arrays (any integer array is taken), one codeword
  per vector of five samples.

    >>> import numpy as np, celpkit
    >>> speech = np.fromfile("speech.raw", dtype="<i2")        # 8 kHz, 16-bit
    >>> codewords = celpkit.encode(speech)                      # uint16, len(speech)/5
    >>> decoded = celpkit.decode(codewords, postfilter=True)    # int16, 5 per codeword
    >>> celpkit.wsnr(speech, codewords).wsnr                    # dB
    >>> celpkit.compare(speech, decoded).seg256                 # dB

Streams: :class:`Encoder`, :class:`Decoder` and :class:`Scorer` keep one
stream's state between calls and can be pickled at any point; a restored
object continues bit for bit. Every loop runs without the GIL.

Whole corpora on a Dask cluster: ``python3 -m celpkit.corpus SRC DST``.
"""
import math
import numbers
import os
import warnings

import numpy as np

from . import _celpkit
from ._errors import AudioFileError, ClippingWarning, IllegalCodewordError

__all__ = [
    "encode", "encode_many", "decode", "decode_many", "wsnr_many", "loss_mask", "loss_pattern", "wsnr", "compare", "cwcompare", "pack", "unpack",
    "read_audio", "resample", "to_codec_input",
    "Encoder", "Decoder", "Scorer",
    "WsnrResult", "CompareResult", "CwcompareResult",
    "IllegalCodewordError", "AudioFileError", "ClippingWarning",
    "SAMPLE_RATE", "VECTOR_SIZE", "BLOCK_SIZE",
]

__version__ = _celpkit.version()

SAMPLE_RATE = 8000
"""Samples a second of the codec's signal."""
VECTOR_SIZE = 5
"""Samples coded into one codeword."""
BLOCK_SIZE = 256
"""Samples per block of the signal comparison."""


# ---------------------------------------------------------------------------
# Argument checks and conversions

def _as_array(x, name):
    if isinstance(x, (bytes, bytearray, str)):
        raise TypeError(f"{name}: expected a numpy array or a sequence of numbers, not {type(x).__name__}")
    try:
        a = np.asarray(x)
    except (ValueError, TypeError) as e:
        raise TypeError(f"{name}: cannot be made a numpy array ({e})") from None
    if a.size == 0 and not isinstance(x, np.ndarray):
        a = a.astype(np.int16)  # [] is no particular dtype
    if a.dtype.kind not in "iuf":
        raise TypeError(f"{name}: expected integer or floating-point values, not dtype {a.dtype}")
    return a


def _first_position(mask):
    return int(np.flatnonzero(mask.ravel())[0])


def _check_rate(rate, name="rate"):
    if isinstance(rate, bool) or not isinstance(rate, numbers.Real):
        raise TypeError(f"{name}: expected a number of samples a second, not {type(rate).__name__}")
    rate = float(rate)
    if not math.isfinite(rate) or rate <= 0:
        raise ValueError(f"{name}: must be a positive number of samples a second, not {rate}")
    return rate


def _frames(a, name):
    """(frames, channels) for a 1-D or 2-D array."""
    if a.ndim == 1:
        return a.reshape(-1, 1)
    if a.ndim == 2:
        if 0 < a.shape[0] < a.shape[1]:
            a = a.T
        if a.shape[1] == 0:
            raise ValueError(f"{name}: a 2-D array with no channels")
        return a
    raise ValueError(f"{name}: expected a 1-D array (samples) or a 2-D array (frames, channels), "
                     f"not {a.ndim}-D of shape {a.shape}")


def _sample_values(a, name):
    """int16 or float64 values, checked: ints must fit 16 bits, floats be finite."""
    if a.dtype == np.int16:
        return a
    if a.dtype.kind in "iu":
        if a.size:
            bad = (a < -32768) | (a > 32767)
            if bad.any():
                p = _first_position(bad)
                raise ValueError(f"{name}: {a.dtype} value {a.ravel()[p]} at position {p} does not fit "
                                 "16 bits; give int16 samples in file units or floats in [-1, 1)")
        return a.astype(np.int16)
    a = a.astype(np.float64, copy=False)
    if a.size:
        finite = np.isfinite(a)
        if not finite.all():
            p = _first_position(~finite)
            raise ValueError(f"{name}: {a.ravel()[p]} at position {p}; samples must be finite")
    return a


def to_codec_input(samples, rate=8000):
    """What the coder gets from ``samples``: ``(int16 array, info)``.

    ``samples``: int16 in file units or floats in [-1, 1); 1-D, or 2-D
    (frames, channels) mixed to mono; at ``rate`` samples a second,
    resampled to 8 kHz when it is another rate. The result is 8 kHz mono in
    file units. ``info`` is a dict: ``clipped`` (samples clipped to 16 bits),
    ``source_rate``, ``source_channels``, ``source_frames``.
    int16 mono at 8000 Hz passes through unchanged.
    """
    return _codec_input(samples, rate, "samples")


def _codec_input(samples, rate, name):
    rate = _check_rate(rate)
    a = _as_array(samples, name)
    frames = _frames(a, name)
    values = _sample_values(frames, name)
    channels = values.shape[1]
    if values.dtype == np.int16 and channels == 1 and rate == 8000:
        out = np.ascontiguousarray(values.reshape(-1))
        return out, {"clipped": 0, "source_rate": 8000.0, "source_channels": 1,
                     "source_frames": len(out), "source_format": "array"}
    values = np.ascontiguousarray(values)
    if values.dtype == np.int16:
        return _celpkit.to_codec_input_int16(values, rate)
    return _celpkit.to_codec_input_float(values, rate)


def _warn_clipped(info, stacklevel=3):
    if info["clipped"]:
        warnings.warn(f"celpkit: {info['clipped']} samples clipped to 16 bits", ClippingWarning,
                      stacklevel=stacklevel)


def _codewords(codewords, name="codewords"):
    """A contiguous 1-D uint16 array of codewords 0..1023 (checked)."""
    a = _as_array(codewords, name)
    if a.dtype.kind == "f":
        raise TypeError(f"{name}: expected integer codewords, not dtype {a.dtype}")
    if a.ndim != 1:
        raise ValueError(f"{name}: expected a 1-D array, not {a.ndim}-D of shape {a.shape}")
    if a.dtype != np.uint16:
        if a.size:
            bad = (a < 0) | (a > 1023)
            if bad.any():
                p = _first_position(bad)
                raise IllegalCodewordError(p, a[p])
        a = a.astype(np.uint16)
    return np.ascontiguousarray(a)


def _words16(values, name):
    """Any 16-bit values as uint16 bit patterns (int16 -1 is 0xFFFF)."""
    a = _as_array(values, name)
    if a.dtype.kind == "f":
        raise TypeError(f"{name}: expected integer codewords, not dtype {a.dtype}")
    if a.ndim != 1:
        raise ValueError(f"{name}: expected a 1-D array, not {a.ndim}-D of shape {a.shape}")
    if a.dtype == np.int16:
        return np.ascontiguousarray(a).view(np.uint16)
    if a.dtype != np.uint16 and a.size:
        bad = (a < -32768) | (a > 65535)
        if bad.any():
            p = _first_position(bad)
            raise ValueError(f"{name}: value {a[p]} at position {p} is not a 16-bit value")
    return np.ascontiguousarray(a.astype(np.int64).astype(np.uint16) if a.dtype != np.uint16 else a)


def _bit_order(bit_order):
    if bit_order not in ("msb", "lsb"):
        raise ValueError(f'bit_order must be "msb" or "lsb", not {bit_order!r}')
    return bit_order == "lsb"


# ---------------------------------------------------------------------------
# Result objects

class _Result:
    _scalars = ()
    _arrays = ()

    def __init__(self, figures):
        self._figures = dict(figures)

    def __getattr__(self, name):
        figures = self.__dict__.get("_figures")
        if figures is not None and name in figures:
            return figures[name]
        raise AttributeError(f"{type(self).__name__} has no attribute {name!r}")

    def __dir__(self):
        return sorted(set(super().__dir__()) | set(self._figures))

    def as_dict(self):
        """The figures as a dict (the names of ``celpkit ... --json``); per-vector
        or per-block arrays, when asked for, as numpy arrays."""
        return {k: v for k, v in self._figures.items() if k in self._scalars or k in self._arrays}

    def __eq__(self, other):
        if type(other) is not type(self):
            return NotImplemented
        a, b = self.as_dict(), other.as_dict()
        if a.keys() != b.keys():
            return False
        return all(np.array_equal(a[k], b[k]) if isinstance(a[k], np.ndarray) else a[k] == b[k] for k in a)

    def __repr__(self):
        inner = ", ".join(f"{k}={self._figures[k]!r}" for k in self._scalars if k in self._figures)
        return f"{type(self).__name__}({inner})"

    def __getstate__(self):
        return self._figures

    def __setstate__(self, state):
        self._figures = state


class WsnrResult(_Result):
    """The WSNR of codewords against the signal they were made from.

    Attributes: ``vectors`` (vectors scored), ``counted`` (vectors whose RMS
    level is above 10 in codec scale, 80 in file units), ``wsnr`` (mean
    weighted SNR of the counted vectors in dB, full double precision; 0 when
    none counted), ``wsnr_single`` (the same rounded to single precision, the
    value wsnrmeter prints). With ``per_vector=True`` also one entry per
    vector: ``vector_snr`` (float64 dB), ``vector_level`` (float64, RMS in
    codec scale), ``vector_error`` (float64, weighted RMS error, floored at
    0.01), ``vector_counted`` (bool).
    """
    _scalars = ("vectors", "counted", "wsnr")
    _arrays = ("vector_snr", "vector_level", "vector_error", "vector_counted")


class CompareResult(_Result):
    """The figures of a test signal against a reference (sigcompare's).

    Over the whole 256-sample blocks present in both. ``status`` is
    ``"differ"``, ``"identical"`` (no error at all) or ``"zero_reference"``
    (a silent reference); unless it is "differ" the SNR figures below are
    None, as the programs print none. ``seg256`` is the mean SNR of the
    active blocks (reference RMS above 100) in dB; ``glob`` the SNR over all
    blocks in dB; ``min256`` .. ``min4`` the worst SNR of
    an active segment of that many samples (200 when none) and
    ``min256_segment`` .. ``min4_segment`` the block (from 1; 0: none) it is
    in; ``active_segments``, ``total_segments`` counts of blocks;
    ``reference_samples``, ``test_samples`` the lengths given. With
    ``per_block=True`` also ``block_snr`` (float64 dB; 200 for no error)
    and ``block_active`` (bool) for every block.
    """
    _lengths = (256, 128, 64, 32, 16, 8, 4)
    _figure_names = (("seg256", "glob") + tuple(f"min{n}" for n in _lengths)
                     + tuple(f"min{n}_segment" for n in _lengths))
    _scalars = (("status", "seg256", "glob") + tuple(f"min{n}" for n in _lengths)
                + tuple(f"min{n}_segment" for n in _lengths)
                + ("active_segments", "total_segments", "reference_samples", "test_samples"))
    _arrays = ("block_snr", "block_active")


class CwcompareResult(_Result):
    """A test codeword stream against a reference (cwcompare's figures).

    ``compared`` pairs (the length of the shorter), ``different`` pairs,
    ``first_difference`` the position from 1 of the first differing pair
    (None when none), ``reference_codewords`` and ``test_codewords`` the
    lengths given.
    """
    _scalars = ("compared", "different", "first_difference", "reference_codewords", "test_codewords")


# ---------------------------------------------------------------------------
# One-shot functions

def encode(samples, rate=8000):
    """Encodes speech into codewords.

    samples: 1-D array of samples, or 2-D (frames, channels) mixed to mono
        by the mean of the channels (an array with fewer rows than columns is
        taken as (channels, frames)). int16 in file units (-32768..32767), or float in [-1, 1) (scaled by
        32768, rounded, clipped to 16 bits; clipping gives a ClippingWarning
        with the count). Other integer dtypes are taken when their values fit
        16 bits.
    rate: samples a second of ``samples`` (default 8000); another rate is
        resampled to 8 kHz as the ``celpkit`` program does it.

    Returns a 1-D ``uint16`` array of codewords 0..1023, one per vector of
    five 8 kHz samples: ceil(n / 5) for n samples at 8 kHz; every sample is
    coded, the last vector filled with zeros. For 8 kHz int16 input the
    codewords equal cwencode's on every vector cwencode codes.

    Raises TypeError for non-numeric dtypes, ValueError for more than two
    dimensions, non-finite values or integer values beyond 16 bits.
    """
    x, info = _codec_input(samples, rate, "samples")
    _warn_clipped(info)
    return _celpkit.encode(x)


def encode_many(signals, rate=8000):
    """Encodes many independent signals.

    signals: a list of signals, each as ``encode`` takes it (at ``rate``).

    Returns a list of ``uint16`` codeword arrays, one per signal, each bit for
    bit ``encode(signal, rate)``. The signals are coded up to four at a time
    side by side on one thread (the library's ``celpkit_encode_streams``),
    which codes more vectors a second in total than one ``encode`` after the
    other.
    """
    if isinstance(signals, np.ndarray) and signals.ndim == 1:
        raise TypeError("signals: expected a sequence of arrays, not one array (use encode)")
    xs = []
    for i, s in enumerate(signals):
        x, info = _codec_input(s, rate, f"signals[{i}]")
        _warn_clipped(info)
        # The last vector filled with zeros, as encode codes it.
        tail = (-x.size) % 5
        xs.append(np.concatenate([x, np.zeros(tail, dtype=np.int16)]) if tail else x)
    return _celpkit.encode_many(xs)


def decode(codewords, postfilter=False, lost=None):
    """Decodes codewords into speech.

    codewords: 1-D integer array of codewords 0..1023 (uint16 preferred).
    postfilter: run the adaptive postfilter (pitch and formant), which
        makes coded speech sound cleaner at some cost in waveform SNR.
    lost: None, or one flag per codeword (bool or 0/1, 1-D): where it is
        true the codeword was lost (its value is not looked at, any number
        will do) and the decoder conceals the vector: it continues the
        speech from the recent past and adapts as for a received vector.
        Received vectors are decoded exactly as without loss, so an
        all-false mask gives the plain decode bit for bit. See
        :func:`loss_mask` and :func:`loss_pattern` for masks.

    Returns a 1-D ``int16`` array at 8000 samples a second, five samples per
    codeword, in file units (bit for bit cwdecode's output).

    Raises IllegalCodewordError (a ValueError) naming the position and value
    of the first codeword outside 0..1023; TypeError for float or
    non-numeric arrays; ValueError for arrays that are not 1-D.
    """
    if lost is not None:
        cw, mask = _codewords_with_loss(codewords, lost)
        return _celpkit.decode_lost(cw, mask, bool(postfilter))
    return _celpkit.decode(_codewords(codewords), bool(postfilter))


def _legal_stream(codewords, i, name):
    """Stream i of many as codewords, all legal; an IllegalCodewordError names the stream."""
    try:
        a = _codewords(codewords, name)
        if a.size and (a > 1023).any():
            p = _first_position(a > 1023)
            raise IllegalCodewordError(p, a[p])
    except IllegalCodewordError as e:
        e.stream = i
        e.args = (f"stream {i}: {e.args[0]}",)
        raise
    return a


def decode_many(streams, postfilter=False):
    """Decodes many codeword streams, each from its start, side by side.

    streams: a sequence of 1-D integer arrays of codewords 0..1023, one per
        independent stream (of any lengths).
    postfilter: as for :func:`decode`, for every stream.

    Returns a list of ``int16`` arrays, one per stream, each bit for bit
    ``decode(stream, postfilter)``. The streams run through the library's
    batch decoder, up to 16 at once in the processor's vector lanes, which
    decodes many short streams faster than one at a time. Raises
    IllegalCodewordError (with ``stream``, the index of the stream) before
    anything is decoded.
    """
    if isinstance(streams, np.ndarray) and streams.ndim == 1 and streams.dtype.kind in "iu":
        raise TypeError("streams: expected a sequence of codeword arrays, not one array (use decode)")
    arrays = [_legal_stream(s, i, f"streams[{i}]") for i, s in enumerate(streams)]
    return _celpkit.decode_many(arrays, bool(postfilter))


def _codewords_with_loss(codewords, lost):
    """Codewords (uint16, checked where received) and the loss mask (uint8)."""
    a = _as_array(codewords, "codewords")
    if a.dtype.kind == "f":
        raise TypeError(f"codewords: expected integer codewords, not dtype {a.dtype}")
    if a.ndim != 1:
        raise ValueError(f"codewords: expected a 1-D array, not {a.ndim}-D of shape {a.shape}")
    try:
        m = np.asarray(lost)
    except (ValueError, TypeError) as e:
        raise TypeError(f"lost: cannot be made a numpy array ({e})") from None
    if m.dtype.kind not in "biu":
        raise TypeError(f"lost: expected bool or integer flags, not dtype {m.dtype}")
    if m.ndim != 1:
        raise ValueError(f"lost: expected a 1-D array, not {m.ndim}-D of shape {m.shape}")
    if m.shape != a.shape:
        raise ValueError(f"lost: must have one flag per codeword ({a.size}), not {m.size}")
    mask = np.ascontiguousarray(m != 0, dtype=np.uint8)
    if a.size:
        bad = ((a < 0) | (a > 1023)) & (mask == 0)
        if bad.any():
            p = _first_position(bad)
            raise IllegalCodewordError(p, a[p])
    cw = np.where(mask != 0, 0, a).astype(np.uint16) if a.size else a.astype(np.uint16)
    return np.ascontiguousarray(cw), mask


def loss_mask(count, rate, burst=0, seed=1, packet_ms=10):
    """Simulated packet losses: one flag (uint8, 1 lost) per vector for
    ``count`` vectors, in packets of ``packet_ms`` ms (2.5, 5, 10, 20, 30).

    burst 0: each packet is lost independently with probability ``rate``;
    burst >= 1: bursts of that mean length in packets (a two-state Markov
    model with the long-run loss rate ``rate``). The same arguments give the
    same mask on every machine (splitmix64 from ``seed``), and the same as
    ``celpkit decode --loss-rate RATE --burst BURST --seed SEED``.
    """
    return _celpkit.loss_mask(int(count), float(rate), float(burst), int(seed), float(packet_ms))


def loss_pattern(text, count, packet_ms=10):
    """The mask of a loss pattern text (one 0 received or 1 lost per packet,
    whitespace ignored), repeated over ``count`` vectors, as
    ``celpkit decode --loss FILE`` reads it."""
    return _celpkit.loss_pattern(str(text), int(count), float(packet_ms))


def wsnr(signal, codewords, per_vector=False, rate=8000):
    """The WSNR of ``codewords`` against the ``signal`` they were made from
    (wsnrmeter's figure): the mean, over the vectors loud enough to count,
    of the perceptually weighted SNR in dB.

    signal: samples as for :func:`encode` (int16 file units or float, 1-D
        or 2-D, at ``rate``), converted the same way.
    codewords: 1-D integer array of codewords 0..1023.
    per_vector: also return one value per vector (see WsnrResult).

    Scores min(n // 5, len(codewords)) vectors of the n 8 kHz samples, as
    the ``celpkit rate`` program does (wsnrmeter reads only whole blocks of
    256 values of each file); one to four samples after the last whole
    vector are not scored. Returns a :class:`WsnrResult`.
    Raises IllegalCodewordError at the first codeword outside 0..1023.
    """
    x, info = _codec_input(signal, rate, "signal")
    _warn_clipped(info)
    cw = _codewords(codewords)
    core = _celpkit.ScorerCore()
    part = core.score(x, cw, bool(per_vector))
    return _wsnr_result(core, [part] if per_vector else None)


def wsnr_many(signals, codewords, rate=8000):
    """The WSNR of many streams side by side: ``signals[i]`` against
    ``codewords[i]``, each as :func:`wsnr` rates it (without per-vector
    values).

    signals: a sequence of signals as for :func:`wsnr` (all at ``rate``).
    codewords: a sequence of 1-D integer codeword arrays, one per signal.

    Returns a list of :class:`WsnrResult`, each bit for bit ``wsnr(signals[i],
    codewords[i], rate=rate)``. The streams run through the library's batch
    scorer, up to 16 at once in the processor's vector lanes, which rates
    many streams faster than one at a time. Raises IllegalCodewordError (with
    ``stream``, the index of the stream) before anything is rated.
    """
    for name, arg in (("signals", signals), ("codewords", codewords)):
        if isinstance(arg, np.ndarray) and arg.ndim == 1:
            raise TypeError(f"{name}: expected a sequence of arrays, not one array (use wsnr)")
    signals, codewords = list(signals), list(codewords)
    if len(signals) != len(codewords):
        raise ValueError(f"signals and codewords: {len(signals)} signals but {len(codewords)} codeword arrays")
    xs, cws = [], []
    for i, (s, c) in enumerate(zip(signals, codewords)):
        x, info = _codec_input(s, rate, f"signals[{i}]")
        _warn_clipped(info)
        xs.append(x)
        cws.append(_legal_stream(c, i, f"codewords[{i}]"))
    return [WsnrResult(figures) for figures in _celpkit.wsnr_many(xs, cws)]


def _wsnr_result(core, parts):
    figures = core.result()
    if parts is not None:
        for key in ("vector_snr", "vector_level", "vector_error", "vector_counted"):
            figures[key] = np.concatenate([p[key] for p in parts if p is not None])
    return WsnrResult(figures)


def _signal16(x, name):
    a = _as_array(x, name)
    if a.ndim != 1:
        raise ValueError(f"{name}: expected a 1-D array of 8 kHz samples, not {a.ndim}-D of shape {a.shape}")
    if a.dtype.kind == "f":
        a, info = _codec_input(a, 8000, name)
        _warn_clipped(info, 4)
        return a
    return np.ascontiguousarray(_sample_values(a, name))


def compare(reference, test, per_block=False):
    """sigcompare's figures of ``test`` against ``reference``.

    reference, test: 1-D sample arrays at the same rate, int16 file units
        (or float in [-1, 1), converted as for :func:`encode`). The error is
        test minus reference; SNRs are in dB relative to the reference.
    per_block: also the SNR and activity of every 256-sample block.

    Only the whole 256-sample blocks present in both count, as in
    sigcompare. Returns a :class:`CompareResult`.
    """
    r = _signal16(reference, "reference")
    t = _signal16(test, "test")
    figures = _celpkit.compare(r, t, bool(per_block))
    if figures["status"] != "differ":
        # as the programs: no SNR figures for identical signals or a silent reference
        for key in CompareResult._figure_names:
            figures[key] = None
    return CompareResult(figures)


def cwcompare(reference, test):
    """cwcompare's figures of ``test`` codewords against ``reference``.

    reference, test: 1-D integer arrays of 16-bit values (any values: they
    are compared as they are, illegal codewords too; int16 -1 equals
    uint16 65535). Returns a :class:`CwcompareResult`.
    """
    return CwcompareResult(_celpkit.cwcompare(_words16(reference, "reference"), _words16(test, "test")))


def pack(codewords, bit_order="msb"):
    """Packs codewords 0..1023 into the 16 kbit/s format (``.bit``).

    Four codewords fill five octets. ``bit_order="msb"``: the first codeword
    in the most significant bits of the first octet, each codeword most
    significant bit first; ``"lsb"``: the other convention (the stream from
    the least significant bit on). A last group of one to three codewords is
    padded with zero bits to whole octets. Returns ``bytes`` of
    ceil(10 n / 8) octets. Raises IllegalCodewordError for a value above 1023.
    """
    lsb = _bit_order(bit_order)
    return _celpkit.pack(_codewords(codewords), lsb)


def unpack(data, bit_order="msb"):
    """Codewords from the packed format: ``bytes``-like data (or a uint8
    array) of n octets hold floor(8 n / 10) codewords. Returns ``uint16``."""
    lsb = _bit_order(bit_order)
    if isinstance(data, np.ndarray):
        if data.dtype != np.uint8:
            raise TypeError(f"data: expected bytes or a uint8 array, not dtype {data.dtype}")
        buf = np.ascontiguousarray(data.reshape(-1))
    else:
        try:
            buf = np.frombuffer(memoryview(data).cast("B"), dtype=np.uint8)
        except TypeError:
            raise TypeError(f"data: expected bytes or a uint8 array, not {type(data).__name__}") from None
    return _celpkit.unpack(buf, lsb)


def read_audio(path, type=None):
    """Reads an audio file as the coder gets it, as the ``celpkit`` program does.

    Any file libsndfile reads (WAV, FLAC, Ogg, AIFF, ...) at any rate and
    channel count, mixed to mono, resampled to 8 kHz, converted to 16 bits;
    headerless 16-bit little-endian 8 kHz samples for a .raw/.pcm/.s16 name
    or ``type="raw"``. Returns ``(samples, info)``: an ``int16`` array at
    8 kHz in file units and a dict with ``clipped``, ``source_rate``,
    ``source_channels``, ``source_frames`` and ``source_format``.

    Raises FileNotFoundError/PermissionError/IsADirectoryError (OSError) for
    a file that cannot be opened and AudioFileError (a ValueError) for one
    that is not audio or is damaged.
    """
    if type not in (None, "raw"):
        raise ValueError(f'type must be None or "raw", not {type!r}')
    path = os.fspath(path)
    if not isinstance(path, str):
        path = os.fsdecode(path)
    with open(path, "rb"):
        pass
    if os.path.isdir(path):
        raise IsADirectoryError(f"{path}: is a folder")
    try:
        return _celpkit.read_audio(path, type == "raw")
    except RuntimeError as e:
        raise AudioFileError(str(e)) from None


def resample(samples, rate_from, rate_to):
    """Resamples one channel from ``rate_from`` to ``rate_to`` samples a
    second with libsamplerate (the converter and settings the ``celpkit``
    program uses). ``samples``: 1-D numbers in any scale; returns float64
    in the same scale (round and clip yourself, or use to_codec_input)."""
    a = _as_array(samples, "samples")
    if a.ndim != 1:
        raise ValueError(f"samples: expected a 1-D array, not {a.ndim}-D of shape {a.shape}")
    a = np.ascontiguousarray(_sample_values(a, "samples") if a.dtype.kind == "f" else a, dtype=np.float64)
    return _celpkit.resample(a, _check_rate(rate_from, "rate_from"), _check_rate(rate_to, "rate_to"))


# ---------------------------------------------------------------------------
# Streams

_STATE_VERSION = 1


def _check_state(state, kind):
    if not isinstance(state, dict) or state.get("kind") != kind or state.get("version") != _STATE_VERSION:
        raise ValueError(f"not a saved celpkit {kind} state")


class Encoder:
    """One stream of 8 kHz samples into codewords, fed in pieces.

    ``encode(samples)`` returns the codewords of the whole vectors so far
    (up to four samples wait for the next call); ``flush()`` codes a last
    vector filled with zeros, so that feeding pieces and then flushing gives
    exactly ``celpkit.encode`` of the whole. Samples as for
    :func:`celpkit.encode` at 8000 Hz (int16 or float, 1-D or 2-D mixed
    down). Picklable at any point; ``clipped`` counts clipped samples.
    """

    def __init__(self):
        self._core = _celpkit.EncoderCore()
        self.clipped = 0

    def encode(self, samples):
        """uint16 codewords for the whole vectors completed by ``samples``."""
        x, info = _codec_input(samples, 8000, "samples")
        self.clipped += info["clipped"]
        _warn_clipped(info)
        return self._core.encode(x)

    def flush(self):
        """The last vector's codeword (its missing samples zeros) when one to
        four samples wait; an empty array otherwise."""
        return self._core.flush()

    @property
    def vectors(self):
        """Vectors coded so far."""
        return self._core.vectors

    @property
    def pending(self):
        """Samples waiting for a whole vector (0..4)."""
        return self._core.pending

    def __getstate__(self):
        record, pending = self._core.state()
        return {"kind": "encoder", "version": _STATE_VERSION, "record": record, "pending": pending,
                "clipped": self.clipped}

    def __setstate__(self, state):
        _check_state(state, "encoder")
        self._core = _celpkit.EncoderCore()
        self._core.restore(state["record"], np.ascontiguousarray(state["pending"], dtype=np.int16))
        self.clipped = int(state["clipped"])

    def __repr__(self):
        return f"celpkit.Encoder(vectors={self.vectors}, pending={self.pending})"


class Decoder:
    """One stream of codewords into 8 kHz samples, fed in pieces.

    ``decode(codewords)`` returns five int16 samples per codeword; pieces
    decoded in turn give exactly ``celpkit.decode`` of the whole. An illegal
    codeword raises IllegalCodewordError and leaves the stream unchanged.
    Picklable at any point.
    """

    def __init__(self, postfilter=False):
        self._core = _celpkit.DecoderCore(bool(postfilter))

    def decode(self, codewords, lost=None):
        """int16 samples (5 per codeword) for ``codewords`` (1-D, 0..1023);
        with ``lost`` (one flag per codeword) the lost ones are concealed as
        in :func:`decode`."""
        if lost is not None:
            cw, mask = _codewords_with_loss(codewords, lost)
            return self._core.decode_lost(cw, mask)
        return self._core.decode(_codewords(codewords))

    @property
    def postfilter(self):
        return self._core.postfilter

    @property
    def vectors(self):
        """Codewords decoded so far."""
        return self._core.vectors

    def __getstate__(self):
        return {"kind": "decoder", "version": _STATE_VERSION, "postfilter": self.postfilter,
                "record": self._core.state()}

    def __setstate__(self, state):
        _check_state(state, "decoder")
        self._core = _celpkit.DecoderCore(bool(state["postfilter"]))
        self._core.restore(state["record"])

    def __repr__(self):
        return f"celpkit.Decoder(postfilter={self.postfilter}, vectors={self.vectors})"


class Scorer:
    """The WSNR of one codeword stream against its signal, fed in pieces.

    ``score(signal, codewords)`` takes any amounts of each (8 kHz samples as
    for :func:`celpkit.encode`, and codewords); the vectors for which both
    five samples and a codeword are there are scored, the rest waits.
    ``result()`` gives the :class:`WsnrResult` so far; pieces give exactly
    ``celpkit.wsnr`` of the whole. Picklable at any point.
    """

    def __init__(self):
        self._core = _celpkit.ScorerCore()
        self.clipped = 0

    def score(self, signal, codewords, per_vector=False):
        """Scores what can be scored; with ``per_vector`` returns a dict of
        the per-vector arrays (see WsnrResult) of the vectors scored now."""
        x, info = _codec_input(signal, 8000, "signal")
        self.clipped += info["clipped"]
        _warn_clipped(info)
        return self._core.score(x, _codewords(codewords), bool(per_vector))

    def result(self):
        """The :class:`WsnrResult` of the vectors scored so far."""
        return WsnrResult(self._core.result())

    @property
    def waiting(self):
        """(samples, codewords) waiting for their partners."""
        return tuple(self._core.waiting)

    def __getstate__(self):
        record, samples, codewords, db_sum, counted = self._core.state()
        return {"kind": "scorer", "version": _STATE_VERSION, "record": record, "samples": samples,
                "codewords": codewords, "db_sum": db_sum, "counted": counted, "clipped": self.clipped}

    def __setstate__(self, state):
        _check_state(state, "scorer")
        self._core = _celpkit.ScorerCore()
        self._core.restore(state["record"], np.ascontiguousarray(state["samples"], dtype=np.int16),
                           np.ascontiguousarray(state["codewords"], dtype=np.uint16),
                           float(state["db_sum"]), int(state["counted"]))
        self.clipped = int(state["clipped"])

    def __repr__(self):
        r = self._core.result()
        return f"celpkit.Scorer(vectors={r['vectors']}, counted={r['counted']})"
