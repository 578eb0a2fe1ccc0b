// What the tests of the whole tool share: a file with a chosen line 8, and the message of the
// report a run ended with.
#pragma once

#include <string>

namespace quib::test {

// Ten CR LF lines whose eighth is `target`.
std::string fileWithTarget(const std::string& target);

// The message of the report that ends `out`, such as "File not found"; empty when the output
// does not end with a report.
std::string reported(const std::string& out);

}  // namespace quib::test
