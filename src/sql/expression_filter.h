#pragma once

// Cursor filters written in the expression language: the text is parsed
// (options: extended predicates only), checked against the cursor's fields,
// rewritten with the filter's options and the table's locale, and turned
// into the plan the cursor builds its bitmaps from.

#include <memory>
#include <string>

#include "engine/cursor/cursor_filter.h"
#include "engine/cursor/data_cursor.h"
#include "sql/exp_token.h"

namespace koralt::sql {

// Makes TDataCursor::AddExprFilter(text) compile through this layer.
void InstallExpressionFilters();

// The condition for `text` on `cursor`; failures raise KORALT_INVALIDFILTER
// with the parser's or checker's message.
std::unique_ptr<TFilterCondition> CompileExpressionFilter(TDataCursor& cursor, const std::string& text,
                                                          const TFilterOptions& options);

// The same for a tree parsed elsewhere (checked here; the tree is copied).
std::unique_ptr<TFilterCondition> CompileExpressionFilter(TDataCursor& cursor, const TExpToken& tree,
                                                          const TFilterOptions& options);

}  // namespace koralt::sql
