// The inbound services against the real PostgreSQL: every branch of the waybill query, the
// courier sign-off with its keywords and checks, the phone-order commands with their courier
// column, id blocks and update composition, and the phone-record base. The services are called
// directly here; the recording, dispatch and replies over the gateway link are pinned by
// inbound_link_test.cpp.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <chrono>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "db/pool.h"
#include "db/settings.h"
#include "gateway/frames.h"
#include "inbound/inbound_services.h"
#include "inbound_support.h"
#include "notice/text_routines.h"
#include "pg_fixture.h"
#include "wait_until.h"

using kodra_test::Gbk;
using kodra_test::Quote;
using kodra_test::Rows;
using kodra_test::Scalar;
using kodra_test::Sql;
using kodra_test::Utf8;

namespace {

// Shared fixture of the suites in this namespace. Query, SignOff and Phone call one handler of the
// services each and hand back what it wrote into its out-parameters, with the GBK reply turned
// into UTF-8 so that expectations can be written as plain source text. The services write their
// spool into a folder of their own and answer over a link that only records, so a test can look at
// replies without a gateway.
class InboundDbTest : public kodra_test::PgTest {
 protected:
  void SetUp() override {
    PgTest::SetUp();
    // The settings and the suffix are global variables that tests overwrite, for example with
    // "_en" or a reply template. They are reset before and after each test so that a value left by
    // one cannot change the answers of the next.
    ResetDatabaseSettings();
    g_szDetailSuffix[0] = 0;
  }
  void TearDown() override {
    ResetDatabaseSettings();
    g_szDetailSuffix[0] = 0;
  }

  // The result, reply (as UTF-8) and reference of one query.
  struct Answer {
    int result;
    std::string reply;
    int reference;
  };
  // The number is copied into a zeroed buffer, at most 63 of its 64 bytes, so it stays terminated.
  // The reference starts at 0, which is therefore what a caller sees when the query sets none.
  Answer Query(const std::string& number) {
    char reply[kReplyTextSize] = {};
    char n[64] = {};
    std::strncpy(n, number.c_str(), sizeof n - 1);
    int reference = 0;
    const int result = services.DoQuery(reply, n, &reference);
    return {result, Utf8(reply), reference};
  }

  // What a command handler gave back. dest is the number after the call: for a report that is
  // answered it holds the customer's number instead of the sender's.
  struct Outcome {
    int result;
    std::string reply;  // UTF-8
    std::string dest;
    int reference;
  };
  // dest goes both ways: it enters as the sender's number, which identifies the courier, and
  // leaves as the number the reply is meant for. The command is copied first because DoSignOff
  // takes a writable buffer, and the caller's string is const.
  Outcome SignOff(const std::string& rest, const std::string& sender) {
    char reply[kReplyTextSize] = {};
    char dest[kReplyDestSize] = {};
    std::strncpy(dest, sender.c_str(), sizeof dest - 1);
    std::string r = rest;
    int reference = 0;
    const int result = services.DoSignOff(reply, dest, r.data(), &reference);
    return {result, Utf8(reply), dest, reference};
  }
  // Same in-and-out use of dest as in SignOff, but DoPhoneCommand reads the command through a
  // const pointer, so no copy is needed.
  Outcome Phone(const std::string& rest, const std::string& sender) {
    char reply[kReplyTextSize] = {};
    char dest[kReplyDestSize] = {};
    std::strncpy(dest, sender.c_str(), sizeof dest - 1);
    int reference = 0;
    const int result = services.DoPhoneCommand(reply, dest, rest.c_str(), &reference);
    return {result, Utf8(reply), dest, reference};
  }

