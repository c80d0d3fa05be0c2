#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz harnesses (corpus/<harness>/) from the
test fixtures and a fixed random generator. Run from anywhere; the seeds are
committed, so this only needs running again when the input formats change."""
import os
import random
import struct

here = os.path.dirname(os.path.abspath(__file__))
fixtures = os.path.join(here, '..', 'fixtures')
rng = random.Random(7)


def fixture(name, start=0, length=None):
    with open(os.path.join(fixtures, name), 'rb') as f:
        data = f.read()
    return data[start:] if length is None else data[start:start + length]


def values(vals):
    return b''.join(struct.pack('<h', v) for v in vals)


def rand_bytes(n):
    return bytes(rng.randrange(256) for _ in range(n))


def write(harness, name, data):
    folder = os.path.join(here, 'corpus', harness)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data)


def header(mode, first_blocks, second_blocks, first_length):
    return bytes([mode, first_blocks, second_blocks]) + struct.pack('<H', first_length)


# codeword_decode: mode byte (1 postfilter, 2 legal values only, 4 output
# file exists), then the codeword file.
speech_cw = fixture('speech.cw')
with_illegal = bytearray(speech_cw[:512])
with_illegal[18:20] = struct.pack('<h', 1024)
with_negative = bytearray(speech_cw[:1024])
with_negative[118:120] = struct.pack('<h', -1)
for name, data in [
    ('empty', b'\x00'),
    ('one_byte', b'\x04\x07'),
    ('511_bytes', b'\x04' + speech_cw[:511]),
    ('513_bytes', b'\x00' + speech_cw[:513]),
    ('speech_plain', b'\x00' + speech_cw[:1024]),
    ('speech_postfilter', b'\x01' + speech_cw[:1536]),
    ('random_postfilter_existing_output', b'\x05' + fixture('random.cw', 0, 1024)),
    ('illegal_10th_value', b'\x04' + bytes(with_illegal)),
    ('illegal_60th_value', b'\x01' + bytes(with_negative)),
    ('any_bytes_legalized', b'\x03' + rand_bytes(2048)),
    ('any_bytes', b'\x00' + rand_bytes(1100)),
]:
    write('codeword_decode', name, data)

# wsnr_score: mode (1 legal codewords only), signal blocks, codeword blocks,
# signal length, signal, codewords.
speech_raw = fixture('speech.raw')
square = values([32767] * 20 + [-32768] * 20)
for name, data in [
    ('speech_256_vectors', header(0, 0, 0, 2560) + speech_raw[:2560] + speech_cw[:512]),
    ('speech_512_vectors', header(0, 0, 0, 5120) + speech_raw[:5120] + speech_cw[:1024]),
    ('speech_codewords_short', header(0, 0, 0, 5120) + speech_raw[:5120] + speech_cw[:512]),
    ('signal_ends_mid_vector', header(0, 0, 0, 1024) + speech_raw[:1024] + speech_cw[:512]),
    ('silence', header(0, 3, 1, 0)),
    ('full_scale_square', header(1, 5, 1, len(square)) + square + rand_bytes(64)),
    ('illegal_codeword', header(0, 1, 0, 0) + speech_cw[:40] + values([2000]) + speech_cw[42:512]),
    ('any_bytes_legalized', header(1, 7, 7, 600) + rand_bytes(1200)),
    ('empty_files', header(0, 0, 0, 0)),
    ('both_files_end_inside_a_block', header(0, 0, 0, 1300) + speech_raw[:1300] + speech_cw[:700]),
]:
    write('wsnr_score', name, data)


# search_agreement: records of an operation byte (bit 7 advance with a given
# codeword, bits 0..3 shift) and five samples.
def search(samples, shift=0):
    return bytes([shift]) + values(samples)


def advance(codeword, samples):
    return b'\x80' + values([codeword]) + values(samples)


speech_samples = list(struct.unpack('<%dh' % (len(speech_raw) // 2), speech_raw[:len(speech_raw) // 2 * 2]))
speech_codewords = list(struct.unpack('<%dh' % (len(speech_cw) // 2), speech_cw))
write('search_agreement', 'speech_from_start',
      b''.join(search(speech_samples[5 * v:5 * v + 5]) for v in range(12)))
write('search_agreement', 'speech_after_300_vectors',
      b''.join(advance(speech_codewords[v], speech_samples[5 * v:5 * v + 5]) for v in range(300)) +
      b''.join(search(speech_samples[5 * v:5 * v + 5]) for v in range(300, 309)))
write('search_agreement', 'silence', b''.join(search([0] * 5) for _ in range(8)))
write('search_agreement', 'full_scale_square',
      b''.join(search([32767] * 5 if v % 2 == 0 else [-32768] * 5) for v in range(10)))
write('search_agreement', 'quiet_noise', b''.join(search([rng.randrange(-32768, 32768) for _ in range(5)], 12)
                                                  for _ in range(8)))
write('search_agreement', 'random_stream_then_noise',
      b''.join(advance(rng.randrange(1024), [rng.randrange(-32768, 32768) for _ in range(5)]) for _ in range(200)) +
      b''.join(search([rng.randrange(-32768, 32768) for _ in range(5)]) for _ in range(6)))


# result_layout: items of a kind byte and its bytes.
def list_text(t):
    return bytes([0, len(t)]) + t


def format_text(t):
    return bytes([1, len(t)]) + t


def list_int(v):
    return b'\x02' + struct.pack('<i', v)


def list_float(x):
    return b'\x03' + struct.pack('<f', x)


def list_scaled(v, power):
    return b'\x04' + struct.pack('<i', v) + bytes([power])


def format_int(v, width):
    return b'\x05' + struct.pack('<q', v) + bytes([width + 2])


def format_real(x, width, decimals):
    return b'\x07' + struct.pack('<d', x) + bytes([width + 2, decimals + 2])


def format_scaled(v, power, width, decimals):
    return b'\x08' + struct.pack('<i', v) + bytes([power, width + 2, decimals + 2])


write('result_layout', 'wsnr_line', list_int(123) + list_text(b' segments above threshold, WSNR =') +
      list_float(15.2))
write('result_layout', 'first_error_line', list_text(b'First error position: ') + list_int(300))
write('result_layout', 'list_reals', b''.join(list_float(x) for x in
                                              [12.5, 0.5, 0.0, -3.2, 9.9999996, 1e7, 1234567.5, -0.0]))
write('result_layout', 'list_integers', b''.join(list_int(v) for v in
                                                 [0, -1, 2147483647, -2147483648, 10, -10, 99999, 7]))
write('result_layout', 'list_special_reals',
      b'\x03\x00\x00\x80\x7f' + b'\x03\x00\x00\xc0\x7f' + b'\x03\x01\x00\x00\x00' + list_scaled(99999995, 7))
write('result_layout', 'sigcompare_values', b''.join(format_real(x, 8, 2) for x in
                                                     [200.0, 0.5, -0.5, 0.0, 0.996, -0.004, 12345.678, -1234.567]))
write('result_layout', 'sigcompare_blocks', format_text(b'  Min. segment:') +
      b''.join(format_int(v, 8) for v in [1, 22, 333, 4444, 99999999, 100000000, -9999999]))
write('result_layout', 'widths_and_decimals', format_real(1e300, 40, 40) + format_real(-1e-300, 5, 3) +
      format_scaled(-5, 1, 3, 0) + format_scaled(125, 3, 4, 2) + format_int(-(2**63), 20) +
      format_real(float('inf'), 6, 2) + format_real(0.25, 0, 1) + format_real(3.5, -1, -1))


# compare_loops: mode (1 cwcompare, 2 test derived from the reference),
# reference blocks, test blocks, reference length, reference, test.
speech_pf0 = fixture('speech.pf0.raw')
constant100 = values([100] * 256)
for name, data in [
    ('sig_speech_vs_decoded', header(0, 0, 0, 5120) + speech_raw[:5120] + speech_pf0[:5120]),
    ('sig_identical', header(2, 0, 0, 2048) + speech_raw[:2048]),
    ('sig_small_differences', header(2, 0, 0, 1536) + speech_raw[:1536] + values([0] * 30 + [3])),
    ('sig_zero_reference', header(0, 2, 0, 0) + rand_bytes(1100)),
    ('sig_threshold_power', header(0, 1, 1, 512) + constant100 + values([110] * 256)),
    ('sig_reference_short', header(0, 0, 0, 511) + speech_raw[:511] + speech_raw[:1024]),
    ('sig_full_scale', header(0, 3, 3, 4) + values([32767, -32768]) + values([-32768, 32767])),
    ('cw_speech_vs_random', header(1, 0, 0, 1024) + speech_cw[:1024] + fixture('random.cw', 0, 1536)),
    ('cw_identical', header(3, 0, 0, 1024) + speech_cw[:1024]),
    ('cw_one_difference', header(3, 0, 0, 1536) + speech_cw[:1536] + values([0] * 299 + [1])),
    ('cw_empty_test', header(1, 0, 0, 600) + speech_cw[:600]),
]:
    write('compare_loops', name, data)
