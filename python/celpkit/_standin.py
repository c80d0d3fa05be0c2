"""Temporary stand-in for the celpkit extension module, over the C library
(libcelpkit.so) through ctypes, with the same functions and result names as
the package. Used by the report only while the package's extension is not
built; set CELPKIT_LIBRARY to the library's path, or have build/api/ at the
top of the repository."""
import ctypes
import os
import wave

import numpy as np

_HERE = os.path.dirname(os.path.abspath(__file__))


def _load():
    path = os.environ.get("CELPKIT_LIBRARY") or os.path.join(_HERE, "..", "..", "build", "api", "libcelpkit.so")
    return ctypes.CDLL(path)


_lib = _load()
_lib.celpkit_decoder_create.restype = ctypes.c_void_p
_lib.celpkit_encoder_create.restype = ctypes.c_void_p
_lib.celpkit_scorer_create.restype = ctypes.c_void_p
_lib.celpkit_signal_comparison_create.restype = ctypes.c_void_p
_lib.celpkit_codeword_comparison_create.restype = ctypes.c_void_p
for _n in ("decoder", "encoder", "scorer", "signal_comparison", "codeword_comparison"):
    getattr(_lib, f"celpkit_{_n}_destroy").argtypes = [ctypes.c_void_p]


class _VectorScore(ctypes.Structure):
    _fields_ = [("level", ctypes.c_double), ("error", ctypes.c_double), ("snr_db", ctypes.c_double),
                ("counted", ctypes.c_int)]


class _WsnrResult(ctypes.Structure):
    _fields_ = [("counted", ctypes.c_uint64), ("vectors", ctypes.c_uint64), ("wsnr_db", ctypes.c_float)]


class _CompareResult(ctypes.Structure):
    _fields_ = [("status", ctypes.c_int), ("total_blocks", ctypes.c_uint64), ("active_blocks", ctypes.c_uint64),
                ("seg_snr", ctypes.c_double), ("global_snr", ctypes.c_double),
                ("min_snr", ctypes.c_double * 7), ("min_snr_block", ctypes.c_uint64 * 7)]


class _CwResult(ctypes.Structure):
    _fields_ = [("compared", ctypes.c_uint64), ("different", ctypes.c_uint64), ("first_difference", ctypes.c_uint64)]


def _ptr(a, t):
    return a.ctypes.data_as(ctypes.POINTER(t))


class _Result:
    def __init__(self, **kw):
        self.__dict__.update(kw)

    def as_dict(self):
        return dict(self.__dict__)


def _check(rc, what):
    if rc != 0:
        raise ValueError(f"{what}: {_lib.celpkit_strerror(rc)}")


