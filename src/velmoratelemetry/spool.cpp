// The link and contribution spools, the session ledgers, the session-facts outbox and
// their drains to the Velmora API.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "lib/digest.h"
#include "lib/files.h"
#include "secretfile/secretfile.h"
#include "velmoratelemetry/velmoratelemetry.h"

namespace velmoratelemetry {

namespace {

// The most of one spool or outbox file that is read; a longer one is dropped.
constexpr std::size_t kSpoolFileLimit = 1u << 20;
// Names looked at per listing: far above every spool's own limit, so a directory that
// something else filled cannot make a run read without bound.
constexpr std::size_t kListLimit = 10'000;

// json_file rests on the type readdir reports, so where a filesystem reports none, a directory
// named "x.json" still counts; ReadSpoolFile's own lstat then skips it.
struct Entry {
  std::string name;
  bool json_file = false;  // a ".json" name that is not a directory
};

// The directory's entries in name order; nullopt and errno when it cannot be listed.
std::optional<std::vector<Entry>> List(const std::string& dir, int& err) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    err = errno;
    return std::nullopt;
  }
  std::vector<Entry> out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    // The cap applies before the sort: in a directory with more names than this, the ones kept are
    // whichever readdir gave first, not the lowest in order.
    if (out.size() >= kListLimit) break;
    bool dir_kind = e->d_type == DT_DIR;
    out.push_back({std::string(n), !dir_kind && n.ends_with(".json")});
  }
  ::closedir(d);
  // SpoolName puts the clock first in the name, so name order is oldest first as long as the
  // numbers have the same count of digits.
  std::sort(out.begin(), out.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return out;
}

// The drains leave a kSkip file where it is and delete both kBad and kStale ones; ReadLedger takes
// anything but kOk as an empty ledger.
enum class Read { kOk, kSkip, kBad, kStale };

// A spool file's bytes. A link or anything but a regular file is skipped untouched
// (never opened through); a stale file or one that cannot be read is reported so.
Read ReadSpoolFile(const std::string& path, double cutoff, std::string& out) {
  struct stat st{};
  // lstat looks at the link itself, not at its target. A file that is gone by now, perhaps taken
  // by a parallel drain, is also just skipped.
  if (::lstat(path.c_str(), &st) != 0) return Read::kSkip;
  if (!S_ISREG(st.st_mode)) return Read::kSkip;
  double mtime = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
  // Age is judged before the open, so a stale file is dropped without its content being read.
  if (mtime < cutoff) return Read::kStale;
  // The path can change between lstat and here: O_NOFOLLOW makes a link put in its place fail with
  // ELOOP, and O_NONBLOCK keeps a FIFO from hanging the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ELOOP ? Read::kSkip : Read::kBad;
  struct stat fst{};
  // Checked again on the descriptor, since only this describes the file that was really opened.
  if (::fstat(fd, &fst) != 0 || !S_ISREG(fst.st_mode)) {
    ::close(fd);
    return Read::kSkip;
  }
  if (static_cast<std::size_t>(fst.st_size) > kSpoolFileLimit) {
    ::close(fd);
    return Read::kBad;
  }
  // Callers reuse one string for the whole walk, so the previous file's bytes must go first.
  out.clear();
  char buf[16 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return Read::kBad;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // The file may grow after fstat, so the limit is kept here too. Exactly 1 MiB is still
    // accepted; one byte more is kBad.
    if (out.size() > kSpoolFileLimit) {
      ::close(fd);
      return Read::kBad;
    }
  }
  ::close(fd);
  return Read::kOk;
}

// A failed unlink is ignored: a file that is already gone needs nothing, and one that stays is met
// again by the next drain.
void Remove(const std::string& path) { (void)::unlink(path.c_str()); }

lib::Result<lib::json::Value> ParseRecord(std::string_view text) {
  lib::json::ParseOptions po;
  po.keep_number_text = true;
  return lib::json::Parse(text, po);
}

// A missing key and a value that is not a string both give "", so EachRecord treats a numeric
// session_id as no session at all.
std::string Str(const lib::json::Value& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// A full spool drops the new record and still returns no error. Every entry counts towards the
// limit, not just ".json" files. When the folder cannot be listed, for instance because it does
// not exist yet, the write is tried anyway and its error is the answer.
lib::Error SpoolInto(const std::string& dir, int most, const std::string& text) {
  int err = 0;
  if (auto listed = List(dir, err); listed && static_cast<int>(listed->size()) >= most) return {};
  return WritePrivate(dir + "/" + SpoolName(), text);
}

// A 14-day cut-off before now.
double CutOff(double now) { return now - kSpoolMaxAge; }

}  // namespace

