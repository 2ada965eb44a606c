// The pending-login snapshot read from the reference view: nulls, widths, trimming, order, the
// failure paths, on SQLite and on PostgreSQL.
#include "mailing/pending_logins.h"

#include <gtest/gtest.h>

#include "mailing_db.h"
#include "mailing_support.h"
#include "support/cp1251_text.h"

namespace qvn {
namespace {

using test::Backend;

using test::W;

// Each backend gets a fresh database, a temporary directory whose journal file the tests read
// back, and a created table that each load fills.
class PendingLoginsTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    QVN_REQUIRE_BACKEND(GetParam());
    db_ = std::make_unique<test::MailingDb>(GetParam());
    // The table must be created before any load: on an uncreated table Clear throws, as
    // ColumnsAndCursor shows, so every poll would fail.
    table_.Create();
  }
  // The database is dropped here, before the members are destroyed, so it closes while the table
  // and the journal file still exist.
  void TearDown() override { db_.reset(); }

  test::TempDir dir_;
  // Members initialise in declaration order, so dir_ must stay declared above journal_, which is
  // built inside it.
  test::JournalFile journal_{dir_};
  std::unique_ptr<test::MailingDb> db_;
  PendingLogins table_;
};

TEST_P(PendingLoginsTest, SnapshotOfTheView) {
  // Client 1 has a login, an end date at midnight and one address with leading blanks and a tab,
  // which the snapshot trims.
  db_->Client(1, W("ООО \"Ромашка\""), "2027-06-30 00:00:00");
  db_->Login(11, 1, "romashka", "Rm7kq2Tz");
  db_->Email(1, "  \ta@x.ru");
  // Client 2 has no login row, so every login column of its row comes from a null.
  db_->Client(2, W("Петров"), "", 2);  // no login, no date
  db_->Email(2, "petrov@mail.example");
  db_->Email(2, "p2@mail.example\t ");
  db_->Client(3, "Long", "2027-01-15 12:30:45");
  // A login with no password and the trailing 1, which reads back as pass_unknown 1.
  db_->Login(13, 3, "long", std::nullopt, 1);
  db_->Email(3, std::string(200, 'a') + "@x.ru");
  db_->Email(3, std::string(200, 'b') + "@y.ru");
  // Without an address client 4 is left out, which is why three rows load, not four.
  db_->Client(4, "Sent");  // no address: not in the view
  LoadPendingLogins(table_);

  ASSERT_EQ(table_.RecordCount(), 3u);
  table_.First();
  EXPECT_EQ(table_.AsInteger("client_id"), 1);
  EXPECT_EQ(table_.AsInteger("emitent_number"), 12);
  EXPECT_EQ(table_.AsInteger("filial_number"), 3);
  EXPECT_EQ(table_.AsInteger("wbc_petrol_id"), 50001);
  EXPECT_EQ(table_.AsInteger("wbc_petrol_type_id"), 1);
  EXPECT_EQ(table_.AsString("email"), "a@x.ru");
  EXPECT_EQ(table_.AsString("wbl_login_md5"), "romashka");
  EXPECT_EQ(table_.AsString("pass"), "Rm7kq2Tz");
  EXPECT_EQ(table_.AsString("WBC_NAME"), W("ООО \"Ромашка\""));
  EXPECT_EQ(table_.AsInteger("login_id"), 11);
  // A midnight end date prints without its time: "2027-06-30 00:00:00" gives "30.06.2027", while
  // client 3's "12:30:45" is kept.
  EXPECT_EQ(table_.AsString("describe_date_end"), "30.06.2027");

  table_.Next();
  EXPECT_EQ(table_.AsInteger("client_id"), 2);
  // Column lookup ignores case ("Email" here, "email" elsewhere); the two addresses are joined
  // with "; " after the trailing tab and blank of the second are trimmed.
  EXPECT_EQ(table_.AsString("Email"), "petrov@mail.example; p2@mail.example");
  // The missing login reads as nulls: 0, empty text, day zero.
  EXPECT_EQ(table_.AsString("wbl_login_md5"), "");
  EXPECT_EQ(table_.AsString("pass"), "");
  EXPECT_EQ(table_.AsInteger("pass_unknown"), 0);
  EXPECT_EQ(table_.AsInteger("login_id"), 0);
  // Day zero is the default DateTime, and it prints as 30.12.1899.
  EXPECT_EQ(table_.AsDateTime("describe_date_end"), db::DateTime{});
  EXPECT_EQ(table_.AsString("describe_date_end"), "30.12.1899");

  table_.Next();
  // Two long addresses, longer together than the column's width: both kept whole.
  EXPECT_EQ(table_.AsString("email"), std::string(200, 'a') + "@x.ru; " + std::string(200, 'b') + "@y.ru");
  EXPECT_EQ(table_.AsString("pass"), "");
  EXPECT_EQ(table_.AsInteger("pass_unknown"), 1);
  EXPECT_EQ(table_.AsString("describe_date_end"), "15.01.2027 12:30:45");

  table_.Next();
  EXPECT_TRUE(table_.Eof());
  EXPECT_TRUE(journal_.Lines().empty());
}

