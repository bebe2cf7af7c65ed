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
#include <vector>

#include "util/durable_file.h"
#include "util/service_log.h"

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Done lines after which the file is emptied (nothing kept) or written anew.
constexpr std::size_t kCompactDoneLines = 1024;

void PutHex(std::string* out, const std::string& bytes) {
  if (bytes.empty()) {
    out->push_back('-');
    return;
  }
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

std::string MessageLine(std::uint64_t id, const SpooledMessage& m) {
  char head[128];
  std::snprintf(head, sizeof head, "M %" PRIu64 " %c %" PRId64 " %u %" PRIu32 " %" PRIu32 " ", id,
                m.kind, m.received_at, m.code, m.number, m.siid);
  std::string line = head;
  PutHex(&line, m.received_time);
  line.push_back(' ');
  PutHex(&line, m.sender);
  line.push_back(' ');
  PutHex(&line, m.text);
  return Sealed(std::move(line));
}

std::string DoneLine(std::uint64_t id) {
  char body[32];
  std::snprintf(body, sizeof body, "D %" PRIu64, id);
  return Sealed(body);
}

std::vector<std::string> Split(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t sp = line.find(' ', start);
    fields.push_back(line.substr(start, sp - start));
    if (sp == std::string::npos) return fields;
    start = sp + 1;
  }
}

// One line of the file (without its line end): 'M' with the message, 'D' with the id of a done
// message, or 0 for a line to drop.
char ParseLine(const std::string& line, std::uint64_t* id, SpooledMessage* m) {
  const std::size_t last = line.rfind(' ');
  if (last == std::string::npos || line.size() - last - 1 != 8) return 0;
  char crc[9];
  std::snprintf(crc, sizeof crc, "%08" PRIx32, Crc(line.substr(0, last)));
  if (line.compare(last + 1, 8, crc) != 0) return 0;
  const std::vector<std::string> f = Split(line.substr(0, last));
  std::uint64_t v[5];
  if (f.size() == 2 && f[0] == "D") return GetUnsigned(f[1], UINT64_MAX, id) ? 'D' : 0;
  if (f.size() != 10 || f[0] != "M" || f[2].size() != 1 || f[2][0] == 0 ||
      std::strchr("DTCA", f[2][0]) == nullptr) {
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
    switch (ParseLine(content.substr(start, end - start), &id, &m)) {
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

InboundSpool::InboundSpool(std::string path) : path_(std::move(path)) {
  MutexLock lock(mu_);
  Load();
}

InboundSpool::~InboundSpool() {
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
  while (start < content.size()) {
    const std::size_t end = content.find('\n', start);
    if (end == std::string::npos) {  // cut short by a crash
      ++dropped;
      break;
    }
    std::uint64_t id = 0;
    SpooledMessage m;
    switch (ParseLine(content.substr(start, end - start), &id, &m)) {
      case 'M':
        entries_.push_back(Entry{id, std::move(m)});
        if (id >= next_id_) next_id_ = id + 1;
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
  if (dropped > 0) {
    ServiceLogf("Inbound spool %s: %zu damaged line(s) dropped", path_.c_str(), dropped);
  }
  if (!entries_.empty()) {
    ServiceLogf("Inbound spool %s: %zu message(s) wait to be recorded", path_.c_str(),
                entries_.size());
  }
  if (dropped > 0 || done > 0) needs_rewrite_ = true;
  if (needs_rewrite_ && Rewrite()) needs_rewrite_ = false;
}

bool InboundSpool::Rewrite() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  done_lines_ = 0;
  if (entries_.empty()) {
    // Nothing to keep: an emptied file, or none at all.
    if (::truncate(path_.c_str(), 0) != 0 && errno != ENOENT) {
      Failed("empty", errno);
      return false;
    }
    unsynced_ = false;
    Worked();
    return true;
  }
  std::string all;
  for (const Entry& e : entries_) all += MessageLine(e.id, e.message);
  int err = 0;
  const char* step = nullptr;
  if (!ReplaceFileDurably(path_, all, 0600, false, &err, &step)) {
    Failed(step, err);
    return false;
  }
  unsynced_ = false;
  Worked();
  return true;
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
  return true;
}

bool InboundSpool::WriteLine(const std::string& line, bool sync) {
  // After a failed write the file is written anew from memory; that file already holds what
  // `line` says (the new message, or the done one left out), so the line is not added again.
  if (needs_rewrite_) {
    if (!Rewrite()) return false;
    needs_rewrite_ = false;
    return true;
  }
  if (!OpenForAppend()) {
    needs_rewrite_ = true;  // the kept messages that missed the file go in with the next write
    return false;
  }
  if (!WriteAll(fd_, line) || (sync && ::fdatasync(fd_) != 0)) {
    Failed("write", errno);
    needs_rewrite_ = true;  // a part of the line may be in the file
    return false;
  }
  unsynced_ = !sync;
  Worked();
  return true;
}

void InboundSpool::Failed(const char* what, int err) {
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
  return WriteLine(MessageLine(new_id, message), true);
}

std::uint64_t InboundSpool::Keep(const SpooledMessage& message) {
  MutexLock lock(mu_);
  const std::uint64_t new_id = next_id_++;
  entries_.push_back(Entry{new_id, message, true});
  if (!WriteLine(MessageLine(new_id, message), false)) keep_failed_ = true;
  return new_id;
}

bool InboundSpool::Sync() {
  MutexLock lock(mu_);
  bool ok = !keep_failed_;
  keep_failed_ = false;
  if (needs_rewrite_) {
    // The kept entries that missed the file go in with a rewrite, which syncs.
    ok = Rewrite() && ok;
    if (ok) needs_rewrite_ = false;
    return ok;
  }
  if (unsynced_ && fd_ >= 0) {
    if (::fdatasync(fd_) != 0) {
      Failed("write", errno);
      needs_rewrite_ = true;
      return false;
    }
    unsynced_ = false;
  }
  return ok;
}

void InboundSpool::Release(std::uint64_t id) {
  MutexLock lock(mu_);
  for (Entry& e : entries_) {
    if (e.id == id) {
      e.in_hand = false;
      return;
    }
  }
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
    needs_rewrite_ = true;
    return false;
  }
  if (!WriteLine(DoneLine(id), false)) return false;
  ++done_lines_;
  return true;
}

bool InboundSpool::EmptyInPlace() {
  if (fd_ < 0 || needs_rewrite_ || ::ftruncate(fd_, 0) != 0) return false;
  done_lines_ = 0;
  unsynced_ = false;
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