  // Members are built in the order they are declared. folder and link must stay above services,
  // whose initializer uses both; they also outlive it on destruction.
  inbound_test::TempFolder folder;
  inbound_test::RecordingLink link;  // these services do not reply themselves
  InboundServices services{link, folder.File("spool.dat")};
};

// ---- Recording that fails, and the spool ------------------------------------------------------

using inbound_test::DeliverBody;
using inbound_test::ParsedDeliver;
using inbound_test::ParsedTrans;
using inbound_test::TransBody;

// The current local time in the text form the services use. Tests put it into a carried message
// that must count as fresh, since an old one is recorded but not answered.
std::string NowText() {
  char now[kDateTextSize];
  FormatLocalTime(now, sizeof now, std::time(nullptr));
  return now;
}

// Tests of what happens between the arrival of a message and its row in the database. They make
// the recording fail in different ways (no free slot, lost connections, a refusing procedure, a
// killed process) and then check the rows, their order and what is left in the spool.
class SpoolTest : public InboundDbTest {
 protected:
  void SetUp() override {
    InboundDbTest::SetUp();
    // Gives the "?AB1234567" messages of these tests a shipment to be answered from.
    Sql("INSERT INTO dbo.client_rec (irid,cnum,nstate,cawb) VALUES (7,'AB1234567',1,'')");
  }
  void TearDown() override {
    Sql("DROP FUNCTION IF EXISTS dbo.refuse_receive() CASCADE");
    // The replaced procedure lives in the database, not in the process. Without this a test that
    // stops early would leave the refusing version to the tests after it.
    RestoreReceiveAdd();
    InboundDbTest::TearDown();
  }
  // cp_sms_receive_add fails (a reachable database refusing this message) for texts that
  // start with "refused".
  static void RefuseSomeMessages() {
    // RAISE needs plpgsql, so the language changes, but the parameter types and the return type
    // stay the same. With other parameter types PostgreSQL would add an overload beside the old
    // function instead of replacing it. Texts that are not refused are inserted as usual.
    Sql("CREATE OR REPLACE FUNCTION dbo.cp_sms_receive_add(p1 integer, p2 integer, p3 integer, "
        "p4 varchar, p5 varchar, p6 varchar, p7 integer) RETURNS integer LANGUAGE plpgsql "
        "VOLATILE AS $$ DECLARE id integer; BEGIN IF p6 LIKE 'refused%' THEN RAISE EXCEPTION "
        "'refused'; END IF; INSERT INTO dbo.call_sms_receive_add (p1,p2,p3,p4,p5,p6,p7) VALUES "
        "(p1,p2,p3,p4,p5,p6,p7) RETURNING call_id INTO id; RETURN id; END $$");
  }
  // Puts back a procedure that inserts whatever it is given. It is harmless to call when nothing
  // was replaced, which is what TearDown relies on.
  static void RestoreReceiveAdd() {
    Sql("CREATE OR REPLACE FUNCTION dbo.cp_sms_receive_add(p1 integer, p2 integer, p3 integer, "
        "p4 varchar, p5 varchar, p6 varchar, p7 integer) RETURNS integer LANGUAGE sql VOLATILE "
        "AS $$ INSERT INTO dbo.call_sms_receive_add (p1, p2, p3, p4, p5, p6, p7) VALUES (p1, p2, "
        "p3, p4, p5, p6, p7) RETURNING call_id $$");
  }
  // Sender and text of the recorded messages as GBK bytes. Sorting by call_id gives the order in
  // which they were inserted, so comparing the whole list also checks the order of a drain.
  static std::vector<std::vector<std::string>> Received() {
    return Rows("SELECT p5,p6 FROM dbo.call_sms_receive_add ORDER BY call_id");
  }
  // Ends every pool connection from the server side, as a database restart does.
  static void DropPoolConnections() {
    // The pid condition spares the session that runs this statement, so Sql and Rows go on working
    // after it. The pool's sessions are ended without the pool being told; the services find out
    // when they next use one.
    Sql("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename=current_user AND "
        "pid<>pg_backend_pid()");
  }
};

TEST_F(SpoolTest, WithoutAFreeSlotMessagesAreSpooledAndHandledOnceSlotsAreBack) {
  const std::string deliver = DeliverBody("13000000001", "?AB1234567");
  const std::string when = NowText();
  const std::string trans = TransBody(0, 55, 9, when, "13000000002", "?AB1234567");
  // A bare confirmation: 17 zero bytes with no message behind them. It is recorded further down as
  // one value, 0, with the other columns NULL.
  const std::string confirmation(17, '\0');
  {
    // Holding all kSlotCount slots leaves none for the services, though the database itself is up.
    // The slots come back at the end of the block.
    SlotHold all[kSlotCount];
    for (const auto& h : all) ASSERT_TRUE(h.ok());
    services.OnDeliver(ParsedDeliver(deliver), 1, 0);
    services.OnTransResp(ParsedTrans(trans), 2);
    services.OnTransResp(ParsedTrans(confirmation), 3);
    EXPECT_TRUE(link.confirmations.empty());  // the poll pacing stays as it was
  }
  // Nothing may have reached the database by now, neither a message nor a confirmation nor the
  // record of a reply.
  for (const char* table : {"call_sms_receive_add", "call_sms_trans_set", "call_sms_send_add"}) {
    EXPECT_EQ(Scalar(std::string("SELECT count(*) FROM dbo.") + table), "0") << table;
  }
  EXPECT_EQ(services.SpooledCount(), 3u);  // the confirmation is kept too
  EXPECT_TRUE(link.replies.empty());

  // With the slots back a new message waits behind the spooled ones; the tick's drain records
  // the confirmations first, then the messages oldest first; the message that came with a
  // confirmation is answered last.
  services.OnDeliver(ParsedDeliver(DeliverBody("13000000003", "?AB1234567")), 4, 0);
  // Four although slots are free again: handling the new message at once would put it ahead of the
  // three that arrived before it.
  EXPECT_EQ(services.SpooledCount(), 4u);
  // The count takes in confirmations as well as messages: two of each here.
  EXPECT_EQ(services.DrainSpool(), 4);
  EXPECT_EQ(services.SpooledCount(), 0u);
  EXPECT_EQ(Received(), (std::vector<std::vector<std::string>>{{"13000000001", "?AB1234567"},
                                                               {"13000000003", "?AB1234567"}}));
  // The confirmation with a carried message fills eight values, the bare one a single value. Their
  // order is that of arrival.
  EXPECT_EQ(
      Rows("SELECT nvalues,p1,p2,p6,p7,p8 FROM dbo.call_sms_trans_set ORDER BY call_id"),
      (std::vector<std::vector<std::string>>{{"8", "55", "9", "13000000002", "?AB1234567", when},
                                             {"1", "0", "NULL", "NULL", "NULL", "NULL"}}));
  // Records of replies are not necessarily written when the drain returns, so the table is read
  // only after this wait.
  services.WaitForReplyRecords();
  // The carried message of 13000000002 arrived second but is answered last, after both ordinary
  // messages.
  EXPECT_EQ(
      Rows("SELECT p4 FROM dbo.call_sms_send_add ORDER BY call_id"),
      (std::vector<std::vector<std::string>>{{"13000000001"}, {"13000000003"}, {"13000000002"}}));
  EXPECT_EQ(link.confirmations, std::vector<bool>{true});  // a replayed one changes no pacing
}

TEST_F(SpoolTest, LostConnectionsSpoolUntilTheReconnectAndTheTickDrains) {
  services.OnDeliver(ParsedDeliver(DeliverBody("13000000001", "before")), 1, 0);
  // From here on the pool holds connections that the server has closed. The message before was
  // recorded normally, so it must show up once and first in the final list.
  DropPoolConnections();
  const std::string old_time = "2024-05-07 09:05:00";  // recorded as it came, not answered
  services.OnDeliver(ParsedDeliver(DeliverBody("13000000002", "?AB1234567")), 2, 0);
  services.OnTransResp(ParsedTrans(TransBody(0, 0, 3, old_time, "13000000003", "?AB1234567")), 3);
  services.OnDeliver(ParsedDeliver(DeliverBody("13000000004", "during")), 4, 0);
  // The failed recordings must also have marked the connection as lost, not only filled the spool.
  EXPECT_TRUE(DbConnectionLost());
  EXPECT_EQ(services.SpooledCount(), 3u);
  // A drain without a database reports 0 handled and must leave the three entries in place for the
  // next one.
  EXPECT_EQ(services.DrainSpool(), 0);  // still down: nothing moves, nothing is lost
  EXPECT_EQ(services.SpooledCount(), 3u);

  // The main loop reconnects and drains on its tick; no new message is needed.
  ASSERT_TRUE(ConnectPool());
  EXPECT_EQ(services.DrainSpool(), 3);
  EXPECT_EQ(services.SpooledCount(), 0u);
  EXPECT_EQ(Received(), (std::vector<std::vector<std::string>>{{"13000000001", "before"},
                                                               {"13000000002", "?AB1234567"},
                                                               {"13000000004", "during"}}));
  // The carried message keeps its own time in p8, not the time at which it was finally recorded.
  EXPECT_EQ(Rows("SELECT p6,p8 FROM dbo.call_sms_trans_set"),
            (std::vector<std::vector<std::string>>{{"13000000003", old_time}}));
  // Only the fresh query is answered; the day-old message is recorded only.
  services.WaitForReplyRecords();
  EXPECT_EQ(Rows("SELECT p4 FROM dbo.call_sms_send_add"),
            (std::vector<std::vector<std::string>>{{"13000000002"}}));
  // A further drain finds nothing, so no entry was left behind to be recorded a second time.
  EXPECT_EQ(services.DrainSpool(), 0);
}

TEST_F(SpoolTest, SpooledMessagesSurviveARestartAndAreRecordedOnce) {
  const std::string path = folder.File("restart.dat");
  {
    inbound_test::RecordingLink first_link;
    InboundServices first(first_link, path);
    // Slots are held so that both messages can only go to the spool. No drain runs before the
    // block ends, so the file is what carries them over to the next services object.
    SlotHold all[kSlotCount];
    first.OnDeliver(ParsedDeliver(DeliverBody("13000000001", "one")), 1, 0);
    first.OnDeliver(ParsedDeliver(DeliverBody("13000000002", "?AB1234567")), 2, 0);
    EXPECT_EQ(first.SpooledCount(), 2u);
  }  // the process ends with both in the file
  // Uses the same path as the first one and the fixture's link, so the replies of the replay can
  // be checked there.
  InboundServices second(link, path);
  EXPECT_EQ(second.SpooledCount(), 2u);
  EXPECT_EQ(second.DrainSpool(), 2);
  // Opens the file again after the drain. It shows that handled entries are gone from the file
  // itself and not merely from the memory of the object that drained them.
  InboundServices third(link, path);  // a later start finds nothing left
  EXPECT_EQ(third.SpooledCount(), 0u);
  EXPECT_EQ(third.DrainSpool(), 0);
  EXPECT_EQ(Received(), (std::vector<std::vector<std::string>>{{"13000000001", "one"},
                                                               {"13000000002", "?AB1234567"}}));
  // Both messages are recorded, but only the query is a command, so a single reply goes out.
  ASSERT_EQ(link.replies.size(), 1u);
  EXPECT_STREQ(link.replies[0].szDest, "13000000002");
}

TEST_F(SpoolTest, ALongSpoolDrainsInTurnsAndStaysAheadOfNewMessages) {
  // Twenty more than one drain may handle, so the work has to be split over two calls whatever the
  // budget is set to.
  const int kSpooled = InboundServices::kDrainBudget + 20;
  {
    SlotHold all[kSlotCount];
    for (int i = 0; i < kSpooled; ++i) {
      // The texts m0, m1, m2 and so on carry the order of arrival, which is compared with the
      // order of the rows at the end.
      services.OnDeliver(ParsedDeliver(DeliverBody("13000000001", "m" + std::to_string(i))), i, 0);
    }
  }
  ASSERT_EQ(services.SpooledCount(), static_cast<std::size_t>(kSpooled));
  // The new message waits behind them all; the tick's drains let one budget through each.
  services.OnDeliver(ParsedDeliver(DeliverBody("13000000002", "new")), 0, 0);
  EXPECT_EQ(services.SpooledCount(), static_cast<std::size_t>(kSpooled + 1));
  EXPECT_EQ(services.DrainSpool(), InboundServices::kDrainBudget);
  // One budget is gone from budget + 20 + 1 entries, which leaves the last 20 of the spooled ones
  // and the new message.
  EXPECT_EQ(services.SpooledCount(), 21u);
  EXPECT_EQ(services.DrainSpool(), 21);
  const auto rows = Received();
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kSpooled + 1));
  for (int i = 0; i < kSpooled; ++i) ASSERT_EQ(rows[i][1], "m" + std::to_string(i));
  EXPECT_EQ(rows.back()[1], "new");
}

