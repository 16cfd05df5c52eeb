#pragma once

// The generator of note, document and attachment IDs.
//
// An ID is the MD5 digest of the current time, the processor time and three
// random numbers, as unpadded base64 (22 characters) with "+" written as "x"
// and "/" as "y": letters and digits only, ending in one of "A", "Q", "g",
// "w". IDs are compared as texts and never parsed. The generator does not
// know which IDs are taken; callers that need a free ID check and draw again.
//
// The random numbers come from OpenSSL's generator, so IDs drawn within one
// second (or after something reseeds the C library's generator) still
// differ. Safe to call from any thread.

#include <string>

std::string generate_note_id();