TEST_P(PendingLoginsTest, OnlyTheNameIsCutToItsWidth) {
  const std::string n300(300, 'n'), p300(300, 'p'), l300(300, 'l'), e300(300, 'e');
  // A hand-written view with 300-character texts and nulls for pass_unknown, describe_date_end and
  // login_id, all of which read as zero.
  db_->PendingView(
      "select 7 as client_id, 0 as emitent_number, 0 as filial_number, 0 as wbc_petrol_id, "
      "0 as wbc_petrol_type_id, 0 as clientislnr, 0 as clientisbonus, '" +
      e300 + "' as email, '" + l300 + "' as wbl_login_md5, '" + p300 + "' as pass, '" + n300 +
      "' as wbc_name, "
      "null as pass_unknown, cast(null as timestamp) as describe_date_end, null as login_id");
  LoadPendingLogins(table_);
  ASSERT_EQ(table_.RecordCount(), 1u);
  table_.First();
  // The addresses, the login and the password are used whole: a cut one would mail or name the wrong
  // thing. The name only appears in the text.
  EXPECT_EQ(table_.AsString("email"), e300);
  EXPECT_EQ(table_.AsString("wbl_login_md5"), l300);
  EXPECT_EQ(table_.AsString("pass"), p300);
  // Of four 300-character texts only wbc_name is cut, to its first 255 characters.
  EXPECT_EQ(table_.AsString("wbc_name"), n300.substr(0, 255));
  EXPECT_EQ(table_.AsInteger("pass_unknown"), 0);
  EXPECT_EQ(table_.AsInteger("login_id"), 0);
  EXPECT_EQ(table_.AsString("describe_date_end"), "30.12.1899");
}

TEST_P(PendingLoginsTest, EveryPollReplacesTheRows) {
  db_->Client(1, "One");
  db_->Email(1, "one@x.ru");
  LoadPendingLogins(table_);
  ASSERT_EQ(table_.RecordCount(), 1u);
  // With every address deleted the view is empty, so the second load must clear the row the first
  // one loaded.
  db_->Exec("delete from client_emails");
  LoadPendingLogins(table_);
  EXPECT_EQ(table_.RecordCount(), 0u);
  table_.First();
  EXPECT_TRUE(table_.Eof());
}

TEST_P(PendingLoginsTest, NoSessionRaisesAndLeavesTheTableEmpty) {
  db_->Client(1, "One");
  db_->Email(1, "one@x.ru");
  LoadPendingLogins(table_);
  ASSERT_EQ(table_.RecordCount(), 1u);
  // Closing the idle sessions and pointing the pool at a file in a directory that does not exist
  // leaves the next load without a session.
  db::CloseIdleOraSessions();
  db::SetPoolSettings({.Server = "sqlite:" + dir_ / "missing/none.db"});
  try {
    LoadPendingLogins(table_);
    FAIL() << "no error raised";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "Oracle Session object not available");
  }
  // A failed load does not keep the previous snapshot: the one row loaded before is gone.
  EXPECT_EQ(table_.RecordCount(), 0u);
}

TEST_P(PendingLoginsTest, AMissingViewIsJournaledNotRaised) {
  // A missing view is a database error that the load journals and swallows, leaving an empty
  // table.
  db_->Exec("drop view v_qvn_logins_for_mail");
  EXPECT_NO_THROW(LoadPendingLogins(table_));
  EXPECT_EQ(table_.RecordCount(), 0u);
  ASSERT_EQ(journal_.Lines().size(), 1u);
  EXPECT_EQ(journal_.Lines()[0].rfind("Error. db: ", 0), 0u) << journal_.Lines()[0];  // with the reason
}

