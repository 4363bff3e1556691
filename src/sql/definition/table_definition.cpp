/*
 * Builds the table structure that table-definition statements hand to the table layer. FieldOf
 * maps one parsed column to a field descriptor, and IndexOf resolves index column names to field
 * numbers. CreateDefinition numbers the fields in clause order and adds the key and the table
 * options. ApplyAlter edits an existing structure one action at a time, so each action sees the
 * fields that earlier ones added, moved or dropped. Text-index parameters are produced by laying
 * the statement's stop words and character sets over a base set. Any name or position that cannot
 * be resolved is refused through Refuse.
 */
#include "sql/definition/table_definition.h"

#include <algorithm>
#include <numeric>

#include "engine/maintenance/table_maintenance.h"
#include "platform/charcase.h"
#include "platform/error_codes.h"
#include "platform/text.h"
#include "storage/data_engine.h"
#include "storage/errors.h"

namespace koralt::sql::definition {

namespace {

bool SameName(std::string_view a, std::string_view b) {
  return platform::SameText1256(platform::TrimBlanks(a), platform::TrimBlanks(b));
}

// 1-based place of the named field; 0 when there is none.
std::int16_t FieldNumber(const TTableStructure& s, const std::string& name) {
  // A linear search in which the first match wins. If two fields had names that compare equal, the
  // later one could never be found by name.
  for (std::size_t i = 0; i < s.Fields.size(); ++i) {
    if (SameName(s.Fields[i].FieldName, name)) return static_cast<std::int16_t>(i + 1);
  }
  return 0;
}

// Levels 1 to 3 choose a compression; every other value, negative ones included, means none.
KeyCompression CompressionOf(std::int32_t level) {
  switch (level) {
    case 1:
      return KeyCompression::Leading;
    case 2:
      return KeyCompression::Trailing;
    case 3:
      return KeyCompression::Both;
    default:
      return KeyCompression::None;
  }
}

// Words are separated by runs of spaces, tabs, CRs and LFs, so empty words never appear. For
// example, " a  the\n" gives "a" and "the", and an empty or all-blank text gives no words.
std::vector<std::string> StopWordsOf(const std::string& text) {
  std::vector<std::string> words;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = text.find_first_not_of(" \t\r\n", at);
    if (start == std::string::npos) break;
    std::size_t end = text.find_first_of(" \t\r\n", start);
    if (end == std::string::npos) end = text.size();
    words.push_back(text.substr(start, end - start));
    at = end;
  }
  return words;
}

// Each byte of the text sets one bit. Repeated characters change nothing, and an empty text gives
// an empty set.
TCharSet CharSetOf(const std::string& text) {
  TCharSet set;
  for (char c : text) set.set(static_cast<unsigned char>(c));
  return set;
}

// The text index over the named columns, resolved against the final fields.
std::vector<std::int16_t> TextIndexFieldsOf(const std::string& database, const TTableStructure& s,
                                            const std::vector<std::string>& names) {
  // The field numbers keep the order of the names. The first unknown name stops the statement.
  std::vector<std::int16_t> fields;
  for (const std::string& name : names) {
    const std::int16_t number = FieldNumber(s, name);
    if (number == 0) Refuse(database, "Invalid field name '" + name + "'" + " specified for text index");
    fields.push_back(number);
  }
  return fields;
}

// The given parts of the text-index parameters replace those of `base`.
std::optional<TTextIndexParams> TextParamsOf(const TTableOptions& o, TTextIndexParams base, bool always) {
  // CREATE TABLE passes always = true, so the engine defaults are returned even when the statement
  // names none of the three parts. ALTER TABLE passes false, so an absent part leaves nothing to
  // write.
  if (!always && !o.HasStopWords && !o.HasSpaceChars && !o.HasIncludeChars) return std::nullopt;
  if (o.HasStopWords) base.StopWords = StopWordsOf(o.StopWords);
  if (o.HasSpaceChars) base.SpaceChars = CharSetOf(o.SpaceChars);
  if (o.HasIncludeChars) base.IncludeChars = CharSetOf(o.IncludeChars);
  return base;
}

// Moves the field at 1-based `from` to 1-based `to`, keeping the indexes
// on the same fields.
void MoveField(TTableStructure& s, std::size_t from, std::size_t to) {
  if (from == to) return;
  // order[i] is the old 1-based number of the field that ends up at place i+1. For four fields A B
  // C D with from = 1 and to = 3, erasing gives [2,3,4] and inserting gives [2,3,1,4], so the
  // fields become B C A D.
  std::vector<std::int16_t> order(s.Fields.size());  // new place -> old number
  std::iota(order.begin(), order.end(), static_cast<std::int16_t>(1));
  order.erase(order.begin() + static_cast<std::ptrdiff_t>(from - 1));
  order.insert(order.begin() + static_cast<std::ptrdiff_t>(to - 1), static_cast<std::int16_t>(from));
  // The inverse of order, indexed by old number with slot 0 unused. In the example, place[1] = 3,
  // place[2] = 1, place[3] = 2 and place[4] = 4, so an index key on A moves from field 1 to field
  // 3.
  std::vector<std::int16_t> place(s.Fields.size() + 1, 0);  // old number -> new place
  std::vector<TFieldDescriptor> fields;
  for (std::size_t i = 0; i < order.size(); ++i) {
    place[static_cast<std::size_t>(order[i])] = static_cast<std::int16_t>(i + 1);
    fields.push_back(std::move(s.Fields[static_cast<std::size_t>(order[i] - 1)]));
  }
  s.Fields = std::move(fields);
  // Field numbers are rewritten so they match the new positions again.
  for (std::size_t i = 0; i < s.Fields.size(); ++i) s.Fields[i].FieldNo = static_cast<std::int16_t>(i + 1);
  auto fix = [&](TIndexDefinition& d) {
    for (TIndexKeyField& k : d.Fields) {
      // Only positive key field numbers are remapped; any other number is left as it is.
      if (k.FieldNo > 0) k.FieldNo = place[static_cast<std::size_t>(k.FieldNo)];
    }
  };
  if (s.Primary) fix(*s.Primary);
  for (TIndexDefinition& d : s.Indexes) fix(d);
  // Text-index field numbers come from FieldNumber through TextIndexFieldsOf, which refuses 0, so
  // each of them is a valid index into place.
  for (std::int16_t& f : s.TextIndexFields) f = place[static_cast<std::size_t>(f)];
}

void CheckPosition(const std::string& database, std::int32_t position, std::size_t last) {
  // Positions of 0 or below mean none was given and always pass. last itself is allowed.
  if (position > 0 && static_cast<std::size_t>(position) > last) {
    Refuse(database, "AT column position must be less than or equal to " + std::to_string(last));
  }
}

}  // namespace

