#pragma once

// A small collection of quatrains bundled with the program, so that the
// viewer can run before the engine's tables exist.

#include <memory>

#include "dataset/memory_query.h"

namespace koralt::app {

// A database holding the table "lyrics" (fields "number" and "poem", poem
// text in cp1256 with CR LF between lines).
std::shared_ptr<TMemoryDatabase> MakeSampleDatabase();

}  // namespace koralt::app
