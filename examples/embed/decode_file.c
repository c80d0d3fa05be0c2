/* decode_file: decodes a codeword file into a signal file through the C
 * interface, as cwdecode does (16-bit little-endian values in whole blocks
 * of 256).
 *
 *   decode_file CODEWORDS OUTPUT [postfilter]
 */
#include <celpkit/celpkit.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char** argv) {
    FILE *in, *out;
    unsigned char bytes[2 * CELPKIT_BLOCK_SIZE];
    int16_t samples[CELPKIT_BLOCK_SIZE * CELPKIT_VECTOR_SIZE];
    int16_t pending[CELPKIT_BLOCK_SIZE];
    size_t pendingCount = 0;
    int status = 0;
    celpkit_decoder* decoder;

    if (argc < 3 || argc > 4 || (argc == 4 && strcmp(argv[3], "postfilter") != 0)) {
        fprintf(stderr, "usage: %s CODEWORDS OUTPUT [postfilter]\n", argv[0]);
        return 1;
    }
    /* The decoder in storage of the caller's own: any memory of
     * celpkit_decoder_size() bytes will do (here from malloc). */
    decoder = malloc(celpkit_decoder_size());
    if (decoder == NULL ||
        celpkit_decoder_init(decoder, argc == 4 ? CELPKIT_POSTFILTER_ON : CELPKIT_POSTFILTER_OFF) != CELPKIT_OK)
        return 1;
    in = fopen(argv[1], "rb");
    out = fopen(argv[2], "wb");
    if (in == NULL || out == NULL) {
        fprintf(stderr, "%s: cannot open\n", in == NULL ? argv[1] : argv[2]);
        return 1;
    }
    /* One block of codewords at a time; only whole blocks count. */
    while (fread(bytes, sizeof bytes, 1, in) == 1) {
        uint16_t codewords[CELPKIT_BLOCK_SIZE];
        size_t i, decoded = 0;
        int code;
        for (i = 0; i < CELPKIT_BLOCK_SIZE; ++i) codewords[i] = (uint16_t)(bytes[2 * i] | bytes[2 * i + 1] << 8);
        code = celpkit_decoder_decode(decoder, codewords, CELPKIT_BLOCK_SIZE, samples, &decoded);
        /* Samples go out in whole blocks; the rest waits for the next round. */
        for (i = 0; i < decoded * CELPKIT_VECTOR_SIZE; ++i) {
            pending[pendingCount++] = samples[i];
            if (pendingCount == CELPKIT_BLOCK_SIZE) {
                size_t k;
                for (k = 0; k < CELPKIT_BLOCK_SIZE; ++k) {
                    bytes[2 * k] = (unsigned char)((uint16_t)pending[k] & 0xFF);
                    bytes[2 * k + 1] = (unsigned char)((uint16_t)pending[k] >> 8);
                }
                if (fwrite(bytes, sizeof bytes, 1, out) != 1) status = 1;
                pendingCount = 0;
            }
        }
        if (code == CELPKIT_ERR_ILLEGAL_CODEWORD) {
            printf("Illegal codeword encountered (codeword %llu)\n",
                   (unsigned long long)(celpkit_decoder_vectors(decoder) + 1));
            break;
        }
        if (code != CELPKIT_OK) {
            fprintf(stderr, "%s\n", celpkit_strerror(code));
            status = 1;
            break;
        }
    }
    if (ferror(in) || fclose(out) != 0) status = 1;
    fclose(in);
    free(decoder);
    if (status != 0) fprintf(stderr, "%s: decoding failed\n", argv[2]);
    return status;
}