// Replies that take their time (a gateway slow to answer): the main loop's drain begins no new
// message after its time budget and leaves the rest, in order, to its next calls.
TEST_F(SpoolTest, TheMainLoopsDrainEndsWithinItsTimeBudget) {
  // Sleeps 200 ms for each reply before recording it like its base class, so the time of a drain
  // is governed by the number of messages it answers.
  struct SlowLink : inbound_test::RecordingLink {
    int SubmitReply(SmsReplyRecord* rec) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      return RecordingLink::SubmitReply(rec);
    }
  } slow;
  // The fixture's services are bound to the fast link, so this test needs its own object and its
  // own spool file.
  InboundServices slow_services{slow, folder.File("slow-spool.dat")};
  constexpr int kSpooled = 30;  // 6 s of replies
  {
    SlotHold all[kSlotCount];
    // The numbers run from AB1234510 to AB1234539. None of them is in the tables, but a query that
    // finds nothing is still answered, so each message costs one slow reply.
    for (int i = 0; i < kSpooled; ++i) {
      slow_services.OnDeliver(
          ParsedDeliver(DeliverBody("13000000001", "?AB12345" + std::to_string(10 + i))), i, 0);
    }
  }
  ASSERT_EQ(slow_services.SpooledCount(), static_cast<std::size_t>(kSpooled));
  int total = 0, calls = 0;
  // The limit of ten calls ends the loop if a drain stops making progress; the totals below then
  // fail instead of the test hanging.
  while (slow_services.SpooledCount() > 0 && calls < 10) {
    const auto start = std::chrono::steady_clock::now();
    const int n = slow_services.DrainSpool();
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GT(n, 0);
    // The budget is checked before a message is begun, so a drain may overrun by the message in
    // hand. The 500 ms leave room for its 200 ms reply and for the recording.
    EXPECT_LT(took, std::chrono::milliseconds(InboundServices::kDrainTimeMs + 500));
    total += n;
    ++calls;
  }
  EXPECT_EQ(total, kSpooled);
  // Handling all 30 messages in one or two calls would mean that the time budget did not cut the
  // drain short.
  EXPECT_GE(calls, 3);
  const auto rows = Received();
  ASSERT_EQ(rows.size(), static_cast<std::size_t>(kSpooled));
  // The cuts between the calls must not change the order or lose or repeat an entry.
  for (int i = 0; i < kSpooled; ++i) EXPECT_EQ(rows[i][1], "?AB12345" + std::to_string(10 + i));
  EXPECT_EQ(slow.replies.size(), static_cast<std::size_t>(kSpooled));
}

// A refusal by a reachable database is treated differently from a missing one. When slots are
// missing, later messages queue behind the spooled ones; here they overtake the refused one,
// because it might never be accepted.
TEST_F(SpoolTest, RefusedMessageStaysSpooledWithoutHoldingUpTheOthers) {
  RefuseSomeMessages();
  services.OnDeliver(ParsedDeliver(DeliverBody("13000000001", "refused one")), 1, 0);
  EXPECT_EQ(services.SpooledCount(), 1u);
  services.OnDeliver(ParsedDeliver(DeliverBody("13000000002", "?AB1234567")), 2, 0);
  services.OnDeliver(ParsedDeliver(DeliverBody("13000000003", "fine")), 3, 0);
  EXPECT_EQ(services.SpooledCount(), 1u);
  EXPECT_EQ(Received(), (std::vector<std::vector<std::string>>{{"13000000002", "?AB1234567"},
                                                               {"13000000003", "fine"}}));
  // Only the query among the later messages is answered; the refused one has caused no reply.
  EXPECT_EQ(link.replies.size(), 1u);
  // The retry is refused again: 0 handled, and the entry stays for the drain after the procedure
  // is restored.
  EXPECT_EQ(services.DrainSpool(), 0);  // the tick tries it again
  RestoreReceiveAdd();
  EXPECT_EQ(services.DrainSpool(), 1);
  EXPECT_EQ(services.SpooledCount(), 0u);
  // The refused message came first but gets the highest call_id, since it is recorded only now.
  EXPECT_EQ(Received().back(), (std::vector<std::string>{"13000000001", "refused one"}));
}

// ---- Kept before the acknowledgement --------------------------------------------------------

// The process dies at each moment after a message was kept: before its acknowledgement went
// out, after it and before the recording, and after the recording. The next start records
// every message that was not recorded yet exactly once; one whose acknowledgement could not be
// sent is never replayed (the gateway delivers it again).
TEST_F(SpoolTest, KeptMessagesAreRecordedOnceWhateverMomentTheServerIsKilledAt) {
  // The order of these values matters: the child compares with >= to decide whether it gets as far
  // as acknowledging, so a new moment has to be inserted at its place in time.
  enum class DiesAfter { kKeep, kSync, kUnacknowledged, kAcknowledgedMark, kRecording };
  const struct {
    const char* name;
    DiesAfter dies;
    std::size_t recorded;  // after the restart (same boot)
  } specs[] = {
      // Before the acknowledgement the gateway was not told the server has it: it delivers it
      // again, so the restart does not replay it.
      {"killed after the keep", DiesAfter::kKeep, 0},
      {"killed after the sync", DiesAfter::kSync, 0},
      {"acknowledgement not sent", DiesAfter::kUnacknowledged, 0},
      {"killed after the acknowledged mark, before the recording", DiesAfter::kAcknowledgedMark, 1},
      {"killed after the recording", DiesAfter::kRecording, 1},
  };
  // Numbers the spool files, so that a case does not start with the entries a case before it left
  // behind.
  int n = 0;
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.name);
    kodra_test::ResetTables();
    const std::string path = folder.File("kill-" + std::to_string(++n) + ".dat");
    const std::string body = DeliverBody("13000000001", "kept");
    // The server's part is played by a forked child, because SIGKILL runs no destructors and no
    // clean-up. What the parent finds afterwards is only what the child had already handed to the
    // system or to the database.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The child goes on on the pool's connections, which the parent leaves alone meanwhile.
      inbound_test::RecordingLink child_link;
      InboundServices doomed(child_link, path);
      // Keeps the message and returns the id by which the later steps refer to the entry. For
      // kKeep nothing more happens before the kill.
      const std::uint64_t kept = doomed.KeepDelivered(ParsedDeliver(body), 1);
      // The spool's sync thread has brought the kept line to disk by then.
      if (spec.dies == DiesAfter::kSync) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // For the last three moments. A refused acknowledgement leaves with _exit(3), which the
      // parent sees as a normal end and not as SIGKILL, so its status check fails instead of
      // taking the case for a proper kill.
      if (spec.dies >= DiesAfter::kUnacknowledged && !doomed.Acknowledging(kept)) ::_exit(3);
      // Takes the acknowledgement back, as when it could not be sent. The entry then counts like
      // one that was never acknowledged, and the restart expects no row.
      if (spec.dies == DiesAfter::kUnacknowledged) doomed.Unacknowledged(kept);
      // Records the message under its kept id before the kill. The restart must then find the one
      // row and add no second.
      if (spec.dies == DiesAfter::kRecording) doomed.OnDeliver(ParsedDeliver(body), 1, kept);
      ::raise(SIGKILL);
    }
    int status = 0;
    // The restart may begin only when the child is gone, since both use the same spool file and
    // the same pool connections.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // Plays the next start of the server on the file the killed child left.
    InboundServices restarted(link, path);
    restarted.DrainSpool();
    // The spool ends up empty in the unacknowledged cases too: those entries are dropped, not held
    // back for later.
    EXPECT_EQ(restarted.SpooledCount(), 0u);
    EXPECT_EQ(Received().size(), spec.recorded);
  }
}

