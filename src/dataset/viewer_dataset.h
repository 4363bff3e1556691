#pragma once

// The narrow query interface the quatrain viewer programs against. The
// engine's query component implements it over a result cursor; the in-memory
// query (memory_query.h) implements it over rows held in memory so that the
// viewer can run and be tested without the engine.

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

namespace koralt {

// Failures of the component layer's own rules ("Field 'x' not found", ...).
// Failures of the engine beneath arrive as EKORALTEngineError instead.
class EDatabaseError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The framework's field types, as parameters and fields report them.
enum class TFieldType : std::uint8_t {
  ftUnknown,
  ftString,
  ftSmallint,
  ftInteger,
  ftWord,
  ftBoolean,
  ftFloat,
  ftCurrency,
  ftBCD,
  ftDate,
  ftTime,
  ftDateTime,
  ftBytes,
  ftVarBytes,
  ftAutoInc,
  ftBlob,
  ftMemo,
  ftGraphic,
  ftFixedChar,
  ftLargeint,
  ftGuid,
};

class TKORALTParams;

// A parameter value as the application assigns it: empty (never assigned or
// cleared), null, or a text, an integer of 16, 32 or 64 bits, a float or a
// boolean.
using TParamValue =
    std::variant<std::monostate, std::nullptr_t, std::string, std::int16_t, std::int32_t, std::int64_t, double, bool>;

// One statement parameter. Items of one collection that carry the same name
// (without regard to case) share one value: type and value are read from and
// written to the first item of that name. Texts are cp1256; an empty text
// is handed to the statement as NULL.
class TKORALTParam {
public:
  explicit TKORALTParam(std::string name, TKORALTParams* owner = nullptr)
      : name_(std::move(name)), owner_(owner) {}

  const std::string& Name() const { return name_; }
  TFieldType DataType() const { return Target().data_type_; }
  void SetDataType(TFieldType type) { Target().data_type_ = type; }
  const TParamValue& Value() const { return Target().value_; }
  // Marks the parameter bound unless the value is empty; derives DataType
  // from the value's kind while it is still unknown.
  void SetValue(TParamValue value);
  // Sets DataType to the string type and the value to the text.
  void SetAsString(const std::string& value);
  void SetAsInteger(std::int32_t value);
  void SetAsLargeInt(std::int64_t value);
  void SetAsFloat(double value);
  void SetAsBoolean(bool value);
  void Clear();
  std::string AsString() const;
  // Null: no value, a null value, or an empty text.
  bool IsNull() const;
  bool Bound() const { return Target().bound_; }
  void SetBound(bool value) { Target().bound_ = value; }

private:
  friend class TKORALTParams;
  TKORALTParam& Target();
  const TKORALTParam& Target() const { return const_cast<TKORALTParam*>(this)->Target(); }

  std::string name_;
  TKORALTParams* owner_;
  TFieldType data_type_ = TFieldType::ftUnknown;
  TParamValue value_{};
  bool bound_ = false;
};

// The parameters of a statement, one per marker in order of appearance (a
// name used twice gives two items sharing one value).
class TKORALTParams {
public:
  TKORALTParams() = default;
  TKORALTParams(const TKORALTParams& other) { *this = other; }
  TKORALTParams& operator=(const TKORALTParams& other);

  int Count() const { return static_cast<int>(items_.size()); }
  TKORALTParam& operator[](int index);
  const TKORALTParam& operator[](int index) const;
  TKORALTParam& Add(const std::string& name);
  void Clear() { items_.clear(); }
  // "Parameter 'x' not found" when no item has the name.
  TKORALTParam& ParamByName(std::string_view name);
  TKORALTParam& ParameterNamed(std::string_view name) { return ParamByName(name); }
  TKORALTParam* FindParam(std::string_view name);
  TKORALTParam* LookupParameter(std::string_view name) { return FindParam(name); }
  // Replaces the list by the markers of the first statement of `sql`; a
  // parameter whose name is still present keeps its type and value.
  void Rebuild(std::string_view sql);
  // Takes over the type and value of every parameter of `old` whose name
  // is present here.
  void AssignValues(const TKORALTParams& old);

private:
  std::vector<std::unique_ptr<TKORALTParam>> items_;
};

// One statement of an SQL text as it is handed to the parser.
struct TExtractedStatement {
  // The statement with "?" for each parameter and one blank for each run of
  // comments; empty when the text holds no further statement.
  std::string Text;
  // 0-based position where the next statement begins (the text's size when
  // this was the last one).
  std::size_t Next = 0;
  // The parameter names in order of appearance.
  std::vector<std::string> ParamNames;
};

// Reads the statement that begins at `position`: comments are the blocks
// between slash-asterisk and asterisk-slash (an open one runs to the end);
// single- or double-quoted strings and bracketed names are copied whole (a
// doubled quote stays doubled); a colon followed by a name (a run of the
// letters, digits, "_", "!", "$", "@" and the codes 128 to 254, or a
// double-quoted or bracketed name) is a parameter and becomes "?"; a colon
// without a name is copied as it is, so that it never stands for a marker
// that has no parameter; a semicolon ends the statement, and the blanks,
// line breaks and comments after it are skipped.
TExtractedStatement ExtractStatement(std::string_view sql, std::size_t position = 0);

// The parameter names of the first statement of `sql`.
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
  virtual void SetDatabaseName(std::string_view name);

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
  // Events around opening and closing, for datasets that publish them.
  virtual void DoBeforeOpen() {}
  virtual void DoAfterOpen() {}
  virtual void DoBeforeClose() {}
  virtual void DoAfterClose() {}
  // Runs when the SQL text changed, after the dataset was closed; derives
  // the parameters.
  virtual void SQLChanged();
  virtual void DoAfterScroll();

private:
  std::string database_name_;
  TKORALTSQLLines sql_;
  TKORALTParams params_;
  bool active_ = false;
};

}  // namespace koralt
