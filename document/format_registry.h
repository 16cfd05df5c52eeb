#pragma once

// The process's one map from format code to the creator of that format's
// objects.
//
// The host fills it during start-up, before any document is loaded or saved
// and before other threads use it; afterwards it is only read, without a
// lock. Its first creation is safe against concurrent first use.

#include <map>
#include <memory>

#include "document/format_io_base.h"

// Allocates a new format object, owned by the caller; null when the
// allocation fails.
using FormatCreator = std::unique_ptr<FormatIO_Base> (*)();

class FormatRegistry {
  public:
    // Built empty on first use, destroyed at exit.
    static FormatRegistry& Instance();

    // Enters the creator for the code, replacing an earlier one; a null
    // creator removes the entry.
    void Register(int code, FormatCreator creator);
    // A new object of the code's format, owned by the caller; null when no
    // creator is registered for the code or the creator gave none.
    std::unique_ptr<FormatIO_Base> Create(int code) const;
    bool IsRegistered(int code) const { return creators_.count(code) != 0; }

  private:
    FormatRegistry() = default;

    std::map<int, FormatCreator> creators_;
};