// The server is killed while the recording statement waits on a database that does not answer
// (here: a table held by another transaction). The statement must not be recorded by the
// database after the process died, since the next start records the kept message again.
TEST_F(SpoolTest, AMessageIsRecordedOnceWhenTheServerIsKilledWhileItsRecordingWaits) {
  const std::string path = folder.File("doomed.dat");
  // Another session holds the table the recording writes (psql, reaching the test database
  // through the PG* variables of the test run).
  const pid_t holder = ::fork();
  ASSERT_GE(holder, 0);
  // The child becomes psql, which takes the lock and then sleeps inside the transaction, so the
  // lock stays until its session ends. If psql cannot be started, the child leaves with 127 and
  // does not run on as a second copy of the test.
  if (holder == 0) {
    ::execlp("psql", "psql", "-q", "-o", "/dev/null", "-c",
             "BEGIN; LOCK TABLE dbo.call_sms_receive_add IN EXCLUSIVE MODE; "
             "SELECT pg_sleep(60) AS kodra_holds_the_table;",
             nullptr);
    ::_exit(127);
  }
  // The alias in the holder's query serves as its mark in pg_stat_activity. The searching
  // statement contains the same text, so it has to exclude its own session.
  const char* const kHolder =
      "FROM pg_stat_activity WHERE query LIKE '%kodra_holds_the_table%' AND pid<>pg_backend_pid()";
  ASSERT_TRUE(kodra_test::WaitUntil(
      [&] { return Scalar(std::string("SELECT count(*) ") + kHolder) == "1"; }, 10000));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Built before execl replaces the process. The program gets the spool path, which the restart
    // below opens again, and a log file of its own.
    const std::string log = folder.File("doomed-log.txt");
    ::execl(KODRA_DOOMED_SERVER, KODRA_DOOMED_SERVER, path.c_str(), log.c_str(), nullptr);
    ::_exit(127);
  }
  // Finds the moment to kill: the recording has reached the server and is blocked by the holder's
  // lock. The searching session waits for no lock, so it does not count itself.
  const char* const kWaiting =
      "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type='Lock' AND query LIKE "
      "'%cp_sms_receive_add%'";
  // The outcome is only stored here and asserted after both children are ended and reaped.
  // Asserting at once would return from the test with the table still locked and two processes
  // running.
  const bool waiting = kodra_test::WaitUntil([&] { return Scalar(kWaiting) == "1"; }, 20000);
  ::kill(child, SIGKILL);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Ending the session rolls its transaction back and frees the lock without waiting for the 60
  // second sleep. psql loses its connection and exits, so the wait for it returns.
  Sql(std::string("SELECT pg_terminate_backend(pid) ") + kHolder);  // the table is free again
  ::waitpid(holder, &status, 0);
  ASSERT_TRUE(waiting) << "the recording never waited";
  // The killed server's session runs its statement to the end once the table is free.
  ASSERT_TRUE(kodra_test::WaitUntil(
      [&] {
        // Waits until no other session is still running the recording. Checking earlier could miss
        // a row that the killed server's statement was still about to write.
        return Scalar(
                   "SELECT count(*) FROM pg_stat_activity WHERE query LIKE "
                   "'%cp_sms_receive_add%' AND pid<>pg_backend_pid() AND state='active'") == "0";
      },
      10000));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  InboundServices restarted(link, path);
  // The kill came before the recording was finished, so the entry must still be in the file.
  EXPECT_EQ(restarted.SpooledCount(), 1u);
  restarted.DrainSpool();
  EXPECT_EQ(restarted.SpooledCount(), 0u);
  // A single row proves both halves: the interrupted statement left none, and the replay added
  // one.
  EXPECT_EQ(Received(), (std::vector<std::vector<std::string>>{{"13000000001", "acknowledged"}}));
}

// A message kept and being handled on the receive thread is not the main loop's: a drain that
// runs meanwhile leaves it alone, and a recording that fails leaves it to the next drain.
TEST_F(SpoolTest, AKeptMessageIsNotReplayedByADrainWhileItIsHandled) {
  const std::string body = DeliverBody("13000000001", "in hand");
  const std::uint64_t kept = services.KeepDelivered(ParsedDeliver(body), 1);
  // 0 is what the other tests pass to OnDeliver for a message that was not kept before, so a
  // successful keep has to return another value.
  ASSERT_NE(kept, 0u);
  ASSERT_TRUE(services.Acknowledging(kept));
  EXPECT_EQ(services.DrainSpool(), 0);  // the main loop's tick between keep and handling
  // The id ties this call to the kept entry, so a successful recording also removes that entry
  // from the spool.
  services.OnDeliver(ParsedDeliver(body), 1, kept);
  EXPECT_EQ(services.SpooledCount(), 0u);
  EXPECT_EQ(services.DrainSpool(), 0);
  EXPECT_EQ(Received(), (std::vector<std::vector<std::string>>{{"13000000001", "in hand"}}));

  // Recording fails: no second entry, the kept one waits for the drain.
  const std::string later = DeliverBody("13000000002", "later");
  const std::uint64_t second = services.KeepDelivered(ParsedDeliver(later), 2);
  ASSERT_TRUE(services.Acknowledging(second));
  // The connections go after the acknowledgement and before the handling. The gateway will not
  // send this message again, so the spool must still have it after the recording fails.
  DropPoolConnections();
  services.OnDeliver(ParsedDeliver(later), 2, second);
  // One and not two: the failed recording falls back on the kept entry and does not spool the text
  // anew.
  EXPECT_EQ(services.SpooledCount(), 1u);
  ASSERT_TRUE(ConnectPool());
  EXPECT_EQ(services.DrainSpool(), 1);
  EXPECT_EQ(Received().back(), (std::vector<std::string>{"13000000002", "later"}));
  EXPECT_EQ(Received().size(), 2u);
}

// ---- Texts the database cannot take as they are ---------------------------------------------

TEST_F(SpoolTest, EveryTextIsRecordedAndOnlyAWellFormedFirstCharacterIsACommand) {
  // Bytes that form no valid or mapped character are stored as "?", one per broken byte or
  // unmapped pair: AA A1 inside "hi..there" becomes a single "?". The danger is in front: 80 51 41
  // is stored as "?QA", which looks like a query, so whether a text is a command must not be
  // decided on the replaced text.
  const struct {
    const char* name;
    std::string text, recorded;  // GBK bytes
    bool answered;
  } specs[] = {
      {"plain query", "?AB1234567", "?AB1234567", true},
      {"full-width query",
       "\xA3\xBF"
       "AB1234567",
       "\xA3\xBF"
       "AB1234567",
       true},
      {"broken first byte", "\x80\x51\x41\x31\x30\x30\x30\x30\x30\x31", "?QA1000001", false},
      {"lone 0xFF first", "\xFF?AB1234567", "??AB1234567", false},
      {"lead byte before a query mark", "\x81?AB1234567", "??AB1234567", false},
      {"unmapped first character", "\xAA\xA1?AB1234567", "??AB1234567", false},
      {"unmapped inside", "hi\xAA\xA1there\xFE\xFE", "hi?there?", false},
      {"rare but mapped", "\x81\x40\xFE\x4F", "\x81\x40\xFE\x4F", false},
  };
  for (const auto& spec : specs) {
    services.OnDeliver(ParsedDeliver(DeliverBody("13000000001", spec.text)), 1, 0);
  }
  // An unmapped sender is taken too.
  services.OnDeliver(ParsedDeliver(DeliverBody("\xAA\xA1"
                                               "135",
                                               "x")),
                     1, 0);
  // None of these texts may fail in the database, or it would sit in the spool and be tried again
  // by each drain.
  EXPECT_EQ(services.SpooledCount(), 0u);
  const auto rows = Received();
  ASSERT_EQ(rows.size(), std::size(specs) + 1);
  std::size_t answered = 0;
  for (std::size_t i = 0; i < std::size(specs); ++i) {
    SCOPED_TRACE(specs[i].name);
    EXPECT_EQ(rows[i][1], specs[i].recorded);
    if (specs[i].answered) ++answered;
  }
  // The sender's unmapped pair is replaced in the same way as one in a text.
  EXPECT_EQ(rows.back(), (std::vector<std::string>{"?135", "x"}));
  // Only the two queries with a well-formed first character are answered, although most of the
  // stored texts begin with "?".
  EXPECT_EQ(link.replies.size(), answered);
}

// ---- Values reach the database as sent ---------------------------------------------------------

