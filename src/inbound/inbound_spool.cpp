#include "inbound/inbound_spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <set>
#include <system_error>
#include <vector>

#include "util/durable_file.h"
#include "util/quiet_thread.h"
#include "util/service_log.h"

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Done lines after which the file is emptied (nothing kept) or written anew.
constexpr std::size_t kCompactDoneLines = 1024;

// An empty field is written as "-", since an empty string between two spaces would be read back as
// an empty field, which GetHex rejects.
void PutHex(std::string* out, const std::string& bytes) {
  if (bytes.empty()) {
    out->push_back('-');
    return;
  }
  // The unsigned type matters: a negative char shifted right would index before the digit table.
  for (unsigned char c : bytes) {
    out->push_back(kHexDigits[c >> 4]);
    out->push_back(kHexDigits[c & 15]);
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// `max` counts decoded bytes, so a field may hold up to twice as many digits. On failure `out` may
// keep the bytes decoded so far.
bool GetHex(const std::string& field, std::size_t max, std::string* out) {
  out->clear();
  if (field == "-") return true;
  if (field.empty() || field.size() % 2 != 0 || field.size() / 2 > max) return false;
  for (std::size_t i = 0; i < field.size(); i += 2) {
    const int hi = HexValue(field[i]), lo = HexValue(field[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

bool GetUnsigned(const std::string& field, std::uint64_t max, std::uint64_t* out) {
  if (field.empty() || field.size() > 20) return false;
  std::uint64_t v = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. With max 255 and v 25, digit 5 passes because
    // (255-5)/10 is 25, while digit 6 fails because 249/10 is 24. `max` must be at least 9, or max
    // - d would wrap.
    if (v > (max - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

std::uint32_t Crc(const std::string& text) {
  return static_cast<std::uint32_t>(
      crc32(0L, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
}

// `body` followed by its checksum and the line end.
std::string Sealed(std::string body) {
  char crc[16];
  std::snprintf(crc, sizeof crc, " %08" PRIx32 "\n", Crc(body));
  return body + crc;
}

// The "M" line of an entry; `kind` is the letter written for it ("U" for an SMS_DELIVER kept
// before its acknowledgement, otherwise the message's own).
std::string MessageLine(std::uint64_t id, const SpooledMessage& m, char kind) {
  char head[128];
  std::snprintf(head, sizeof head, "M %" PRIu64 " %c %" PRId64 " %u %" PRIu32 " %" PRIu32 " ", id,
                kind, m.received_at, m.code, m.number, m.siid);
  std::string line = head;
  PutHex(&line, m.received_time);
  line.push_back(' ');
  PutHex(&line, m.sender);
  line.push_back(' ');
  PutHex(&line, m.text);
  return Sealed(std::move(line));
}

// A "D" (done) or "K" (acknowledged) line.
std::string MarkLine(char mark, std::uint64_t id) {
  char body[32];
  std::snprintf(body, sizeof body, "%c %" PRIu64, mark, id);
  return Sealed(body);
}

// A boot identity as the "B" lines carry it: 1 to 64 of [0-9a-zA-Z-].
bool ValidBootId(const std::string& id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-')) {
      return false;
    }
  }
  return true;
}

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t sp = line.find(' ', start);
    // On the last field sp is npos, and substr clamps the huge count to the rest of the line.
    fields.push_back(line.substr(start, sp - start));
    if (sp == std::string::npos) return fields;
    start = sp + 1;
  }
}

// One line of the file (without its line end): 'M' with the message (its kind 'U' for one kept
// before its acknowledgement), 'D' or 'K' with the id of a done or acknowledged message, 'B'
// with the boot in `*boot`, or 0 for a line to drop.
char ParseLine(const std::string& line, std::uint64_t* id, SpooledMessage* m, std::string* boot) {
  const std::size_t last = line.rfind(' ');
  if (last == std::string::npos || line.size() - last - 1 != 8) return 0;
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08" PRIx32, Crc(line.substr(0, last)));
  if (line.compare(last + 1, 8, crc) != 0) return 0;
  const std::vector<std::string> f = Split(line.substr(0, last));
  std::uint64_t v[5];
  if (f.size() == 2 && (f[0] == "D" || f[0] == "K")) {
    return GetUnsigned(f[1], UINT64_MAX, id) ? f[0][0] : 0;
  }
  if (f.size() == 2 && f[0] == "B") {
    if (!ValidBootId(f[1])) return 0;
    *boot = f[1];
    return 'B';
  }
  if (f.size() != 10 || f[0] != "M" || f[2].size() != 1 || f[2][0] == 0 ||
      std::strchr("DUTCA", f[2][0]) == nullptr) {
    return 0;
  }
  if (!GetUnsigned(f[1], UINT64_MAX, id) || !GetUnsigned(f[3], INT64_MAX, &v[0]) ||
      !GetUnsigned(f[4], 255, &v[1]) || !GetUnsigned(f[5], UINT32_MAX, &v[2]) ||
      !GetUnsigned(f[6], UINT32_MAX, &v[3]) || !GetHex(f[7], 20, &m->received_time) ||
      !GetHex(f[8], 24, &m->sender) || !GetHex(f[9], 1000, &m->text)) {
    return 0;
  }
  m->kind = f[2][0];
  m->received_at = static_cast<std::int64_t>(v[0]);
  m->code = static_cast<unsigned>(v[1]);
  m->number = static_cast<std::uint32_t>(v[2]);
  m->siid = static_cast<std::uint32_t>(v[3]);
  return 'M';
}

}  // namespace

// "/var/log/a.log" gives the spool name in "/var/log/", and "/a.log" gives it in "/" without a
// doubled slash. A null path or one without a slash gives the bare name, relative to the working
// directory.
std::string SpoolPathBesideLog(const char* log_path) {
  const std::string log = log_path ? log_path : "";
  if (log.find('/') == std::string::npos) return kSpoolFileName;
  return FolderOf(log) + (FolderOf(log) == "/" ? "" : "/") + kSpoolFileName;
}

long CountSpooledMessages(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : -1;
  std::string content;
  ReadAll(fd, &content);  // a read error counts as the end: what was read is used
  ::close(fd);
  std::set<std::uint64_t> kept;
  // As the spool reads itself: a last line without its line end was cut short and counts as
  // nothing.
  for (std::size_t start = 0, end; (end = content.find('\n', start)) != std::string::npos;
       start = end + 1) {
    std::uint64_t id = 0;
    SpooledMessage m;
    std::string boot;
    switch (ParseLine(content.substr(start, end - start), &id, &m, &boot)) {
      case 'M':
        kept.insert(id);
        break;
      case 'D':
        kept.erase(id);
        break;
      default:
        break;
    }
  }
  return static_cast<long>(kept.size());
}

std::string SystemBootId() {
  static const std::string id = [] {
    std::string text;
    const int fd = ::open("/proc/sys/kernel/random/boot_id", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    ReadAll(fd, &text);
    ::close(fd);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return ValidBootId(text) ? text : std::string();
  }();
  return id;
}

InboundSpool::InboundSpool(std::string path, std::string boot_id)
    : path_(std::move(path)), boot_(ValidBootId(boot_id) ? std::move(boot_id) : std::string()) {
  MutexLock lock(mu_);
  Load();
}

InboundSpool::~InboundSpool() {
  std::thread syncer;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    syncer = std::move(syncer_);
  }
  sync_wanted_.NotifyAll();
  if (syncer.joinable()) syncer.join();
  MutexLock lock(mu_);
  if (fd_ >= 0) ::close(fd_);
}

void InboundSpool::Load() {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) Failed("read", errno);
    return;
  }
  std::string content;
  ReadAll(fd, &content);  // a read error counts as the end: what was read is used
  ::close(fd);

  std::size_t dropped = 0, done = 0, start = 0;
  std::string file_boot;                    // of the last "B" line read
  std::set<std::uint64_t> begun_this_boot;  // "U" entries behind a "B" line of this boot
  while (start < content.size()) {
    const std::size_t end = content.find('\n', start);
    if (end == std::string::npos) {  // cut short by a crash
      ++dropped;
      break;
    }
    std::uint64_t id = 0;
    SpooledMessage m;
    std::string boot;
    switch (ParseLine(content.substr(start, end - start), &id, &m, &boot)) {
      case 'B':
        file_boot = boot;
        break;
      case 'M': {
        const bool unacknowledged = m.kind == 'U';
        if (unacknowledged) {
          m.kind = 'D';
          if (!boot_.empty() && file_boot == boot_) begun_this_boot.insert(id);
        }
        entries_.push_back(Entry{id, std::move(m)});
        entries_.back().unacknowledged = unacknowledged;
        if (id >= next_id_) next_id_ = id + 1;
        break;
      }
      case 'K':
        if (Entry* e = Find(id)) e->unacknowledged = false;
        break;
      case 'D':
        ++done;
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
          if (it->id == id) {
            entries_.erase(it);
            break;
          }
        }
        break;
      default:
        ++dropped;
        break;
    }
    start = end + 1;
  }
  // A message kept but never acknowledged: left to the gateway when this boot's process died
  // before the acknowledgement, replayed when the system itself may have lost its "K" line.
  std::size_t left = 0;
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->unacknowledged && begun_this_boot.count(it->id) > 0) {
      it = entries_.erase(it);
      ++left;
      continue;
    }
    it->unacknowledged = false;
    ++it;
  }
  if (dropped > 0) {
    ServiceLogf("Inbound spool %s: %zu damaged line(s) dropped", path_.c_str(), dropped);
  }
  if (left > 0) {
    ServiceLogf(
        "Inbound spool %s: %zu message(s) never acknowledged are left to the gateway, which "
        "delivers them again",
        path_.c_str(), left);
  }
  if (!entries_.empty()) {
    ServiceLogf("Inbound spool %s: %zu message(s) wait to be recorded", path_.c_str(),
                entries_.size());
  }
  // A file begun in another boot (or before "B" lines) is begun anew, so that the messages this
  // process keeps are judged by this boot.
  if (dropped > 0 || done > 0 || left > 0 || (!content.empty() && file_boot != boot_)) {
    needs_rewrite_ = true;
  }
  if (needs_rewrite_ && Rewrite()) needs_rewrite_ = false;
}

InboundSpool::Entry* InboundSpool::Find(std::uint64_t id) {
  for (Entry& e : entries_) {
    if (e.id == id) return &e;
  }
  return nullptr;
}

bool InboundSpool::Rewrite() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  done_lines_ = 0;
  begun_ = false;
  ++file_round_;
  if (entries_.empty()) {
    // Nothing to keep: an emptied file, or none at all.
    if (::truncate(path_.c_str(), 0) != 0 && errno != ENOENT) {
      Failed("empty", errno);
      sync_done_.NotifyAll();  // waiters see the failure
      return false;
    }
    AllDurable();
    Worked();
    return true;
  }
  std::string all = boot_.empty() ? std::string() : Sealed("B " + boot_);
  for (const Entry& e : entries_) {
    all += MessageLine(e.id, e.message, e.unacknowledged ? 'U' : e.message.kind);
  }
  int err = 0;
  const char* step = nullptr;
  if (!ReplaceFileDurably(path_, all, 0600, false, &err, &step)) {
    Failed(step, err);
    sync_done_.NotifyAll();  // waiters see the failure
    return false;
  }
  AllDurable();
  Worked();
  return true;
}

