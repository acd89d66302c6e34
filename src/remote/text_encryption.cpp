#include "remote/text_encryption.h"

#include <cryptopp/filters.h>
#include <cryptopp/hex.h>
#include <cryptopp/idea.h>
#include <cryptopp/modes.h>
#include <cryptopp/secblock.h>
#include <cryptopp/sha.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "remote/code_page_874.h"

namespace zem {
namespace {

using CryptoPP::byte;

constexpr size_t kBlockSize = CryptoPP::IDEA::BLOCKSIZE;  // 8
constexpr size_t kKeyBufferSize = 32;                     // becomes the header
constexpr size_t kChunkSize = 8192;
// The key length is the cipher's largest, capped at 256 bits: 128 bits for IDEA.
constexpr size_t kKeyLength = std::min<size_t>(CryptoPP::IDEA::MAX_KEYLENGTH, 256 / 8);
static_assert(kKeyLength <= CryptoPP::SHA1::DIGESTSIZE, "the key is taken from the digest");
static_assert(kChunkSize % kBlockSize == 0, "the chain carries over whole blocks only");

struct PassphraseSetting {
  std::mutex mutex;
  std::string bytes{kDefaultEncryptionPassphrase};
};

// Read by every connection thread; created once and never destroyed.
PassphraseSetting& Passphrase() {
  static PassphraseSetting* const setting = new PassphraseSetting;
  return *setting;
}

const byte* Bytes(const char* text) { return reinterpret_cast<const byte*>(text); }

}  // namespace

std::string EncryptionPassphrase() {
  PassphraseSetting& setting = Passphrase();
  std::lock_guard lock(setting.mutex);
  return setting.bytes;
}

void SetEncryptionPassphrase(std::string_view text) {
  std::optional<std::string> bytes = CodePage874::Instance().EncodeExactly(text);
  if (!bytes) {
    throw std::invalid_argument(
        "The encryption passphrase has a character that code page 874 lacks (or is not valid "
        "UTF-8); use ASCII or Thai characters only.");
  }
  PassphraseSetting& setting = Passphrase();
  std::lock_guard lock(setting.mutex);
  setting.bytes = std::move(*bytes);
}

namespace {

// The 32-byte header and the n-byte ciphertext. The cipher, its key schedule, the IV and the
// buffers are SecBlocks, wiped when they are destroyed as this returns.
std::string HeaderAndCiphertext(std::string_view plaintext, std::string_view passphrase) {
  // The header is made in place in the key buffer: the digest, then twelve bytes of 0xFF.
  CryptoPP::SecByteBlock key_buffer(kKeyBufferSize);
  std::memset(key_buffer.data(), 0xFF, key_buffer.size());
  CryptoPP::SHA1().CalculateDigest(key_buffer.data(), Bytes(passphrase.data()), passphrase.size());

  CryptoPP::IDEA::Encryption idea(key_buffer.data(), kKeyLength);
  // No IV is given, so it is derived from the key: the encryption of eight 0xFF bytes.
  CryptoPP::SecByteBlock iv(kBlockSize);
  std::memset(iv.data(), 0xFF, iv.size());
  idea.ProcessBlock(iv.data());

  CryptoPP::CBC_Mode_ExternalCipher::Encryption cbc(idea, iv.data());
  cbc.ProcessData(key_buffer.data(), key_buffer.data(), key_buffer.size());

  std::string output;
  output.reserve(kKeyBufferSize + plaintext.size());
  output.append(reinterpret_cast<const char*>(key_buffer.data()), key_buffer.size());

  // The text's chain starts again from the IV, not from the header's last block.
  cbc.Resynchronize(iv.data());
  CryptoPP::SecByteBlock chunk(kChunkSize);
  for (size_t offset = 0;;) {
    const size_t size = std::min(kChunkSize, plaintext.size() - offset);
    if (size > 0) std::memcpy(chunk.data(), plaintext.data() + offset, size);
    offset += size;

    const size_t whole = size - size % kBlockSize;
    cbc.ProcessData(chunk.data(), chunk.data(), whole);
    if (whole < size) {
      // A final partial block is XORed with the encryption of the last ciphertext block (the IV
      // when the text has no whole block), so the ciphertext is exactly as long as the text.
      // Only the last chunk can end in one: chunks are whole blocks.
      CryptoPP::SecByteBlock pad(kBlockSize);
      if (whole > 0) {
        std::memcpy(pad.data(), chunk.data() + whole - kBlockSize, kBlockSize);
      } else if (output.size() > kKeyBufferSize) {
        std::memcpy(pad.data(), output.data() + output.size() - kBlockSize, kBlockSize);
      } else {
        std::memcpy(pad.data(), iv.data(), kBlockSize);
      }
      idea.ProcessBlock(pad.data());
      for (size_t i = whole; i < size; ++i) chunk[i] ^= pad[i - whole];
    }
    output.append(reinterpret_cast<const char*>(chunk.data()), size);
    // A full chunk is followed by one more read, which may find nothing.
    if (size < kChunkSize) break;
  }
  return output;
}

}  // namespace

std::string EncryptText(std::string_view plaintext, std::string_view passphrase) {
  const std::string output = HeaderAndCiphertext(plaintext, passphrase);
  // The bytes pass through text in code page 874 and back. Every byte value, those the code page
  // leaves undefined included, comes back as itself, so the ciphertext is never altered.
  const CodePage874& code_page = CodePage874::Instance();
  return HexEncode(code_page.EncodeEveryByte(code_page.DecodeEveryByte(output)));
}

std::string HexEncode(std::string_view bytes) {
  std::string hex;
  hex.reserve(bytes.size() * 2);
  CryptoPP::StringSource source(Bytes(bytes.data()), bytes.size(), /*pumpAll=*/true,
                                new CryptoPP::HexEncoder(new CryptoPP::StringSink(hex),
                                                         /*uppercase=*/true));
  return hex;
}

}  // namespace zem