TEST_F(SpoolTest, BoundValuesRoundTripExactly) {
  // 253 single bytes and one two-byte character make 255 bytes, so a cut one byte early would
  // split the last character.
  const std::string k255 = std::string(253, 'y') + "\xB0\xA1";
  // Values that would change if they were pasted into SQL or read as driver syntax: quotes,
  // backslashes, ODBC escapes in braces and parameter marks. In 95 5C the second byte of one
  // character equals a backslash, which code working on single bytes could take for an escape.
  // Only white space at the ends is expected to go.
  const struct {
    const char* name;
    std::string value, stored;  // GBK bytes; stored: as every procedure gets it
  } specs[] = {
      {"quotes", "it's ''x'' '", "it's ''x'' '"},
      {"backslashes", "a\\'b\\\\", "a\\'b\\\\"},
      {"backslash before CR LF", "line\\\r\nnext\\", "line\\\r\nnext\\"},
      {"trail byte 0x5C", "\x95\x5C'\x95\x5C", "\x95\x5C'\x95\x5C"},
      {"255 bytes", k255, k255},
      {"empty", "", ""},
      {"white space at the ends", " \tpadded text\r\n ", "padded text"},
      {"call escape", "{fn x}?{?=CALL y}", "{fn x}?{?=CALL y}"},
  };
  const std::string when = NowText();
  int n = 0;
  for (const auto& spec : specs) {
    // Each case has its own sender, 131 for the first and 132 for the second, and n also serves as
    // the reference of the reply. A row that ended up under the wrong case would thus be noticed.
    ++n;
    const std::string sender = "13" + std::to_string(n);
    // Sends the same value down the three ways into the database: a received message, a message
    // carried by a confirmation, and the record of a reply.
    services.OnDeliver(ParsedDeliver(DeliverBody(sender, spec.value)), n, 0);
    services.OnTransResp(ParsedTrans(TransBody(0, 0, n, when, sender, spec.value)), n);
    EXPECT_EQ(services.DoReply(sender.c_str(), spec.value.c_str(), kReplyKindQuery, n), 1);
  }
  const auto received = Rows("SELECT p5,p6 FROM dbo.call_sms_receive_add ORDER BY call_id");
  const auto trans = Rows("SELECT p6,p7,p8 FROM dbo.call_sms_trans_set ORDER BY call_id");
  services.WaitForReplyRecords();
  const auto sent = Rows("SELECT p4,p5,p8 FROM dbo.call_sms_send_add ORDER BY call_id");
  ASSERT_EQ(received.size(), std::size(specs));
  ASSERT_EQ(trans.size(), std::size(specs));
  ASSERT_EQ(sent.size(), std::size(specs));
  for (std::size_t i = 0; i < std::size(specs); ++i) {
    SCOPED_TRACE(specs[i].name);
    const std::string sender = "13" + std::to_string(i + 1);
    EXPECT_EQ(received[i], (std::vector<std::string>{sender, specs[i].stored}));
    EXPECT_EQ(trans[i], (std::vector<std::string>{sender, specs[i].stored, when}));
    EXPECT_EQ(sent[i], (std::vector<std::string>{sender, specs[i].stored, std::to_string(i + 1)}));
  }
}

// ---- Waybill query ---------------------------------------------------------------------------

TEST_F(InboundDbTest, QueryAnswersFromEachSourceInTurn) {
  // Shared beginnings of the INSERT statements. The cases append the values and may join several
  // statements with semicolons.
  const std::string kShip =
      "INSERT INTO dbo.client_rec (irid,cnum,cdes,nstate,dadate,csign,cawb) VALUES ";
  const std::string kTrack = "INSERT INTO dbo.check_detail (irid,npos,cdate,cplace,cinfo) VALUES ";
  // The cases follow the precedence of the sources. A delivered shipment (state 3) answers with
  // its time. Otherwise the tracking entry with the highest npos is used, 3 before 1. With an air
  // waybill, an entry at 10 gives way to the consolidation, while one at 50 wins over it. Phone
  // orders and the weighing scan come in when there is no shipment.
  const struct {
    const char* name;
    std::string setup;
    std::string number;
    int result;
    // Dates and times are written without leading zeros: 2024-05-07 09:05 gives 5月7日9:5, while
    // 14:30 stays as it is.
    std::string reply;  // UTF-8
    // The irid of the shipment or the piid of the phone order that answered; 0 for a weighing scan
    // and for a number that is not found.
    int reference;
  } specs[] = {
      {"delivered with signer",
       kShip + "(7,'AB1234567','x',3,'2024-05-07 09:05:00'," + Quote(Gbk("门卫")) + ",'')",
       "AB1234567", 1, "AB1234567\n已于5月7日9:5送达。\n签收:门卫", 7},
      {"delivered, signer OK.", kShip + "(7,'AB1234567','x',3,'2024-05-07 09:05:00','OK.','')",
       "AB1234567", 1, "AB1234567\n已于5月7日9:5送达。", 7},
      {"delivered, no signer", kShip + "(7,'AB1234567','x',3,'2024-05-07 09:05:00',NULL,'')",
       "AB1234567", 1, "AB1234567\n已于5月7日9:5送达。", 7},
      {"latest tracking entry",
       kShip + "(8,'AB1234567','x',2,NULL,'',''); " + kTrack + "(8,1,'d1','p1','i1'),(8,3," +
           Quote(Gbk("5月6日 10:00")) + "," + Quote(Gbk("上海")) + "," +
           Quote(Gbk("到达分拨中心")) + ")",
       "AB1234567", 1, "AB1234567\n转运中\n5月6日 10:00\n到达分拨中心\n上海", 8},
      {"no tracking, no air waybill", kShip + "(9,'AB1234567','x',1,NULL,'',NULL)", "AB1234567", 1,
       "AB1234567\n当前状态:转运中", 9},
      {"consolidation with flight, shipped",
       kShip + "(9,'AB1234567','x',1,NULL,'','X'); " + kTrack +
           "(9,10,'d','p','i'); INSERT INTO dbo.client_rec_pack (cawb,cflightno,nstate) VALUES "
           "('X','XY123',2)",
       "AB1234567", 1, "AB1234567\n当前状态:转运中\n航班:XY123,已发运", 9},
      {"consolidation loaded, no flight",
       kShip + "(9,'AB1234567','x',0,NULL,'','X'); INSERT INTO dbo.client_rec_pack "
               "(cawb,cflightno,nstate) VALUES ('X','',1)",
       "AB1234567", 1, "AB1234567\n当前状态:收取快件,已装货", 9},
      {"consolidation state 0",
       kShip + "(9,'AB1234567','x',1,NULL,'','X'); INSERT INTO dbo.client_rec_pack "
               "(cawb,cflightno,nstate) VALUES ('X','XY9',0)",
       "AB1234567", 1, "AB1234567\n当前状态:转运中\n航班:XY9", 9},
      {"air waybill without consolidation row", kShip + "(9,'AB1234567','x',4,NULL,'','X')",
       "AB1234567", 1, "AB1234567\n当前状态:超时", 9},
      {"tracking at 50 wins over the consolidation",
       kShip + "(9,'AB1234567','x',1,NULL,'','X'); " + kTrack +
           "(9,50,'d50','p50','i50'); INSERT INTO dbo.client_rec_pack (cawb,cflightno,nstate) "
           "VALUES ('X','XY123',2)",
       "AB1234567", 1, "AB1234567\n转运中\nd50\ni50\np50", 9},
      {"state without a name", kShip + "(9,'AB1234567','x',12,NULL,'','')", "AB1234567", 1,
       "AB1234567\n当前状态:", 9},
      {"phone order delivered",
       "INSERT INTO dbo.sys_phone_rec (piid,cnum,ddate,dmdate,dsdate,csign) VALUES "
       "(41,'AB1234567','2024-05-01 08:00','2024-05-02 08:00','2024-05-07 09:05'," +
           Quote(Gbk("前台")) + ")",
       "AB1234567", 1, "AB1234567\n已于5月7日9:5送达。\n签收:前台", 41},
      {"phone order dispatching",
       "INSERT INTO dbo.sys_phone_rec (piid,cnum,ddate,dmdate,dsdate) VALUES "
       "(42,'AB1234567','2024-05-01 08:00','2024-05-02 14:30','1900-01-01')",
       "AB1234567", 1, "AB1234567\n已于5月2日14:30开始调度。", 42},
      {"phone order accepted",
       "INSERT INTO dbo.sys_phone_rec (piid,cnum,ddate) VALUES (43,'AB1234567','2024-05-01 "
       "08:07')",
       "AB1234567", 1, "AB1234567\n于5月1日8:7受理业务。", 43},
      {"weighing scan",
       "INSERT INTO dbo.client_rec_weight (cno,ddate) VALUES ('AB1234567','2024-12-31 23:59')",
       "AB1234567", 1, "AB1234567\n已于12月31日23:59称重扫描。", 0},
      {"not found", "", "AB1234567", 0, "对不起!系统中没有您查询的运单:[AB1234567]信息。", 0},
      {"lower-case number", kShip + "(7,'AB1234567','x',3,'2024-05-07 09:05:00','',''); ",
       "ab1234567", 1, "AB1234567\n已于5月7日9:5送达。", 7},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.name);
    // The cases share one waybill number, so rows left by the case before would answer in place of
    // the source under test.
    kodra_test::ResetTables();
    if (!spec.setup.empty()) Sql(spec.setup);
    const Answer a = Query(spec.number);
    EXPECT_EQ(a.result, spec.result);
    EXPECT_EQ(a.reply, spec.reply);
    EXPECT_EQ(a.reference, spec.reference);
  }
}

