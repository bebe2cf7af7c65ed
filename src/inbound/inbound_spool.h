// The inbound spool: a file that keeps every received message until it has been recorded in the
// database, and every gateway confirmation whose recording failed because the database was
// away, so that none is lost while the database is away or the server is killed or restarted.
// The link keeps each SMS_DELIVER here as soon as its frame is read (Keep: written, not synced)
// and, when its turn comes, marks it just before it writes the acknowledgement
// (MarkAcknowledged, which first waits until the kept line is on disk); the inbound services
// append the other messages and the confirmations before they give up their handling, and take
// an entry out only after its recording procedure succeeded (or, for a message never
// acknowledged, once the link says so).
//
// A thread of the spool's own makes the written lines durable (group commit): while lines wait
// for it, it takes a duplicate of the file's descriptor, syncs that (fdatasync) without holding
// the spool's lock and then says how far the file is on disk, so that writing never waits behind
// a sync; the lines written meanwhile go with its next sync. Append and MarkAcknowledged wait for
// it (normally the line is on disk already by then); a file written anew (below) is on disk as a
// whole.
//
// File format (one line per entry, plain ASCII, appended):
//   B <boot> <crc>
//   M <id> <kind> <received_at> <code> <number> <siid> <time> <sender> <text> <crc>
//   K <id> <crc>
//   D <id> <crc>
// A "B" line is the first line of every file begun (the first line written into an empty or new
// file, and every file written anew): the identity of the system boot that began it (the
// kernel's boot_id; no "B" line when the system does not give one). An "M" line keeps an entry:
// its spool id (decimal, increasing), the kind ("D" SMS_DELIVER, "U" SMS_DELIVER kept before its
// acknowledgement, "T" SMS_TRANS_RESP carrying a message, "C" SMS_TRANS_RESP confirming a notice
// without a message, "A" an SMS_TRANS_RESP's message already recorded, still to be answered), the
// local time it was received (seconds since the epoch), the code byte or status, the message
// number, the siid, and the received-time field, sender and text as received, each in
// lower-case hexadecimal ("-" when empty; always "-" for a "C" entry). A "K" line says that the
// "U" entry with that id is acknowledged: it is then a "D" entry. A "D" line says that the entry
// with that id is done: recorded, or a message whose acknowledgement never reached the gateway
// (which delivers it again), never to be replayed. "M" lines of the kinds other than "U" are on
// disk before Append returns, a "U" line before MarkAcknowledged returns; "K" and "D" lines get
// no sync of their own: they reach the disk with the next synced line or the kernel's
// write-back, so a killed process loses none.
//
// When the file is read, a "U" entry with neither "K" nor "D" line is a message the process
// died before acknowledging: when the last "B" line before it names the running system's boot,
// it is dropped (the gateway delivers it again); when it names another boot or the file has no
// "B" line, the system itself may have stopped and lost a "K" line that was not on disk yet, so
// it is kept as a "D" entry and replayed. Only a crash of the whole system, or a kill between a
// "K" line and the acknowledgement's send, may thus record a message twice; none is ever lost. Files written before the "B", "U" and "K" lines, and before
// the "C" and "A" kinds, existed read unchanged. <crc> is the CRC-32 (zlib) of the line before
// its last space, as eight hexadecimal digits. A line that is cut short (a crash during the
// write), fails its checksum or does not parse is dropped when the file is read; the file is
// then written anew without it (and without the dropped "U" entries), so a torn last line never
// swallows the next one; a file begun in another boot is written anew too. The file is emptied
// when nothing is kept any more and CompactIfDone is called (the main loop's drain does on every
// tick) or 1024 entries are done; with entries still kept, 1024 done ones have it written anew
// (temporary file, fsync, rename, fsync of the folder; an acknowledged "U" entry is written as
// "D", one not acknowledged yet as "U"); a file with only done entries is emptied on the next
// start.
//
// Public interface. Safe to call from any thread: every operation holds the spool's mutex (never
// during the sync thread's fdatasync). A file that cannot be written or synced keeps the entries
// in memory (they are still handled while the process runs) and is said once on standard error
// and in the service log, until a later write works again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <thread>

