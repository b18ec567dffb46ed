// SPDX-License-Identifier: MIT
// A file for a rescue: a new name cmdhost-rescue-DATE-TIME[-N].wav, taken with O_EXCL so that
// whatever writes it overwrites nothing and no link is followed, in the first folder of a list where
// a file can be made. When every numbered name is taken (by links planted there, say), a name with
// a random suffix (cmdhost-rescue-DATE-TIME-x7Kp2QaZ.wav), which no one can take beforehand.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace cmdhost {

enum class SaveOutcome {
  kSaved,    // the file holds what was to be saved
  kNothing,  // there was nothing to save after all: stop
  kNotHere,  // this file could not be written: try the next folder
};

// Tries `folders` in order: takes a new name there and calls `save` with its path. An empty file
// left by a save that did not succeed is removed. Returns the path of the saved file, or "".
std::string save_to_new_file(const std::vector<std::string>& folders,
                             const std::function<SaveOutcome(const std::string& path)>& save);

}  // namespace cmdhost
