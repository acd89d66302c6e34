// Text encryption: the published IDEA and SHA-1 vectors, and the output format checked against a
// block-by-block model of the format built on the same two primitives.
#include "remote/text_encryption.h"

#include <cryptopp/idea.h>
#include <cryptopp/modes.h>
#include <cryptopp/sha.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <stdexcept>

#include "remote/code_page_874.h"

namespace zem {
namespace {

using CryptoPP::byte;

constexpr std::string_view kPassphrase = "Test passphrase of the su";  // 25 bytes, like a real one

std::string Hex(std::string_view hex_digits) {
  std::string bytes;
  // Digits are read in pairs; an odd trailing digit is dropped.
  for (size_t i = 0; i + 1 < hex_digits.size(); i += 2) {
    bytes.push_back(
        static_cast<char>(std::stoi(std::string(hex_digits.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// The pointer aims into the string's own buffer for Crypto++'s in-place calls and is valid only
// while the string is not resized.
byte* Bytes(std::string& s) { return reinterpret_cast<byte*>(s.data()); }

// IDEA of one 8-byte block.
std::string Idea(const std::string& key, std::string block) {
  CryptoPP::IDEA::Encryption idea(reinterpret_cast<const byte*>(key.data()), key.size());
  idea.ProcessBlock(Bytes(block));
  return block;
}

// The output has a's length; b must be at least as long, as it is when a tail shorter than a block
// is XORed with an 8-byte block.
std::string Xor(std::string_view a, std::string_view b) {
  std::string out(a);
  for (size_t i = 0; i < out.size(); ++i) out[i] ^= b[i];
  return out;
}

// The format, one block at a time, straight from its definition.
struct Model {
  // The key is the first 16 of the 20 SHA-1 digest bytes, 16 being IDEA's maximum key length. The
  // IV is IDEA of eight 0xFF bytes. The header is 20 digest bytes plus 12 bytes of 0xFF, i.e. 32
  // bytes in four CBC blocks, which is 64 hex digits.
  explicit Model(std::string_view passphrase) {
    std::string digest(CryptoPP::SHA1::DIGESTSIZE, '\0');
    CryptoPP::SHA1().CalculateDigest(
        Bytes(digest), reinterpret_cast<const byte*>(passphrase.data()), passphrase.size());
    key = digest.substr(0, 16);
    iv = Idea(key, std::string(8, '\xFF'));
    header = Chain(digest + std::string(12, '\xFF'));
  }

  // Whole blocks are chained CBC-style from the IV. A trailing partial block is XORed with IDEA of
  // the last chain value, so 13 bytes give one CBC block and then 5 bytes XORed with the first 5
  // bytes of IDEA(that block). Every call starts again from the IV.
  std::string Chain(std::string_view plaintext) const {
    std::string out;
    std::string cv = iv;
    size_t i = 0;
    for (; i + 8 <= plaintext.size(); i += 8) {
      cv = Idea(key, Xor(plaintext.substr(i, 8), cv));
      out += cv;
    }
    if (i < plaintext.size()) out += Xor(plaintext.substr(i), Idea(key, cv));
    return out;
  }

  // The body chain does not continue from the header's last block; both start from the IV.
  std::string Output(std::string_view plaintext) const { return header + Chain(plaintext); }

  std::string key, iv, header;
};

// n bytes that run through every value, zero included.
std::string Text(size_t n, int seed = 0) {
  std::string text(n, '\0');
  // Since 7 and 256 share no factor, any 256 consecutive bytes hold each value exactly once.
  for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>((i * 7 + seed) % 256);
  return text;
}

TEST(TextEncryption, CryptoppIdeaGivesThePublishedVector) {
  std::string key = Hex("00010002000300040005000600070008");
  std::string block = Hex("0000000100020003");
  CryptoPP::IDEA::Encryption idea(Bytes(key), key.size());
  idea.ProcessBlock(Bytes(block));
  EXPECT_EQ(HexEncode(block), "11FBED2B01986DE5");

  // The CBC mode over the same cipher object, with a zero IV, is the same block.
  std::string zero_iv(8, '\0');
  std::string cbc_block = Hex("0000000100020003");
  // CBC with a zero IV XORs the first block with zeros, so it must equal the raw block above.
  CryptoPP::CBC_Mode_ExternalCipher::Encryption cbc(idea, Bytes(zero_iv));
  cbc.ProcessData(Bytes(cbc_block), Bytes(cbc_block), cbc_block.size());
  EXPECT_EQ(HexEncode(cbc_block), "11FBED2B01986DE5");
  EXPECT_EQ(CryptoPP::IDEA::MAX_KEYLENGTH, 16u);
}

TEST(TextEncryption, CryptoppSha1GivesThePublishedVector) {
  std::string digest(20, '\0');
  CryptoPP::SHA1().CalculateDigest(Bytes(digest), reinterpret_cast<const byte*>("abc"), 3);
  EXPECT_EQ(HexEncode(digest), "A9993E364706816ABA3E25717850C26C9CD0D89D");
}

TEST(TextEncryption, HexEncodeWritesTwoUpperCaseDigitsPerByte) {
  EXPECT_EQ(HexEncode(""), "");
  EXPECT_EQ(HexEncode(std::string("\0\x0F\xF0\xAB\xFF", 5)), "000FF0ABFF");
  // The 256-byte text covers every byte value, so each digit pair is checked.
  const std::string all = Text(256, 0);
  std::string expected;
  for (unsigned char c : all) {
    expected.push_back("0123456789ABCDEF"[c >> 4]);
    expected.push_back("0123456789ABCDEF"[c & 15]);
  }
  EXPECT_EQ(HexEncode(all), expected);
}

TEST(TextEncryption, OutputIsTheHeaderAndTheCiphertextOfEveryByte) {
  const Model model(kPassphrase);
  struct Case {
    size_t length;
    const char* what;
  };
  // Lengths sit on either side of 8 and of 8192, as the names say; 8192 is a multiple of 8, so
  // 8193 leaves a 1-byte partial block.
  const Case cases[] = {
      {0, "the header alone"},
      {3, "a partial block only"},
      {5, "a partial block only"},
      {8, "one whole block, no partial block"},
      {13, "a block and a partial block"},
      {8192, "one full chunk, then a read of 0 bytes"},
      {8193, "a full chunk and a 1-byte chunk"},
      {8205, "a full chunk, a block and a partial block"},
      {16384, "two full chunks"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + " bytes: " + c.what);
    const std::string text = Text(c.length);
    const std::string hex = EncryptText(text, kPassphrase);
    EXPECT_EQ(hex.size(), 64 + 2 * c.length);
    EXPECT_EQ(hex, HexEncode(model.Output(text)));
    EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);
    // No random IV is used, so equal inputs must give equal output.
    EXPECT_EQ(EncryptText(text, kPassphrase), hex) << "not deterministic";
  }
}

// The ciphertext holds the byte values that code page 874 leaves undefined; the text round trip
// before the hex encoding must leave them as they are.
TEST(TextEncryption, CiphertextBytesThatCodePage874LacksReachTheHexUnchanged) {
  const Model model(kPassphrase);
  const std::string text = Text(8193);
  const std::string bytes = model.Output(text);
  const std::set<unsigned char> values(bytes.begin(), bytes.end());
  for (int undefined : {0x81, 0x8F, 0x90, 0x9F, 0xDB, 0xDE, 0xFC, 0xFF}) {
    // The assertion proves that the ciphertext really contains each listed value, so the equality
    // below does not pass vacuously.
    ASSERT_TRUE(values.contains(undefined)) << "the case does not test byte " << undefined;
  }
  EXPECT_EQ(EncryptText(text, kPassphrase), HexEncode(bytes));
}

TEST(TextEncryption, EveryOutputOfOnePassphraseBeginsWithTheSameHeader) {
  const Model model(kPassphrase);
  const std::string header = HexEncode(model.header);
  ASSERT_EQ(header.size(), 64u);
  EXPECT_EQ(EncryptText("", kPassphrase), header);
  for (const std::string& text : {std::string("a"), Text(8), Text(9000, 3), std::string("ข")}) {
    EXPECT_TRUE(EncryptText(text, kPassphrase).starts_with(header)) << text.size();
  }
  EXPECT_NE(EncryptText("", "Another passphrase"), header);
  // A default std::string_view has no data; it must hash the same as "" does.
  EXPECT_EQ(EncryptText("abc", std::string_view()), HexEncode(Model("").Output("abc")))
      << "an empty passphrase is hashed as no bytes";
  EXPECT_NE(EncryptText("", std::string(kPassphrase) + '\0'), header)
      << "the passphrase is hashed without a terminator, so one added changes the key";
}

TEST(TextEncryption, TextsThatShareWholeBlocksShareThatMuchOutput) {
  struct Case {
    size_t shared_blocks;
    size_t length;
  };
  // For {5, 43}, byte 40 is flipped, so the first 64 + 5 * 16 = 144 digits must match and the next
  // two must differ.
  const Case cases[] = {{0, 8}, {0, 3}, {1, 9}, {1, 16}, {5, 43}, {1024, 8193}, {1025, 8201}};
  for (const Case& c : cases) {
    SCOPED_TRACE("shared blocks " + std::to_string(c.shared_blocks));
    const std::string a = Text(c.length);
    std::string b = a;
    b[c.shared_blocks * 8] ^= 0x01;  // the first byte after the shared blocks differs
    const std::string hex_a = EncryptText(a, kPassphrase);
    const std::string hex_b = EncryptText(b, kPassphrase);
    const size_t shared_digits = 64 + 16 * c.shared_blocks;
    EXPECT_EQ(hex_a.substr(0, shared_digits), hex_b.substr(0, shared_digits));
    EXPECT_NE(hex_a.substr(shared_digits, 2), hex_b.substr(shared_digits, 2));
  }
  // 8192 bytes are the first 8192 of 8193: the shorter output is a prefix of the longer.
  const std::string long_hex = EncryptText(Text(8193), kPassphrase);
  EXPECT_TRUE(long_hex.starts_with(EncryptText(Text(8192), kPassphrase)));
}

TEST(TextEncryption, APartialBlockIsXoredWithTheEncryptedChainValue) {
  const Model model(kPassphrase);
  // Shorter than a block: XOR with the first bytes of IDEA(IV).
  const std::string three = "abc";
  // The first 64 digits are the header; the rest is turned back into bytes.
  const std::string cipher_three = Hex(EncryptText(three, kPassphrase).substr(64));
  EXPECT_EQ(cipher_three, Xor(three, Idea(model.key, model.iv).substr(0, 3)));

  // 8193 bytes: the last byte is XORed with the first byte of IDEA(last whole ciphertext block).
  const std::string text = Text(8193);
  const std::string cipher = Hex(EncryptText(text, kPassphrase).substr(64));
  ASSERT_EQ(cipher.size(), 8193u);
  // The last whole ciphertext block is bytes 8184 to 8191, whose encryption feeds the single
  // trailing byte.
  const std::string last_block = cipher.substr(8192 - 8, 8);
  EXPECT_EQ(cipher[8192], static_cast<char>(text[8192] ^ Idea(model.key, last_block)[0]));
}

TEST(TextEncryption, ZeroBytesAreEncryptedLikeAnyOther) {
  const Model model(kPassphrase);
  const std::string text("\0\0\0abc\0\0de\0", 11);
  const std::string hex = EncryptText(text, kPassphrase);
  // 11 bytes give 64 + 22 hex digits; the zeros neither end nor shorten the text.
  EXPECT_EQ(hex.size(), 64u + 22u);
  EXPECT_EQ(hex, HexEncode(model.Output(text)));
  EXPECT_NE(EncryptText(std::string("a\0b", 3), kPassphrase),
            EncryptText(std::string("a\0c", 3), kPassphrase));
}

// The client's text reaches the encryption as its code page 874 bytes.
TEST(TextEncryption, ThaiTextIsEncryptedAsItsCodePage874Bytes) {
  const Model model(kPassphrase);
  struct Case {
    const char* name;
    std::string utf8;
    std::string bytes;
  };
  const Case cases[] = {
      {"Thai", "สวัสดี ครับ", "\xCA\xC7\xD1\xCA\xB4\xD5 \xA4\xC3\xD1\xBA"},
      {"Thai price with euro sign", "ราคา 5€", "\xC3\xD2\xA4\xD2 5\x80"},
      {"characters the code page lacks", "ค่า é 中 😀", "\xA4\xE8\xD2 ? ? ?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The conversion from UTF-8 is checked on its own first, then the encryption of its bytes
    // against the model.
    const std::string bytes = CodePage874::Instance().Encode(c.utf8);
    EXPECT_EQ(bytes, c.bytes);
    EXPECT_EQ(EncryptText(bytes, kPassphrase), HexEncode(model.Output(c.bytes)));
  }
}

// Restores the process-wide passphrase, so the program's tests can run in one process, repeated.
class PassphraseRestorer {
 public:
  // The passphrase is process-wide state; putting the default back in a destructor holds even when
  // a test ends early.
  ~PassphraseRestorer() { SetEncryptionPassphrase(kDefaultEncryptionPassphrase); }
};

TEST(TextEncryption, ThePassphraseSettingDefaultsToATwentyFiveLetterPhrase) {
  PassphraseRestorer restorer;
  EXPECT_EQ(EncryptionPassphrase(), kDefaultEncryptionPassphrase);
  EXPECT_EQ(kDefaultEncryptionPassphrase.size(), 25u);
  EXPECT_TRUE(std::ranges::all_of(kDefaultEncryptionPassphrase, [](char c) {
    return c == ' ' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }));

  // The setter takes UTF-8 and stores the code page 874 bytes, as the next line checks.
  SetEncryptionPassphrase("รหัส of the ward");
  EXPECT_EQ(EncryptionPassphrase(), "\xC3\xCB\xD1\xCA of the ward");
  // A value that is refused throws std::invalid_argument, and the value stored before stays as it
  // was.
  EXPECT_THROW(SetEncryptionPassphrase("naïve"), std::invalid_argument);
  EXPECT_EQ(EncryptionPassphrase(), "\xC3\xCB\xD1\xCA of the ward")
      << "a refused value changes nothing";
}

}  // namespace
}  // namespace zem