#include "util/thread_annotations.h"

// A received message, or a confirmation, as it came in its frame.
struct SpooledMessage {
  // 'D' SMS_DELIVER, 'T' SMS_TRANS_RESP with a message, 'C' confirmation only, 'A' a 'T' whose
  // message has been recorded and waits to be answered
  char kind = 'D';
  std::int64_t received_at = 0;  // when the link received it (local clock, seconds since epoch)
  unsigned code = 0;             // SMS_DELIVER: code byte; SMS_TRANS_RESP: status
  std::uint32_t number = 0;      // SMS_DELIVER: number; SMS_TRANS_RESP: message number
  std::uint32_t siid = 0;        // SMS_TRANS_RESP only
  std::string received_time;     // SMS_TRANS_RESP: the time field (at most 20 bytes)
  std::string sender;            // at most 24 bytes
  std::string text;              // at most 1000 bytes
};

// The file name of the spool, kept in the folder of the service log.
inline constexpr char kSpoolFileName[] = "KodraMessageSpool.dat";

// The spool path beside the log file `log_path` ("<log folder>/KodraMessageSpool.dat"; the
// current folder when the log path has none).
std::string SpoolPathBesideLog(const char* log_path);

// The number of messages the spool file at `path` keeps (received, not yet recorded; an
// SMS_DELIVER kept before its acknowledgement counts too), read without locking, creating or
// rewriting anything, so that it may run beside the server that owns the file (kodra-smsd
// --queue). Damaged lines count as nothing; a missing file keeps none; -1 when the file exists
// but cannot be read.
long CountSpooledMessages(const std::string& path);

// The identity of the running system's boot (/proc/sys/kernel/random/boot_id, read once), or ""
// when it cannot be read.
std::string SystemBootId();

class InboundSpool {
 public:
  // Reads the messages the file at `path` keeps (a missing file keeps none). Nothing is
  // created until the first append. `boot_id` names the running system's boot for the "B"
  // lines ("" or a malformed one: none).
  explicit InboundSpool(std::string path, std::string boot_id = SystemBootId());
  ~InboundSpool();  // ends the sync thread
  InboundSpool(const InboundSpool&) = delete;
  InboundSpool& operator=(const InboundSpool&) = delete;

  // Keeps `message` behind every kept one and returns its id. The line is on disk (fdatasync)
  // when this returns true; false: kept in memory only (the failure has been said).
  bool Append(const SpooledMessage& message, std::uint64_t* id = nullptr) EXCLUDES(mu_);

  // Keeps the SMS_DELIVER `message` (not acknowledged yet) as Append does, but in hand and
  // without waiting: its "U" line is written and left to the sync thread, and Next does not
  // return it until it is Released. Returns its id (never 0; a file that cannot be written
  // keeps it in memory, and MarkAcknowledged then says false).
  std::uint64_t Keep(const SpooledMessage& message) EXCLUDES(mu_);
  // The kept entry `id` is about to be acknowledged: waits until its line is on disk (after a
  // failed write or sync, the file is written anew for it), then appends its "K" line (not
  // synced of its own). True when its line is on disk and the mark written; false when the
  // file could not be written or synced (kept in memory; said once).
  bool MarkAcknowledged(std::uint64_t id) EXCLUDES(mu_);
  // The entry `id`, kept in hand, is left to whoever walks the spool with Next.
  void Release(std::uint64_t id) EXCLUDES(mu_);

  // The first kept entry not in hand with an id above `after` (0: the first of all), in
  // arrival order.
  bool Next(std::uint64_t after, std::uint64_t* id, SpooledMessage* message) const EXCLUDES(mu_);

