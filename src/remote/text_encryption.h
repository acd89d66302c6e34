// Text encryption behind GetEncryptionText: IDEA in CBC mode under a key made from a passphrase.
//
// The output is fully determined by the text's bytes and the passphrase, so that whoever holds
// the same passphrase computes the same hex text for the same input, byte for byte:
//
//   hex(header) + hex(ciphertext)        64 + 2n upper-case hex digits for n plaintext bytes
//
//   digest = SHA-1(passphrase bytes, no terminator)
//   key    = digest[0..15]                 (the 128-bit IDEA key)
//   IV     = IDEA(FF FF FF FF FF FF FF FF)
//   header = IDEA-CBC(IV, digest + twelve FF bytes)                   32 bytes
//   cipher = IDEA-CBC(IV, whole plaintext blocks), then a final partial block of r bytes is
//            XORed with the first r bytes of IDEA(last ciphertext block, or IV when n < 8);
//            no padding: the ciphertext has exactly n bytes
//
// Consequences a caller may rely on: every output made with one passphrase begins with the same
// 64 digits (the header); and two texts that agree in their first k whole 8-byte blocks agree in
// the first 64 + 16k digits of their outputs. This is a fixed format shared with the clients, not
// a way to keep secrets: there is no random IV and no authentication.
//
// SHA-1 and IDEA are Crypto++'s. Thread-safe: each call uses only state of its own; the
// passphrase setting is read under a lock.
#pragma once

#include <string>
#include <string_view>

namespace zem {

// The passphrase used until the settings name another ([Encryption] Passphrase). It is not a
// secret: it only makes the format complete out of the box; a deployment sets its own.
inline constexpr std::string_view kDefaultEncryptionPassphrase = "Lotus pond under the moon";

// EncryptionPassphrase: the bytes that GetEncryptionText hashes, its text in code page 874
// (ASCII characters are their own bytes). kDefaultEncryptionPassphrase until set.
std::string EncryptionPassphrase();

// Sets EncryptionPassphrase from the settings' text (UTF-8), converted to code page 874. Called
// at start-up, before clients are served. Throws std::invalid_argument when the text is not
// well-formed UTF-8 or holds a character that code page 874 lacks: such a passphrase would be
// hashed as something else than what the operator wrote.
void SetEncryptionPassphrase(std::string_view text);

// Encrypts plaintext (any bytes: zero bytes and every length, 0 included, are encrypted as they
// are) under passphrase (hashed exactly as given) and returns HexEncode of header and
// ciphertext. Never fails.
std::string EncryptText(std::string_view plaintext, std::string_view passphrase);

// Two upper-case hex digits per byte, high nibble first; no separators. Empty for no bytes.
std::string HexEncode(std::string_view bytes);

}  // namespace zem
