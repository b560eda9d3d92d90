// The streams of the NATS store: created when missing, checked when
// present, never changed.
#include <algorithm>

#include "base/format.h"
#include "daemon/nats_conn.h"
#include "daemon/nats_message_store.h"

namespace truvel::daemon::jetstream {

using namespace std::chrono_literals;

namespace {

// The settings a stream is created with and checked against, by name.
Error CheckStream(const jsStreamConfig& have, const StreamConfig& want,
                  Duration window, int replicas) {
  std::vector<std::string> subjects(have.Subjects,
                                    have.Subjects + have.SubjectsLen);
  std::vector<std::string> wanted = want.subjects;
  std::sort(subjects.begin(), subjects.end());
  std::sort(wanted.begin(), wanted.end());
  auto refuse = [&](std::string_view setting) {
    return Errorf(
        "stream %s exists with other %s; change it by hand or use "
        "another server",
        want.name, setting);
  };
  if (subjects != wanted) return refuse("subjects");
  if (have.Retention != js_LimitsPolicy) return refuse("retention");
  if (have.Storage != js_FileStorage) return refuse("storage");
  // A longer window only keeps ids longer; a shorter one forgets an answer
  // before its message can come back.
  if (have.Duplicates < Nanos(window)) return refuse("duplicate window");
  if (!want.keep_last.empty() && !have.AllowRollup)
    return refuse("allow rollup");
  if (!have.AllowDirect) return refuse("allow direct");
  // More copies than asked for keep the messages no worse; fewer would
  // lose them with a node the daemon counts on.
  if (std::max<int64_t>(have.Replicas, 1) < replicas) return refuse("replicas");
  if (have.MaxMsgsPerSubject > 0 || have.MaxMsgs > 0 || have.MaxBytes > 0 ||
      have.MaxAge > 0) {
    return refuse("limits");
  }
  return {};
}

}  // namespace

bool NatsMessageStore::Captures(std::string_view subject) const {
  return streamOf(subject) != nullptr;
}

// The first match in option order wins; the pointer is into opts_.streams, and null means no
// stream takes the subject.
const StreamConfig* NatsMessageStore::streamOf(std::string_view subject) const {
  for (const auto& st : opts_.streams) {
    for (const auto& f : st.subjects) {
      if (SubjectMatches(f, subject)) return &st;
    }
  }
  return nullptr;
}

Error NatsMessageStore::ensureStream(const StreamConfig& st) {
  jsStreamInfo* si = nullptr;
  jsErrCode jerr = jsErrCode(0);
  natsStatus s = js_GetStreamInfo(&si, js_, st.name.c_str(), nullptr, &jerr);
  if (s == NATS_OK) {
    const int want = std::max(opts_.replicas, 1);
    const int64_t have = std::max<int64_t>(si->Config->Replicas, 1);
    Error e = CheckStream(*si->Config, st, opts_.duplicate_window, want);
    jsStreamInfo_Destroy(si);
    if (!e && have != want) {
      opts_.log.Info(
          "stream kept with more replicas than asked",
          {{"stream", st.name}, {"replicas", have}, {"asked", int64_t(want)}});
    }
    return e;
  }
  if (s != NATS_NOT_FOUND)
    return NatsError(Sprintf("stream %s", st.name), s, jerr);
  std::vector<const char*> subjects;
  for (const auto& sub : st.subjects) subjects.push_back(sub.c_str());
  jsStreamConfig cfg;
  jsStreamConfig_Init(&cfg);
  cfg.Name = st.name.c_str();
  cfg.Subjects = subjects.data();
  cfg.SubjectsLen = int(subjects.size());
  cfg.Retention = js_LimitsPolicy;
  cfg.Storage = js_FileStorage;
  cfg.Duplicates = Nanos(opts_.duplicate_window);
  cfg.AllowRollup = !st.keep_last.empty();
  cfg.AllowDirect = true;
  cfg.Replicas = std::max(opts_.replicas, 1);
  s = js_AddStream(&si, js_, &cfg, nullptr, &jerr);
  if (s != NATS_OK) return NatsError(Sprintf("stream %s", st.name), s, jerr);
  jsStreamInfo_Destroy(si);
  return {};
}

}  // namespace truvel::daemon::jetstream
