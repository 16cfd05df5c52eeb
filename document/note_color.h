#pragma once

#include <cstdint>

// A colour of note formatting. The four fields mirror the toolkit's colour
// record so values read from documents keep their 16-bit channels; the
// document library itself never draws, so it needs no display toolkit.
struct NoteColor {
    uint32_t pixel = 0;  // carried along, never compared
    uint16_t red = 0;
    uint16_t green = 0;
    uint16_t blue = 0;
};
