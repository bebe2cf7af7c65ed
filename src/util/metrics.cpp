/*
 * Counts server events in one process-wide set of atomics and turns such a set into text. An event
 * function works out an array index from its argument where the value has labels, then changes the
 * counter or gauge in the object that Metrics() returns. Frame counters get their names at run
 * time through a table that counting and rendering share. RenderMetrics passes one Exposition
 * through the Render functions in turn; it remembers the family opened last, so a Family call has
 * to come before its samples. Values are loaded one by one, so the text is not a snapshot of a
 * single instant.
 */
#include "util/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>

#include "util/clock.h"

namespace {

// Relaxed order is enough for the values themselves: an atomic add loses no increment, and no
// other data is published through them. A reader may therefore see one of two related values
// updated and the other not yet.
constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

constexpr const auto& kNoticeNames = kMetricNoticeNames;
// The position in this array is the notice index, so the order must match kMetricNoticeNames: code
// 12 is found at position 3 and is shown as "exception".
constexpr int kNoticeCodes[kMetricNoticeCount] = {9, 10, 11, 12, 18};
// Indexed by the integer value of MetricPath, so the order must follow that enum; kProviderNames
// depends on MetricProvider in the same way.
constexpr const char* kPathNames[kMetricPathCount] = {"gateway", "form_post", "cloud"};
constexpr const char* kProviderNames[kMetricProviderCount] = {"form_post", "cloud"};
// The order must match the numbers MetricInboundIndex returns.
constexpr const char* kInboundNames[kMetricInboundCount] = {"?", "!", ",", "other"};

// The frame counters' commands and names, as the gateway's frame table gives them
// (MetricNameFrame); the last counter is "other". Constant-initialised, so naming may happen
// during static initialisation.
struct FrameName {
  std::atomic<std::uint32_t> command{0};
  std::atomic<const char*> name{nullptr};
};
// One entry fewer than there are frame counters: the last counter has no command of its own and
// takes its label from kOtherFrames.
FrameName g_frameNames[kMetricFrameCount - 1];
constexpr const char* kOtherFrames = "other";

// Wall-clock time, which can jump when the system clock is set; it suits timestamps shown to an
// operator, not the measuring of durations.
std::int64_t UnixMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void Add(MetricCounter& c) {
  c.fetch_add(1, kRelaxed);
}

// Writes the text of a label value with backslash, double quote and line feed escaped.
void AppendEscaped(std::string* out, const char* value) {
  // The loop reads up to the terminating zero, so the value must not be null. Bytes other than the
  // three escaped ones pass through unchanged.
  for (const char* p = value; *p != '\0'; ++p) {
    switch (*p) {
      case '\\':
        *out += "\\\\";
        break;
      case '"':
        *out += "\\\"";
        break;
      case '\n':
        *out += "\\n";
        break;
      default:
        *out += *p;
    }
  }
}

// Builds the text of one metric family after another.
class Exposition {
 public:
  // Keeps only the pointer: the string belongs to the caller and must outlive this object.
  explicit Exposition(std::string* out) : out_(out) {}

