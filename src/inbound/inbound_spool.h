// The inbound spool: a file that keeps every received message until it has been recorded in the
// database, and every gateway confirmation whose recording failed because the database was
// away, so that none is lost while the database is away or the server is killed or restarted.
// The link keeps each SMS_DELIVER here before it is acknowledged (Keep, then one Sync for the
// frames read together); the inbound services append the other messages and the confirmations
// before they give up their handling, and take an entry out only after its recording procedure
// succeeded (or, for a message never acknowledged, once the link says so).
//
// File format (one line per entry, plain ASCII, appended; "M" lines flushed to disk with
// fdatasync before Append or Sync returns):
//   M <id> <kind> <received_at> <code> <number> <siid> <time> <sender> <text> <crc>
//   D <id> <crc>
// An "M" line keeps an entry: its spool id (decimal, increasing), the kind ("D" SMS_DELIVER,
// "T" SMS_TRANS_RESP carrying a message, "C" SMS_TRANS_RESP confirming a notice without a
// message, "A" an SMS_TRANS_RESP's message already recorded, still to be answered), the local
// time it was received (seconds since the epoch), the code byte or status,
// the message number, the siid, and the received-time field, sender and text as received, each
// in lower-case hexadecimal ("-" when empty; always "-" for a "C" entry). A "D" line says that
// the entry with that id is done: recorded, or a message whose acknowledgement never reached
// the gateway (which delivers it again), never to be replayed. "D" lines get no sync of their
// own: they reach the disk with the next synced line or the kernel's write-back, so a killed
// process loses none; only a crash of the whole system before that may record a message twice,
// never lose one. Files written before the "C" and "A" kinds existed read unchanged. <crc> is
// the CRC-32 (zlib) of the line before its last space, as eight hexadecimal digits. A line that is
// cut short (a crash during the write), fails its checksum or does not parse is dropped when the
// file is read; the file is then written anew without it, so a torn last line never swallows the
// next one. The file is emptied when nothing is kept any more and CompactIfDone is called (the
// main loop's drain does on every tick) or 1024 entries are done; with entries still kept,
// 1024 done ones have it written anew (temporary file, fsync, rename, fsync of the folder); a
// file with only done entries is emptied on the next start.
//
// Public interface. Safe to call from any thread: every operation holds the spool's mutex. A
// file that cannot be written keeps the entries in memory (they are still handled while the
// process runs) and is said once on standard error and in the service log, until a later
// write works again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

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

// The number of messages the spool file at `path` keeps (received, not yet recorded), read
// without locking, creating or rewriting anything, so that it may run beside the server that
// owns the file (kodra-smsd --queue). Damaged lines count as nothing; a missing file keeps
// none; -1 when the file exists but cannot be read.
long CountSpooledMessages(const std::string& path);

class InboundSpool {
 public:
  // Reads the messages the file at `path` keeps (a missing file keeps none). Nothing is
  // created until the first append.
  explicit InboundSpool(std::string path);
  ~InboundSpool();
  InboundSpool(const InboundSpool&) = delete;
  InboundSpool& operator=(const InboundSpool&) = delete;

  // Keeps `message` behind every kept one and returns its id. The line is on disk (fdatasync)
  // when this returns true; false: kept in memory only (the failure has been said).
  bool Append(const SpooledMessage& message, std::uint64_t* id = nullptr) EXCLUDES(mu_);

  // Keeps `message` as Append does, but in hand: its line is written without a sync (Sync
  // makes it durable), and Next does not return it until it is Released. Returns its id (never
  // 0; a file that cannot be written keeps it in memory, and Sync then says false).
  std::uint64_t Keep(const SpooledMessage& message) EXCLUDES(mu_);
  // One fdatasync for every line written since the last sync. True when every entry kept so
  // far is on disk; false after a failed write or sync (kept in memory; said once).
  bool Sync() EXCLUDES(mu_);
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
    bool in_hand = false;  // kept by Keep and not Released yet
  };
  void Load() REQUIRES(mu_);
  // Writes the kept messages as a new file (temporary file, fsync, rename, fsync of the folder).
  bool Rewrite() REQUIRES(mu_);
  bool OpenForAppend() REQUIRES(mu_);
  // Appends `line`; with `sync`, it and every earlier unsynced line are on disk on true.
  bool WriteLine(const std::string& line, bool sync) REQUIRES(mu_);
  // Truncates the open file to nothing; false when it cannot (then nothing changed).
  bool EmptyInPlace() REQUIRES(mu_);
  void Failed(const char* what, int err) REQUIRES(mu_);
  void Worked() REQUIRES(mu_) { failure_said_ = false; }

  const std::string path_;
  mutable Mutex mu_;
  std::deque<Entry> entries_ GUARDED_BY(mu_);
  std::uint64_t next_id_ GUARDED_BY(mu_) = 1;
  int fd_ GUARDED_BY(mu_) = -1;
  std::size_t done_lines_ GUARDED_BY(mu_) = 0;  // "D" lines in the file
  bool needs_rewrite_ GUARDED_BY(mu_) = false;  // a failed or torn write: rewrite before appending
  bool unsynced_ GUARDED_BY(mu_) = false;       // lines written since the last fdatasync
  bool keep_failed_ GUARDED_BY(mu_) = false;    // a Keep missed the file since the last Sync
  bool failure_said_ GUARDED_BY(mu_) = false;
};
