/*
 * Runs clamp_window_to_area over a table of windows and areas and compares the four values it
 * leaves behind. The function changes its first four arguments in place, so the loop hands it
 * copies and keeps the row for the failure text.
 */
#include "admin/window_geometry.h"

#include <gtest/gtest.h>

namespace {

TEST(WindowGeometry, ClampKeepsWindowsInsideTheArea) {
    struct Case {
        int left, top, width, height;  // in
        int area_left, area_top, area_width, area_height;
        int out_left, out_top, out_width, out_height;
    };
    // In the first row 100 + 2000 passes 1920, so the width shrinks to 1920 - 100 = 1820. A left
    // of 2500 would leave 1920 - 2500 = -580.
    const Case cases[] = {
        {100, 10, 2000, 300, 0, 0, 1920, 1080, 100, 10, 1820, 300},
        {-50, -5, 400, 300, 0, 0, 1920, 1080, 0, 0, 400, 300},
        {2500, 10, 400, 300, 0, 0, 1920, 1080, 0, 10, 1920, 300},  // width would be negative
        {10, 900, 400, 300, 0, 0, 1920, 1080, 10, 900, 400, 180},
        {10, 10, 400, 300, 0, 0, 0, 1080, 10, 10, 400, 300},  // no area: unchanged
        // An area that does not start at the origin (a second monitor).
        {1900, 10, 400, 300, 1920, 0, 1280, 1024, 1920, 10, 400, 300},
        {3000, 10, 400, 300, 1920, 0, 1280, 1024, 3000, 10, 200, 300},
    };
    for (const Case& c : cases) {
        int left = c.left, top = c.top, width = c.width, height = c.height;
        clamp_window_to_area(left, top, width, height, c.area_left, c.area_top, c.area_width,
                             c.area_height);
        EXPECT_EQ(left, c.out_left) << c.left << "," << c.width;
        EXPECT_EQ(top, c.out_top) << c.top;
        EXPECT_EQ(width, c.out_width) << c.left << "," << c.width;
        EXPECT_EQ(height, c.out_height) << c.top << "," << c.height;
    }
}

}  // namespace
