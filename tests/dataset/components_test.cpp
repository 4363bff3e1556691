// Engine, session and database components.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "dataset/koralt_engine.h"
#include "dataset_fixture.h"
#include "engine/session/data_session.h"
#include "platform/fs.h"
#include "storage/errors.h"

namespace koralt::testing {
namespace {

// Runs the action and returns the what() text of any std::exception it throws, or "(nothing
// raised)" when it returns normally, so each refusal can be checked with one EXPECT_EQ; a throw of
// a type not derived from std::exception is not caught here.
template <typename Fn>
std::string MessageOf(Fn&& action) {
  try {
    action();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(nothing raised)";
}

// Create hands back the global engine itself, and a second Create while the first shared_ptr is
// still held throws instead of making another engine.
TEST(EngineComponent, ASecondComponentIsTheGlobalEngineAndAThirdIsRefused) {
  TKORALTEngine& global = TKORALTEngine::Global();
  {
    std::shared_ptr<TKORALTEngine> placed = TKORALTEngine::Create();
    EXPECT_EQ(placed.get(), &global);
    EXPECT_EQ(MessageOf([] { TKORALTEngine::Create(); }), "An engine component already exists");
  }
  // Releasing the placed one frees nothing and makes room again.
  EXPECT_EQ(TKORALTEngine::Create().get(), &global);
  // Dropping every placed pointer leaves the global engine in place, so CurrentEngine still finds
  // one.
  EXPECT_NE(CurrentEngine(), nullptr);
}

// Every setter here needs an inactive engine, so the test records the starting state, deactivates
// first and restores the state at the end, as later tests run on the same global engine.
TEST(EngineComponent, SettingsAreClampedNormalisedAndRefusedWhileActive) {
  TKORALTEngine& engine = TKORALTEngine::Global();
  const bool was_active = engine.Active();
  engine.SetActive(false);
  // 1000 is below the floor and is raised to 32768, and the raised value is passed on to Core as
  // well.
  engine.SetMaxTableIndexBufferSize(1000);
  EXPECT_EQ(engine.MaxTableIndexBufferSize(), 32768);
  EXPECT_EQ(engine.Core().MaxTableIndexBufferSize, 32768);
  // Likewise 3 is raised to 32.
  engine.SetMaxTableBlobBufferCount(3);
  EXPECT_EQ(engine.MaxTableBlobBufferCount(), 32);
  // A missing leading dot is added ("dat" becomes ".dat", "IBK" becomes ".IBK"), while an empty
  // extension is refused outright.
  engine.SetTableDataExtension("dat");
  EXPECT_EQ(engine.TableDataExtension(), ".dat");
  engine.SetExtension(TKORALTEngine::TExtension::IndexBackup, "IBK");
  EXPECT_EQ(engine.Core().TableIndexBackupExtension, ".IBK");
  // Puts the index backup extension back to ".ibk" before the empty-extension case.
  engine.SetExtension(TKORALTEngine::TExtension::IndexBackup, ".ibk");
  EXPECT_EQ(MessageOf([&] { engine.SetExtension(TKORALTEngine::TExtension::Blob, ""); }), "Invalid file extension");
  // 150 is above the ceiling and comes back as 90; 80 is inside the range and is kept unchanged.
  engine.SetTableFilterScanThreshhold(150);
  EXPECT_EQ(engine.TableFilterScanThreshhold(), 90);
  engine.SetTableFilterScanThreshhold(80);
  EXPECT_EQ(engine.TableFilterScanThreshhold(), 80);
  // These three calls set fixed values while the engine is still inactive, because once it is
  // active each of these setters throws.
  engine.SetTableFilterScanThreshhold(90);
  engine.SetMaxTableIndexBufferSize(65536);
  engine.SetMaxTableBlobBufferCount(8192);

  // From here each guarded setter throws the same text.
  engine.SetActive(true);
  const char* refused = "Cannot perform this operation when the engine is active";
  EXPECT_EQ(MessageOf([&] { engine.SetMaxTableDataBufferSize(65536); }), refused);
  EXPECT_EQ(MessageOf([&] { engine.SetTableDataExtension(".dat"); }), refused);
  EXPECT_EQ(MessageOf([&] { engine.SetLargeFileSupport(true); }), refused);
  EXPECT_EQ(MessageOf([&] { engine.SetEngineType(TEngineType::etServer); }), refused);
  engine.FilterRecordCounts = true;  // assigned without the check
  EXPECT_EQ(engine.EngineVersion(), "4.01");
  // Deactivates only when the engine was inactive at the start, so an engine that was active is
  // left active.
  if (!was_active) engine.SetActive(false);
}

// Both "" and "default" resolve to the default session, and a new session must have a name before
// it can be activated.
TEST(SessionComponent, ActivationBringsTheDefaultSessionAndNamesAreUnique) {
  TKORALTEngine& engine = TKORALTEngine::Global();
  EXPECT_EQ(engine.FindSession(""), &engine.DefaultSession());
  EXPECT_EQ(engine.FindSession("default"), &engine.DefaultSession());
  TKORALTSession session;
  std::vector<std::string> order;
  session.OnStartup = [&](TKORALTSession&) { order.push_back("startup"); };
  EXPECT_EQ(MessageOf([&] { session.SetActive(true); }), "Session name is missing");
  EXPECT_FALSE(session.Active());
  session.SetSessionName("Reports");
  engine.DefaultSession().SetActive(false);
  // Activating a named session also brings the default session back up, even though it was just
  // deactivated, and gives the named session its own core.
  session.SetActive(true);
  EXPECT_TRUE(engine.DefaultSession().Active());
  EXPECT_NE(&session.Core(), &engine.DefaultSession().Core());
  // order gets one entry for each OnStartup call across both SetActive calls on this session.
  EXPECT_EQ(order.size(), 2U);
  EXPECT_EQ(MessageOf([&] { session.SetSessionName("Other"); }), "Cannot perform this operation on an active session");
  TKORALTSession second;
  // Session names compare without regard to case: "REPORTS" clashes with "Reports", and
  // GetSession("reports") finds the same component.
  EXPECT_EQ(MessageOf([&] { second.SetSessionName("REPORTS"); }), "Session name 'REPORTS' already exists");
  EXPECT_EQ(&engine.GetSession("reports"), &session);
  EXPECT_EQ(MessageOf([&] { engine.GetSession("nobody"); }), "Session name 'nobody' is not valid");
}

// An auto-session is named with its component name plus "_" and the lowest free number, and each
// owner may hold only one auto-session.
TEST(SessionComponent, AutomaticNamesTakeTheLowestFreeNumberOncePerOwner) {
  int owner = 0;
  TKORALTSession s1({}, &owner, "S1");
  s1.SetAutoSessionName(true);
  EXPECT_EQ(s1.SessionName(), "S1_1");
  EXPECT_EQ(MessageOf([&] { s1.SetSessionName("x"); }), "Cannot perform this operation on the active auto-session");
  TKORALTSession s2({}, &owner, "S2");
  // A second auto-session with the same owner is refused, and the message names the session that
  // already holds it.
  EXPECT_EQ(MessageOf([&] { s2.SetAutoSessionName(true); }), "This auto-session already exists: S1");
  int other_owner = 0;
  TKORALTSession s3({}, &other_owner, "S3");
  s3.SetAutoSessionName(true);
  // 1 is still held by S1_1 under another owner, so the number pool is shared and S3 gets 2.
  EXPECT_EQ(s3.SessionName(), "S3_2");
  // Switching auto naming off frees both the owner slot and number 1, so S4 gets "S4_1".
  s1.SetAutoSessionName(false);
  TKORALTSession s4({}, &owner, "S4");
  s4.SetAutoSessionName(true);
  EXPECT_EQ(s4.SessionName(), "S4_1");
}

// With an empty PrivateDir, activation creates a directory of the session's own under the system
// temporary directory, and deactivation removes it again.
TEST(SessionComponent, AnEmptyPrivateDirIsADirectoryOfTheSessionInTheSystemTemporaryDirectory) {
  TKORALTSession session("Private");
  session.SetPrivateDir("");
  session.SetActive(true);
  const std::string own = session.Core().PrivateDir();
  const std::string temp = platform::WithTrailingSeparator(platform::TempDirectory());
  // rfind at position 0 returning 0 is a starts-with test on the temporary directory path.
  EXPECT_EQ(own.rfind(temp, 0), 0u) << own;
  EXPECT_NE(own, temp);
  EXPECT_NE(own, session.Core().CurrentDirectory());
  EXPECT_TRUE(std::filesystem::is_directory(own));
  session.SetActive(false);
  EXPECT_FALSE(std::filesystem::exists(own));
  session.SetActive(true);
  TestDirectory dir;
  session.SetPrivateDir(dir.Directory());
  EXPECT_EQ(session.Core().PrivateDir(), dir.Directory());
  // 150 progress steps is above the allowed range and is stored as 20.
  session.SetProgressSteps(150);
  EXPECT_EQ(session.ProgressSteps(), 20);
  session.SetLockRetryCount(3);
  EXPECT_EQ(session.Core().LockRetryCount, 3);
}

// Passwords can only be added to an active session, and the core's password hook runs the
// component's OnPassword handler.
TEST(SessionComponent, PasswordsNeedAnActiveSessionAndTheHandlerAnswers) {
  TKORALTSession session("Passwords");
  EXPECT_EQ(MessageOf([&] { session.AddPassword("x"); }), "Cannot perform this operation on an inactive session");
  int asked = 0;
  session.OnPassword = [&](TKORALTSession& s, bool& go_on) {
    ++asked;
    s.AddPassword("secret");
    go_on = true;
  };
  session.SetActive(true);
  // Here the call returns true, matching the go_on value the handler set, and the handler has
  // added the password by the time it returns.
  EXPECT_TRUE(session.Core().OnPassword(session.Core()));
  EXPECT_EQ(asked, 1);
  EXPECT_NE(session.Core().FindPasswordByName("secret"), nullptr);
  session.RemoveAllPasswords();
  EXPECT_EQ(session.Core().FindPasswordByName("secret"), nullptr);
}

// Covers the name rules (a name is required, a path is refused, blanks are trimmed, names clash
// without regard to case) and the transaction rules (an open database is needed and only one
// transaction may run at a time).
TEST(DatabaseComponent, NamesAndTransactionsFollowTheirRules) {
  TestDirectory dir;
  TKORALTSession session("Tx");
  TKORALTDatabase db(&session);
  EXPECT_EQ(MessageOf([&] { db.Open(); }), "Database name is missing");
  EXPECT_EQ(MessageOf([&] { db.SetDatabaseName("/a/path"); }), "Database name '/a/path' is not valid");
  db.SetDatabaseName("  books ");
  EXPECT_EQ(db.DatabaseName(), "books");
  db.SetDirectory(dir.Directory());
  db.SetSessionName("Tx");
  EXPECT_EQ(MessageOf([&] { db.StartTransaction(); }), "Cannot perform this operation on a closed database");
  db.Open();
  EXPECT_TRUE(db.Connected());
  EXPECT_EQ(MessageOf([&] { db.SetDirectory("/x/"); }), "Cannot perform this operation on an open database");
  EXPECT_EQ(MessageOf([&] { db.Commit(); }), "Database 'books' has no active transaction");
  EXPECT_EQ(MessageOf([&] { db.Rollback(); }), "Database 'books' has no active transaction");
  db.StartTransaction();
  EXPECT_EQ(MessageOf([&] { db.StartTransaction(); }), "Database 'books' already has an active transaction");
  db.Commit();
  EXPECT_FALSE(db.InTransaction());
  TKORALTDatabase twin(&session);
  twin.SetDatabaseName("BOOKS");
  twin.SetSessionName("Tx");
  EXPECT_EQ(MessageOf([&] { twin.Open(); }), "Database name 'BOOKS' already exists");
  // OpenDatabase finds the component by name.
  EXPECT_EQ(&session.OpenDatabase("Books"), &db);
  session.CloseDatabase(db);
  db.Close();
  EXPECT_FALSE(db.Connected());
}

// Writes the table first and then drops write permission on its directory. The skip is there
// because permission bits do not stop root.
TEST(DatabaseComponent, ATransactionOnAReadOnlyDirectoryCommitsAsItStarted) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  TestDirectory dir;
  WriteLyricsTable(dir.Directory(), NumberedRows(1));
  std::filesystem::permissions(dir.Path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  TKORALTSession session("ReadOnlyTx");
  TKORALTDatabase db(&session);
  db.SetDatabaseName("ro");
  db.SetDirectory(dir.Directory());
  db.SetSessionName("ReadOnlyTx");
  db.Open();
  db.StartTransaction();
  EXPECT_TRUE(db.InTransaction());
  // On the read-only directory, both Commit and Rollback complete without throwing.
  EXPECT_NO_THROW(db.Commit());
  db.StartTransaction();
  EXPECT_NO_THROW(db.Rollback());
  db.Close();
  // Gives write permission back so that TestDirectory can remove the directory.
  std::filesystem::permissions(dir.Path(), std::filesystem::perms::owner_all);
}

// RaiseError throws an EKORALTEngineError that keeps the code and a copy of the args. Its message
// is built from the code and the table name, while the database name is kept only in the context.
TEST(EngineError, CarriesACopyOfTheContextAndTheComposedText) {
  ErrorArgs args;
  args.TableName = "lyrics";
  args.DatabaseName = "/data/";
  try {
    RaiseError(KORALT_OSENOENT, args);
    // Reached only if RaiseError returns instead of throwing.
    FAIL();
  } catch (const EKORALTEngineError& e) {
    EXPECT_EQ(e.ErrorCode(), KORALT_OSENOENT);
    EXPECT_EQ(e.Context().Texts.TableName, "lyrics");
    EXPECT_EQ(e.Context().Texts.DatabaseName, "/data/");
    EXPECT_STREQ(e.what(), "KORALT Engine Error # 11010 Table 'lyrics' does not exist");
  }
}

}  // namespace
}  // namespace koralt::testing
