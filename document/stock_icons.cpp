/*
 * Builds three maps once from the image table and answers later lookups from them. Indexes come
 * from sorting the names, so reordering the table changes none, while adding or removing a name
 * shifts the index of each name sorted after it.
 */
#include "document/stock_icons.h"

#include "document/icons/stock_icon_images.h"

const StockIcons& StockIcons::Instance() {
    static const StockIcons kInstance;
    return kInstance;
}

StockIcons::StockIcons() {
    // The index of an icon is fixed by its name, not by its row in the table.
    std::map<std::string, int> rows;
    const int count =
        static_cast<int>(sizeof(stock_icon_images::kTable) / sizeof(stock_icon_images::kTable[0]));
    for (int row = 0; row < count; ++row) {
        // A repeated name would keep just its last row.
        rows[stock_icon_images::kTable[row].name] = row;
    }
    int index = 0;
    // The map yields names in ascending order: table rows b, c, a get the indexes 1, 2, 0.
    for (const auto& [name, row] : rows) {
        images_[index] = stock_icon_images::kTable[row].image;
        indexes_[name] = index;
        names_[index] = name;
        ++index;
    }
}

const char** StockIcons::GetImage(int index) const {
    auto it = images_.find(index);
    return it == images_.end() ? nullptr : it->second;
}

std::string StockIcons::GetName(int index) const {
    auto it = names_.find(index);
    return it == names_.end() ? std::string() : it->second;
}

int StockIcons::GetIndex(const char* name) const {
    if (!name || !*name) {
        return -1;
    }
    auto it = indexes_.find(name);
    return it == indexes_.end() ? -1 : it->second;
}
