#pragma once
// Overwrites a secret held in a string before its memory is given back, in a way the
// compiler may not drop as a dead store.

#include <string>

namespace AmazonCommonUtils {

// Overwrites every byte of the string's buffer (its capacity, so a shorter value left after
// an assignment or a move is covered too) and empties it.
void SecureWipe(std::string& secret);

}  // namespace AmazonCommonUtils