void InboundSpool::AllDurable() {
  durable_ = written_;
  sync_done_.NotifyAll();
}

void InboundSpool::FileFailed() {
  needs_rewrite_ = true;
  ++file_round_;
  sync_done_.NotifyAll();  // waiters write the file anew rather than wait for the sync thread
}

bool InboundSpool::OpenForAppend() {
  if (needs_rewrite_) {
    if (!Rewrite()) return false;
    needs_rewrite_ = false;
  }
  if (fd_ >= 0) return true;
  struct stat st {};
  const bool existed = ::stat(path_.c_str(), &st) == 0;
  fd_ = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd_ < 0) {
    Failed("open", errno);
    return false;
  }
  if (!existed) SyncFolderOf(path_);
  struct stat now {};
  begun_ = ::fstat(fd_, &now) == 0 && now.st_size > 0;
  return true;
}

bool InboundSpool::WriteLine(const std::string& line, bool durable, std::uint64_t* place) {
  const std::uint64_t at = ++written_;
  if (place) *place = at;
  // After a failed write the file is written anew from memory; that file already holds what
  // `line` says (the new message, its mark, or the done one left out), so the line is not added
  // again.
  if (needs_rewrite_) {
    if (!Rewrite()) return false;
    needs_rewrite_ = false;
    return true;
  }
  if (!OpenForAppend()) {
    FileFailed();  // the kept messages that missed the file go in with the next write
    return false;
  }
  if (!WriteAll(fd_, begun_ || boot_.empty() ? line : Sealed("B " + boot_) + line)) {
    Failed("write", errno);
    FileFailed();  // a part of the line may be in the file
    return false;
  }
  begun_ = true;
  Worked();
  if (durable) AskSync(at);
  return true;
}

