/*
 * Turns blocks into length-prefixed frames and back. FrameHeader checks a size and packs it
 * big-endian, and Frame puts that header in front of a copy of the block. FrameReader works in two
 * phases over the stream: it fills the four header bytes, checks the announced length, then fills
 * the block. Each finished block moves to a queue that Next drains. A bad length is kept in
 * error_, so every later Feed fails the same way.
 */
#include "remote/frame.h"

#include <algorithm>

namespace zem {
namespace {

// Storage for a frame starts at this size (or the frame's length, if smaller) and doubles as
// bytes arrive, so a peer that announces 256 MiB and sends nothing holds only this much.
constexpr std::size_t kFirstReserve = 64 * 1024;

std::string LengthError(std::uint64_t length, std::uint32_t max_frame_bytes) {
  if (length == 0) {
    return "A frame announced a length of 0 bytes, but every frame carries at least its filter "
           "byte; the byte stream is out of step, so the connection is closed.";
  }
  return "A frame of " + std::to_string(length) + " bytes is larger than the limit of " +
         std::to_string(max_frame_bytes) +
         " bytes ([Gateway] MaxFrameBytes), so the connection is closed.";
}

}  // namespace

std::array<char, kFrameHeaderBytes> FrameHeader(std::size_t block_size,
                                                std::uint32_t max_frame_bytes) {
  if (block_size == 0 || block_size > max_frame_bytes) {
    throw FrameError(LengthError(block_size, max_frame_bytes));
  }
  const auto n = static_cast<std::uint32_t>(block_size);
  // Big-endian by shifting: a size of 300 (0x12C) becomes the bytes 0x00, 0x00, 0x01, 0x2C.
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

std::string Frame(std::string_view block, std::uint32_t max_frame_bytes) {
  const auto header = FrameHeader(block.size(), max_frame_bytes);
  std::string frame;
  frame.reserve(header.size() + block.size());
  frame.append(header.data(), header.size());
  frame.append(block);
  return frame;
}

FrameReader::FrameReader(std::uint32_t max_frame_bytes) : max_frame_bytes_(max_frame_bytes) {}

void FrameReader::Feed(std::string_view bytes) {
  if (!error_.empty()) throw FrameError(error_);
  while (!bytes.empty()) {
    if (frame_length_ == 0) {
      // A header may arrive split over several Feed calls; header_filled_ carries how many of its
      // bytes are already in.
      const std::size_t take = std::min(kFrameHeaderBytes - header_filled_, bytes.size());
      std::copy_n(bytes.data(), take, header_.data() + header_filled_);
      header_filled_ += take;
      bytes.remove_prefix(take);
      if (header_filled_ < kFrameHeaderBytes) return;
      std::uint32_t length = 0;
      // Shifts each byte in, first byte highest; the unsigned char cast keeps bytes above 0x7F
      // from sign-extending into the length.
      for (char c : header_) length = (length << 8) | static_cast<unsigned char>(c);
      if (length == 0 || length > max_frame_bytes_) {
        error_ = LengthError(length, max_frame_bytes_);
        throw FrameError(error_);
      }
      frame_length_ = length;
      block_.clear();
      block_.reserve(std::min<std::size_t>(length, kFirstReserve));
    }
    // Takes only what the current frame still lacks; any rest of bytes goes round the loop as the
    // next frame's header.
    const std::size_t take = std::min<std::size_t>(frame_length_ - block_.size(), bytes.size());
    // With a 1,000,000-byte frame the reserve starts at 65536; a further 64 KiB chunk raises it to
    // at least 131072, and later doublings stop at 1,000,000.
    if (block_.size() + take > block_.capacity()) {
      // Double, but never past the frame's own length: the last growth lands exactly on it.
      block_.reserve(std::min<std::size_t>(frame_length_,
                                           std::max(block_.size() + take, 2 * block_.capacity())));
    }
    block_.append(bytes.data(), take);
    bytes.remove_prefix(take);
    if (block_.size() == frame_length_) {
      complete_.push_back(std::move(block_));
      // Reassigned because a moved-from string is left in an unspecified state.
      block_ = std::string();
      frame_length_ = 0;
      header_filled_ = 0;
    }
  }
}

std::optional<std::string> FrameReader::Next() {
  if (complete_.empty()) return std::nullopt;
  std::string block = std::move(complete_.front());
  complete_.pop_front();
  return block;
}

std::size_t FrameReader::PendingBytes() const {
  // With the header complete and 10 block bytes stored this gives 14.
  return frame_length_ == 0 ? header_filled_ : kFrameHeaderBytes + block_.size();
}

}  // namespace zem
