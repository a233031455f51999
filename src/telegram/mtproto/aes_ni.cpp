/*
 * Decrypts AES-256-IGE with the x86 AES instructions. On other processors the code shrinks to
 * stubs: available() answers false and ige_decrypt leaves the output untouched. The key schedule
 * is expanded once per call, turned into decryption keys and then applied block by block. Callers
 * have to ask available() first, because ige_decrypt does not check the processor itself.
 */
#include "telegram/mtproto/aes_ni.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TESSALINE_AES_NI 1
#endif

namespace tg::mtproto::aes_ni {

#ifdef TESSALINE_AES_NI
namespace {

#define AES_TARGET __attribute__((target("aes,sse2")))

// Turns the words (a, b, c, d) into (a, a^b, a^b^c, a^b^c^d), the running XOR of the key schedule,
// and then mixes `assist` into all four.
AES_TARGET inline __m128i spread(__m128i key, __m128i assist) {
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
    return _mm_xor_si128(key, assist);
}

// The 15 round keys of AES-256 encryption (FIPS-197's key expansion).
AES_TARGET void expand(const unsigned char *key, __m128i *k) {
    k[0] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key));
    k[1] = _mm_loadu_si128(reinterpret_cast<const __m128i *>(key + 16));
// Even keys take the rotated and substituted word with the round constant (0xff selects it); odd
// keys take the word that is only substituted (0xaa).
#define EVEN(i, rcon) k[i] = spread(k[i - 2], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k[i - 1], rcon), 0xff))
#define ODD(i) k[i] = spread(k[i - 2], _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k[i - 1], 0), 0xaa))
    EVEN(2, 0x01);
    ODD(3);
    EVEN(4, 0x02);
    ODD(5);
    EVEN(6, 0x04);
    ODD(7);
    EVEN(8, 0x08);
    ODD(9);
    EVEN(10, 0x10);
    ODD(11);
    EVEN(12, 0x20);
    ODD(13);
    EVEN(14, 0x40);
#undef EVEN
#undef ODD
}

}  // namespace

bool available() {
    static const bool has = __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse2");
    return has;
}

AES_TARGET void ige_decrypt(const unsigned char *key, const unsigned char *iv, const unsigned char *in,
                            unsigned char *out, qsizetype n) {
    __m128i enc[15];
    expand(key, enc);
    // The equivalent inverse cipher: the round keys in reverse, the middle ones through InvMixColumns.
    __m128i dec[15];
    dec[0] = enc[14];
    for (int i = 1; i < 14; ++i)
        dec[i] = _mm_aesimc_si128(enc[14 - i]);
    dec[14] = enc[0];
    __m128i prev_c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(iv));
    // The second half of the IV stands in for the plaintext before the first block, the first half
    // for the ciphertext.
    __m128i prev_p = _mm_loadu_si128(reinterpret_cast<const __m128i *>(iv + 16));
    for (qsizetype at = 0; at < n; at += 16) {
        // Held in a register, so prev_c stays right even if `out` overwrites `in`.
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + at));
        __m128i x = _mm_xor_si128(_mm_xor_si128(c, prev_p), dec[0]);
        for (int r = 1; r < 14; ++r)
            x = _mm_aesdec_si128(x, dec[r]);
        x = _mm_aesdeclast_si128(x, dec[14]);
        const __m128i p = _mm_xor_si128(x, prev_c);
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + at), p);
        prev_c = c;
        prev_p = p;
    }
}

#else

bool available() {
    return false;
}

void ige_decrypt(const unsigned char *, const unsigned char *, const unsigned char *, unsigned char *, qsizetype) {}

#endif

}  // namespace tg::mtproto::aes_ni
