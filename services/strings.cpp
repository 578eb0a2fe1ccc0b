#include "services/strings.hpp"

#include <algorithm>
#include <cstring>

#include "host/dos/characters.hpp"
#include "services/errors.hpp"
#include "services/run.hpp"

namespace quib {

namespace {
constexpr std::uint16_t kFreeBlock = 0xFFFF;

void storeWord(std::uint8_t* at, std::uint16_t word) {
  at[0] = static_cast<std::uint8_t>(word & 0xFF);
  at[1] = static_cast<std::uint8_t>(word >> 8);
}
std::uint16_t loadWord(const std::uint8_t* at) {
  return static_cast<std::uint16_t>(at[0] | (at[1] << 8));
}
}  // namespace

StringSpace::StringSpace(std::uint32_t size)
    : arena_(new std::uint8_t[size]), owners_(kTemporarySlots), size_(size) {}

std::string_view StringSpace::view(StringValue value) const {
  auto bytes = text(value);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

StringVariable StringSpace::newVariable() {
  owners_.push_back({});
  return StringVariable(static_cast<std::uint16_t>(owners_.size() - 1));
}

StringValue StringSpace::value(StringVariable variable) const {
  const Descriptor& d = owners_[variable.owner_];
  if (!d.live) return {};
  return StringValue(d.length, variable.owner_);
}

std::uint32_t StringSpace::liveTemporaries() const {
  return static_cast<std::uint32_t>(std::count_if(owners_.begin(),
                                                  owners_.begin() + kTemporarySlots,
                                                  [](const Descriptor& d) { return d.live; }));
}

// Makes room for `bytes` more at the top of the arena, packing the live texts first when the
// free room at the top does not serve.
bool StringSpace::reserve(std::uint32_t bytes) {
  const std::uint32_t limit = size_ - lent_;
  if (top_ + bytes <= limit) return true;
  if (used_ + bytes > limit) return false;
  pack();
  return true;
}

std::uint16_t StringSpace::place(std::uint16_t owner, std::uint32_t length) {
  const auto offset = static_cast<std::uint16_t>(top_);
  storeWord(&arena_[offset], owner);
  owners_[owner] = {offset, static_cast<std::uint16_t>(length), true};
  top_ += cost(length);
  used_ += cost(length);
  return offset;
}

// Moves every live text down over the released room, keeping their order, and tells each owner
// where its text now stands.
void StringSpace::pack() {
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  while (from < top_) {
    const std::uint16_t owner = loadWord(&arena_[from]);
    if (owner == kFreeBlock) {
      from += loadWord(&arena_[from + 2]);
      continue;
    }
    Descriptor& d = owners_[owner];
    const std::uint32_t blockCost = cost(d.length);
    if (from != to) std::memmove(&arena_[to], &arena_[from], blockCost);
    d.offset = static_cast<std::uint16_t>(to);
    from += blockCost;
    to += blockCost;
  }
  top_ = to;
}

bool StringSpace::takeRoom(std::uint32_t bytes) {
  if (!reserve(bytes)) return false;
  lent_ += bytes;
  return true;
}

void StringSpace::giveBackRoom(std::uint32_t bytes) {
  lent_ -= std::min(lent_, bytes);
}

// Takes a free slot and room for `count` bytes, packing if needed, and places the block of the
// new temporary; its characters are left for the caller to fill in.
StringSpace::Outcome StringSpace::placeTemporary(std::uint32_t count, StringValue& made) {
  const auto slot = std::find_if(owners_.begin(), owners_.begin() + kTemporarySlots,
                                 [](const Descriptor& d) { return !d.live; });
  if (slot == owners_.begin() + kTemporarySlots) return Outcome::noSlot;
  if (!reserve(cost(count))) return Outcome::noRoom;
  const auto owner = static_cast<std::uint16_t>(slot - owners_.begin());
  place(owner, count);
  made = StringValue(static_cast<std::uint16_t>(count), owner);
  return Outcome::made;
}

StringSpace::Outcome StringSpace::makeTemporary(const std::uint8_t* bytes, std::uint32_t count,
                                                StringValue& made) {
  made = {};
  if (count == 0) return Outcome::made;
  const Outcome outcome = placeTemporary(count, made);
  if (outcome == Outcome::made) std::memcpy(characters(made), bytes, count);
  return outcome;
}

// The source is read only after the room is made, as packing may move it; the new block lies
// above every live one, so the two never overlap.
StringSpace::Outcome StringSpace::makeTemporaryCopy(StringValue source, std::uint32_t extra,
                                                    StringValue& made) {
  made = {};
  const auto length = static_cast<std::uint32_t>(text(source).size());
  if (length + extra == 0) return Outcome::made;
  const Outcome outcome = placeTemporary(length + extra, made);
  if (outcome != Outcome::made) return outcome;
  std::uint8_t* copy = characters(made);
  if (length != 0) std::memcpy(copy, characters(source), length);
  std::memset(copy + length, 0, extra);
  return outcome;
}

void StringSpace::release(StringValue value) {
  if (value.empty() || value.owner_ >= owners_.size()) return;
  Descriptor& d = owners_[value.owner_];
  if (!d.live) return;
  const std::uint32_t blockCost = cost(d.length);
  d.live = false;
  used_ -= blockCost;
  if (d.offset + blockCost == top_) {
    top_ = d.offset;
  } else {
    storeWord(&arena_[d.offset], kFreeBlock);
    storeWord(&arena_[d.offset + 2], static_cast<std::uint16_t>(blockCost));
  }
}

void StringSpace::releaseAll() {
  for (std::uint16_t slot = 0; slot < kTemporarySlots; ++slot) {
    if (owners_[slot].live) release(StringValue(owners_[slot].length, slot));
  }
}

// A temporary's text passes to the target without a copy; a variable's value is copied once,
// with room made for the copy before the old text goes, so a failure changes nothing.
bool StringSpace::assign(StringValue source, StringVariable target) {
  if (source.owner_ == target.owner_ && !source.empty()) return true;
  const bool copy = !source.empty() && !isTemporary(source);
  if (copy && !reserve(cost(source.length_))) return false;
  release(value(target));
  if (source.empty()) return true;
  if (!copy) {
    Descriptor moved = owners_[source.owner_];
    owners_[source.owner_].live = false;
    storeWord(&arena_[moved.offset], target.owner_);
    owners_[target.owner_] = moved;
    return true;
  }
  const std::uint32_t from = owners_[source.owner_].offset + 2u;
  const std::uint16_t offset = place(target.owner_, source.length_);
  std::memmove(&arena_[offset + 2], &arena_[from], source.length_);
  return true;
}

namespace {
// The made temporary, or the error of a failed attempt: 16 without a free slot, 14 without room.
StringValue madeOrRaised(Run& run, StringSpace::Outcome outcome, StringValue made) {
  switch (outcome) {
    case StringSpace::Outcome::made:
      return made;
    case StringSpace::Outcome::noSlot:
      raiseError(run, error::stringFormulaTooComplex);
    case StringSpace::Outcome::noRoom:
      break;
  }
  raiseError(run, error::outOfStringSpace);
}
}  // namespace

StringValue makeTemporary(Run& run, const std::uint8_t* bytes, std::uint32_t count) {
  StringValue made;
  return madeOrRaised(run, run.strings.makeTemporary(bytes, count, made), made);
}

StringValue makeTemporaryCopy(Run& run, StringValue source, std::uint32_t extra) {
  StringValue made;
  return madeOrRaised(run, run.strings.makeTemporaryCopy(source, extra, made), made);
}

StringValue makeTemporary(Run& run, std::string_view text) {
  return makeTemporary(run, reinterpret_cast<const std::uint8_t*>(text.data()),
                       static_cast<std::uint32_t>(text.size()));
}

void releaseTemporary(Run& run, StringValue value) {
  if (run.strings.isTemporary(value)) run.strings.release(value);
}

void releaseAllTemporaries(Run& run) {
  run.strings.releaseAll();
}

void assignString(Run& run, CallSite site, StringValue source, StringVariable target) {
  enterService(run, site);
  if (!run.strings.assign(source, target)) raiseError(run, error::outOfStringSpace);
}

StringValue commandTail(Run& run, CallSite site) {
  enterService(run, site);
  std::vector<std::uint8_t> tail;
  bool leading = true;
  for (std::uint8_t byte : run.dos.commandTailArea()) {
    if (byte == 0x0D || byte == 0x00) break;
    if (leading && byte == ' ') continue;
    leading = false;
    tail.push_back(host::upper(byte));
  }
  return makeTemporary(run, tail.data(), static_cast<std::uint32_t>(tail.size()));
}

namespace {
// The common steps of leftPart and rightPart: the new text is made before s is released, so
// while a temporary argument is copied both texts are in the string space.
StringValue part(Run& run, CallSite site, StringValue s, std::int16_t n, bool fromRight) {
  enterService(run, site);
  if (n < 0) raiseError(run, error::illegalFunctionCall);
  const std::uint16_t count = std::min<std::uint16_t>(static_cast<std::uint16_t>(n), s.length());
  StringValue result;
  if (count > 0) {
    const std::uint8_t* start = run.strings.text(s).data() + (fromRight ? s.length() - count : 0);
    // The source may move while the string space packs; copy it out first.
    std::vector<std::uint8_t> copy(start, start + count);
    result = makeTemporary(run, copy.data(), count);
  }
  releaseTemporary(run, s);
  return result;
}
}  // namespace

StringValue leftPart(Run& run, CallSite site, StringValue s, std::int16_t n) {
  return part(run, site, s, n, false);
}

StringValue rightPart(Run& run, CallSite site, StringValue s, std::int16_t n) {
  return part(run, site, s, n, true);
}

}  // namespace quib