TEST_F(InboundDbTest, QueryReadsTheEnglishTrackingTableWithItsSuffix) {
  Sql("INSERT INTO dbo.client_rec (irid,cnum,nstate,cawb) VALUES (5,'AB1234567',2,'')");
  // This entry has the higher position, 9 against 2, so it would win if both tables were read. The
  // expected answer shows that the suffix chooses the table.
  Sql("INSERT INTO dbo.check_detail (irid,npos,cdate,cplace,cinfo) VALUES (5,9,'cn','cn','cn')");
  Sql("INSERT INTO dbo.check_detail_en (irid,npos,cdate,cplace,cinfo) VALUES "
      "(5,2,'May 6','Shanghai','Arrived'),(5,1,'May 5','Beijing','Picked up')");
  // Appended to the table name, which turns check_detail into check_detail_en.
  std::strcpy(g_szDetailSuffix, "_en");
  EXPECT_EQ(Query("AB1234567").reply, "AB1234567\n转运中\nMay 6\nArrived\nShanghai");
}

TEST_F(InboundDbTest, NotFoundTextReplacesEveryPlaceholder) {
  // Settings hold GBK bytes like the messages, so the template is converted before it is copied.
  // It contains the placeholder twice, and both places must get the number in upper case with its
  // "-" and "_" kept.
  std::strcpy(g_szNotFoundReply, Gbk("{运单号}? 无{运单号}记录").c_str());
  const Answer a = Query("zz-99_x");
  EXPECT_EQ(a.result, 0);
  EXPECT_EQ(a.reply, "ZZ-99_X? 无ZZ-99_X记录");
  EXPECT_EQ(a.reference, 0);
}

// ---- Courier sign-off ------------------------------------------------------------------------

class SignOffTest : public InboundDbTest {
 protected:
  void SetUp() override {
    InboundDbTest::SetUp();
    // The third courier has an empty phone number on purpose: a report with an empty sender must
    // not be matched to him.
    Sql("INSERT INTO dbo.man_main (mcname,mcsmphone) VALUES (" + Quote(Gbk("张三")) +
        ",'13800000001'),(" + Quote(Gbk("李四")) + ",'13800000002'),(" + Quote(Gbk("王五")) +
        ",'')");
    AddShipment(21, "AB1234567", "张三", 1, "13900000009");
  }
  // The old signer and the date in 2000 are marks: a report that is accepted replaces them, and
  // one that is refused must leave them.
  static void AddShipment(int irid, const std::string& cnum, const std::string& courier, int nstate,
                          const std::string& sms) {
    Sql("INSERT INTO dbo.client_rec (irid,cnum,cdes,cbearer,nstate,csmsnumber,csign,dadate,"
        "creserve) VALUES (" +
        std::to_string(irid) + "," + Quote(cnum) + "," + Quote(Gbk("北京")) + "," +
        Quote(Gbk(courier)) + "," + std::to_string(nstate) + "," + Quote(sms) +
        ",'old','2000-01-01 00:00:00','')");
  }
  // nstate, csign, creserve and dadate of a shipment, as UTF-8 texts.
  static std::vector<std::string> Row(int irid) {
    // The date is formatted by the database so that MonthDayTime can cut it at fixed positions.
    // at(0) throws when the shipment does not exist, which is clearer than an empty result.
    auto rows = Rows(
        "SELECT nstate,csign,creserve,to_char(dadate,'YYYY.MM.DD HH24:MI:SS') FROM "
        "dbo.client_rec WHERE irid=" +
        std::to_string(irid));
    std::vector<std::string> r;
    for (auto& v : rows.at(0)) r.push_back(Utf8(v));
    return r;
  }
  // Hides the function of the same name above within this class. It uses the dotted form that Row
  // returns for dadate, so MonthDayTime can read both.
  static std::string NowText() {
    const std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y.%m.%d %H:%M:%S", &tm);
    return buf;
  }
  // "5月7日9:5" for a dadate text "2024.05.07 09:05:00".
  static std::string MonthDayTime(const std::string& d) {
    // std::stoi drops the leading zeros, as the replies do.
    return std::to_string(std::stoi(d.substr(5, 2))) + "月" +
           std::to_string(std::stoi(d.substr(8, 2))) + "日" +
           std::to_string(std::stoi(d.substr(11, 2))) + ":" +
           std::to_string(std::stoi(d.substr(14, 2)));
  }
};

TEST_F(SignOffTest, SignerOrExceptionKeywordUpdatesTheShipmentAndTellsTheCustomer) {
  // An exception keyword sets a state of its own and leaves the signer empty; any other word is
  // taken as the signer and sets state 3. The whole word has to match: 其它异常 is a keyword, while
  // 其他异常 is stored as a name.
  const struct {
    std::string rest;  // UTF-8
    std::string state, signer;
    bool exception;
  } specs[] = {
      {"AB1234567=门卫", "3", "门卫", false},
      {"ab1234567=退件", "8", "", true},
      {"AB1234567=地址错误", "6", "", true},
      {"AB1234567=快件丢失", "7", "", true},
      {"AB1234567=销毁", "10", "", true},
      {"AB1234567=异常", "9", "", true},
      {"AB1234567=其它异常", "9", "", true},
      {"AB1234567=其他异常", "3", "其他异常", false},  // a different character: a name
      {"AB1234567=a=b", "3", "a=b", false},
      {"AB1234567=王<b>x</b>  二", "3", "王 x 二", false},  // cleaned before use
      {"AB1234567=O'Neil--", "3", "O'Neil--", false},
      {"AB1234567=a\\'b\\", "3", "a\\'b\\", false},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.rest);
    kodra_test::ResetTables();
    // ResetTables has removed the couriers and the shipment, so the fixture's set-up is run again
    // for each case.
    SetUp();
    // The minute may change during the call. The time is therefore taken on both sides of it, and
    // an exception reply may carry either.
    const std::string before = MonthDayTime(NowText());
    const Outcome o = SignOff(Gbk(spec.rest), "13800000001");
    const std::string after = MonthDayTime(NowText());
    ASSERT_EQ(o.result, 1);
    const auto row = Row(21);
    EXPECT_EQ(row[0], spec.state);
    EXPECT_EQ(row[1], spec.signer);
    EXPECT_EQ(row[2], spec.exception ? "异常短信" : "");
    if (spec.exception) {
      // An exception is no delivery, so the stored date becomes 1900, the value for none, and
      // cannot be used to check the time in the reply.
      EXPECT_EQ(row[3], "1900.01.01 00:00:00");
    } else {
      EXPECT_NE(row[3].substr(0, 4), "2000");  // the time of the sign-off
    }
    // The reply carries the time of the report: the stored one, or for an exception (which
    // stores 1900.1.1) the local time around the call.
    const std::string word =
        spec.exception ? spec.rest.substr(spec.rest.find('=') + 1) : spec.signer;
    // For a 退件 reported on 7 May at 09:05 this gives 您发往北京快件AB1234567, a line break and
    // 于5月7日9:5派件时异常:退件.
    auto expected = [&](const std::string& when) {
      return "您发往北京快件AB1234567\n" + std::string(spec.exception ? "于" : "已于") + when +
             (spec.exception ? "派件时异常:" : "签收:") + word;
    };
    if (spec.exception) {
      EXPECT_TRUE(o.reply == expected(before) || o.reply == expected(after)) << o.reply;
    } else {
      EXPECT_EQ(o.reply, expected(MonthDayTime(row[3])));
    }
    EXPECT_EQ(o.dest, "13900000009");  // the customer, not the courier
    EXPECT_EQ(o.reference, 21);
  }
}