// Empty branch and commit_sha and a zero pr_number are left out; DrainLinks reads a missing one
// back as empty or 0, so a link survives the trip through the spool.
std::string EncodeLink(const Link& l) {
  lib::json::Value v = lib::json::Value::object();
  v["session_id"] = l.session_id;
  v["provider"] = l.provider;
  v["repo"] = l.repo;
  if (!l.branch.empty()) v["branch"] = l.branch;
  if (!l.commit_sha.empty()) v["commit_sha"] = l.commit_sha;
  if (l.pr_number != 0) v["pr_number"] = l.pr_number;
  return lib::json::Dump(v, lib::json::kCompact);
}

std::string EncodeContribution(const Contribution& c) {
  lib::json::Value v = lib::json::Value::object();
  v["provider"] = c.provider;
  v["repo"] = c.repo;
  v["pr_number"] = c.pr_number;
  v["session_id"] = c.session_id;
  v["kind"] = c.kind;
  v["numerator"] = c.numerator;
  v["denominator"] = c.denominator;
  v["attribution_confidence"] = c.attribution_confidence;
  if (!c.evidence_ref.empty()) v["evidence_ref"] = c.evidence_ref;
  v["methodology_version"] = c.methodology_version;
  return lib::json::Dump(v, lib::json::kCompact);
}

// Nanoseconds since the epoch, then the process id, which keeps apart two processes that read the
// same instant. For example, 1700000000 s and 5 ns in process 4321 give
// "1700000000000000005-4321.json".
std::string SpoolName() {
  timespec ts{};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  long long ns = static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
  return fmt::format("{}-{}.json", ns, static_cast<long long>(::getpid()));
}

lib::Error SpoolLink(const std::string& dir, const Link& l) { return SpoolInto(dir, kMaxLinks, EncodeLink(l)); }

lib::Error SpoolContribution(const std::string& dir, const Contribution& c) {
  return SpoolInto(dir, kMaxContributions, EncodeContribution(c));
}

// Counts names without opening the files, so stale or broken records that the next drain will
// delete are included. A folder that cannot be listed counts as 0.
int PendingLinks(const std::string& dir) {
  int err = 0;
  auto listed = List(dir, err);
  if (!listed) return 0;
  return static_cast<int>(std::count_if(listed->begin(), listed->end(), [](const Entry& e) { return e.json_file; }));
}

lib::Error PostLinks(std::stop_token stop, const Client& client, std::string_view base, const std::string& token,
                     const std::vector<Link>& links) {
  auto b = CheckBase(base);
  if (!b) return b.error();
  // The array is joined by hand from objects that are already encoded: two links give
  // {"links":[{...},{...}]}, and no links give an empty array.
  std::string body = "{\"links\":[";
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (i) body += ',';
    body += EncodeLink(links[i]);
  }
  body += "]}";
  lib::json::Value dropped;
  return DoWithin(stop, client, kCallLimit,
                  {.method = "POST", .url = *b + "/v1/telemetry/links", .bearer = token, .body = body, .result = &dropped});
}

namespace {

// What a drain does with one spooled record: go on to the next, or stop.
using RecordVisit = std::function<bool(const std::string& path, const std::string& text, const lib::json::Value& v)>;

// Walks the spool's records in order, dropping the files that cannot be read, are stale
// or hold no record with a session, and hands each good one to visit until it says stop.
// A missing folder is an empty spool.
lib::Error EachRecord(const std::string& dir, double now, const RecordVisit& visit) {
  int err = 0;
  auto listed = List(dir, err);
  if (!listed) {
    if (err == ENOENT) return {};
    return lib::WrapWith("list " + dir, secretfile::Errno(err));
  }
  double cutoff = CutOff(now);
  std::string text;
  // The listing is a snapshot: visit may delete files during the walk, and records spooled
  // meanwhile wait for the next drain.
  for (const Entry& e : *listed) {
    if (!e.json_file) continue;
    std::string path = dir + "/" + e.name;
    Read r = ReadSpoolFile(path, cutoff, text);
    // This has to come before the test below, which would otherwise delete links and other files
    // that are to be left untouched.
    if (r == Read::kSkip) continue;
    if (r != Read::kOk) {
      Remove(path);
      continue;
    }
    auto v = ParseRecord(text);
    if (!v || !v->is_object() || Str(*v, "session_id").empty()) {
      Remove(path);
      continue;
    }
    // Files after the stopping point are neither read nor aged out in this run. Deleting a good
    // record is left to visit or its caller.
    if (!visit(path, text, *v)) break;
  }
  return {};
}

}  // namespace

