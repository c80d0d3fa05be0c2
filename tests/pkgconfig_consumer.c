/* A C11 program built against the installed celpkit with nothing but
 *   cc -std=c11 -Wall -Wextra -pedantic -Werror pkgconfig_consumer.c \
 *      $(pkg-config --cflags --libs celpkit)
 * It reads and writes the programs' files itself (headerless 16-bit
 * little-endian values; only whole blocks of 256 values count) and does what
 * the programs do, through the C interface alone:
 *
 *   pkgconfig_consumer decode CODEWORDS OUTPUT POSTFILTER   (as cwdecode; POSTFILTER 0 or 1)
 *   pkgconfig_consumer encode SIGNAL OUTPUT                 (as cwencode)
 *   pkgconfig_consumer rate SIGNAL CODEWORDS                (prints wsnrmeter's result line)
 *
 * Exit status 0 on success, 1 on a failure (message on standard error). */
#include <celpkit/celpkit.h>

#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The whole blocks of a file, as 16-bit values; NULL on a failure. */
static int16_t* read_values(const char* name, size_t* count) {
    FILE* file = fopen(name, "rb");
    unsigned char* bytes = NULL;
    size_t size = 0, capacity = 0, got;
    int16_t* values;
    size_t i;
    if (file == NULL) {
        fprintf(stderr, "%s: cannot open\n", name);
        return NULL;
    }
    do {
        if (size == capacity) {
            unsigned char* grown;
            capacity = capacity == 0 ? 65536 : 2 * capacity;
            grown = realloc(bytes, capacity);
            if (grown == NULL) {
                free(bytes);
                fclose(file);
                fprintf(stderr, "%s: out of memory\n", name);
                return NULL;
            }
            bytes = grown;
        }
        got = fread(bytes + size, 1, capacity - size, file);
        size += got;
    } while (got > 0);
    if (ferror(file)) {
        fprintf(stderr, "%s: read error\n", name);
        fclose(file);
        free(bytes);
        return NULL;
    }
    fclose(file);
    *count = size / (2 * CELPKIT_BLOCK_SIZE) * CELPKIT_BLOCK_SIZE;
    values = malloc((*count + 1) * sizeof *values);
    if (values != NULL)
        for (i = 0; i < *count; ++i) values[i] = (int16_t)(uint16_t)(bytes[2 * i] | (bytes[2 * i + 1] << 8));
    free(bytes);
    if (values == NULL) fprintf(stderr, "%s: out of memory\n", name);
    return values;
}

/* Writes the whole blocks of `values`; what does not fill a block is dropped. */
static int write_values(const char* name, const int16_t* values, size_t count) {
    FILE* file = fopen(name, "wb");
    size_t i, whole = count / CELPKIT_BLOCK_SIZE * CELPKIT_BLOCK_SIZE;
    if (file == NULL) {
        fprintf(stderr, "%s: cannot create\n", name);
        return 1;
    }
    for (i = 0; i < whole; ++i) {
        const uint16_t v = (uint16_t)values[i];
        putc(v & 0xFF, file);
        putc(v >> 8, file);
    }
    if (fclose(file) != 0) {
        fprintf(stderr, "%s: write error\n", name);
        return 1;
    }
    return 0;
}

/* A real in the programs' list layout (15 characters): seven significant
 * digits, fixed point for 1 <= |x| < 10^7, else d.ddddddE+XX. */
static void list_real(float value, char out[32]) {
    const double x = value;
    char text[32], digits[8], body[32];
    int exponent, integer_digits, i, n = 0;
    if (x == 0.0) {
        strcpy(body, "0.000000E+00");
    } else if (fabs(x) >= 1.0 && fabs(x) < 1e7) {
        snprintf(text, sizeof text, "%.6e", fabs(x));
        digits[0] = text[0];
        memcpy(digits + 1, text + 2, 6);
        digits[7] = '\0';
        exponent = atoi(text + 9);
        integer_digits = exponent + 1;
        if (x < 0) body[n++] = '-';
        for (i = 0; i < integer_digits; ++i) body[n++] = i < 7 ? digits[i] : '0';
        body[n++] = '.';
        for (i = 0; i < 6; ++i) body[n++] = integer_digits + i < 7 ? digits[integer_digits + i] : '0';
        body[n] = '\0';
    } else {
        snprintf(body, sizeof body, "%.6E", x);
    }
    snprintf(out, 32, "%15s", body);
}