void InboundSpool::AskSync(std::uint64_t line) {
  if (line > wanted_) wanted_ = line;
  if (!syncer_.joinable() && !stopping_) {
    try {
      syncer_ = StartQuietThread([this] { SyncLoop(); });  // takes no stop signal
    } catch (const std::system_error&) {
      // no thread: synced below by the writer
    }
  }
  if (syncer_.joinable()) {
    sync_wanted_.NotifyOne();
    return;
  }
  if (::fdatasync(fd_) != 0) {
    Failed("write", errno);
    FileFailed();
    return;
  }
  durable_ = written_;
  sync_done_.NotifyAll();
}

void InboundSpool::SyncLoop() {
  mu_.lock();
  while (!stopping_) {
    if (wanted_ <= durable_ || fd_ < 0 || needs_rewrite_) {
      sync_wanted_.Wait(mu_);
      continue;
    }
    // A duplicate of the descriptor: a file written anew meanwhile closes fd_, never this one,
    // so the sync never meets a descriptor number used again for something else.
    const std::uint64_t upto = written_, round = file_round_;
    const int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      Failed("write", errno);
      FileFailed();
      continue;
    }
    mu_.unlock();
    const int err = ::fdatasync(fd) == 0 ? 0 : errno;
    ::close(fd);
    mu_.lock();
    if (round != file_round_) {
      // Written anew, emptied or failed meanwhile: whoever did it said what is durable.
    } else if (err != 0) {
      Failed("write", err);
      FileFailed();
    } else if (upto > durable_) {
      durable_ = upto;
    }
    sync_done_.NotifyAll();
  }
  mu_.unlock();
}