  // The HELP and TYPE lines of a family.
  void Family(const char* name, const char* type, const char* help) {
    *out_ += "# HELP ";
    *out_ += name;
    *out_ += ' ';
    *out_ += help;
    *out_ += "\n# TYPE ";
    *out_ += name;
    *out_ += ' ';
    *out_ += type;
    *out_ += '\n';
    // Later samples start with this name. Only the pointer is kept, so the text must stay valid
    // until the next Family call; the callers here pass string literals.
    name_ = name;
  }
  // One sample of the current family; `labels` are pairs of name and value, up to two.
  void Sample(std::int64_t value, const char* l1 = nullptr, const char* v1 = nullptr,
              const char* l2 = nullptr, const char* v2 = nullptr) {
    Start(l1, v1, l2, v2);
    *out_ += std::to_string(value);
    *out_ += '\n';
  }
  // Separate from Sample so that a 64-bit counter above the signed range is still written as a
  // positive number.
  void SampleU(std::uint64_t value, const char* l1 = nullptr, const char* v1 = nullptr,
               const char* l2 = nullptr, const char* v2 = nullptr) {
    Start(l1, v1, l2, v2);
    *out_ += std::to_string(value);
    *out_ += '\n';
  }
  // A value in thousandths or millionths, written as a decimal number (seconds).
  void SampleFixed(std::int64_t value, int digits, const char* l1 = nullptr,
                   const char* v1 = nullptr) {
    Start(l1, v1, nullptr, nullptr);
    // The scale and the zero-padded width must agree: 5 with 3 digits gives "0.005", and 1234567
    // with 6 digits gives "1.234567". Any digit count other than 3 uses the scale for 6.
    std::int64_t scale = digits == 3 ? 1000 : 1000000;
    char buf[48];
    // The sign is written apart because the whole part can be zero: -500 with 3 digits must give
    // "-0.500", and a whole part of 0 would lose the minus.
    const char* sign = value < 0 ? "-" : "";
    // Adding 1 before negating keeps the smallest 64-bit value from overflowing, as its positive
    // counterpart does not fit a signed word. For -1500 this gives 1499 + 1 = 1500.
    std::uint64_t mag = value < 0 ? static_cast<std::uint64_t>(-(value + 1)) + 1
                                  : static_cast<std::uint64_t>(value);
    std::snprintf(buf, sizeof buf, "%s%llu.%0*llu\n", sign,
                  static_cast<unsigned long long>(mag / scale), digits,
                  static_cast<unsigned long long>(mag % scale));
    *out_ += buf;
  }

 private:
  void Start(const char* l1, const char* v1, const char* l2, const char* v2) {
    *out_ += name_;
    // Without a first label the braces are left out, and a second label is looked at only when
    // there is a first. With two labels the result looks like name{provider="cloud",result="ok"}
    // and a space, ready for the value.
    if (l1 != nullptr) {
      *out_ += '{';
      *out_ += l1;
      *out_ += "=\"";
      AppendEscaped(out_, v1);
      *out_ += '"';
      if (l2 != nullptr) {
        *out_ += ',';
        *out_ += l2;
        *out_ += "=\"";
        AppendEscaped(out_, v2);
        *out_ += '"';
      }
      *out_ += '}';
    }
    *out_ += ' ';
  }

  std::string* out_;
  const char* name_ = "";
};

}  // namespace

int MetricNoticeIndex(int ntype) {
  for (std::size_t i = 0; i < kMetricNoticeCount; ++i) {
    if (kNoticeCodes[i] == ntype) return static_cast<int>(i);
  }
  // The callers below test for a negative index and drop the event, so an unknown type never
  // reaches an array.
  return -1;
}

int MetricInboundIndex(char first) {
  switch (first) {
    case '?':
      return 0;
    case '!':
      return 1;
    case ',':
      return 2;
    default:
      return 3;
  }
}

void MetricNameFrame(std::size_t index, std::uint32_t command, const char* name) {
  // Index 11 gives 12 >= 12 and is ignored, because that counter is reserved for "other"; index 10
  // is accepted.
  if (index + 1 >= kMetricFrameCount || name == nullptr) return;
  g_frameNames[index].command.store(command, kRelaxed);
  // The name is stored last, with release order, so a thread that loads it with acquire order and
  // finds it set also sees the command stored before it. Swapping the two stores could match a
  // name with the initial command 0.
  g_frameNames[index].name.store(name, std::memory_order_release);
}

int MetricFrameIndex(std::uint32_t command) {
  for (std::size_t i = 0; i + 1 < kMetricFrameCount; ++i) {
    // The null test comes first because an unnamed entry holds command 0 and would otherwise match
    // a real command 0. If two entries carry the same command, the lower index gets the count.
    if (g_frameNames[i].name.load(std::memory_order_acquire) != nullptr &&
        g_frameNames[i].command.load(kRelaxed) == command) {
      return static_cast<int>(i);
    }
  }
  return static_cast<int>(kMetricFrameCount - 1);
}

ServerMetrics& Metrics() {
  // Never destroyed: threads may still count while the process exits.
  alignas(ServerMetrics) static unsigned char storage[sizeof(ServerMetrics)];
  // The language runs this initialisation once, even when several threads make the first call
  // together. Only the pointer is a static object with an initialiser, so no destructor of
  // ServerMetrics is registered for process exit.
  static ServerMetrics* metrics = new (storage) ServerMetrics();
  return *metrics;
}

