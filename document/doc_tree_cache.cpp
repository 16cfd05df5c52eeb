#include "document/doc_tree_cache.h"

uint64_t DocTreeCache::CalcIDHash(std::string_view text, uint64_t seed) {
    uint64_t h = seed;
    for (char c : text) {
        if (c == '\0')
            break;
        h = h * 53 + static_cast<unsigned char>(c);
    }
    return h;
}

int DocTreeCache::GetIdxFromID(std::string_view id) const {
    if (id.empty())
        return -1;
    auto it = id_map.find(id);
    return it == id_map.end() ? -1 : it->second;
}

int DocTreeCache::ChildCount(std::string_view parent_id) const {
    auto it = child_counts.find(parent_id);
    return it == child_counts.end() ? 0 : it->second;
}

void DocTreeCache::SetChildKey(std::string_view parent_id, int position,
                               std::string_view child_id) {
    auto it = child_map.find(ChildKeyView{parent_id, position});
    if (it != child_map.end()) {
        it->second.assign(child_id);
    } else {
        child_map.emplace(MakeChildKey(parent_id, position), std::string(child_id));
    }
}

void DocTreeCache::RemoveChildKey(std::string_view parent_id, int position) {
    auto it = child_map.find(ChildKeyView{parent_id, position});
    if (it != child_map.end())
        child_map.erase(it);
}

const std::string* DocTreeCache::FindChildKey(std::string_view parent_id, int position) const {
    auto it = child_map.find(ChildKeyView{parent_id, position});
    return it == child_map.end() ? nullptr : &it->second;
}

void DocTreeCache::ClearTreeMaps() {
    recursive_to_note.clear();
    note_to_recursive.clear();
    child_counts.clear();
    id_map.clear();
    child_map.clear();
}
