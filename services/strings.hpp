// Strings: the StringValue, the fixed string space that holds every non-empty text, the 20 string
// temporaries in which services hand back their results, and the command-tail and substring
// services of the main routine.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "services/call_site.hpp"

namespace quib {

struct Run;

// A text of 0 to 32767 8-bit characters. The default value is the shared empty value, which owns
// no text. A non-empty value names the owner of its text in the string space: one of the 20
// temporaries or a string variable.
class StringValue {
 public:
  StringValue() = default;
  std::uint16_t length() const { return length_; }
  bool empty() const { return length_ == 0; }

 private:
  friend class StringSpace;
  StringValue(std::uint16_t length, std::uint16_t owner) : length_(length), owner_(owner) {}
  std::uint16_t length_ = 0;
  std::uint16_t owner_ = 0xFFFF;
};

// A string variable: it owns the text of the value assigned to it. Made by StringSpace.
class StringVariable {
 public:
  StringVariable() = default;

 private:
  friend class StringSpace;
  explicit StringVariable(std::uint16_t owner) : owner_(owner) {}
  std::uint16_t owner_ = 0xFFFF;
};

inline constexpr std::uint16_t kMaxStringLength = 32767;
inline constexpr std::uint16_t kTemporarySlots = 20;
inline constexpr std::uint32_t kFullStringSpace = 59994;

// The string space: one fixed region in which each text of length n costs n rounded up to even,
// plus 2 bytes for the back link to its owner. Released room is reused by packing the live texts
// together when a new text does not fit in the free room.
class StringSpace {
 public:
  explicit StringSpace(std::uint32_t size = kFullStringSpace);

  // Room a text of n characters takes.
  static std::uint32_t cost(std::uint32_t n) { return ((n + 1) & ~1u) + 2; }

  // The characters of a value; valid until the next text is made.
  std::span<const std::uint8_t> text(StringValue value) const {
    if (value.empty()) return {};
    const Descriptor& d = owners_[value.owner_];
    return {arena_.get() + d.offset + 2, std::min(d.length, value.length_)};
  }
  std::string_view view(StringValue value) const;

  StringVariable newVariable();
  StringValue value(StringVariable variable) const;

  bool isTemporary(StringValue value) const { return value.owner_ < kTemporarySlots; }
  std::uint32_t liveTemporaries() const;
  std::uint32_t size() const { return size_; }
  // Room that the live texts take, packed together.
  std::uint32_t usedRoom() const { return used_; }

  // Room lent to channel buffers: taken from the free room of the string space, packing first
  // if needed. takeRoom answers false when the live texts leave too little.
  bool takeRoom(std::uint32_t bytes);
  void giveBackRoom(std::uint32_t bytes);

  // The primitive steps of the services below; each reports failure by its answer, so that the
  // services raise the run-time error.
  enum class Outcome { made, noSlot, noRoom };
  Outcome makeTemporary(const std::uint8_t* bytes, std::uint32_t count, StringValue& made);
  // A temporary holding the text of `source` followed by `extra` zero bytes.
  Outcome makeTemporaryCopy(StringValue source, std::uint32_t extra, StringValue& made);
  void release(StringValue value);
  void releaseAll();
  bool assign(StringValue source, StringVariable target);

 private:
  struct Descriptor {
    std::uint16_t offset = 0;
    std::uint16_t length = 0;
    bool live = false;
  };
  bool reserve(std::uint32_t bytes);
  Outcome placeTemporary(std::uint32_t count, StringValue& made);
  std::uint8_t* characters(StringValue value) { return &arena_[owners_[value.owner_].offset + 2u]; }
  std::uint16_t place(std::uint16_t owner, std::uint32_t length);
  void pack();

  // Left uninitialised: every byte is written before it is read.
  std::unique_ptr<std::uint8_t[]> arena_;
  std::vector<Descriptor> owners_;
  std::uint32_t size_ = 0;
  std::uint32_t lent_ = 0;
  std::uint32_t top_ = 0;
  std::uint32_t used_ = 0;
};

// The services, over the run's string space. Errors: 16 for a 21st temporary, 14 when even the
// packed texts leave too little room.
StringValue makeTemporary(Run& run, const std::uint8_t* bytes, std::uint32_t count);
StringValue makeTemporary(Run& run, std::string_view text);
StringValue makeTemporaryCopy(Run& run, StringValue source, std::uint32_t extra);
void releaseTemporary(Run& run, StringValue value);
void releaseAllTemporaries(Run& run);
void assignString(Run& run, CallSite site, StringValue source, StringVariable target);

StringValue commandTail(Run& run, CallSite site);
StringValue leftPart(Run& run, CallSite site, StringValue s, std::int16_t n);
StringValue rightPart(Run& run, CallSite site, StringValue s, std::int16_t n);

}  // namespace quib
