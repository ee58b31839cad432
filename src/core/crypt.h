// Protection of stored passwords under the machine key, and the "ICrypt1" file format.
//
// Every key text becomes a 32-byte key: the SHA-256 digest of its bytes, with no salt.
// Encrypted secret string: base64 (standard alphabet, padded) of a 12-byte random nonce, the
// AES-256-GCM ciphertext and the 16-byte tag.
// "ICrypt1" file: 0x00, "ICrypt1", a 16-byte random IV, the AES-256-CFB128 ciphertext, then a
// 32-byte HMAC-SHA-256 (same key) over the IV and the plaintext, so 56 bytes over the plaintext.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/byte_io.h"
#include "core/result.h"

namespace qmx {

inline constexpr std::size_t kCryptChunkSize = 1 << 20;
inline constexpr std::size_t kCryptFileOverhead = 56;

using CryptKey = std::array<unsigned char, 32>;

// SHA-256 digest of the text's bytes.
CryptKey CreateHash(std::string_view text);

// Encrypted secret string of `plaintext` under the key derived from `key_text`. The nonce is
// fresh for every call, so equal plaintexts give different strings.
Result<std::string> Encrypt(std::string_view plaintext, std::string_view key_text);

// The plaintext of an encrypted secret string; an empty text decrypts to an empty one.
Result<std::string> Decrypt(std::string_view secret, std::string_view key_text);

// Writes the "ICrypt1" form of everything `in` yields to `out`, 1 MiB at a time.
Status EncryptData(ByteReader& in, ByteWriter& out, std::string_view password);

// Reads an "ICrypt1" stream of `total_size` bytes and writes its plaintext to `out` as it goes,
// before the tag is checked: after an error, what was written must not be trusted.
// Errors: "crypt: invalid file" for a bad header, a wrong password or damaged data; "EOF" when
// the input ends before the tag.
Status DecryptData(ByteReader& in, std::int64_t total_size, ByteWriter& out,
                   std::string_view password);

}  // namespace qmx
