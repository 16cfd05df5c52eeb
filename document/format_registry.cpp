/*
 * Create runs whatever function Register last stored for a code, caching no objects.
 */
#include "document/format_registry.h"

FormatRegistry& FormatRegistry::Instance() {
    static FormatRegistry registry;
    return registry;
}

void FormatRegistry::Register(int code, FormatCreator creator) {
    if (creator) {
        // Assignment replaces an existing entry; insert would keep the earlier creator.
        creators_[code] = creator;
    } else {
        creators_.erase(code);
    }
}

std::unique_ptr<FormatIO_Base> FormatRegistry::Create(int code) const {
    auto it = creators_.find(code);
    if (it == creators_.end()) {
        return nullptr;
    }
    return it->second();
}