def encode(samples, rate=8000):
    x = np.asarray(samples, dtype=np.int16)
    n = -(-len(x) // 5)
    padded = np.zeros(n * 5, np.int16)
    padded[:len(x)] = x
    out = np.zeros(n, np.uint16)
    e = _lib.celpkit_encoder_create()
    try:
        if n:
            _check(_lib.celpkit_encoder_encode(ctypes.c_void_p(e), _ptr(padded, ctypes.c_int16), ctypes.c_size_t(n),
                                               _ptr(out, ctypes.c_uint16)), "encode")
    finally:
        _lib.celpkit_encoder_destroy(e)
    return out


def decode(codewords, postfilter=False, lost=None):
    cw = np.ascontiguousarray(codewords, dtype=np.uint16)
    out = np.zeros(len(cw) * 5, np.int16)
    d = _lib.celpkit_decoder_create(ctypes.c_int(1 if postfilter else 0))
    try:
        done = ctypes.c_size_t(0)
        if len(cw):
            rc = _lib.celpkit_decoder_decode(ctypes.c_void_p(d), _ptr(cw, ctypes.c_uint16), ctypes.c_size_t(len(cw)),
                                             _ptr(out, ctypes.c_int16), ctypes.byref(done))
            if rc != 0:
                raise ValueError(f"illegal codeword {cw[done.value]} at position {done.value}")
    finally:
        _lib.celpkit_decoder_destroy(d)
    return out


def wsnr(signal, codewords, per_vector=False):
    x = np.ascontiguousarray(signal, dtype=np.int16)
    cw = np.ascontiguousarray(codewords, dtype=np.uint16)
    n = min(len(x) // 5, len(cw))
    s = _lib.celpkit_scorer_create()
    level = np.zeros(n)
    snr = np.zeros(n)
    counted = np.zeros(n, bool)
    try:
        score = _VectorScore()
        for i in range(n):
            v = x[5 * i:5 * i + 5]
            _check(_lib.celpkit_scorer_score_vector(ctypes.c_void_p(s), _ptr(v, ctypes.c_int16), ctypes.c_int32(int(cw[i])),
                                                    ctypes.byref(score)), "wsnr")
            level[i], snr[i], counted[i] = score.level, score.snr_db, bool(score.counted)
        r = _WsnrResult()
        _lib.celpkit_scorer_result(ctypes.c_void_p(s), ctypes.byref(r))
    finally:
        _lib.celpkit_scorer_destroy(s)
    total = float(np.cumsum(snr[counted])[-1]) / int(counted.sum()) if counted.any() else 0.0
    res = _Result(vectors=int(r.vectors), counted=int(r.counted), wsnr=total)
    if per_vector:
        res.vector_snr, res.vector_level, res.vector_counted = snr, level, counted
    return res


_NAMES = ["256", "128", "64", "32", "16", "8", "4"]


def compare(reference, test, per_block=False):
    x = np.ascontiguousarray(reference, dtype=np.int16)
    y = np.ascontiguousarray(test, dtype=np.int16)
    nb = min(len(x), len(y)) // 256
    c = _lib.celpkit_signal_comparison_create()
    snr = np.zeros(nb)
    active = np.zeros(nb, bool)
    try:
        b_snr = ctypes.c_double()
        b_act = ctypes.c_int()
        for b in range(nb):
            _check(_lib.celpkit_signal_comparison_add_block(
                ctypes.c_void_p(c), _ptr(x[256 * b:256 * b + 256], ctypes.c_int16),
                _ptr(y[256 * b:256 * b + 256], ctypes.c_int16), ctypes.byref(b_snr), ctypes.byref(b_act)), "compare")
            snr[b], active[b] = b_snr.value, bool(b_act.value)
        r = _CompareResult()
        _lib.celpkit_signal_comparison_result_get(ctypes.c_void_p(c), ctypes.byref(r))
    finally:
        _lib.celpkit_signal_comparison_destroy(c)
    d = dict(status={0: "differ", 1: "identical", 2: "zero_reference"}[r.status], seg256=r.seg_snr,
             glob=r.global_snr, active_segments=int(r.active_blocks), total_segments=int(r.total_blocks),
             reference_samples=len(x), test_samples=len(y))
    for j, name in enumerate(_NAMES):
        d["min" + name] = r.min_snr[j]
        d["min" + name + "_segment"] = int(r.min_snr_block[j])
    res = _Result(**d)
    if per_block:
        res.block_snr, res.block_active = snr, active
    return res


def cwcompare(reference, test):
    x = np.ascontiguousarray(reference, dtype=np.uint16)
    y = np.ascontiguousarray(test, dtype=np.uint16)
    n = min(len(x), len(y))
    diff = np.nonzero(x[:n] != y[:n])[0]
    return _Result(compared=n, different=int(len(diff)), first_difference=int(diff[0]) + 1 if len(diff) else None,
                   reference_codewords=len(x), test_codewords=len(y))


def unpack(data, bit_order="msb"):
    bits = np.unpackbits(np.frombuffer(data, np.uint8), bitorder="big" if bit_order == "msb" else "little")
    n = len(bits) // 10
    bits = bits[:n * 10].reshape(n, 10).astype(np.uint16)
    w = (1 << np.arange(9, -1, -1)) if bit_order == "msb" else (1 << np.arange(10))
    return (bits * w.astype(np.uint16)).sum(axis=1).astype(np.uint16)


def read_audio(path, type=None):
    if type != "raw" and path.lower().endswith(".wav"):
        with wave.open(path) as w:
            if w.getframerate() != 8000 or w.getnchannels() != 1 or w.getsampwidth() != 2:
                raise ValueError(f"{path}: the stand-in reads only 8 kHz mono 16-bit WAV")
            x = np.frombuffer(w.readframes(w.getnframes()), "<i2").astype(np.int16)
    else:
        x = np.fromfile(path, "<i2").astype(np.int16)
    return x, {"clipped": 0, "source_rate": 8000.0, "source_channels": 1}
