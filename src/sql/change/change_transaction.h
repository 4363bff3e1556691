#pragma once

// The transaction under which INSERT ... SELECT, UPDATE and DELETE change
// rows.
//
// When the target's database has no transaction in progress the statement
// starts its own and commits it every `interval` changed rows (and at the
// end); the rows of earlier intervals stay committed whatever happens
// later, and a failure or an abort rolls back only the open batch. Inside a
// transaction the caller started, the statement commits (and restarts) it
// only when COMMIT INTERVAL was given; otherwise everything stays in the
// caller's transaction, to be committed or rolled back by the caller.

#include <cstdint>

namespace koralt {
class TDataDirectory;
class TDataEngine;
class TDataTable;
}  // namespace koralt

namespace koralt::sql {

class TDataQuery;

class TImplicitTransaction {
public:
  // The interval when the statement gives none: twice the engine's data
  // buffer size over the record length, at most the buffer count, and at
  // least 1 (a record longer than twice the buffer size, or a buffer count
  // of 0, still commits every row rather than never or dividing by zero).
  static std::int64_t DefaultInterval(const TDataEngine& engine, std::uint32_t record_length);

  TImplicitTransaction(TDataDirectory& directory, const TDataQuery& query, const TDataEngine& engine,
                       std::uint32_t record_length);
  // Rolls the statement's own transaction back when Finish was not reached.
  ~TImplicitTransaction();
  TImplicitTransaction(const TImplicitTransaction&) = delete;
  TImplicitTransaction& operator=(const TImplicitTransaction&) = delete;

  bool Owned() const { return owned_; }
  // After every changed row: counts it and commits at the interval.
  void RowChanged();
  // The normal end: commits the statement's own transaction.
  void Finish();
  // The progress callback stopped the statement: its own open batch is
  // rolled back (a caller's transaction is left as it is).
  void Abort();
  // Rows changed so far, and rows committed at intervals.
  std::int64_t Changed() const { return changed_; }
  std::int64_t Committed() const { return committed_; }

private:
  void RollbackOwn() noexcept;

  TDataDirectory& directory_;
  bool owned_ = false;
  bool commits_ = false;  // commits at the interval
  bool flush_ = false;
  bool done_ = false;
  std::int64_t interval_ = 1;
  std::int64_t changed_ = 0;
  std::int64_t committed_ = 0;
};

// The target's table lock for a statement that runs in its own transaction.
//
// Inside a transaction every record lock taken is kept until the commit,
// and the operating system walks all the locks a process holds on a file
// for each new one: a statement changing many rows would pay for each row
// in proportion to the rows before it. One table lock covers every record
// byte, so while it is held the record locks are not taken at all; other
// users meet it as they would meet a locked record (or, asking for the
// table lock, as they would meet any record lock), only for every record
// while the statement runs.
//
// Taken only when the statement owns its transaction (a caller's
// transaction keeps its own lock state as the caller left it) and with one
// attempt: when this table object already holds record locks or the table
// lock, or another user holds a lock in the table, the statement goes on
// with record locks as before. Kept across the commits at the interval;
// released after the statement's transaction ends, however it ends.
class TStatementTableLock {
public:
  TStatementTableLock(TDataTable& table, const TImplicitTransaction& transaction);
  ~TStatementTableLock();
  TStatementTableLock(const TStatementTableLock&) = delete;
  TStatementTableLock& operator=(const TStatementTableLock&) = delete;

  bool Held() const { return held_; }
  // Releases the lock; REQUIRES: the statement's transaction has ended.
  void Release();

private:
  TDataTable& table_;
  bool held_ = false;
};

}  // namespace koralt::sql
