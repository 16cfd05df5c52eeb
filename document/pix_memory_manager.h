#pragma once

// Process-wide reference counts of the decoded pictures of notes.
//
// Copies of a note share their decoded pictures: every picture list that
// holds a pixbuf counts one reference here, and the pixbuf's own GObject
// reference (the one its creator made) is released with the last count. The
// manager takes no GObject reference of its own.

#include <gdk-pixbuf/gdk-pixbuf.h>

class PixMemoryManager {
  public:
    // One more reference; a pixbuf not yet known enters with 1. Null does
    // nothing.
    static void AddRef(GdkPixbuf* pixbuf);
    // One reference less. With the last one the pixbuf is forgotten, released
    // (g_object_unref) and the result is true. False for null, for a pixbuf
    // that is still referenced, and for one that was never registered
    // (logged at level 3; the pixbuf is then left alone).
    static bool RemoveRef(GdkPixbuf* pixbuf);
    // The references counted for the pixbuf (0 when unknown).
    static int GetRefCount(GdkPixbuf* pixbuf);
    // The number of pixbufs counted.
    static int GetCount();
};