void Refuse(const std::string& database, const std::string& message) {
  ErrorArgs args;
  args.DatabaseName = database;
  // The message is cut to 255 characters before it is raised.
  args.MessageText = message.substr(0, 255);
  RaiseError(KORALT_SQLPARSE, args);
}

TFieldDescriptor FieldOf(const TColumnDefinition& c) {
  TFieldDescriptor f;
  f.FieldName = c.Name;
  f.DataType = static_cast<FieldType>(c.DataType);
  f.SubType = static_cast<FieldSubtype>(c.SubType);
  if (c.DataType == dt::String) {
    // The parsed size counts the terminating NUL of the value.
    f.Length = static_cast<std::uint16_t>(std::clamp<std::int32_t>(c.Size - 1, 0, 65535));
  } else if (c.DataType == dt::Bytes || c.DataType == dt::VarBytes) {
    // Byte types take the parsed size unchanged, clamped to the 16-bit range.
    f.Length = static_cast<std::uint16_t>(std::clamp<std::int32_t>(c.Size, 0, 65535));
  }
  if (c.DataType == dt::Bcd) f.Scale = c.Scale;
  f.Description = c.Description;
  f.Required = c.Required;
  if (c.HasDefault) f.DefaultValue = c.Default;
  if (c.HasMinimum) f.MinValue = c.Minimum;
  if (c.HasMaximum) f.MaxValue = c.Maximum;
  // The statement writes 1 for UPPER and 2 for LOWER.
  f.Case = c.CharCase == 1 ? CharCase::Upper : (c.CharCase == 2 ? CharCase::Lower : CharCase::AsEntered);
  // A negative compression means none was written; the descriptor's own value stays.
  if (c.Compression >= 0) f.Compression = static_cast<std::uint8_t>(c.Compression);
  return f;
}

