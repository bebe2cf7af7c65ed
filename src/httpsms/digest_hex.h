// Internal to the HTTP SMS interface: a message digest of a text as lower-case hex digits, as
// the form-post signature (MD5) and the cloud API signature (SHA-256) carry it.
#pragma once

#include <openssl/evp.h>

#include <cstdio>
#include <cstring>

// Writes the digest of `text` with `md` into `out` as 2 * `digest_size` hex digits and a zero
// (`out` holds 2 * digest_size + 1 bytes). False when the digest fails or has another size.
inline bool DigestHex(const EVP_MD* md, unsigned digest_size, const char* text, char* out) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(text, std::strlen(text), digest, &n, md, nullptr) != 1 || n != digest_size) {
    return false;
  }
  for (unsigned i = 0; i < n; ++i) std::snprintf(out + 2 * i, 3, "%02x", digest[i]);
  return true;
}