bool InboundSpool::WaitDurable(std::uint64_t line) {
  while (durable_ < line) {
    if (needs_rewrite_ || fd_ < 0) {
      // A failed write or sync: the file is written anew from memory (and synced), as the next
      // write would do.
      if (!Rewrite()) {
        needs_rewrite_ = true;
        return false;
      }
      needs_rewrite_ = false;
      return true;
    }
    sync_done_.Wait(mu_);
  }
  return true;
}

void InboundSpool::Failed(const char* what, int err) {
  // One report per run of failures; repeats stay silent while the flag is set.
  if (failure_said_) return;
  failure_said_ = true;
  std::fprintf(stderr,
               "kodra-smsd: inbound spool %s: cannot %s (%s); unrecorded messages are kept in "
               "memory only\n",
               path_.c_str(), what, std::strerror(err));
  ServiceLogf("Inbound spool %s: cannot %s (%s); unrecorded messages are kept in memory only",
              path_.c_str(), what, std::strerror(err));
}

bool InboundSpool::Append(const SpooledMessage& message, std::uint64_t* id) {
  MutexLock lock(mu_);
  const std::uint64_t new_id = next_id_++;
  entries_.push_back(Entry{new_id, message});
  if (id) *id = new_id;
  std::uint64_t place = 0;
  if (!WriteLine(MessageLine(new_id, message, message.kind), true, &place)) return false;
  return WaitDurable(place);
}