std::int64_t MetricSteadyMs() {
  return SteadyMs();
}

void MetricFrameSent(std::uint32_t command) {
  // No range check is needed: MetricFrameIndex falls back to the last counter for a command that
  // has no name.
  Add(Metrics().frames_sent[MetricFrameIndex(command)]);
}
void MetricFrameReceived(std::uint32_t command) {
  Add(Metrics().frames_received[MetricFrameIndex(command)]);
}
void MetricLogin(bool ok) {
  Add(ok ? Metrics().logins : Metrics().login_failures);
}
void MetricLinkUp(bool up) {
  Metrics().link_up.store(up ? 1 : 0, kRelaxed);
}
void MetricNoticeMade(int ntype) {
  int i = MetricNoticeIndex(ntype);
  if (i >= 0) Add(Metrics().notices_made[i]);
}
void MetricNoticeRun(int ntype, std::int64_t microseconds) {
  int i = MetricNoticeIndex(ntype);
  if (i >= 0) Metrics().notice_run_us[i].store(microseconds, kRelaxed);
}
void MetricHandedOver(int ntype, MetricPath path) {
  int i = MetricNoticeIndex(ntype);
  // The type is checked through its index, but the path is used as an index directly and must be
  // one of the enum's values.
  if (i >= 0) Add(Metrics().handed_over[i][static_cast<int>(path)]);
}
void MetricHandOverFailed(MetricPath path) {
  Add(Metrics().handover_failures[static_cast<int>(path)]);
}
void MetricConfirmation() {
  Add(Metrics().confirmations);
}
void MetricExpired(int ntype, std::int64_t count) {
  int i = MetricNoticeIndex(ntype);
  if (i >= 0) Metrics().expired_notices[i].store(count, kRelaxed);
}
void MetricNoticesReleased(int n) {
  // Without the test, a negative number would turn into a huge unsigned one and the counter would
  // wrap: adding -1 would lower it by 1, while a counter must only rise.
  if (n > 0) Metrics().notices_released.fetch_add(static_cast<std::uint64_t>(n), kRelaxed);
}
void MetricQueue(const MetricQueueCounts& counts) {
  ServerMetrics& m = Metrics();
  // The arrays in counts are ordered by MetricNoticeIndex, not by type code. Each value is stored
  // on its own, so a reader at the same moment may see part of the old refresh and part of the new
  // one.
  for (std::size_t i = 0; i < kMetricNoticeCount; ++i) {
    m.notices_waiting[i].store(counts.waiting[i], kRelaxed);
    m.notices_unconfirmed[i].store(counts.unconfirmed[i], kRelaxed);
  }
  m.oldest_waiting_age_s.store(counts.oldest_waiting_age_s, kRelaxed);
  m.inbound_spool_messages.store(counts.spool_messages, kRelaxed);
}
void MetricInbound(char first) {
  Add(Metrics().inbound[MetricInboundIndex(first)]);
}
void MetricReply(bool sent) {
  Add(sent ? Metrics().replies_sent : Metrics().replies_refused);
}
void MetricHttpInterface(bool selected) {
  Metrics().http_interface.store(selected ? 1 : 0, kRelaxed);
}
void MetricHttpSend(MetricProvider provider, bool ok) {
  // Column 0 is success and column 1 failure; RenderHttp reads them by the same positions.
  Add(Metrics().http_sends[static_cast<int>(provider)][ok ? 0 : 1]);
}
void MetricDbConnected(bool connected) {
  Metrics().db_connected.store(connected ? 1 : 0, kRelaxed);
}
void MetricSlotTaken() {
  // Goes up by one for each slot taken and must be matched by one MetricSlotGiven, or the gauge
  // drifts for the rest of the process.
  Metrics().slots_in_use.fetch_add(1, kRelaxed);
}
void MetricSlotGiven() {
  Metrics().slots_in_use.fetch_sub(1, kRelaxed);
}
void MetricTick() {
  ServerMetrics& m = Metrics();
  Add(m.ticks);
  // The same moment is kept on two clocks: the wall clock can be shown as a date, while the steady
  // one gives an age that a change of the system time does not disturb.
  m.last_tick_unix_ms.store(UnixMs(), kRelaxed);
  m.last_tick_steady_ms.store(MetricSteadyMs(), kRelaxed);
}

