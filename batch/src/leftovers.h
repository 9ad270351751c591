// Hidden temporaries a killed run left beside the images, found once before the workers start.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace batch {

// The temporaries by image name; a worker removes those of an image when it makes or keeps that
// device's image. Only this shard's devices are touched, so that other shards writing into the
// same folder keep theirs.
using Leftovers = std::unordered_map<std::string, std::vector<std::string>>;
// False with errno set when the folder cannot be listed (what was found is kept).
bool find_leftovers(const std::string &out_dir, Leftovers &leftovers);

}  // namespace batch