// Every parameterised test runs once per backend, named by BackendName.
INSTANTIATE_TEST_SUITE_P(Db, PendingLoginsTest, test::AllBackends(), test::BackendName);

// SQLite reads the view row by row, so a view can fail part-way through.
TEST(PendingLoginsSqliteTest, RowsReadBeforeAFailureAreKept) {
  test::TempDir dir;
  test::JournalFile journal(dir);
  test::MailingDb db(Backend::SQLite);
  // The recursive query yields rows 1 to 10; at row 4 it computes abs(-9223372036854775804 - 4) =
  // abs(-9223372036854775808), the lowest 64-bit integer, whose absolute value does not fit, so
  // SQLite fails after three rows.
  db.PendingView(
      "with recursive n(i) as (select 1 union all select i + 1 from n where i < 10) "
      "select case when i = 4 then abs(-9223372036854775804 - i) else i end as client_id, 0 as emitent_number, "
      "0 as filial_number, 0 as wbc_petrol_id, 0 as wbc_petrol_type_id, 0 as clientislnr, 0 as clientisbonus, "
      "'c' || i || '@x.ru' as email, 'l' as wbl_login_md5, 'p' as pass, 'n' as wbc_name, 0 as pass_unknown, "
      "null as describe_date_end, i as login_id from n");
  PendingLogins table;
  table.Create();
  EXPECT_NO_THROW(LoadPendingLogins(table));
  // The three rows read before the failure stay in the table, and the failure is journaled with
  // the statement.
  EXPECT_EQ(table.RecordCount(), 3u);
  EXPECT_EQ(journal.Lines(), std::vector<std::string>{"Error. db: SQLite statement failed (select * from "
                                                      "v_qvn_logins_for_mail): integer overflow"});
}

// Rows that cannot be read are left out with their position and id; the rows after them are kept.
TEST_P(PendingLoginsTest, BadRowsAreSkippedAndTheRestKept) {
  // The columns shared by every row, between the client id and the end date.
  const std::string row =
      " as emitent_number, 0 as filial_number, 0 as wbc_petrol_id, 0 as wbc_petrol_type_id, 0 as clientislnr, "
      "0 as clientisbonus, 'a@x.ru' as email, 'l' as wbl_login_md5, 'p' as pass, 'n' as wbc_name, 0 as pass_unknown, ";
  // PostgreSQL needs typed timestamps; its bad date is a null timestamp, which reads as day zero
  // and so is not skipped.
  const std::string date = test::IsPostgres(GetParam()) ? "cast('2027-01-01' as timestamp)" : "'2027-01-01'";
  const std::string badDate = test::IsPostgres(GetParam()) ? "cast(null as timestamp)" : "'not a date'";
  // Only the SQLite backends get a NUL byte in the password; PostgreSQL gets a plain 'p'.
  const std::string nul = test::IsPostgres(GetParam()) ? "'p'" : "'p' || char(0) || 'q'";
  // Six rows: 1 good, 2 bad date, 3 null id, 4 zero id, 5 password with a NUL byte, 6 good.
  db_->PendingView("select 1 as client_id, 0" + row + date + " as describe_date_end, 1 as login_id union all " +
                   "select 2, 0" + row + badDate + ", 2 union all " + "select null, 0" + row + date + ", 3 union all " +
                   "select 0, 0" + row + date + ", 4 union all " + "select 5, 0, 0, 0, 0, 0, 0, 'b@x.ru', 'l', " + nul +
                   ", 'n', 0, " + date + ", 5 union all " + "select 6, 0" + row + date + ", 6");
  LoadPendingLogins(table_);
  std::vector<int32_t> ids;
  for (table_.First(); !table_.Eof(); table_.Next()) ids.push_back(table_.AsInteger("client_id"));
  const std::vector<std::string> lines = journal_.Lines();
  if (GetParam() == Backend::OdbcSQLite) {
    // SQLite's ODBC driver hands a text out up to its first NUL byte: row 5 reads as "p".
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 5, 6}));
    ASSERT_EQ(lines.size(), 3u);
    // Under ODBC the password is cut at the NUL, so row 5 loads and only rows 2, 3 and 4 are
    // journaled.
    EXPECT_EQ(lines[0].rfind("Pending login skipped at row 2, client_id 2: describe_date_end: ", 0), 0u) << lines[0];
  } else if (GetParam() == Backend::SQLite) {
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 6}));
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].rfind("Pending login skipped at row 2, client_id 2: describe_date_end: ", 0), 0u) << lines[0];
    EXPECT_EQ(lines[3], "Pending login skipped at row 5, client_id 5: pass: a NUL byte in the text");
  } else {
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 5, 6}));  // a null date reads as day zero
    ASSERT_EQ(lines.size(), 2u);
  }
  // The client-id lines follow the date line wherever row 2 was skipped, and lead the journal
  // where it was not.
  const size_t first = test::IsPostgres(GetParam()) ? 0 : 1;
  EXPECT_EQ(lines[first], "Pending login skipped at row 3, client_id null: client_id: no client id");
  EXPECT_EQ(lines[first + 1], "Pending login skipped at row 4, client_id 0: client_id: no client id");
}

