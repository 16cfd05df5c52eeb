#pragma once

// The 100 built-in note icons: names, indexes and 16 x 16 XPM images.
//
// Documents refer to a built-in icon by its name; older database documents
// store its index, which is the position of the name among all names sorted
// in ascending byte order. The registry is built on first use and only read
// afterwards, so any thread may query it.

#include <map>
#include <string>

class StockIcons {
  public:
    static const StockIcons& Instance();

    // The icon's XPM data (as gdk_pixbuf_new_from_xpm_data takes it); null
    // for an index without an icon.
    const char** GetImage(int index) const;
    int GetCount() const { return static_cast<int>(names_.size()); }
    // Empty for an index without an icon.
    std::string GetName(int index) const;
    // -1 for a null or empty name and for a name not in the registry (names
    // compared byte for byte).
    int GetIndex(const char* name) const;

  private:
    StockIcons();

    std::map<int, const char**> images_;  // index -> image
    std::map<std::string, int> indexes_;  // name -> index
    std::map<int, std::string> names_;    // index -> name
};