std::uint64_t InboundSpool::Keep(const SpooledMessage& message) {
  MutexLock lock(mu_);
  const std::uint64_t new_id = next_id_++;
  entries_.push_back(Entry{new_id, message});
  entries_.back().in_hand = true;
  entries_.back().unacknowledged = true;
  std::uint64_t place = 0;
  WriteLine(MessageLine(new_id, message, 'U'), true, &place);  // a failure: said, kept in memory
  entries_.back().line = place;
  return new_id;
}

bool InboundSpool::MarkAcknowledged(std::uint64_t id) {
  MutexLock lock(mu_);
  Entry* e = Find(id);
  if (e == nullptr || !e->unacknowledged) return true;
  const bool durable = WaitDurable(e->line);
  e = Find(id);  // the wait let other threads change the entries
  if (e == nullptr) return durable;
  e->unacknowledged = false;
  // Without a file on disk the mark waits too: the next write that works writes the file anew
  // from memory, with the entry as "D".
  if (!durable) return false;
  return WriteLine(MarkLine('K', id), false);
}

void InboundSpool::Release(std::uint64_t id) {
  MutexLock lock(mu_);
  if (Entry* e = Find(id)) e->in_hand = false;
}

bool InboundSpool::Next(std::uint64_t after, std::uint64_t* id, SpooledMessage* message) const {
  MutexLock lock(mu_);
  for (const Entry& e : entries_) {
    if (e.id > after && !e.in_hand) {
      *id = e.id;
      *message = e.message;
      return true;
    }
  }
  return false;
}

bool InboundSpool::MarkDone(std::uint64_t id) {
  MutexLock lock(mu_);
  bool found = false;
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->id == id) {
      entries_.erase(it);
      found = true;
      break;
    }
  }
  if (!found) return true;
  // Nothing left and many done lines: the open file is emptied in place (appends go on at its
  // new end). Emptying it after every message would cost each next append a new block, whose
  // sync then commits the file system's journal too. Many done lines while messages are kept:
  // the file is written anew. Otherwise one "D" line.
  if (entries_.empty() && done_lines_ + 1 >= kCompactDoneLines && EmptyInPlace()) return true;
  if (!entries_.empty() && done_lines_ >= kCompactDoneLines) {
    if (Rewrite()) return true;
    FileFailed();
    return false;
  }
  if (!WriteLine(MarkLine('D', id), false)) return false;
  ++done_lines_;
  return true;
}

bool InboundSpool::EmptyInPlace() {
  if (fd_ < 0 || needs_rewrite_ || ::ftruncate(fd_, 0) != 0) return false;
  done_lines_ = 0;
  begun_ = false;
  ++file_round_;
  AllDurable();  // nothing is kept: nothing waits to be on disk
  return true;
}

void InboundSpool::CompactIfDone() {
  MutexLock lock(mu_);
  if (entries_.empty() && done_lines_ > 0) EmptyInPlace();
}

std::size_t InboundSpool::size() const {
  MutexLock lock(mu_);
  return entries_.size();
}
