"""Loads an installed libcelpkit.so with ctypes and decodes a codeword file
through the C interface alone, in storage that Python owns (the record's size
from celpkit_decoder_size, set up by celpkit_decoder_init).

    ctypes_decode.py LIBRARY CODEWORDS EXPECTED POSTFILTER

Compares the samples (whole blocks of 256, as cwdecode writes them) with the
signal file EXPECTED, then checks that an illegal codeword is reported with
its position. Exit status 0 when everything agrees, 1 otherwise.
"""
import array
import ctypes
import sys

BLOCK = 256
VECTOR = 5


def fail(message):
    print("ctypes_decode: " + message, file=sys.stderr)
    sys.exit(1)


def main():
    library, codeword_file, expected_file, postfilter = sys.argv[1:5]
    lib = ctypes.CDLL(library)
    lib.celpkit_decoder_size.restype = ctypes.c_size_t
    lib.celpkit_decoder_init.argtypes = [ctypes.c_void_p, ctypes.c_int]
    lib.celpkit_decoder_decode.argtypes = [ctypes.c_void_p, ctypes.POINTER(ctypes.c_uint16), ctypes.c_size_t,
                                           ctypes.POINTER(ctypes.c_int16), ctypes.POINTER(ctypes.c_size_t)]
    lib.celpkit_decoder_vectors.argtypes = [ctypes.c_void_p]
    lib.celpkit_decoder_vectors.restype = ctypes.c_uint64
    lib.celpkit_strerror.restype = ctypes.c_char_p
    lib.celpkit_version.restype = ctypes.c_char_p
    if not lib.celpkit_version().startswith(b"2."):
        fail("unexpected version %r" % lib.celpkit_version())

    with open(codeword_file, "rb") as f:
        data = f.read()
    codewords = array.array("H")
    codewords.frombytes(data[:len(data) // (2 * BLOCK) * 2 * BLOCK])
    if sys.byteorder != "little":
        codewords.byteswap()
    count = len(codewords)

    # The record in a buffer of Python's own, aligned for a double.
    size = lib.celpkit_decoder_size()
    storage = (ctypes.c_double * (size // 8 + 1))()
    code = lib.celpkit_decoder_init(storage, int(postfilter))
    if code != 0:
        fail("celpkit_decoder_init: " + lib.celpkit_strerror(code).decode())

    samples = (ctypes.c_int16 * (count * VECTOR))()
    decoded = ctypes.c_size_t(0)
    words = (ctypes.c_uint16 * count).from_buffer(codewords)
    code = lib.celpkit_decoder_decode(storage, words, count, samples, ctypes.byref(decoded))
    if code != 0:
        fail("celpkit_decoder_decode: %s after %d codewords" % (lib.celpkit_strerror(code).decode(), decoded.value))
    whole = count * VECTOR // BLOCK * BLOCK
    got = array.array("h", samples[:whole])
    if sys.byteorder != "little":
        got.byteswap()
    with open(expected_file, "rb") as f:
        want = f.read()
    if got.tobytes() != want:
        fail("%s: the samples differ from %s" % (codeword_file, expected_file))

    # An illegal codeword: its code, its position, the record advanced by the
    # codewords before it.
    code = lib.celpkit_decoder_init(storage, 0)
    bad = (ctypes.c_uint16 * 6)(1, 2, 3, 1024, 4, 5)
    code = lib.celpkit_decoder_decode(storage, bad, 6, samples, ctypes.byref(decoded))
    if code != -1 or decoded.value != 3 or lib.celpkit_decoder_vectors(storage) != 3:
        fail("illegal codeword: code %d, position %d" % (code, decoded.value))
    if b"illegal" not in lib.celpkit_strerror(code):
        fail("celpkit_strerror(%d) = %r" % (code, lib.celpkit_strerror(code)))
    print("ctypes: %d codewords decoded through %s, identical to %s" % (count, library, expected_file))


main()
