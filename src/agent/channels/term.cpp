#include "agent/channels/term.h"

#include <condition_variable>

#include "json/json.h"

namespace orvanta::agent {

namespace {
constexpr std::string_view kOpenedNote = "Opdrachtregel geopend door KESTAMIR";
constexpr std::string_view kClosedNote = "Opdrachtregel gesloten";
}  // namespace

TermSession::TermSession(std::shared_ptr<TermStarter> st, std::shared_ptr<ChannelSender> tx, Note note,
                         std::stop_token done, Clock& clock)
    : st_(std::move(st)), tx_(std::move(tx)), note_(std::move(note)), clock_(clock), watcher_(std::move(done)) {
  watcher_.Start([this](std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    cv.wait(lock, stop, [] { return false; });
    lock.unlock();
    this->stop();
  });
}

TermSession::~TermSession() {
  watcher_.Stop();  // its last act closes the shell
  std::vector<Pump> pumps;
  {
    std::lock_guard lock(mu_);
    pumps.swap(pumps_);
  }
  pumps.clear();  // joins
}

void TermSession::BufferedLow() {
  std::lock_guard lock(lowMu_);
  if (lowWaiter_ != nullptr) {
    lowWaiter_->request_stop();
    lowWaiter_ = nullptr;
  } else {
    lowPending_ = true;
  }
}

bool TermSession::waitLow(std::stop_token stop) {
  std::stop_source wake;
  {
    std::lock_guard lock(lowMu_);
    if (lowPending_) {
      lowPending_ = false;
      return !stop.stop_requested();
    }
    lowWaiter_ = &wake;
  }
  {
    std::stop_callback onStop(stop, [&wake] { wake.request_stop(); });
    (void)clock_.SleepFor(kTermLowWait, wake.get_token());
  }
  {
    std::lock_guard lock(lowMu_);
    if (lowWaiter_ == &wake) lowWaiter_ = nullptr;
  }
  return !stop.stop_requested();
}

void TermSession::HandleText(std::string_view data) {
  if (data.size() > kMaxTermControl) return;
  protocol::TermMsg m;
  if (json::DecodeStrict(data, m, protocol::TermMsg::kRequired)) return;
  if (m.K == "open") {
    if (!protocol::ValidTermSize(m.Cols, m.Rows)) {
      protocol::TermMsg err;
      err.K = "err";
      err.Err = "start";
      return send(err);
    }
    open(m.Cols, m.Rows);
  } else if (m.K == "close") {
    stop();
  } else if (m.K == "resize") {
    std::shared_ptr<Term> t;
    {
      std::lock_guard lock(mu_);
      t = term_;
    }
    if (t && protocol::ValidTermSize(m.Cols, m.Rows)) {
      (void)t->Resize(static_cast<int>(m.Cols), static_cast<int>(m.Rows));
    }
  }
}

void TermSession::open(int64_t cols, int64_t rows) {
  protocol::TermMsg answer;
  std::shared_ptr<Term> t;
  {
    std::lock_guard lock(mu_);
    std::erase_if(pumps_, [](Pump& p) { return p.finished->load(); });
    if (term_ || closed_) {
      answer.K = "err";
      answer.Err = "busy";
    } else if (Result<StartedTerm> started = st_->StartTerm(static_cast<int>(cols), static_cast<int>(rows));
               !started || !started->term) {
      answer.K = "err";
      answer.Err = "start";
    } else {
      t = std::move(started->term);
      term_ = t;
      answer.K = "ready";
      answer.Shell = std::move(started->shell);
      answer.User = std::move(started->user);
    }
  }
  if (!t) return send(answer);
  note(kOpenedNote);
  send(answer);
  // The pump stops with the session and with a "close" of its own shell; a pump paused
  // on a full channel would otherwise outlive its shell until the session ends.
  std::stop_source own;
  auto finished = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread([this, t, finished, own](std::stop_token) mutable {
    {
      std::stop_callback onDone(watcher_.Token(), [&own] { own.request_stop(); });
      pump(t, own.get_token());
    }
    finished->store(true);
  });
  std::lock_guard lock(mu_);
  pumps_.push_back(Pump{t.get(), std::move(own), std::move(finished), std::move(thread)});
}

void TermSession::pump(std::shared_ptr<Term> t, std::stop_token stop) {
  std::vector<uint8_t> buf(kTermPiece);
  for (;;) {
    while (tx_->BufferedAmount() > kTermPauseMark) {
      if (!waitLow(stop)) return;
    }
    Result<size_t> n = t->Read(buf);
    if (!n) break;
    if (*n > 0 && tx_->Send(std::span<const uint8_t>(buf.data(), *n))) break;
  }
  const int code = t->Wait();
  bool current;
  {
    std::lock_guard lock(mu_);
    current = term_ == t;
    if (current) term_.reset();
  }
  (void)t->Close();
  if (!current) return;
  protocol::TermMsg exit;
  exit.K = "exit";
  exit.Code = code;
  send(exit);
  note(kClosedNote);
}

void TermSession::HandleBinary(std::span<const uint8_t> data) {
  if (data.empty() || data.size() > kMaxTermInput) return;
  std::shared_ptr<Term> t;
  {
    std::lock_guard lock(mu_);
    if (!inRate_.AllowN(clock_.Monotonic(), kTermInputRate, static_cast<int64_t>(data.size()))) return;
    t = term_;
  }
  if (t) (void)t->Write(data);
}

void TermSession::stop() {
  std::shared_ptr<Term> t;
  {
    std::lock_guard lock(mu_);
    t = std::move(term_);
    term_.reset();
    if (watcher_.Token().stop_requested()) closed_ = true;
    for (Pump& p : pumps_) {
      if (t && p.term == t.get()) p.stop.request_stop();
    }
  }
  if (!t) return;
  (void)t->Close();
  protocol::TermMsg exit;
  exit.K = "exit";
  exit.Code = -1;
  send(exit);
}

void TermSession::send(const protocol::TermMsg& m) {
  if (Result<std::string> text = json::Encode(m)) (void)tx_->SendText(*text);
}

void TermSession::note(std::string_view text) {
  if (note_) note_(text);
}

}  // namespace orvanta::agent
