#pragma once

// The HTML tags the document reader knows, by code. Built once per process
// (thread-safe) and only read afterwards; looking a name up never adds it.

#include <string>

enum HtmlTagCode : int {
    kTagUnknown = 0,
    kTagDL = 1,
    kTagDT = 2,
    kTagDD = 3,
    kTagA = 4,
    kTagBR = 5,
    kTagIMG = 6,
    kTagB = 7,
    kTagI = 8,
    kTagU = 9,
    kTagS = 10,
    kTagFONT = 11,
    kTagMETA = 12,
    kTagUL = 13,
    kTagLI = 14,
    kTagSPAN = 15,
    kTagTITLE = 16,
    kTagP = 17,
    kTagSUP = 18,
    kTagSUB = 19,
    kTagTR = 20,
    kTagTD = 21,
    kTagH1 = 22,
    kTagH6 = 27,
    kTagDIV = 28,
    kTagBODY = 29,
    kTagPRE = 30,
    kTagHTML = 31,
    kTagHEAD = 32,
    kTagOL = 33,
};

// The code of a tag name: only the all-upper-case and all-lower-case
// spellings of the known names are found; any other name gives kTagUnknown.
int html_tag_code(const std::string& name);
