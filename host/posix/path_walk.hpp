// Symbolic links followed one component at a time, every step relative to a directory
// descriptor, under one rule for whose links may be followed.
#pragma once

#include <sys/types.h>

#include <string>

#include "host/posix/io.hpp"

namespace quib::host::posix {

// Whether following a link owned by `linkOwner` to an entry owned by `targetOwner` (none when
// the entry does not exist) crosses from one user to another in a way the run must refuse: a
// link is followed only when root, the user running or the owner of what it points to owns it,
// so a link planted by one user never leads another user's run (or a root run) to that user's
// or the system's files.
bool uidUnsafeTransition(uid_t linkOwner, const uid_t* targetOwner);

class LinkWalk {
 public:
  // Whether the entry the last follow ended on exists.
  bool found = false;

  // The links followed so far.
  int links() const { return links_; }

  // Follows entry `name` of `directory` through links until it names no link; both then name
  // what it leads to. Answers 0 or the errno (EACCES for a link the rule refuses).
  int follow(UniqueFd& directory, std::string& name);

  // Opens entry `name` of `directory` as a directory, through links, as a path only; answers the
  // descriptor, or -1 with errno set.
  int enter(int directory, const std::string& name);

 private:
  int links_ = 0;
};

}  // namespace quib::host::posix
