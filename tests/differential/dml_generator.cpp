/*
 * Draws random change scripts of INSERT, UPDATE and DELETE statements, sometimes inside a
 * transaction, against the fixture's tables t1 and t2. Each statement is a pair of texts for the
 * same change. Only the first text may carry COMMIT INTERVAL or START TRANSACTION, while the
 * second text wraps comparisons in coalesce(..., 0) or uses IS. WHERE conditions over t1 come from
 * conditions_, and those over t2 alone come from Table2Condition. next_id_ and next_k_ hand out
 * keys past those already given, and in_transaction_, set by NextScript, suppresses COMMIT
 * INTERVAL.
 */
#include "differential/dml_generator.h"

namespace koralt::sql::differential {
namespace {

// The words include a capital letter and the LIKE wildcards % and _ as data. None contains a
// single quote, so they are quoted without escaping.
const std::vector<std::string> kAscii = {"ab", "abc", "b", "ba", "Ab", "x_y", "a%b", "zz", "q", "abcd"};
const std::vector<std::string> kPersian = {
    "\u0633\u0644\u0627\u0645", "\u062f\u0644", "\u06af\u0644", "\u062c\u0627\u0645", "\u0639\u0634\u0642",
};

}  // namespace

TChangeGenerator::TChangeGenerator(const TFixture& fixture, std::uint32_t seed)
    : fixture_(fixture), random_(seed), conditions_(fixture, seed ^ 0x5bd1e995U) {
  // Fresh t1 ids start one past the fixture's t1 row count, and fresh t2 keys start at 101 plus
  // its t2 row count.
  next_id_ = static_cast<std::int64_t>(fixture.Rows1.size()) + 1;
  next_k_ = 101 + static_cast<std::int64_t>(fixture.Rows2.size());
}

std::string TChangeGenerator::IntegerOrNull() { return Chance(15) ? "NULL" : std::to_string(Pick(21) - 5); }
std::string TChangeGenerator::AsciiOrNull() {
  return Chance(15) ? "NULL" : "'" + kAscii[static_cast<std::size_t>(Pick(static_cast<int>(kAscii.size())))] + "'";
}
std::string TChangeGenerator::PersianOrNull() {
  return Chance(15) ? "NULL" : "'" + kPersian[static_cast<std::size_t>(Pick(static_cast<int>(kPersian.size())))] + "'";
}
std::string TChangeGenerator::MemoOrNull() {
  if (Chance(15)) return "NULL";
  std::string text;
  for (int i = 1 + Pick(3); i > 0; --i) {
    if (!text.empty()) text += " ";
    text += Chance(50) ? kAscii[static_cast<std::size_t>(Pick(static_cast<int>(kAscii.size())))]
                       : kPersian[static_cast<std::size_t>(Pick(static_cast<int>(kPersian.size())))];
  }
  return "'" + text + "'";
}

// At depth 0 or below this always gives a leaf. Otherwise choice 0 to 4 gives a leaf, 5 to 6 an
// AND and 7 to 8 an OR of two shallower conditions, and 9 a NOT of one. coalesce in the second
// text turns a NULL comparison into 0, which NOT then makes 1 rather than NULL.
std::pair<std::string, std::string> TChangeGenerator::Table2Condition(int depth) {
  const int choice = depth <= 0 ? 0 : Pick(10);
  if (choice < 5) {
    static const char* kIntegers[] = {"k", "x", "z"};
    const std::string column = kIntegers[Pick(3)];
    const std::string value = column == "k" ? std::to_string(100 + Pick(30)) : std::to_string(Pick(14) - 1);
    switch (Pick(6)) {
      case 0:
        return {column + " IS NULL", column + " IS NULL"};
      // Tests y whatever column was drawn; the second text uses IS in place of =.
      case 1: {
        const std::string word = "'" + kAscii[static_cast<std::size_t>(Pick(static_cast<int>(kAscii.size())))] + "'";
        return {"y = " + word, "y IS " + word};
      }
      case 2: {
        const std::string list = value + ", " + std::to_string(Pick(12));
        return {column + " IN (" + list + ")", "coalesce(" + column + " IN (" + list + "), 0)"};
      }
      default: {
        static const char* kOps[] = {"<", ">", "<=", ">="};
        const std::string op = kOps[Pick(4)];
        return {column + " " + op + " " + value, "coalesce(" + column + " " + op + " " + value + ", 0)"};
      }
    }
  }
  const auto l = Table2Condition(depth - 1);
  if (choice < 9) {
    const auto r = Table2Condition(depth - 1);
    const std::string word = choice < 7 ? " AND " : " OR ";
    return {"(" + l.first + word + r.first + ")", "(" + l.second + word + r.second + ")"};
  }
  return {"NOT (" + l.first + ")", "NOT (" + l.second + ")"};
}

std::string TChangeGenerator::Interval(bool in_transaction) {
  // The clause goes only into the first text, and never inside a transaction.
  if (in_transaction || !Chance(30)) return "";
  return " COMMIT INTERVAL " + std::to_string(1 + Pick(4)) + (Chance(20) ? " FLUSH" : "");
}

TScriptStatement TChangeGenerator::Insert1() {
  const std::string id = std::to_string(next_id_++);
  if (Chance(40)) {
    // A column list in another order; the others take their defaults (NULL).
    const std::string sql = "INSERT INTO t1 (s, id, b) VALUES (" + AsciiOrNull() + ", " + id + ", " + IntegerOrNull() + ")";
    return {sql, sql};
  }
  const std::string sql = "INSERT INTO t1 VALUES (" + id + ", " + IntegerOrNull() + ", " + IntegerOrNull() + ", " +
                          AsciiOrNull() + ", " + PersianOrNull() + ", " + MemoOrNull() + ")";
  return {sql, sql};
}

TScriptStatement TChangeGenerator::Insert2() {
  const std::string sql = "INSERT INTO t2 VALUES (" + std::to_string(next_k_++) + ", " + std::to_string(Pick(12)) +
                          ", " + AsciiOrNull() + ", " + IntegerOrNull() + ")";
  return {sql, sql};
}

TScriptStatement TChangeGenerator::InsertSelect() {
  const int form = Pick(3);
  if (form == 0) {
    // t1 into itself: the SELECT sees the rows as they were.
    const auto [e, s] = conditions_.WhereCondition({&fixture_.Table1}, 1, false);
    const std::string offset = std::to_string(next_id_);
    // For example, with next_id_ at 6, ids 1 to 5 are copied as 7 to 11, and the counter moves to
    // 13.
    next_id_ += next_id_ + 1;
    const std::string head = "INSERT INTO t1 SELECT id + " + offset + ", a, b, s, w, m FROM t1 WHERE ";
    return {head + e, head + s};
  }
  if (form == 1) {
    const auto [e, s] = conditions_.WhereCondition({&fixture_.Table1}, 2, false);
    const std::string offset = std::to_string(next_k_);
    // New t2 keys are t1 ids plus next_k_, so next_k_ moves on by next_id_ + 1.
    next_k_ += next_id_ + 1;
    const std::string head = "INSERT INTO t2 (k, y, x, z) SELECT id + " + offset + ", s, a, b FROM t1 WHERE ";
    return {head + e, head + s};
  }
  const auto [e, s] = Table2Condition(1);
  const std::string offset = std::to_string(next_id_);
  // New t1 ids are t2 keys plus next_id_, so next_id_ moves on by next_k_ + 1.
  next_id_ += next_k_ + 1;
  const std::string head = "INSERT INTO t1 (id, a, s, m) SELECT k + " + offset + ", z, y, y FROM t2 WHERE ";
  return {head + e, head + s};
}

TScriptStatement TChangeGenerator::Update1() {
  std::string set;
  switch (Pick(6)) {
    case 0: set = "b = " + IntegerOrNull(); break;
    case 1: set = "a = b, b = a"; break;  // both read the row as it was
    case 2: set = "s = " + AsciiOrNull() + ", w = " + PersianOrNull(); break;
    case 3: set = "m = " + MemoOrNull(); break;
    case 4: set = "a = " + std::to_string(Pick(10)); break;  // the indexed column
    default: set = "m = s"; break;
  }
  // The condition is drawn even when the WHERE is left out; without a WHERE, the UPDATE touches
  // every row of t1.
  const auto [e, s] = conditions_.WhereCondition({&fixture_.Table1}, 2, false);
  const bool where = Chance(85);
  const std::string interval = Interval(in_transaction_);
  return {"UPDATE t1 SET " + set + (where ? " WHERE " + e : "") + interval,
          "UPDATE t1 SET " + set + (where ? " WHERE " + s : "")};
}

TScriptStatement TChangeGenerator::Update2() {
  if (Chance(40)) {
    // From the joined t1 row with id = x (at most one).
    const auto [e, s] = conditions_.WhereCondition({&fixture_.Table1, &fixture_.Table2}, 1, true);
    // The first text lists t2 again in FROM, while the second names only t1 besides the updated
    // table.
    return {"UPDATE t2 SET z = t1.b, y = t1.s FROM t2, t1 WHERE t2.x = t1.id AND " + e,
            "UPDATE t2 SET z = t1.b, y = t1.s FROM t1 WHERE t2.x = t1.id AND " + s};
  }
  const auto [e, s] = Table2Condition(2);
  const std::string set = Chance(50) ? "x = " + std::to_string(Pick(12)) : "z = " + IntegerOrNull() + ", y = " + AsciiOrNull();
  return {"UPDATE t2 SET " + set + " WHERE " + e + Interval(in_transaction_), "UPDATE t2 SET " + set + " WHERE " + s};
}

TScriptStatement TChangeGenerator::Delete() {
  if (Chance(30)) {
    // A sub-select over the other table.
    const auto [e, s] = conditions_.WhereCondition({&fixture_.Table1}, 1, false);
    // Both x and a are kept non-NULL, so no NULL enters the IN comparison.
    return {"DELETE FROM t2 WHERE x IS NOT NULL AND x IN (SELECT a FROM t1 WHERE a IS NOT NULL AND " + e + ")",
            "DELETE FROM t2 WHERE x IS NOT NULL AND x IN (SELECT a FROM t1 WHERE a IS NOT NULL AND " + s + ")"};
  }
  const bool first = Chance(50);
  const auto [e, s] = first ? conditions_.WhereCondition({&fixture_.Table1}, 2, false) : Table2Condition(2);
  const std::string head = std::string("DELETE FROM ") + (first ? "t1" : "t2") + " WHERE ";
  return {head + e + Interval(in_transaction_), head + s};
}

std::vector<TScriptStatement> TChangeGenerator::NextScript() {
  std::vector<TScriptStatement> script;
  // in_transaction_ holds for the whole script; the first text opens with START TRANSACTION, the
  // second with BEGIN.
  in_transaction_ = Chance(30);
  if (in_transaction_) script.push_back({"START TRANSACTION", "BEGIN"});
  for (int n = 1 + Pick(4); n > 0; --n) {
    // Pick(100) below 20 inserts into t1, below 30 into t2, below 45 inserts from a select, below
    // 65 updates t1, below 80 updates t2, and the rest delete.
    const int c = Pick(100);
    if (c < 20) {
      script.push_back(Insert1());
    } else if (c < 30) {
      script.push_back(Insert2());
    } else if (c < 45) {
      script.push_back(InsertSelect());
    } else if (c < 65) {
      script.push_back(Update1());
    } else if (c < 80) {
      script.push_back(Update2());
    } else {
      script.push_back(Delete());
    }
  }
  if (in_transaction_) {
    if (Chance(60)) {
      script.push_back({"COMMIT", "COMMIT"});
    } else {
      script.push_back({"ROLLBACK", "ROLLBACK"});
    }
  }
  return script;
}

}  // namespace koralt::sql::differential
