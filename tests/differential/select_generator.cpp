/*
 * Builds deterministic fixture rows from a seed and generates SELECT statements and WHERE
 * conditions, each written in the engine's form and in a SQLite form meant to agree with it.
 * MakeFixture fills t1 and t2 from its own generator. TSelectGenerator::Next picks a select-list
 * shape, a FROM over t1 or a t1/t2 join, an optional WHERE, GROUP BY and ORDER BY. Condition nests
 * Predicate atoms under AND, OR and NOT, and every atom's SQLite form is built never to be NULL.
 * Qualified reads qualify_, so Next or WhereCondition must set it before Condition runs, and one
 * seed always yields the same sequence.
 */
#include "differential/select_generator.h"

#include <algorithm>

namespace koralt::sql::differential {
namespace {

// Short ASCII texts; '%' and '_' among them so that LIKE patterns meet
// them as data too.
const std::vector<std::string>& AsciiWords() {
  // Every word is non-empty, because the engine reads an empty string constant as NULL.
  static const std::vector<std::string> words = {"ab", "abc", "b", "ba", "Ab", "x_y", "a%b", "zz", "q", "abcd", "c",
                                                 "bab"};
  return words;
}

// Persian words whose letters the code page holds as they are (the Farsi
// yeh would come back as the Arabic one).
const std::vector<std::string>& PersianWords() {
  // Every letter here lies in U+0600..U+06FF and so takes two UTF-8 bytes, which LikePattern
  // relies on when it replaces one letter by '_'.
  static const std::vector<std::string> words = {
      "\u0633\u0644\u0627\u0645",  // salam
      "\u062f\u0644",              // del
      "\u06af\u0644",              // gol
      "\u062c\u0627\u0645",        // jam
      "\u0639\u0634\u0642",        // eshgh
      "\u062f\u0644\u0628\u0631",  // delbar
      "\u0628\u0627\u062f\u0647",  // badeh
      "\u06a9\u0648\u0632\u0647",  // kuzeh
      "\u062e\u0627\u06a9",        // khak
  };
  return words;
}

// A default TValue has Null set, while Int and Text clear it; Text leaves Integer at 0.
TValue Null() { return TValue{}; }
TValue Int(std::int64_t v) { return TValue{false, v, {}}; }
TValue Text(std::string v) { return TValue{false, 0, std::move(v)}; }

// Only integer and ASCII orders are shared by both sides: Persian and Memo bytes differ between
// the code page and UTF-8.
bool Orderable(TColumnKind kind) { return kind == TColumnKind::Integer || kind == TColumnKind::Ascii; }

}  // namespace

TFixture MakeFixture(std::uint32_t seed, int rows1, int rows2, bool null_join_keys) {
  std::mt19937 random(seed);
  // Yields 0..n-1, so n must be positive.
  auto pick = [&](int n) { return static_cast<int>(random() % static_cast<std::uint32_t>(n)); };
  // With null_percent 15, about 15 draws in 100 give NULL; with 0, never.
  auto maybe = [&](int null_percent, TValue v) { return pick(100) < null_percent ? Null() : v; };
  TFixture f;
  f.NullJoinKeys = null_join_keys;
  f.Table1 = {"t1",
              {{"id", TColumnKind::Integer},
               {"a", TColumnKind::Integer},
               {"b", TColumnKind::Integer},
               {"s", TColumnKind::Ascii},
               {"w", TColumnKind::Persian},
               {"m", TColumnKind::Memo}}};
  f.Table2 = {"t2", {{"k", TColumnKind::Integer}, {"x", TColumnKind::Integer}, {"y", TColumnKind::Ascii},
                     {"z", TColumnKind::Integer}}};
  const auto& ascii = AsciiWords();
  const auto& persian = PersianWords();
  for (int i = 1; i <= rows1; ++i) {
    std::string memo;
    // A memo has 1 to 6 words, joined by CRLF one time in four and by a space otherwise, with one
    // word in three ASCII.
    const int words = 1 + pick(6);
    for (int k = 0; k < words; ++k) {
      if (k > 0) memo += pick(4) == 0 ? "\r\n" : " ";
      memo += pick(3) == 0 ? ascii[pick(static_cast<int>(ascii.size()))] : persian[pick(static_cast<int>(persian.size()))];
    }
    // id runs 1..rows1 and is never NULL; a is 0..9 and b is pick(21)-5, so -5..15.
    f.Rows1.push_back({Int(i), maybe(15, Int(pick(10))), maybe(15, Int(pick(21) - 5)),
                       maybe(15, Text(ascii[pick(static_cast<int>(ascii.size()))])),
                       maybe(15, Text(persian[pick(static_cast<int>(persian.size()))])), maybe(15, Text(memo))});
  }
  for (int i = 1; i <= rows2; ++i) {
    // k runs from 101; x is 0..11, so x values 10 and 11 never meet a t1.a, which stops at 9; x is
    // NULL only with null_join_keys; z is 0..6.
    f.Rows2.push_back({Int(100 + i), maybe(null_join_keys ? 15 : 0, Int(pick(12))), maybe(15, Text(ascii[pick(static_cast<int>(ascii.size()))])),
                       maybe(15, Int(pick(7)))});
  }
  return f;
}

TSelectGenerator::TSelectGenerator(const TFixture& fixture, std::uint32_t seed, TFeatures features)
    : fixture_(fixture), features_(features), random_(seed) {}

std::string TSelectGenerator::Qualified(const TRef& ref) const {
  return qualify_ ? ref.Table->Name + "." + ref.Column->Name : ref.Column->Name;
}

// Gathers every column of `kind` (every column when no kind is given) over `tables`. At least one
// such column must exist, since the result is indexed by Pick(refs.size()).
TSelectGenerator::TRef TSelectGenerator::AnyColumn(const std::vector<const TTable*>& tables,
                                                   std::optional<TColumnKind> kind) {
  std::vector<TRef> refs;
  for (const TTable* t : tables) {
    for (const TColumn& c : t->Columns) {
      if (!kind || c.Kind == *kind) refs.push_back({t, &c});
    }
  }
  return refs[static_cast<std::size_t>(Pick(static_cast<int>(refs.size())))];
}

std::string TSelectGenerator::IntegerConstant(const TColumn* column) {
  // id constants 0..63 and k constants 99..142 reach past both ends of the keys, so some
  // comparisons match rows and some match none.
  if (column != nullptr && column->Name == "id") return std::to_string(Pick(64));
  if (column != nullptr && column->Name == "k") return std::to_string(99 + Pick(44));
  return std::to_string(Pick(22) - 6);
}

std::string TSelectGenerator::AsciiConstant() {
  const auto& words = AsciiWords();
  return "'" + words[static_cast<std::size_t>(Pick(static_cast<int>(words.size())))] + "'";
}

std::string TSelectGenerator::LikePattern(TColumnKind kind) {
  std::string word;
  if (kind == TColumnKind::Ascii) {
    // Includes '_' and '%' alone and "A%", which tests case-sensitive matching.
    static const std::vector<std::string> patterns = {"a%", "%b", "%a%", "a_c", "_", "__", "%", "ab%", "%b%", "b_b",
                                                      "A%", "%_%"};
    word = patterns[static_cast<std::size_t>(Pick(static_cast<int>(patterns.size())))];
  } else {
    const auto& words = PersianWords();
    const std::string w = words[static_cast<std::size_t>(Pick(static_cast<int>(words.size())))];
    switch (Pick(5)) {
      case 0: word = "%" + w + "%"; break;
      case 1: word = w + "%"; break;
      case 2: word = "%" + w; break;
      case 3: word = w; break;
      // substr(2) drops the first letter's two bytes; for a three-letter word the pattern is '_'
      // plus its last two letters plus '%'.
      default: word = "_" + w.substr(2) + "%"; break;  // one letter (two UTF-8 bytes) replaced by '_'
    }
    // A memo also holds ASCII words, so it is sometimes matched against an ASCII pattern.
    if (kind == TColumnKind::Memo && Pick(3) == 0) word = "%ab%";
  }
  return "'" + word + "'";
}

// One atom over the columns of `tables`, written for both sides so that
// the SQLite form is never NULL.
TSelectGenerator::TText TSelectGenerator::Predicate(const std::vector<const TTable*>& tables) {
  // Bands of the 100 draws: 0-11 IS NULL, 12-39 integer against a constant, 40-47 two integer
  // columns, 48-57 ASCII, 58-63 Persian, 64-79 LIKE, 80-89 IN, and 90-99 BETWEEN.
  const int choice = Pick(100);
  if (choice < 12) {  // IS [NOT] NULL: the same in both
    const TRef r = AnyColumn(tables);
    const std::string op = Chance(50) ? " IS NULL" : " IS NOT NULL";
    return {Qualified(r) + op, Qualified(r) + op};
  }
  if (choice < 40) {  // integer column against a constant
    const TRef r = AnyColumn(tables, TColumnKind::Integer);
    const std::string c = IntegerConstant(r.Column), col = Qualified(r);
    static const char* ops[] = {"=", "<>", "<", ">", "<=", ">="};
    const std::string op = ops[Pick(6)];
    // The constant is never NULL, so IS and IS NOT match the engine: a NULL column fails "= 3" on
    // both sides and passes "<> 3" on both.
    if (op == "=") return {col + " = " + c, col + " IS " + c};
    if (op == "<>") return {col + " <> " + c, col + " IS NOT " + c};
    // Example: with b NULL, the engine finds "b < 3" FALSE, while SQLite gives NULL, which
    // coalesce turns into 0.
    return {col + " " + op + " " + c, "coalesce(" + col + " " + op + " " + c + ", 0)"};
  }
  if (choice < 48) {  // two integer columns of one table, = or <> (NULL-safe on both sides)
    const TTable* t = tables[static_cast<std::size_t>(Pick(static_cast<int>(tables.size())))];
    // l and r may be the same column; then "=" holds on every row on both sides, NULL rows
    // included.
    const TRef l = AnyColumn({t}, TColumnKind::Integer), r = AnyColumn({t}, TColumnKind::Integer);
    if (Chance(50)) return {Qualified(l) + " = " + Qualified(r), Qualified(l) + " IS " + Qualified(r)};
    return {Qualified(l) + " <> " + Qualified(r), Qualified(l) + " IS NOT " + Qualified(r)};
  }
  if (choice < 58) {  // ASCII string against a constant; a NULL string orders as the empty one
    const TRef r = AnyColumn(tables, TColumnKind::Ascii);
    const std::string c = AsciiConstant(), col = Qualified(r);
    static const char* ops[] = {"=", "<>", "<", ">", "<=", ">="};
    const std::string op = ops[Pick(6)];
    if (op == "=") return {col + " = " + c, col + " IS " + c};
    if (op == "<>") return {col + " <> " + c, col + " IS NOT " + c};
    // coalesce(col, '') copies the engine's NULL-as-empty ordering: with s NULL, "s < 'ab'" holds
    // on both sides.
    return {col + " " + op + " " + c, "coalesce(" + col + ", '') " + op + " " + c};
  }
  if (choice < 64) {  // Persian string equality
    // Persian columns get only = and <>, since their byte order differs between the two sides.
    const TRef r = AnyColumn(tables, TColumnKind::Persian);
    const auto& words = PersianWords();
    const std::string c = "'" + words[static_cast<std::size_t>(Pick(static_cast<int>(words.size())))] + "'";
    if (Chance(60)) return {Qualified(r) + " = " + c, Qualified(r) + " IS " + c};
    return {Qualified(r) + " <> " + c, Qualified(r) + " IS NOT " + c};
  }
  if (choice < 80) {  // LIKE / NOT LIKE (case-sensitive on both sides)
    std::vector<TRef> texts;
    for (const TTable* t : tables) {
      for (const TColumn& c : t->Columns) {
        // Every non-integer column qualifies, Persian and Memo included, since LIKE behaves alike
        // on both.
        if (c.Kind != TColumnKind::Integer) texts.push_back({t, &c});
      }
    }
    const TRef r = texts[static_cast<std::size_t>(Pick(static_cast<int>(texts.size())))];
    const std::string p = LikePattern(r.Column->Kind), col = Qualified(r);
    if (Chance(70)) return {col + " LIKE " + p, "coalesce(" + col + " LIKE " + p + ", 0)"};
    return {col + " NOT LIKE " + p, "NOT coalesce(" + col + " LIKE " + p + ", 0)"};
  }
  // Chance(35) is drawn only when the first two tests pass, so switching SubSelects changes every
  // random draw that follows.
  if (choice < 90 && features_.SubSelects && Chance(35)) {
    // IN / NOT IN (SELECT ...) over t2. The engine's IN holds for a NULL
    // operand when the sub-select yields a NULL; SQLite is asked the same
    // with EXISTS and IS.
    const TRef r = AnyColumn(tables, TColumnKind::Integer);
    const std::string column = Pick(2) == 0 ? "x" : "z";
    std::string engine_where, sqlite_where;
    switch (Pick(3)) {
      case 0: {
        const std::string c = std::to_string(Pick(8));
        engine_where = " WHERE z > " + c;
        sqlite_where = " AND coalesce(s2.z > " + c + ", 0)";
        break;
      }
      case 1:
        engine_where = " WHERE y LIKE 'a%'";
        sqlite_where = " AND coalesce(s2.y LIKE 'a%', 0)";
        break;
      default:
        break;
    }
    const std::string col = Qualified(r);
    const std::string engine = col + " IN (SELECT " + column + " FROM t2" + engine_where + ")";
    // Unqualified means t1 is the only outer table, so SQLite gets t1.col spelled out; the alias
    // s2 keeps a qualified t2 column of a join apart from the sub-select's own t2.
    const std::string sqlite = "EXISTS (SELECT 1 FROM t2 AS s2 WHERE s2." + column + " IS " +
                               (qualify_ ? col : "t1." + col) + sqlite_where + ")";
    if (Chance(70)) return {engine, sqlite};
    return {"NOT " + engine, "NOT " + sqlite};
  }
  if (choice < 90) {  // IN / NOT IN with a list of constants
    const bool text = Chance(30);
    const TRef r = AnyColumn(tables, text ? TColumnKind::Ascii : TColumnKind::Integer);
    std::string list;
    const int n = 1 + Pick(4);
    for (int i = 0; i < n; ++i) list += (i ? ", " : "") + (text ? AsciiConstant() : IntegerConstant(r.Column));
    const std::string col = Qualified(r), in = col + " IN (" + list + ")";
    // The listed constants are never NULL. For a NULL column, SQLite's IN gives NULL, which
    // coalesce makes 0, and NOT makes 1, matching the engine's FALSE IN and TRUE NOT IN.
    if (Chance(70)) return {in, "coalesce(" + in + ", 0)"};
    return {col + " NOT IN (" + list + ")", "NOT coalesce(" + in + ", 0)"};
  }
  // BETWEEN / NOT BETWEEN on integers
  const TRef r = AnyColumn(tables, TColumnKind::Integer);
  // Swapping happens only after Chance(80), so about one BETWEEN in five may keep lo > hi and
  // match no row on either side.
  int lo = std::stoi(IntegerConstant(r.Column)), hi = std::stoi(IntegerConstant(r.Column));
  if (Chance(80) && lo > hi) std::swap(lo, hi);
  const std::string col = Qualified(r),
                    between = col + " BETWEEN " + std::to_string(lo) + " AND " + std::to_string(hi);
  if (Chance(70)) return {between, "coalesce(" + between + ", 0)"};
  return {col + " NOT BETWEEN " + std::to_string(lo) + " AND " + std::to_string(hi),
          "NOT coalesce(" + between + ", 0)"};
}

TSelectGenerator::TText TSelectGenerator::Condition(const std::vector<const TTable*>& tables, int depth) {
  // At depth 0 the result is always an atom; otherwise 5 draws in 10 give an atom, 2 give AND, 2
  // give OR and 1 gives NOT. No branch can be NULL in SQLite, so the combinations agree.
  const int choice = depth <= 0 ? 0 : Pick(10);
  if (choice < 5) return Predicate(tables);
  if (choice < 7) {
    TText l = Condition(tables, depth - 1), r = Condition(tables, depth - 1);
    return {"(" + l.Engine + " AND " + r.Engine + ")", "(" + l.Sqlite + " AND " + r.Sqlite + ")"};
  }
  if (choice < 9) {
    TText l = Condition(tables, depth - 1), r = Condition(tables, depth - 1);
    return {"(" + l.Engine + " OR " + r.Engine + ")", "(" + l.Sqlite + " OR " + r.Sqlite + ")"};
  }
  TText c = Condition(tables, depth - 1);
  return {"NOT (" + c.Engine + ")", "NOT (" + c.Sqlite + ")"};
}

std::pair<std::string, std::string> TSelectGenerator::WhereCondition(const std::vector<const TTable*>& tables,
                                                                     int depth, bool qualify) {
  // qualify_ persists after this call until Next or another WhereCondition call sets it again.
  qualify_ = qualify;
  TText c = Condition(tables, depth);
  return {c.Engine, c.Sqlite};
}

TStatementPair TSelectGenerator::Next() {
  TStatementPair out;
  // qualify_ follows the join, since only a join has two tables whose columns need a prefix.
  const bool join = features_.Joins && Chance(35);
  qualify_ = join;
  std::vector<const TTable*> tables = {&fixture_.Table1};
  if (join) tables.push_back(&fixture_.Table2);

  // The select list, with the kind of each result column (nothing for a
  // column whose order the two sides do not share).
  enum class Shape { Plain, Star, Distinct, Grouped, Aggregates };
  Shape shape = Shape::Plain;
  const int s = Pick(100);
  if (s < 15) {
    shape = Shape::Star;
  } else if (features_.Distinct && s < 35) {
    shape = Shape::Distinct;
  } else if (features_.GroupBy && s < 55) {
    shape = Shape::Grouped;
  } else if (features_.GroupBy && s < 65) {
    shape = Shape::Aggregates;
  }
  std::vector<std::string> items;
  std::vector<bool> orderable;
  std::vector<std::string> group_items;
  auto add_plain = [&](bool allow_memo) {
    TRef r = AnyColumn(tables);
    while (!allow_memo && r.Column->Kind == TColumnKind::Memo) r = AnyColumn(tables);
    items.push_back(Qualified(r));
    orderable.push_back(Orderable(r.Column->Kind));
    // The qualified name is returned so Grouped can reuse it as a GROUP BY item.
    return Qualified(r);
  };
  auto add_aggregate = [&](int index) {
    const int a = Pick(5);
    std::string item;
    // Every aggregate is marked orderable: COUNT and SUM are integers, and MIN and MAX are taken
    // only over integer or ASCII columns.
    bool order = true;
    if (a == 0) {
      item = "COUNT(*)";
    } else if (a == 1) {
      item = "COUNT(" + Qualified(AnyColumn(tables, TColumnKind::Ascii)) + ")";
    } else if (a == 2) {
      item = "SUM(" + Qualified(AnyColumn(tables, TColumnKind::Integer)) + ")";
    } else {
      // MIN and MAX over columns whose order both sides share.
      const TRef r = AnyColumn(tables, Chance(70) ? TColumnKind::Integer : TColumnKind::Ascii);
      item = std::string(a == 3 ? "MIN(" : "MAX(") + Qualified(r) + ")";
    }
    // N is the item's 1-based position: after two plain items, the first aggregate is g3.
    items.push_back(item + " AS g" + std::to_string(index));
    orderable.push_back(order);
  };
  switch (shape) {
    case Shape::Star:
      items.push_back("*");
      for (const TTable* t : tables) {
        // One flag per column, in the order * expands: t1 alone gives six flags, with id, a, b and
        // s orderable and w and m not.
        for (const TColumn& c : t->Columns) orderable.push_back(Orderable(c.Kind));
      }
      break;
    case Shape::Plain:
      for (int i = 1 + Pick(3); i > 0; --i) add_plain(true);
      break;
    case Shape::Distinct:
      for (int i = 1 + Pick(2); i > 0; --i) add_plain(false);
      break;
    case Shape::Grouped:
      for (int i = 1 + Pick(2); i > 0; --i) group_items.push_back(add_plain(false));
      for (int i = 1 + Pick(2); i > 0; --i) add_aggregate(static_cast<int>(items.size()) + 1);
      break;
    case Shape::Aggregates:
      for (int i = 1 + Pick(2); i > 0; --i) add_aggregate(static_cast<int>(items.size()) + 1);
      break;
  }
  // A GROUP BY item must be a result column; a repeated one is dropped.
  std::sort(group_items.begin(), group_items.end());
  // The select list itself may still repeat a column; only the GROUP BY list is deduplicated.
  group_items.erase(std::unique(group_items.begin(), group_items.end()), group_items.end());

  std::string list;
  for (std::size_t i = 0; i < items.size(); ++i) list += (i ? ", " : "") + items[i];
  const std::string head = std::string("SELECT ") + (shape == Shape::Distinct ? "DISTINCT " : "") + list + " FROM ";
  out.Engine = head;
  out.Sqlite = head;

  std::optional<TText> where;
  // The WHERE is drawn before the join form, so the comma form can merge it with the join equality
  // and reset it, and it is not appended twice.
  if (Chance(75)) where = Condition(tables, 2);
  if (join) {
    // The join condition: t1.a = t2.x, which indexes serve, or t1.b = t2.z,
    // which none does (both hold NULLs, so SQLite is asked for IS).
    int form = Pick(features_.RightJoins ? 4 : 3);
    const bool unindexed = features_.UnindexedJoins && Chance(30);
    const std::string on_engine = unindexed ? "t1.b = t2.z" : "t1.a = t2.x";
    // t1.b and t2.z always hold NULLs, so they need IS. When t2.x is never NULL, "=" gives the
    // same rows, because a NULL t1.a finds no partner on either side.
    const std::string on_sqlite = unindexed ? "t1.b IS t2.z" : fixture_.NullJoinKeys ? "t1.a IS t2.x" : "t1.a = t2.x";
    if (form == 0) {
      out.Engine += "t1, t2 WHERE " + on_engine + (where ? " AND " + where->Engine : "");
      out.Sqlite += "t1, t2 WHERE " + on_sqlite + (where ? " AND " + where->Sqlite : "");
      where.reset();
    } else {
      static const char* kinds[] = {"", " INNER JOIN ", " LEFT OUTER JOIN ", " RIGHT OUTER JOIN "};
      out.Engine += std::string("t1") + kinds[form] + "t2 ON " + on_engine;
      out.Sqlite += std::string("t1") + kinds[form] + "t2 ON " + on_sqlite;
    }
  } else {
    out.Engine += "t1";
    out.Sqlite += "t1";
  }
  if (where) {
    out.Engine += " WHERE " + where->Engine;
    out.Sqlite += " WHERE " + where->Sqlite;
  }
  if (!group_items.empty()) {
    std::string g;
    for (std::size_t i = 0; i < group_items.size(); ++i) g += (i ? ", " : "") + group_items[i];
    out.Engine += " GROUP BY " + g;
    out.Sqlite += " GROUP BY " + g;
  }
  if (features_.OrderBy && Chance(50)) {
    std::vector<int> candidates;
    for (std::size_t i = 0; i < orderable.size(); ++i) {
      if (orderable[i]) candidates.push_back(static_cast<int>(i) + 1);
    }
    if (!candidates.empty()) {
      std::string order;
      // One or two distinct positions are chosen, each removed from the candidates so it is not
      // repeated.
      for (int i = 1 + Pick(2); i > 0 && !candidates.empty(); --i) {
        const std::size_t at = static_cast<std::size_t>(Pick(static_cast<int>(candidates.size())));
        const int column = candidates[at];
        candidates.erase(candidates.begin() + static_cast<std::ptrdiff_t>(at));
        const bool desc = Chance(30);
        order += (order.empty() ? "" : ", ") + std::to_string(column) + (desc ? " DESC" : "");
        // A descending column is stored negated: column 3 DESC becomes -3 in OrderColumns.
        out.OrderColumns.push_back(desc ? -column : column);
      }
      out.Engine += " ORDER BY " + order;
      out.Sqlite += " ORDER BY " + order;
    }
  }
  return out;
}

}  // namespace koralt::sql::differential