  // Takes the entry `id` out (recorded, or never to be replayed): a "D" line, not synced of its
  // own (see above), or an emptied file when it was the last. False when the file could not be
  // written (it stays out in memory; the next start would replay it).
  bool MarkDone(std::uint64_t id) EXCLUDES(mu_);

  // Empties the file when every entry in it is done (cheap: one truncation of the open file).
  void CompactIfDone() EXCLUDES(mu_);

  std::size_t size() const EXCLUDES(mu_);
  bool empty() const { return size() == 0; }
  const std::string& path() const { return path_; }

 private:
  struct Entry {
    std::uint64_t id;
    SpooledMessage message;
    bool in_hand = false;         // kept by Keep and not Released yet
    bool unacknowledged = false;  // kept by Keep, no "K" line yet (written as "U")
    std::uint64_t line = 0;       // the place of its line among the lines written (0: on disk)
  };
  void Load() REQUIRES(mu_);
  Entry* Find(std::uint64_t id) REQUIRES(mu_);
  // Writes the kept messages as a new file (temporary file, fsync, rename, fsync of the folder),
  // which makes every line written so far durable.
  bool Rewrite() REQUIRES(mu_);
  bool OpenForAppend() REQUIRES(mu_);
  // Appends `line` (behind the "B" line in a file just begun) as the next of the lines written;
  // with `durable`, the sync thread is asked to bring it to disk.
  // `*place`, when given, is its place among the lines written.
  bool WriteLine(const std::string& line, bool durable, std::uint64_t* place = nullptr)
      REQUIRES(mu_);
  // The written line `line` must reach the disk: the sync thread (started with the first) is
  // woken for it.
  void AskSync(std::uint64_t line) REQUIRES(mu_);
  // Waits until the lines written up to `line` are on disk (a failed write or sync: the file is
  // written anew). False when that cannot be done.
  bool WaitDurable(std::uint64_t line) REQUIRES(mu_);
  // The sync thread: syncs a duplicate of the descriptor while lines wait to be durable.
  void SyncLoop() EXCLUDES(mu_);
  // Everything written so far is on disk (a file written anew, or emptied).
  void AllDurable() REQUIRES(mu_);
  // A write or sync failed: the file is to be written anew, and the waiters see it.
  void FileFailed() REQUIRES(mu_);
  // Truncates the open file to nothing; false when it cannot (then nothing changed).
  bool EmptyInPlace() REQUIRES(mu_);
  void Failed(const char* what, int err) REQUIRES(mu_);
  void Worked() REQUIRES(mu_) { failure_said_ = false; }

  const std::string path_;
  const std::string boot_;  // the running boot for "B" lines, or "" for none
  mutable Mutex mu_;
  CondVar sync_wanted_;  // the sync thread waits for lines to sync or for the end
  CondVar sync_done_;    // waiters for durability: a sync ended, or the file was written anew
  std::deque<Entry> entries_ GUARDED_BY(mu_);
  std::uint64_t next_id_ GUARDED_BY(mu_) = 1;
  int fd_ GUARDED_BY(mu_) = -1;
  bool begun_ GUARDED_BY(mu_) = false;          // the open file has lines (its "B" line first)
  std::size_t done_lines_ GUARDED_BY(mu_) = 0;  // "D" lines in the file
  bool needs_rewrite_ GUARDED_BY(mu_) = false;  // a failed or torn write: rewrite before appending
  std::uint64_t written_ GUARDED_BY(mu_) = 0;   // lines written (their places: 1, 2, ...)
  std::uint64_t wanted_ GUARDED_BY(mu_) = 0;    // the last written line that must reach the disk
  std::uint64_t durable_ GUARDED_BY(mu_) = 0;   // the lines up to this place are on disk
  // Changes with every file written anew, emptied or failed: a sync that began before it does
  // not say what is durable.
  std::uint64_t file_round_ GUARDED_BY(mu_) = 0;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread syncer_ GUARDED_BY(mu_);  // started with the first line to sync
  bool failure_said_ GUARDED_BY(mu_) = false;
};
