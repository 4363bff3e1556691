#pragma once

// The narrow query interface the quatrain viewer programs against. The
// engine's query component implements it over a result cursor; the in-memory
// query (memory_query.h) implements it over rows held in memory so that the
// viewer can run and be tested without the engine.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace koralt {

// Failures of the component layer's own rules ("Field 'x' not found", ...).
// Failures of the engine beneath arrive as EKORALTEngineError instead.
class EDatabaseError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// One statement parameter. Values are cp1256 text; an empty text is handed to
// the statement as NULL.
class TKORALTParam {
public:
  explicit TKORALTParam(std::string name) : name_(std::move(name)) {}

  const std::string& Name() const { return name_; }
  void SetAsString(const std::string& value);
  std::string AsString() const { return value_; }
  bool IsNull() const { return is_null_; }

private:
  std::string name_;
  std::string value_;
  bool is_null_ = true;
};

// The parameters of a statement, one per marker in order of appearance.
class TKORALTParams {
public:
  int Count() const { return static_cast<int>(items_.size()); }
  TKORALTParam& operator[](int index);
  const TKORALTParam& operator[](int index) const;
  TKORALTParam& ParamByName(std::string_view name);
  TKORALTParam* FindParam(std::string_view name);
  // Replaces the list by the markers of `sql`; a parameter whose name is
  // still present keeps its value.
  void Rebuild(std::string_view sql);

private:
  std::vector<TKORALTParam> items_;
};

// The parameter names of `sql`: a colon followed by a name is a marker unless
// it stands inside a quoted string; "::" is a literal colon.
std::vector<std::string> ExtractParamNames(std::string_view sql);

// The statement text as a list of lines. Every change is reported through
// OnChange, which the dataset uses to close itself and derive the parameters.
class TKORALTSQLLines {
public:
  void Clear();
  void Add(std::string line);
  // Replaces the whole text; it is split into lines at CR LF, CR or LF.
  void SetText(std::string_view text);
  // The lines joined with CR LF after each one.
  std::string Text() const;
  int Count() const { return static_cast<int>(lines_.size()); }
  const std::string& operator[](int index) const;

  std::function<void()> OnChange;

private:
  void Changed();
  std::vector<std::string> lines_;
};

// A field of the current record as the viewer reads it.
class TKORALTViewerField {
public:
  virtual ~TKORALTViewerField() = default;
  virtual const std::string& FieldName() const = 0;
  // cp1256 text of the current record's value; a memo gives its whole text
  // with line breaks; NULL and "no current record" give an empty text.
  virtual std::string AsString() const = 0;
};

struct TLocateOptions {
  bool CaseInsensitive = false;
  bool PartialKey = false;
};

class TKORALTViewerDataset {
public:
  using TDataSetNotifyEvent = std::function<void(TKORALTViewerDataset&)>;

  TKORALTViewerDataset();
  virtual ~TKORALTViewerDataset() = default;
  TKORALTViewerDataset(const TKORALTViewerDataset&) = delete;
  TKORALTViewerDataset& operator=(const TKORALTViewerDataset&) = delete;

  // The database directory; blanks at both ends are trimmed. Refused while
  // the dataset is open.
  const std::string& DatabaseName() const { return database_name_; }
  void SetDatabaseName(std::string_view name);

  TKORALTSQLLines& SQL() { return sql_; }
  const TKORALTSQLLines& SQL() const { return sql_; }
  TKORALTParams& Params() { return params_; }
  const TKORALTParams& Params() const { return params_; }

  // Runs after the current record changed, inside the operation that moved it.
  TDataSetNotifyEvent AfterScroll;

  bool Active() const { return active_; }
  // Runs the statement; the first record becomes current and AfterScroll runs
  // once when the result is not empty. Opening an open dataset does nothing.
  void Open();
  void Close();

  virtual void First() = 0;
  virtual void Last() = 0;
  virtual void Next() = 0;
  virtual void Prior() = 0;
  virtual std::int32_t RecNo() const = 0;
  virtual void SetRecNo(std::int32_t value) = 0;
  virtual std::int32_t RecordCount() const = 0;
  virtual bool IsEmpty() const = 0;
  virtual bool Eof() const = 0;
  virtual const TKORALTViewerField& FieldByName(std::string_view name) const = 0;
  virtual bool Locate(std::string_view field_name, std::string_view value,
                      TLocateOptions options = {}) = 0;

protected:
  virtual void InternalOpen() = 0;
  virtual void InternalClose() = 0;
  void DoAfterScroll();

private:
  void SQLChanged();

  std::string database_name_;
  TKORALTSQLLines sql_;
  TKORALTParams params_;
  bool active_ = false;
};

}  // namespace koralt