TEST_F(SignOffTest, MalformedForeignOrLateReportsChangeNothing) {
  // Three shipments for the border cases: a number of 7 bytes, the shortest accepted here; one
  // already delivered; and one whose courier has no phone number.
  AddShipment(22, "AB12345", "张三", 0, "13900000009");
  AddShipment(23, "AB123456", "张三", 3, "13900000009");
  AddShipment(24, "CD1234567", "王五", 1, "13900000009");
  const struct {
    std::string rest, sender;
    int irid;  // the shipment that must stay as it was
  } specs[] = {
      {"AB1234=门卫", "13800000001", 21},  // number of 6 bytes
      {"AB1234567=", "13800000001", 21},
      {"AB1234567", "13800000001", 21},
      {"AB1234567=" + std::string(31, 'w'), "13800000001", 21},
      {std::string(31, 'A') + "=x", "13800000001", 21},
      {"AB1234567=门卫", "13800000002", 21},  // another courier's phone
      {"AB1234567=门卫", "13800000009", 21},  // nobody's phone
      {"AB1234567=门卫", "13800000001' OR ''='", 21},
      {"AB123456=门卫", "13800000001", 23},  // already delivered
      {"CD1234567=门卫", "", 24},            // empty sender: nobody's number
      {"CD1234567=门卫", "   ", 24},
      {"AB1234567=<b></b>", "13800000001", 21},  // a word the clean-up empties
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.rest + " from " + spec.sender);
    // The row is compared with its state before the call and not with fixed values, because the
    // cases refer to different shipments.
    const auto before = Row(spec.irid);
    const Outcome o = SignOff(Gbk(spec.rest), spec.sender);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(o.reply, "");
    EXPECT_EQ(Row(spec.irid), before);
  }
  // A 7-byte number is accepted.
  EXPECT_EQ(SignOff(Gbk("AB12345=门卫"), "13800000001").result, 1);
  EXPECT_EQ(Row(22)[0], "3");
}

// The result says whether there is a reply to send, not whether the report was accepted: here it
// is 0 although the shipment is signed.
TEST_F(SignOffTest, CustomerNumberThatIsNoPhoneGetsTheUpdateButNoReply) {
  AddShipment(25, "EF1234567", "张三", 1, "wechat-id");
  const Outcome o = SignOff(Gbk("EF1234567=门卫"), "13800000001");
  EXPECT_EQ(o.result, 0);
  EXPECT_EQ(Row(25)[0], "3");
  EXPECT_EQ(Row(25)[1], "门卫");
}

// ---- Phone-order commands --------------------------------------------------------------------

class PhoneCommandTest : public InboundDbTest {
 protected:
  void SetUp() override {
    InboundDbTest::SetUp();
    Sql("INSERT INTO dbo.man_main (mcname,mcsmphone) VALUES (" + Quote(Gbk("张三")) +
        ",'13800000001'),(" + Quote(Gbk("李四")) + ",'13800000002')");
  }
  // An order: id, courier who took it (cref), courier who delivers it (cbearer), npub.
  static void AddOrder(long piid, const std::string& cref, const std::string& cbearer, int npub,
                       const std::string& extra_cols = "", const std::string& extra_vals = "") {
    // The waybill number is derived from the id, so order 345 has OLD345. dtdate starts as NULL so
    // that the first action shows, and iidref 0 stands for no related record.
    Sql("INSERT INTO dbo.sys_phone_rec (piid,cnum,cdes,csmsnumber,cdman,cref,cbearer,npub,ddate,"
        "dtdate,cmemo,iidref" +
        extra_cols + ") VALUES (" + std::to_string(piid) + ",'OLD" + std::to_string(piid) + "'," +
        Quote(Gbk("北京")) + ",'13900000009'," + Quote(Gbk("赵六")) + "," + Quote(Gbk(cref)) + "," +
        Quote(Gbk(cbearer)) + "," + std::to_string(npub) +
        ",'2024-05-07 09:05:00',NULL,'old memo',0" + extra_vals + ")");
  }
  static std::vector<std::string> Order(long piid) {
    auto rows = Rows(
        "SELECT npub,cnum,ISNULL(csign,''),CASE WHEN dsdate IS NULL THEN 'f' ELSE "
        "'t' END,CASE WHEN dtdate IS NULL THEN 'f' ELSE 't' END,cmemo FROM dbo.sys_phone_rec WHERE "
        "piid=" +
        std::to_string(piid));
    std::vector<std::string> r;
    for (auto& v : rows.at(0)) r.push_back(Utf8(v));
    return r;
  }
  static std::string Npub(long piid) {
    return Scalar("SELECT npub FROM dbo.sys_phone_rec WHERE piid=" + std::to_string(piid));
  }
};

TEST_F(PhoneCommandTest, ShortNumberLooksInTheBlockAroundThePhoneBase) {
  // Ids come in blocks of 100000. With base 12 the short number 345 means 1200345, and also
  // 1300345 in the next block or 1100345 in the one before. The highest id that belongs to the
  // sender is taken. With base 0 that is 100345 rather than 345, while 200345 lies beyond the next
  // block and is left alone.
  const struct {
    int base;
    std::vector<long> mine, others;
    long expect;  // the order that takes the result
  } specs[] = {
      {12, {1100345, 1200345}, {1300345}, 1200345},
      {12, {1100345, 1300345}, {}, 1300345},
      {12, {1100345, 1000345}, {}, 1100345},
      {0, {345, 100345, 200345}, {}, 100345},
      {0, {345}, {100345}, 345},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.base);
    kodra_test::ResetTables();
    SetUp();
    for (long id : spec.mine) AddOrder(id, "张三", "李四", 10);
    for (long id : spec.others) AddOrder(id, "李四", "张三", 10);
    // Set by hand and not by RefreshPhoneBase, which would derive it from the orders just added.
    services.m_nPhoneBase = spec.base;
    const Outcome o = Phone("#345=1", "13800000001");
    EXPECT_EQ(o.result, 0);  // a result without signing sends nothing
    // Exactly one order may change, from 10 to 20; the sender's orders in the other blocks keep
    // their state.
    for (long id : spec.mine) EXPECT_EQ(Npub(id), id == spec.expect ? "20" : "10") << id;
    for (long id : spec.others) EXPECT_EQ(Npub(id), "10") << id;
  }
}

TEST_F(PhoneCommandTest, UpdatesFollowTheCommand) {
  // The result moves the tens of npub and keeps its last digit: result 1 turns 10 into 20 and 11
  // into 21, result 0 turns 11 into 31. A signer counts as result 1 and also sets the signing
  // date. A new waybill number is stored as typed, whereas one used to find the order is
  // upper-cased first.
  const struct {
    std::string name, rest;  // rest in UTF-8
    int npub_before;
    std::vector<std::string> after;  // npub, cnum, csign, dsdate set, dtdate set, cmemo
  } specs[] = {
      {"result 1", "#345=1", 10, {"20", "OLD345", "", "f", "t", "old memo"}},
      {"result 0", "#345=0", 11, {"31", "OLD345", "", "f", "t", "old memo"}},
      {"waybill as typed", "#345*ab12345678", 10, {"10", "ab12345678", "", "f", "t", "old memo"}},
      {"memo in front", "#345@到付", 10, {"10", "OLD345", "", "f", "t", "到付\r\nold memo"}},
      {"everything", "#345*AB99999=1@x'y", 11, {"21", "AB99999", "", "f", "t", "x'y\r\nold memo"}},
      {"memo with a backslash before CR LF",
       "#345@a\\\r\nb'",
       10,
       {"10", "OLD345", "", "f", "t", "a\\\r\nb'\r\nold memo"}},
      {"by waybill, upper-cased", "*old345=0", 11, {"31", "OLD345", "", "f", "t", "old memo"}},
      {"signer", "#345=前台", 10, {"20", "OLD345", "前台", "t", "t", "old memo"}},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.name);
    kodra_test::ResetTables();
    SetUp();
    // cref and cbearer both name the sender, so either column finds the order.
    AddOrder(345, "张三", "张三", spec.npub_before);
    Phone(Gbk(spec.rest), "13800000001");
    EXPECT_EQ(Order(345), spec.after);
  }
}