TIndexDefinition IndexOf(const std::string& database, const TTableStructure& s, const std::string& name,
                         const std::vector<TIndexColumn>& columns, bool unique, bool no_case,
                         std::int32_t compression) {
  TIndexDefinition d;
  d.Name = name;
  d.Unique = unique;
  d.CaseInsensitive = no_case;
  d.Compression = CompressionOf(compression);
  for (const TIndexColumn& column : columns) {
    std::int16_t number = FieldNumber(s, column.Name);
    // A real column named like a pseudo field takes precedence, because the pseudo names are tried
    // only when FieldNumber finds nothing.
    if (number == 0 && SameName(column.Name, kRecordIdName)) number = kRecordIdFieldNo;
    if (number == 0 && SameName(column.Name, kRecordHashName)) number = kRecordHashFieldNo;
    if (number == 0) {
      Refuse(database, "Invalid field name '" + column.Name + "'" + " specified for index " + "'" + name + "'");
    }
    // Key fields follow the column order of the clause, and each keeps its own descending flag.
    d.Fields.push_back({number, column.Descending});
  }
  return d;
}

TCreateDefinition CreateDefinition(const std::string& database, const TDataQuery& q, TDataEngine& engine) {
  TCreateDefinition result;
  TTableStructure& s = result.Structure;
  for (const TColumnDefinition& column : q.Columns) s.Fields.push_back(FieldOf(column));
  // Fields are numbered 1 to n in the order the columns were written.
  for (std::size_t i = 0; i < s.Fields.size(); ++i) s.Fields[i].FieldNo = static_cast<std::int16_t>(i + 1);
  if (q.HasPrimaryKey) {
    TIndexDefinition primary = IndexOf(database, s, q.PrimaryKey.ConstraintName, q.PrimaryKey.Columns, true, false,
                                       q.PrimaryKey.Compression);
    // The constraint name only appears in error messages; the stored primary key carries no name.
    primary.Name.clear();
    s.Primary = std::move(primary);
  }
  const TTableOptions& o = q.Options;
  if (o.HasTextIndex) {
    s.TextIndexFields = TextIndexFieldsOf(database, s, o.TextIndexColumns);
    result.TextParams =
        TextParamsOf(o, TTextIndexParams{engine.StopWords, engine.TextSpaceChars, engine.TextIncludeChars}, true);
  }
  TTableProperties& p = s.Properties;
  p.Description = o.Description;
  p.IndexPageSize = o.IndexPageSize;
  p.BlobBlockSize = o.BlobBlockSize;
  p.UserMajorVersion = static_cast<std::uint16_t>(std::clamp<std::int32_t>(o.UserMajor, 0, 65535));
  p.UserMinorVersion = static_cast<std::uint16_t>(std::clamp<std::int32_t>(o.UserMinor, 0, 65535));
  p.LastAutoInc = static_cast<std::int32_t>(o.LastAutoInc);
  if (q.HasLocale) p.LocaleId = q.LocaleId;
  if (q.HasPassword) {
    p.Encrypted = true;
    s.Password = q.Password;
  }
  return result;
}

