// A deliberately naive version of the whole transform, written apart from the
// program's code, that the differential test and the fuzz target compare the
// program against. Slow and simple on purpose: no buffers, no block scanning.
#pragma once

#include <string>
#include <string_view>

// The output bytes the program must write for this input.
std::string reference_transform(std::string_view input);

// What the program writes for this input, as a whole: the header lines
// (the lines that start with '#' before the first line that does not) as
// they are, with a line feed after a last one that has none, then the rows
// as reference_transform makes them.
std::string reference_program_output(std::string_view input);

// Whether the program refuses this input for its first line, as another
// variant format's: a VCF's or .pvar's (##, #CHROM), a .psam's (#FID,
// #IID) or a BCF's magic number.
bool reference_refuses(std::string_view input);
