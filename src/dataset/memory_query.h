#pragma once

// A query over tables held in memory. It understands the few statement forms
// the viewer issues (SELECT * FROM t [WHERE ...] [ORDER BY f [ASC|DESC]] with
// LIKE (with an optional ESCAPE character) and = comparisons joined by AND,
// OR and parentheses, against string literals, numbers or :parameters; LIKE
// is the engine's own matcher) and behaves like the engine's query
// component towards its user: record numbers, AfterScroll, Locate, Eof.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dataset/viewer_dataset.h"

namespace koralt {

struct TMemoryTable {
  std::vector<std::string> FieldNames{};
  std::vector<std::vector<std::string>> Rows{};  // cp1256 values, one per field
};

// The tables of one database, by name (names compare without regard to case).
class TMemoryDatabase {
public:
  void AddTable(const std::string& name, TMemoryTable table);
  // nullptr when there is no such table.
  const TMemoryTable* FindTable(std::string_view name) const;

private:
  std::map<std::string, TMemoryTable> tables_;  // keyed by lower-case name
};

class TKORALTMemoryQuery : public TKORALTViewerDataset {
public:
  explicit TKORALTMemoryQuery(std::shared_ptr<const TMemoryDatabase> database);
  ~TKORALTMemoryQuery() override;

  void First() override;
  void Last() override;
  void Next() override;
  void Prior() override;
  std::int32_t RecNo() const override;
  void SetRecNo(std::int32_t value) override;
  std::int32_t RecordCount() const override;
  bool IsEmpty() const override;
  bool Eof() const override;
  bool Bof() const { return bof_; }
  const TKORALTViewerField& FieldByName(std::string_view name) const override;
  bool Locate(std::string_view field_name, std::string_view value,
              TLocateOptions options = {}) override;

  // The value of field `index` of the current record; empty without one.
  std::string CurrentValue(std::size_t index) const;

protected:
  void InternalOpen() override;
  void InternalClose() override;

private:
  class TMemoryField;

  std::shared_ptr<const TMemoryDatabase> database_;
  std::vector<std::unique_ptr<TMemoryField>> fields_;
  std::vector<std::vector<std::string>> rows_;  // the result, in order
  std::int32_t rec_no_ = 0;                     // 1-based; 0 when empty
  bool eof_ = true;
  bool bof_ = true;
};

}  // namespace koralt
