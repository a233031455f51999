#pragma once

#include <QtGlobal>

// AES-256-IGE decryption straight on the processor's AES instructions, for crypto.cpp. IGE decryption
// is a serial chain (each block's input needs the plaintext before it), so it runs at the latency of
// one AES decryption per block; done one EVP call per block it also pays the call's dispatch each
// time, which here it does not.
namespace tg::mtproto::aes_ni {

// Whether this processor has the AES instructions.
bool available();
// Decrypts `n` bytes (whole blocks) of IGE with a 32-byte key and a 32-byte IV. Only when available().
void ige_decrypt(const unsigned char *key, const unsigned char *iv, const unsigned char *in, unsigned char *out,
                 qsizetype n);

}  // namespace tg::mtproto::aes_ni