std::optional<TTextIndexParams> ApplyAlter(const std::string& database, const TDataQuery& q, TTableStructure& s,
                                           const TTextIndexParams& current_params) {
  // Records a DROP PRIMARY KEY earlier in the same list, so that a later ADD PRIMARY KEY is
  // accepted.
  bool primary_dropped = false;
  for (const TAlterAction& action : q.AlterActions) {
    const TColumnDefinition& c = action.Column;
    switch (action.Action) {
      case alter::AddColumn: {
        // One past the last column appends; further is refused rather
        // than taken as an append, so that a mistyped place shows.
        CheckPosition(database, c.Position, s.Fields.size() + 1);
        // A position of 0 or below reaches InsertStructureField as 0.
        InsertStructureField(s, FieldOf(c), static_cast<std::size_t>(std::max(c.Position, 0)));
        break;
      }
      case alter::RedefineColumn: {
        const std::int16_t number = FieldNumber(s, c.Name);
        if (number == 0) Refuse(database, "Column " + c.Name + " not found");
        // Moving an existing field may name any place up to the field count, but not one past it.
        CheckPosition(database, c.Position, s.Fields.size());
        TFieldDescriptor& old = s.Fields[static_cast<std::size_t>(number - 1)];
        TFieldDescriptor f = FieldOf(c);
        // Attributes the clause leaves out are kept from the old field. The type, subtype, size
        // and scale always come from the clause.
        if (!c.HasDescription) f.Description = old.Description;
        if (!c.HasRequired) f.Required = old.Required;
        if (!c.HasDefault) f.DefaultValue = old.DefaultValue;
        if (!c.HasMinimum) f.MinValue = old.MinValue;
        if (!c.HasMaximum) f.MaxValue = old.MaxValue;
        if (!c.HasCharCase) f.Case = old.Case;
        if (c.Compression < 0) f.Compression = old.Compression;
        // The replaced field keeps its old field numbers; only its place may change below.
        f.FieldNo = old.FieldNo;
        f.TableFieldNo = old.TableFieldNo;
        old = std::move(f);
        // The move happens after the replacement, so the redefined field is the one moved. For
        // example, REDEFINE of field 4 with AT 1 makes it the first field and shifts fields 1 to 3
        // down by one.
        if (c.Position > 0) MoveField(s, static_cast<std::size_t>(number), static_cast<std::size_t>(c.Position));
        break;
      }
      case alter::DropColumn:
        // An unknown column is refused here, before DropStructureField sees the name.
        if (FieldNumber(s, c.Name) == 0) Refuse(database, "Column " + c.Name + " not found");
        DropStructureField(s, c.Name);
        break;
      case alter::AddPrimaryKey:
        // ADD only where no key of the table's own would be replaced.
        if (s.Primary && !primary_dropped) Refuse(database, "Cannot REDEFINE the primary key using the ADD keyword");
        // When ADD passes the check, it builds the key exactly as REDEFINE does.
        [[fallthrough]];
      case alter::RedefinePrimaryKey: {
        TIndexDefinition primary =
            IndexOf(database, s, action.Key.ConstraintName, action.Key.Columns, true, false, action.Key.Compression);
        primary.Name.clear();
        s.Primary = std::move(primary);
        break;
      }
      case alter::DropPrimaryKey:
        s.Primary.reset();
        primary_dropped = true;
        break;
      default:
        break;
    }
  }
  const TTableOptions& o = q.Options;
  TTableProperties& p = s.Properties;
  // Text-index columns are resolved after every action has run, so they refer to the fields' final
  // positions.
  if (o.HasTextIndex) s.TextIndexFields = TextIndexFieldsOf(database, s, o.TextIndexColumns);
  if (o.HasDescription) p.Description = o.Description;
  if (o.HasIndexPageSize) p.IndexPageSize = o.IndexPageSize;
  if (o.HasBlobBlockSize) p.BlobBlockSize = o.BlobBlockSize;
  if (o.HasUserMajor) p.UserMajorVersion = static_cast<std::uint16_t>(std::clamp<std::int32_t>(o.UserMajor, 0, 65535));
  if (o.HasUserMinor) p.UserMinorVersion = static_cast<std::uint16_t>(std::clamp<std::int32_t>(o.UserMinor, 0, 65535));
  // Otherwise -1: the table keeps its own counter.
  p.LastAutoInc = o.HasLastAutoInc ? static_cast<std::int32_t>(o.LastAutoInc) : -1;
  if (q.HasLocale) p.LocaleId = q.LocaleId;
  if (q.HasPassword) {
    p.Encrypted = true;
    s.Password = q.Password;
  }
  // When the statement gives none of the text-index parts, the result is empty, and the table's
  // parameters stay as they are.
  return TextParamsOf(o, current_params, false);
}

}  // namespace koralt::sql::definition
