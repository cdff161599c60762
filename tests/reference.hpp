// A deliberately naive version of the whole transform, written apart from the
// program's code, that the differential test and the fuzz target compare the
// program against. Slow and simple on purpose: no buffers, no block scanning.
#pragma once

#include <string>
#include <string_view>

// The output bytes the program must write for this input.
std::string reference_transform(std::string_view input);