// Sends at most one batch of kLinkBatch links in a single request. The files go only after the
// answer, so a run that dies between the two sends the same links again next time. The count
// returned is of links in an accepted request, otherwise 0.
Drained DrainLinks(std::stop_token stop, const Client& client, std::string_view base, const std::string& token,
                   const std::string& dir, double now) {
  std::vector<Link> links;
  std::vector<std::string> files;
  lib::Error listed = EachRecord(dir, now, [&](const std::string& path, const std::string&, const lib::json::Value& v) {
    Link l{Str(v, "session_id"), Str(v, "provider"), Str(v, "repo"), Str(v, "branch"), Str(v, "commit_sha"), 0};
    // A pr_number that is absent or not a number leaves 0 and the link is still sent. A number
    // that cannot be read into the field costs the record its file, and the walk goes on.
    if (auto it = v.find("pr_number"); it != v.end() && lib::json::IsNumber(*it)) {
      if (lib::Error bad = lib::json::Read(v, "pr_number", l.pr_number)) {
        Remove(path);
        return true;
      }
    }
    // links and files grow together, so files names exactly the records in the request and nothing
    // that was dropped on the way.
    links.push_back(std::move(l));
    files.push_back(path);
    return static_cast<int>(links.size()) < kLinkBatch;
  });
  if (listed) return {0, listed};
  if (links.empty()) return {};
  if (lib::Error e = PostLinks(stop, client, base, token, links)) {
    // A 400 refuses the content, and the same batch would be built again next time and block the
    // spool, so it is dropped whole. After any other failure the files stay for a later try.
    if (HTTPStatusOf(e) == 400) std::for_each(files.begin(), files.end(), Remove);
    return {0, e};
  }
  std::for_each(files.begin(), files.end(), Remove);
  return {static_cast<int>(files.size()), {}};
}

Drained DrainContributions(std::stop_token stop, const Client& client, std::string_view base,
                           const std::string& token, const std::string& dir, double now) {
  // Checked before the walk, so a bad base address leaves the spool untouched, stale files
  // included.
  auto b = CheckBase(base);
  if (!b) return {0, b.error()};
  Drained out;
  lib::Error listed =
      EachRecord(dir, now, [&](const std::string& path, const std::string& text, const lib::json::Value&) {
        // Each record is its own request, with the file's text sent as it was spooled rather than
        // encoded again.
        lib::Error sent = DoWithin(
            stop, client, kCallLimit,
            {.method = "POST", .url = *b + "/v1/telemetry/contributions", .bearer = token, .body = text});
        int status = sent ? HTTPStatusOf(sent) : 0;
        if (!sent) ++out.sent;
        // 400 and 403 are taken as final for this one record: it is deleted without being counted,
        // and the next one is tried.
        if (!sent || status == 400 || status == 403) {
          Remove(path);
          return true;
        }
        // Any other failure ends the drain and keeps this file and the later ones. If the third of
        // five records gets a 500, sent is 2, error is set and three files remain.
        out.error = sent;
        return false;
      });
  // EachRecord fails only when listing, before the first visit, so returning 0 here hides no
  // record that was sent.
  if (listed) return {0, listed};
  return out;
}

// Nothing is spooled here: an encoding or sending failure goes straight back to the caller, and a
// failed encoding means no request is made.
lib::Error PostIssueLink(std::stop_token stop, const Client& client, std::string_view base, const std::string& token,
                         const IssueLink& l) {
  auto b = CheckBase(base);
  if (!b) return b.error();
  lib::json::Value v = lib::json::Value::object();
  v["provider"] = l.provider;
  v["repo"] = l.repo;
  v["pr_number"] = l.pr_number;
  v["issue_provider"] = l.issue_provider;
  v["tenant_id"] = l.tenant_id;
  v["issue_id"] = l.issue_id;
  v["link_type"] = l.link_type;
  v["confidence"] = l.confidence;
  if (!l.evidence_ref.empty()) v["evidence_ref"] = l.evidence_ref;
  auto body = lib::json::Write(v, lib::json::kCompact);
  if (!body) return body.error();
  return DoWithin(stop, client, kCallLimit,
                  {.method = "POST", .url = *b + "/v1/telemetry/issue-links", .bearer = token, .body = *body});
}

