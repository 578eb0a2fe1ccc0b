// The text file channel: files opened by number, read and written as lines.
#pragma once

namespace quib {

struct Run;

struct ChannelTable {};

void closeAllChannels(Run& run);

}  // namespace quib
