// The message table: every text a report or prompt can show, by message number.
#pragma once

#include <string_view>

#include "services/errors.hpp"

namespace quib {

struct Message {
  ErrorNumber number;
  std::string_view text;
};

// The text shown for a number: group 00h is looked up under group 10h, and a number without an
// entry shows "Unprintable error".
std::string_view messageText(ErrorNumber number);

namespace message {
inline constexpr ErrorNumber keyPrompt = 0x8007;
inline constexpr ErrorNumber in = 0x8008;
inline constexpr ErrorNumber module = 0x800B;
inline constexpr ErrorNumber atAddress = 0x800C;
inline constexpr ErrorNumber runTimeErrorHead = 0x9AFF;
}  // namespace message

}  // namespace quib