// Hashing the session id gives a plain file name whatever the id holds, so a slash in it cannot
// lead to another folder.
std::string LedgerPath(const std::string& cred_path, std::string_view session_id) {
  return cred_path + ".sessions.d/" + lib::Sha256Hex(session_id, 8) + ".json";
}

Ledger ReadLedger(const std::string& path) {
  Ledger out;
  std::string text;
  // No file time lies below this cut-off, so a ledger never goes stale, unlike a spooled record.
  if (ReadSpoolFile(path, -1e300, text) != Read::kOk) return out;
  auto v = lib::json::Parse(text);
  if (!v || !v->is_object()) return out;
  for (auto& [k, val] : v->items()) {
    // Other values are passed over one by one. RecordCommit writes back only what was read here,
    // so they vanish from the file at its next write.
    if (val.is_number_integer()) out[k] = val.get<std::int64_t>();
  }
  return out;
}

// Sets the commit's count, replacing an earlier one rather than adding to it. The path needs a
// folder part, as LedgerPath gives it, because the folder is cut off at the last slash.
lib::Error RecordCommit(const std::string& path, const std::string& commit, std::int64_t added) {
  std::string dir = path.substr(0, path.rfind('/'));
  if (auto made = secretfile::MkdirAllPrivate(dir); !made) return made.error();
  // A short wait for a parallel hook of the same session; past it the update goes
  // ahead unlocked rather than hold the agent up.
  int fd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // Up to 100 tries 10 ms apart, so about one second at most.
    for (int i = 0; i < 100 && ::flock(fd, LOCK_EX | LOCK_NB) != 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Read only after the wait for the lock, so that an entry a parallel hook has just written is
  // kept when the whole map is written back.
  Ledger l = ReadLedger(path);
  lib::Error out;
  auto known = l.find(commit);
  // The same count for the same commit (a commit that found nothing to commit leaves
  // HEAD where it was) is already there: no write, and two syncs saved.
  const bool same = known != l.end() && known->second == added;
  // The limit holds back only new commits: in a full ledger a known commit can still change its
  // count, while a new one is left out without an error.
  if (!same && (known != l.end() || static_cast<int>(l.size()) < kMaxLedgerCommits)) {
    l[commit] = added;
    lib::json::Value v = lib::json::Value::object();
    for (const auto& [k, n] : l) v[k] = n;
    out = WritePrivate(path, lib::json::Dump(v, lib::json::kCompact));
  }
  // Closing the descriptor also releases the lock. The ".lock" file itself stays, so later hooks
  // lock the same file.
  if (fd >= 0) ::close(fd);
  return out;
}

// ---------------------------------------------------------------------------------
// Session facts

namespace {

// Unlike EachRecord, this asks only for a JSON object and does not look for a session_id.
lib::Result<lib::json::Map> RawObject(std::string_view record) {
  auto v = ParseRecord(record);
  if (!v) return lib::Fail(v.error());
  if (!v->is_object()) return lib::Fail(lib::Err("cannot read " + lib::json::KindOf(*v) + " as an object"));
  lib::json::Map m;
  for (auto& [k, val] : v->items()) m.insert_or_assign(k, std::move(val));
  return m;
}

}  // namespace

lib::Result<FactsPolicy> FetchFactsPolicy(std::stop_token stop, const Client& client, std::string_view base,
                                          const std::string& token) {
  auto b = CheckBase(base);
  if (!b) return lib::Fail(b.error());
  lib::json::Value v;
  if (lib::Error e = DoWithin(stop, client, kCallLimit,
                              {.url = *b + "/v1/telemetry/session-facts/policy", .bearer = token, .result = &v})) {
    return lib::Fail(e);
  }
  bool supported = false;
  bool requested = false;
  std::vector<std::string> schemas, features;
  // All four reads run before the loop starts, and one member of the wrong type fails the whole
  // policy rather than leaving it half filled.
  for (lib::Error e : {lib::json::Read(v, "session_facts_supported", supported),
                       lib::json::Read(v, "tier2_requested", requested),
                       lib::json::Read(v, "session_facts_schemas", schemas),
                       lib::json::Read(v, "session_facts_features", features)}) {
    if (e) return lib::Fail(lib::Err("invalid JSON response"));
  }
  FactsPolicy p;
  auto has = [](const std::vector<std::string>& l, std::string_view w) { return std::find(l.begin(), l.end(), w) != l.end(); };
  // Both versions need the general switch as well as their schema name, and quality needs v2 too.
  // With support on, schemas ["v2"] and no features, only v2 is set. requested is passed on
  // whatever the others say.
  p.v1 = supported && has(schemas, "v1");
  p.v2 = supported && has(schemas, "v2");
  p.quality = p.v2 && has(features, "quality");
  p.requested = requested;
  return p;
}

// Erasing a member that is not there does nothing, so a record without tasks or totals passes too;
// its schema is overwritten in any case.
lib::Result<std::string> DowngradeToV1(std::string_view record) {
  auto m = RawObject(record);
  if (!m) return lib::Fail(m.error());
  m->erase("tasks");
  m->erase("totals");
  (*m)["schema"] = "velmora.session-facts/v1";
  return lib::json::Write(lib::json::FromMap(std::move(*m)), lib::json::kCompact);
}

lib::Result<std::string> StripQuality(std::string_view record) {
  auto m = RawObject(record);
  if (!m) return lib::Fail(m.error());
  m->erase("quality");
  // A record without tasks is fine, but tasks that are null or hold anything but objects fail the
  // whole record, and DrainFacts then deletes its file.
  if (auto it = m->find("tasks"); it != m->end()) {
    if (!it->second.is_array()) return lib::Fail(lib::Err("\"tasks\" is not an array of objects"));
    lib::json::Value tasks = lib::json::Value::array();
    for (lib::json::Value& t : it->second) {
      if (!t.is_object()) return lib::Fail(lib::Err("\"tasks\" is not an array of objects"));
      t.erase("ctx_start_bucket");
      lib::json::SortKeys(t);
      tasks.push_back(std::move(t));
    }
    it->second = std::move(tasks);
  }
  return lib::json::Write(lib::json::FromMap(std::move(*m)), lib::json::kCompact);
}

// Sends at most one batch of kFactsBatch records, each shaped to what the server accepts.
// accepts_quality matters only when accepts_v2 is true, since the v1 form is chosen first.
Drained DrainFacts(std::stop_token stop, const Client& client, std::string_view base, const std::string& token,
                   const std::string& outbox, double now, bool accepts_v2, bool accepts_quality) {
  auto b = CheckBase(base);
  if (!b) return {0, b.error()};
  int err = 0;
  auto listed = List(outbox, err);
  if (!listed) {
    if (err == ENOENT) return {};
    return {0, lib::WrapWith("list " + outbox, secretfile::Errno(err))};
  }
  double cutoff = CutOff(now);
  std::vector<std::string> records, files;
  std::string text;
  for (const Entry& e : *listed) {
    // Tested before the next file is read, so files beyond a full batch are not touched, not even
    // stale ones.
    if (static_cast<int>(records.size()) >= kFactsBatch) break;
    if (!e.json_file) continue;
    std::string path = outbox + "/" + e.name;
    Read r = ReadSpoolFile(path, cutoff, text);
    if (r == Read::kSkip) continue;
    if (r != Read::kOk) {
      Remove(path);
      continue;
    }
    // Starts as a failure, so a text that does not parse in the last branch, which then assigns
    // nothing, is dropped below like any other record that cannot be shaped.
    lib::Result<std::string> shaped = lib::Fail(lib::Err(""));
    if (!accepts_v2) {
      shaped = DowngradeToV1(text);
    } else if (!accepts_quality) {
      shaped = StripQuality(text);
    } else if (auto v = ParseRecord(text)) {
      // Written anew from the parsed value, not copied from the file, because one broken text
      // would spoil the joined body for the whole batch.
      shaped = lib::json::Write(*v, lib::json::kCompact);
    }
    if (!shaped) {
      Remove(path);
      continue;
    }
    records.push_back(std::move(*shaped));
    files.push_back(std::move(path));
  }
  if (records.empty()) return {};
  std::string body = "{\"facts\":[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) body += ',';
    body += records[i];
  }
  body += "]}";
  lib::json::Value dropped;
  if (lib::Error e = DoWithin(stop, client, kCallLimit,
                              {.method = "POST", .url = *b + "/v1/telemetry/session-facts", .bearer = token, .body = body,
                               .result = &dropped})) {
    // As with links, a 400 drops the whole batch and any other failure keeps it for the next
    // drain.
    if (HTTPStatusOf(e) == 400) std::for_each(files.begin(), files.end(), Remove);
    return {0, e};
  }
  std::for_each(files.begin(), files.end(), Remove);
  return {static_cast<int>(files.size()), {}};
}

}  // namespace velmoratelemetry