static int decode(const char* input, const char* output, int postfilter) {
    size_t count = 0, decoded = 0;
    int16_t* codewords = read_values(input, &count);
    int16_t* samples;
    int status = 0, code = CELPKIT_OK;
    /* The record in storage of our own: size and init, no allocation by the library. */
    celpkit_decoder* decoder = malloc(celpkit_decoder_size());
    if (codewords == NULL || decoder == NULL) return 1;
    code = celpkit_decoder_init(decoder, postfilter ? CELPKIT_POSTFILTER_ON : CELPKIT_POSTFILTER_OFF);
    if (code != CELPKIT_OK) {
        fprintf(stderr, "celpkit_decoder_init: %s\n", celpkit_strerror(code));
        return 1;
    }
    samples = malloc((count * CELPKIT_VECTOR_SIZE + 1) * sizeof *samples);
    if (samples == NULL) return 1;
    if (count > 0)
        code = celpkit_decoder_decode(decoder, (const uint16_t*)codewords, count, samples, &decoded);
    if (code == CELPKIT_ERR_ILLEGAL_CODEWORD)
        printf("Illegal codeword encountered\n");
    else if (code != CELPKIT_OK) {
        fprintf(stderr, "celpkit_decoder_decode: %s\n", celpkit_strerror(code));
        return 1;
    }
    status = write_values(output, samples, decoded * CELPKIT_VECTOR_SIZE);
    free(samples);
    free(decoder);
    free(codewords);
    return status;
}

static int encode(const char* input, const char* output) {
    size_t count = 0, vectors;
    int16_t* signal = read_values(input, &count);
    uint16_t* codewords;
    int status;
    celpkit_encoder* encoder = celpkit_encoder_create();
    if (signal == NULL || encoder == NULL) return 1;
    vectors = count / CELPKIT_VECTOR_SIZE;
    codewords = malloc((vectors + 1) * sizeof *codewords);
    if (codewords == NULL) return 1;
    if (vectors > 0) {
        const int code = celpkit_encoder_encode(encoder, signal, vectors, codewords);
        if (code != CELPKIT_OK) {
            fprintf(stderr, "celpkit_encoder_encode: %s\n", celpkit_strerror(code));
            return 1;
        }
    }
    status = write_values(output, (const int16_t*)codewords, vectors);
    free(codewords);
    celpkit_encoder_destroy(encoder);
    free(signal);
    return status;
}

static int rate(const char* signal_name, const char* codeword_name) {
    size_t samples = 0, codewords = 0, vectors;
    int16_t* signal = read_values(signal_name, &samples);
    int16_t* codes = read_values(codeword_name, &codewords);
    celpkit_scorer* scorer = celpkit_scorer_create();
    celpkit_wsnr_result result;
    char wsnr[32];
    int code = CELPKIT_OK;
    if (signal == NULL || codes == NULL || scorer == NULL) return 1;
    vectors = samples / CELPKIT_VECTOR_SIZE;
    if (codewords < vectors) vectors = codewords;
    if (vectors > 0) code = celpkit_scorer_score(scorer, signal, (const uint16_t*)codes, vectors, NULL);
    if (code == CELPKIT_ERR_ILLEGAL_CODEWORD) {
        printf("Illegal codeword encountered\n");
    } else if (code != CELPKIT_OK) {
        fprintf(stderr, "celpkit_scorer_score: %s\n", celpkit_strerror(code));
        return 1;
    } else {
        code = celpkit_scorer_result(scorer, &result);
        if (code != CELPKIT_OK) return 1;
        list_real(result.wsnr_db, wsnr);
        printf("%11llu segments above threshold, WSNR = %s\n", (unsigned long long)result.counted, wsnr);
    }
    celpkit_scorer_destroy(scorer);
    free(codes);
    free(signal);
    return 0;
}

int main(int argc, char** argv) {
    if (argc == 5 && strcmp(argv[1], "decode") == 0) return decode(argv[2], argv[3], atoi(argv[4]) == 1);
    if (argc == 4 && strcmp(argv[1], "encode") == 0) return encode(argv[2], argv[3]);
    if (argc == 4 && strcmp(argv[1], "rate") == 0) return rate(argv[2], argv[3]);
    fprintf(stderr, "usage: %s decode CODEWORDS OUTPUT POSTFILTER | encode SIGNAL OUTPUT | rate SIGNAL CODEWORDS\n",
            argv[0]);
    return 1;
}