namespace {
// Steady time, so a clock change during a job cannot distort its measured duration.
std::int64_t SteadyUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}
}  // namespace

MetricNoticeRunTimer::MetricNoticeRunTimer(int ntype) : ntype_(ntype), start_us_(SteadyUs()) {}
MetricNoticeRunTimer::~MetricNoticeRunTimer() {
  std::int64_t us = SteadyUs() - start_us_;
  // A run shorter than a microsecond is stored as 1, which keeps it apart from the initial 0 of a
  // job that has not run. As this is a destructor, the duration is also stored on an early return
  // or when an exception unwinds the scope.
  MetricNoticeRun(ntype_, us > 0 ? us : 1);
}

namespace {

std::uint64_t Read(const MetricCounter& c) {
  return c.load(kRelaxed);
}
std::int64_t Read(const MetricGauge& g) {
  return g.load(kRelaxed);
}

void RenderDatabaseAndTicks(const ServerMetrics& m, Exposition& e) {
  e.Family("kodra_database_connected", "gauge", "1 while the database pool is connected.");
  e.Sample(Read(m.db_connected));
  e.Family("kodra_pool_slots_in_use", "gauge", "Database pool slots held right now.");
  e.Sample(Read(m.slots_in_use));

  e.Family("kodra_ticks_total", "counter", "Main-loop ticks since start.");
  e.SampleU(Read(m.ticks));
  e.Family("kodra_last_tick_timestamp_seconds", "gauge",
           "Time of the last main-loop tick (Unix seconds); 0 before the first.");
  // The gauge holds milliseconds, so three decimals turn it into seconds: 1500 becomes "1.500".
  e.SampleFixed(Read(m.last_tick_unix_ms), 3);
}

// One sample per named frame counter, then "other".
void RenderFrames(const MetricCounter (&counters)[kMetricFrameCount], Exposition& e) {
  for (std::size_t i = 0; i + 1 < kMetricFrameCount; ++i) {
    // The acquire load pairs with the release store in MetricNameFrame, so the text behind the
    // pointer is complete when read.
    const char* name = g_frameNames[i].name.load(std::memory_order_acquire);
    if (name != nullptr) e.SampleU(Read(counters[i]), "command", name);
  }
  // Written even when it is zero, so the family has at least one sample before any command is
  // named.
  e.SampleU(Read(counters[kMetricFrameCount - 1]), "command", kOtherFrames);
}

void RenderGateway(const ServerMetrics& m, Exposition& e) {
  e.Family("kodra_gateway_link_up", "gauge", "1 while the gateway link is logged in.");
  e.Sample(Read(m.link_up));
  e.Family("kodra_gateway_logins_total", "counter", "Gateway logins by result.");
  e.SampleU(Read(m.logins), "result", "ok");
  e.SampleU(Read(m.login_failures), "result", "failed");
  e.Family("kodra_frames_sent_total", "counter", "Gateway frames sent by command.");
  RenderFrames(m.frames_sent, e);
  e.Family("kodra_frames_received_total", "counter", "Gateway frames received by command.");
  RenderFrames(m.frames_received, e);
}

void RenderNotices(const ServerMetrics& m, Exposition& e) {
  e.Family("kodra_notices_made_total", "counter", "Notice rows made by type.");
  for (std::size_t i = 0; i < kMetricNoticeCount; ++i) {
    e.SampleU(Read(m.notices_made[i]), "type", kNoticeNames[i]);
  }
  e.Family("kodra_notice_run_duration_seconds", "gauge",
           "Duration of the last run of each notice job.");
  for (std::size_t i = 0; i < kMetricNoticeCount; ++i) {
    // The stored microseconds become seconds with six decimals: 2500 is written as "0.002500".
    e.SampleFixed(Read(m.notice_run_us[i]), 6, "job", kNoticeNames[i]);
  }
  e.Family("kodra_notices_handed_over_total", "counter", "Notices handed over by type and path.");
  for (std::size_t i = 0; i < kMetricNoticeCount; ++i) {
    for (std::size_t p = 0; p < kMetricPathCount; ++p) {
      e.SampleU(Read(m.handed_over[i][p]), "type", kNoticeNames[i], "path", kPathNames[p]);
    }
  }
  e.Family("kodra_handover_failures_total", "counter", "Failed hand-overs of notices by path.");
  for (std::size_t p = 0; p < kMetricPathCount; ++p) {
    e.SampleU(Read(m.handover_failures[p]), "path", kPathNames[p]);
  }
  e.Family("kodra_confirmations_total", "counter", "Hand-over confirmations from the gateway.");
  e.SampleU(Read(m.confirmations));
  e.Family("kodra_expired_notices", "gauge",
           "Waiting notices older than the sending window at the last daily count, by type.");
  for (std::size_t i = 0; i < kMetricNoticeCount; ++i) {
    e.Sample(Read(m.expired_notices[i]), "type", kNoticeNames[i]);
  }
}

void RenderQueue(const ServerMetrics& m, Exposition& e) {
  e.Family("kodra_notices_waiting", "gauge",
           "Notices waiting to be handed over (state 0, within the sending window), by type.");
  for (std::size_t i = 0; i < kMetricNoticeCount; ++i) {
    e.Sample(Read(m.notices_waiting[i]), "type", kNoticeNames[i]);
  }
  e.Family("kodra_notices_unconfirmed", "gauge",
           "Notices handed to the gateway and not yet confirmed (state 100), by type.");
  for (std::size_t i = 0; i < kMetricNoticeCount; ++i) {
    e.Sample(Read(m.notices_unconfirmed[i]), "type", kNoticeNames[i]);
  }
  e.Family("kodra_notice_oldest_waiting_age_seconds", "gauge",
           "Age of the oldest waiting notice within the sending window; 0 when none waits.");
  e.Sample(Read(m.oldest_waiting_age_s));
  e.Family("kodra_inbound_spool_messages", "gauge",
           "Inbound messages kept in the spool and not yet recorded.");
  e.Sample(Read(m.inbound_spool_messages));
  e.Family("kodra_notices_released_total", "counter",
           "Held notices put back to waiting by the release rule (each is handed over again).");
  e.SampleU(Read(m.notices_released));
}

// The process families, from /proc/self/stat (fields after the command in parentheses), the
// boot time in /proc/stat and the entries of /proc/self/fd. A family whose source cannot be
// read is left out.
void RenderProcess(Exposition& e) {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long page = ::sysconf(_SC_PAGESIZE);
  std::ifstream stat_file("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  // The command name may itself contain spaces or parentheses, so the fields are counted from the
  // last closing one.
  const std::size_t close = stat.rfind(')');
  if (close != std::string::npos && ticks > 0) {
    // From field 3 (state) on: utime is field 14, stime 15, starttime 22, vsize 23, rss 24.
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    // Indexed by the field's number in the file, so slots 0 to 2 stay unused and 25 entries make
    // field 24 the last valid index. Fields that are absent remain 0, and the state letter in
    // field 3 also parses as 0.
    unsigned long long values[25] = {};
    for (int i = 3; i <= 24 && (in >> field); ++i)
      values[i] = std::strtoull(field.c_str(), nullptr, 10);
    e.Family("process_cpu_seconds_total", "counter",
             "Total user and system CPU time spent in seconds.");
    // Multiplying by 1000 before dividing keeps the thousandths: 130 + 120 clock ticks at 100 per
    // second give 2500, written as "2.500".
    e.SampleFixed(static_cast<std::int64_t>((values[14] + values[15]) * 1000 /
                                            static_cast<unsigned long long>(ticks)),
                  3);
    e.Family("process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
    e.SampleU(values[23]);
    e.Family("process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
    // This field counts pages, not bytes: 300 pages of 4096 bytes give 1228800. The 4096 is used
    // when the page size could not be obtained.
    e.SampleU(values[24] * static_cast<unsigned long long>(page > 0 ? page : 4096));
    std::ifstream proc_stat("/proc/stat");
    std::string line;
    while (std::getline(proc_stat, line)) {
      // Searching backwards from position 0 can match only at the start of the line, which makes
      // this a prefix test. The 6 below skips that prefix.
      if (line.rfind("btime ", 0) != 0) continue;
      const unsigned long long boot = std::strtoull(line.c_str() + 6, nullptr, 10);
      e.Family("process_start_time_seconds", "gauge",
               "Start time of the process since unix epoch in seconds.");
      // The start time is in clock ticks since boot, so it is added to the boot time in
      // milliseconds: boot at 1000 s and 250 ticks at 100 per second give 1002500, written as
      // "1002.500".
      e.SampleFixed(static_cast<std::int64_t>(
                        boot * 1000 + values[22] * 1000 / static_cast<unsigned long long>(ticks)),
                    3);
      break;
    }
  }
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    std::uint64_t open = 0;
    while (const dirent* entry = ::readdir(dir)) {
      // Skips the directory's own "." and ".." entries; the others are named by descriptor number.
      if (entry->d_name[0] != '.') ++open;
    }
    ::closedir(dir);
    e.Family("process_open_fds", "gauge", "Number of open file descriptors.");
    // The test keeps the unsigned subtraction from wrapping to a huge number when nothing was
    // counted.
    e.SampleU(open > 0 ? open - 1 : 0);  // without the descriptor of this listing
  }
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    e.Family("process_max_fds", "gauge", "Maximum number of open file descriptors.");
    // An unlimited setting is written as 0, since its raw value would look like a real, enormous
    // limit.
    e.SampleU(limit.rlim_cur == RLIM_INFINITY ? 0 : static_cast<std::uint64_t>(limit.rlim_cur));
  }
}

void RenderInbound(const ServerMetrics& m, Exposition& e) {
  e.Family("kodra_inbound_messages_total", "counter", "Inbound messages by command character.");
  for (std::size_t i = 0; i < kMetricInboundCount; ++i) {
    e.SampleU(Read(m.inbound[i]), "command", kInboundNames[i]);
  }
  e.Family("kodra_replies_sent_total", "counter", "Replies the gateway accepted.");
  e.SampleU(Read(m.replies_sent));
  e.Family("kodra_replies_refused_total", "counter", "Replies the gateway refused.");
  e.SampleU(Read(m.replies_refused));
}

void RenderHttp(const ServerMetrics& m, Exposition& e) {
  e.Family("kodra_http_interface", "gauge", "1 when notices go to the HTTP SMS interface.");
  e.Sample(Read(m.http_interface));
  e.Family("kodra_http_sends_total", "counter", "HTTP SMS sends by provider and result.");
  for (std::size_t p = 0; p < kMetricProviderCount; ++p) {
    e.SampleU(Read(m.http_sends[p][0]), "provider", kProviderNames[p], "result", "ok");
    e.SampleU(Read(m.http_sends[p][1]), "provider", kProviderNames[p], "result", "failed");
  }
}

void RenderRole(const ServerMetrics& m, Exposition& e) {
  // Loaded once for both samples, so they always contradict each other: with two loads, a change
  // of role in between could show both roles, or neither, as held.
  std::int64_t active = Read(m.role_active);
  e.Family("kodra_role", "gauge", "The role of this server in its standby pair.");
  e.Sample(active != 0 ? 1 : 0, "role", "active");
  e.Sample(active != 0 ? 0 : 1, "role", "standby");
  e.Family("kodra_role_changed_timestamp_seconds", "gauge",
           "Time of the last change of role (Unix seconds); 0 when it never changed.");
  e.SampleFixed(Read(m.role_changed_unix_ms), 3);
  e.Family("kodra_takeovers_total", "counter", "Changes of this server from standby to active.");
  e.SampleU(Read(m.takeovers));
}

}  // namespace

std::string RenderMetrics(const ServerMetrics& m, const MetricBuildInfo& build) {
  std::string out;
  // Room reserved up front to save repeated growth; it is not a limit, and longer text still fits.
  out.reserve(8192);
  Exposition e(&out);
  e.Family("kodra_build_info", "gauge", "The server's version; always 1.");
  // The value is constant; the information is in the label, whose text must not be null.
  e.Sample(1, "version", build.version);
  RenderDatabaseAndTicks(m, e);
  RenderGateway(m, e);
  RenderNotices(m, e);
  RenderQueue(m, e);
  RenderInbound(m, e);
  RenderHttp(m, e);
  RenderRole(m, e);
  RenderProcess(e);
  return out;
}