// A row that stays bad is journaled once, not at every poll; a change of its content, or its return
// after a poll without it, journals it again.
TEST_P(PendingLoginsTest, ABadRowIsJournaledOncePerContent) {
  // Only PostgreSQL gets a typed date here; the view always has client_id 0, which is always
  // skipped.
  const std::string date = GetParam() == Backend::PostgreSQL ? "cast('2027-01-01' as timestamp)" : "'2027-01-01'";
  auto view = [&](const std::string& login, const std::string& where = "") {
    db_->PendingView(
        "select 0 as client_id, 0 as emitent_number, 0 as filial_number, 0 as wbc_petrol_id, 0 as wbc_petrol_type_id, "
        "0 as clientislnr, 0 as clientisbonus, 'a@x.ru' as email, 'l' as wbl_login_md5, 'p' as pass, 'n' as wbc_name, "
        "0 as pass_unknown, " +
        date + " as describe_date_end, " + login + " as login_id" + where);
  };
  const std::string line = "Pending login skipped at row 1, client_id 0: client_id: no client id";
  view("4");
  // Three polls over the same row journal it once.
  for (int poll = 0; poll < 3; ++poll) LoadPendingLogins(table_);
  EXPECT_EQ(journal_.Count(line), 1u);
  // Only login_id changes, so the journal text is identical, yet the row's content differs and it
  // is journaled again.
  view("44");  // the same row with another login
  for (int poll = 0; poll < 2; ++poll) LoadPendingLogins(table_);
  EXPECT_EQ(journal_.Count(line), 2u);
  // A poll where the view returns nothing forgets the row, so its return journals it a third time.
  view("44", " where 1 = 0");  // gone for a poll, then back
  LoadPendingLogins(table_);
  view("44");
  LoadPendingLogins(table_);
  EXPECT_EQ(journal_.Count(line), 3u);
}

TEST(PendingLoginsTableTest, ColumnsAndCursor) {
  PendingLogins table;
  // An uncreated table refuses Clear, the first step of each load.
  EXPECT_THROW(table.Clear(), Error);  // not created: every poll fails
  table.Create();
  table.First();
  EXPECT_TRUE(table.Eof());
  // Reading before a row is current throws rather than returning a default.
  EXPECT_THROW(table.AsInteger("client_id"), Error);  // no current row
  test::LoginRow row;
  table.Append(row.Values());
  table.First();
  // LoginRow's default values include client id 1, read here through an upper-case column name.
  EXPECT_EQ(table.AsInteger("CLIENT_ID"), 1);
  EXPECT_EQ(table.AsString("client_id"), "1");
  EXPECT_THROW(table.AsInteger("no_such_column"), Error);
  // A text column cannot be read as an integer, though an integer reads as text.
  EXPECT_THROW(table.AsInteger("email"), Error);
  table.Next();
  EXPECT_TRUE(table.Eof());
  // Next past the end leaves the cursor at Eof and does not throw.
  table.Next();
  EXPECT_TRUE(table.Eof());
  // Fourteen, the same number of columns every hand-written view above selects.
  EXPECT_EQ(PendingLogins::Columns().size(), 14u);
}

}  // namespace
}  // namespace qvn