TEST_F(PhoneCommandTest, CourierColumnDependsOnTheFormAndTheWord) {
  // Order 345 was taken by 张三 (cref) and is delivered by 李四 (cbearer).
  const struct {
    std::string rest, sender, npub;
  } specs[] = {
      {"#345=1", "13800000001", "20"},  // result by short number: cref
      {"#345=1", "13800000002", "10"},
      {"#345=前台", "13800000002", "20"},  // a signer: cbearer
      {"#345=前台", "13800000001", "10"},
      {"*OLD345=1", "13800000002", "20"},  // by waybill: cbearer
      {"*OLD345=1", "13800000001", "10"},
      {"#345@m", "13800000001", "10"},  // no result: cref (memo stored)
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.rest + " from " + spec.sender);
    kodra_test::ResetTables();
    SetUp();
    AddOrder(345, "张三", "李四", 10);
    Phone(Gbk(spec.rest), spec.sender);
    EXPECT_EQ(Npub(345), spec.npub);
  }
  // Looks at the order of the last case. Its npub of 10 is also what a refused command leaves, so
  // the memo is what proves that this one was carried out.
  EXPECT_EQ(Order(345)[5], "m\r\nold memo");
}

TEST_F(PhoneCommandTest, RefusedCommandsChangeNothing) {
  // Commands without an action, with a malformed or unknown number, for an order that already has
  // a result, or from a sender who is not its courier.
  const struct {
    std::string rest, sender;
    int npub;
  } specs[] = {
      {"#345", "13800000001", 10},
      {"#x=1", "13800000001", 10},
      {"*abc=1", "13800000001", 10},
      {"*OLD345", "13800000001", 10},
      {"#345=1", "13800000001", 20},  // already answered
      {"#345=1", "13800000002", 10},  // not his order
      {"#345=1", "", 10},             // empty sender
      {"#345=1", "' OR 1=1 --", 10},
      {"#99999999=1", "13800000001", 10},  // no such order
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.rest + " from " + spec.sender);
    kodra_test::ResetTables();
    SetUp();
    // The first courier is put into both columns, so a refusal of his commands cannot come from
    // the choice of the column.
    AddOrder(345, "张三", "张三", spec.npub);
    const auto before = Order(345);
    const Outcome o = Phone(Gbk(spec.rest), spec.sender);
    EXPECT_EQ(o.result, 0);
    EXPECT_EQ(Order(345), before);
  }
  EXPECT_EQ(Scalar("SELECT count(*) FROM dbo.call_phone_memory_update"), "0");
}

TEST_F(PhoneCommandTest, FirstActionTimeIsSetOnlyOnce) {
  AddOrder(345, "张三", "张三", 10);
  // A time that was set earlier must survive the next command, which would otherwise fill in the
  // current one.
  Sql("UPDATE dbo.sys_phone_rec SET dtdate='2024-01-02 03:04:05' WHERE piid=345");
  Phone("#345@a", "13800000001");
  EXPECT_EQ(Scalar("SELECT to_char(dtdate,'YYYY-MM-DD HH24:MI:SS') FROM dbo.sys_phone_rec"),
            "2024-01-02 03:04:05");
}

TEST_F(PhoneCommandTest, MemoReachesAnOrderWithoutStoredMemo) {
  AddOrder(345, "张三", "张三", 10);
  // In SQL, text joined with NULL gives NULL, which would lose the new memo. The line break after
  // the new text is still expected, with nothing behind it.
  Sql("UPDATE dbo.sys_phone_rec SET cmemo=NULL WHERE piid=345");
  Phone(Gbk("#345@到付"), "13800000001");
  EXPECT_EQ(Order(345)[5], "到付\r\n");
}

TEST_F(PhoneCommandTest, RelatedRecordIsUpdatedOnlyWhenThereIsOne) {
  AddOrder(345, "张三", "张三", 10);
  AddOrder(346, "张三", "张三", 10);
  // Order 345 keeps iidref 0. Both orders get the same command, so the related record is the only
  // difference between them, and the update is called with the order's own id, 346, not with 77.
  Sql("UPDATE dbo.sys_phone_rec SET iidref=77 WHERE piid=346");
  Phone("#345=1", "13800000001");
  Phone("#346=1", "13800000001");
  EXPECT_EQ(Rows("SELECT p1 FROM dbo.call_phone_memory_update"),
            (std::vector<std::vector<std::string>>{{"346"}}));
}

TEST_F(PhoneCommandTest, SignedOrderTellsTheCustomerWithTheTemplateOrTheShortForm) {
  const std::string kLongName(30, 'm');
  const std::string kLongWord(30, 'w');
  // Filled in, this becomes 6 + 30 + 30 + 70 = 136 characters, which is too long, so the short
  // form is sent. The last case comes to 2 + 100 = 102 characters and keeps its template.
  const std::string kLong = "{运单号}{收件人}{签收人}" + std::string(70, 'x');  // 94 bytes
  const struct {
    // In the short form a long destination is cut to two characters and "*", so 北京市朝阳区 becomes
    // 北京*, while 北京市 is kept whole.
    std::string name, tmpl, cdes, cdman, word, reply;  // UTF-8; empty tmpl: the built-in one
  } specs[] = {
      {"built-in template", "", "北京", "赵六", "前台",
       "OLD345\n受理:5月7日9点5分\n收件:赵六\n签收:前台"},
      {"three segments: short form", kLong, "北京市朝阳区", kLongName, kLongWord,
       "您发往北京*" + kLongName + "的快件OLD345已签收:" + kLongWord},
      {"short form keeps a short destination", kLong, "北京市", kLongName, kLongWord,
       "您发往北京市" + kLongName + "的快件OLD345已签收:" + kLongWord},
      {"two segments stay", "{签收人}" + std::string(100, 'y'), "北京", "赵六", "门卫",
       "门卫" + std::string(100, 'y')},
  };
  for (const auto& spec : specs) {
    SCOPED_TRACE(spec.name);
    kodra_test::ResetTables();
    // Also resets the settings, so a case with an empty template gets the built-in text and not
    // the template of the case before.
    SetUp();
    if (!spec.tmpl.empty()) {
      const std::string t = Gbk(spec.tmpl);
      // strcpy checks no length, so a template that does not fit the setting's buffer has to stop
      // the test here.
      ASSERT_LT(t.size(), sizeof g_szQueryReply);
      std::strcpy(g_szQueryReply, t.c_str());
    }
    // The sender is the delivering courier (cbearer), the column that counts when a signer is
    // reported.
    AddOrder(345, "李四", "张三", 11);
    Sql("UPDATE dbo.sys_phone_rec SET cdes=" + Quote(Gbk(spec.cdes)) +
        ",cdman=" + Quote(Gbk(spec.cdman)));
    const Outcome o = Phone(Gbk("#345=" + spec.word), "13800000001");
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.reply, spec.reply);
    EXPECT_EQ(o.dest, "13900000009");
    EXPECT_EQ(o.reference, 345);
    EXPECT_EQ(Order(345)[0], "21");
  }
}

TEST_F(PhoneCommandTest, SignedOrderWithoutPhoneNumberIsNotAnswered) {
  AddOrder(345, "张三", "张三", 10);
  // The signature is stored all the same; only the reply is dropped, because there is no number to
  // send it to.
  Sql("UPDATE dbo.sys_phone_rec SET csmsnumber='n/a'");
  EXPECT_EQ(Phone(Gbk("#345=前台"), "13800000001").result, 0);
  EXPECT_EQ(Order(345)[2], "前台");
}

TEST_F(PhoneCommandTest, PhoneBaseIsTheHighestOrderIdInBlocks) {
  // Starts from a wrong value to show that an empty table sets the base to 0 and does not leave
  // the old one.
  services.m_nPhoneBase = 7;
  EXPECT_EQ(services.RefreshPhoneBase(), 1);
  EXPECT_EQ(services.m_nPhoneBase.load(), 0);
  AddOrder(1234567, "张三", "张三", 10);
  // Added last but with the lower id. The base comes from the highest: 1234567 / 100000 gives 12
  // in whole numbers, where 99999 would give 0.
  AddOrder(99999, "张三", "张三", 10);
  EXPECT_EQ(services.RefreshPhoneBase(), 1);
  EXPECT_EQ(services.m_nPhoneBase.load(), 12);
}

}  // namespace
