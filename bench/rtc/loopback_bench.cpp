// Our data path on both ends: SCTP over DTLS over the ICE agent's UDP sockets on
// 127.0.0.1, each end on an I/O thread of its own (as two peer connections would be).
// One end sends 64 KiB messages as fast as the association takes them; the time runs from
// the first send to the last byte delivered at the other end.
//
// The reference, in the same run, is the floor of the path: the same number of bytes
// sent as datagrams of the same size over a pair of plain UDP sockets, one datagram per
// system call, no protocol. Printed at the end: MB/s of both and our time over the floor.
//
// Only 127.0.0.1 candidates are exchanged, so nothing leaves loopback.

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <time.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include "bench/common/time_keeper.h"
#include "rtc/layers/dcep.h"
#include "rtc/layers/dtls.h"
#include "rtc/layers/ice_agent.h"
#include "rtc/layers/sctp.h"

using namespace orvanta;
using namespace orvanta::rtc;

namespace {

constexpr size_t kMessage = 64 * 1024;
constexpr size_t kTotal = 48 * 1024 * 1024;
constexpr size_t kDatagram = 1200;  // what the DTLS layer sends at most

struct End {
  boost::asio::io_context io;
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work{io.get_executor()};
  std::unique_ptr<IceAgent> ice;
  std::unique_ptr<DtlsTransport> dtls;
  std::unique_ptr<SctpAssociation> sctp;
  std::shared_ptr<DtlsCertificate> cert = *DtlsCertificate::Generate();
  std::thread thread;
  std::atomic<bool> up{false};
  std::atomic<size_t> received{0};
};

double CpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Two connected ends, made once for the whole run.
class Link {
 public:
  Link() {
    IceSettings settings;
    settings.include_loopback = true;
    a_.ice = std::make_unique<IceAgent>(a_.io, settings, std::nullopt);
    b_.ice = std::make_unique<IceAgent>(b_.io, settings, std::nullopt);
    b_.ice->SetControlling(true);
    a_.ice->SetRemoteCredentials(b_.ice->local_ufrag(), b_.ice->local_pwd());
    b_.ice->SetRemoteCredentials(a_.ice->local_ufrag(), a_.ice->local_pwd());
    Wire(a_, b_, DtlsTransport::Role::Client);
    Wire(b_, a_, DtlsTransport::Role::Server);
    (void)b_.dtls->Start();  // the server waits for the client's hello
    a_.ice->Gather();
    b_.ice->Gather();
    for (End* e : {&a_, &b_}) e->thread = std::thread([e] { e->io.run(); });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(a_.up && b_.up) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!(a_.up && b_.up)) {
      std::fprintf(stderr, "loopback link did not come up\n");
      std::abort();
    }
  }

  ~Link() {
    for (End* e : {&a_, &b_}) {
      std::promise<void> done;
      boost::asio::post(e->io, [e, &done] {
        if (e->sctp) e->sctp->Close();
        if (e->dtls) e->dtls->Close();
        if (e->ice) e->ice->Close();
        done.set_value();
      });
      done.get_future().wait();
      e->work.reset();
      e->io.stop();
      e->thread.join();
    }
  }

  // Sends `total` bytes from a to b; the seconds until b has them all, and in `cpu` the
  // processor time that the process spent meanwhile (both ends).
  double Transfer(size_t total, double* cpu) {
    double cpu_before = CpuSeconds();
    size_t target = b_.received.load() + total;
    auto start = std::chrono::steady_clock::now();
    boost::asio::post(a_.io, [this, total] {
      to_send_ = total;
      Pump();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return b_.received.load() >= target; });
    *cpu = CpuSeconds() - cpu_before;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  void Wire(End& self, End& peer, DtlsTransport::Role role) {
    End* s = &self;
    End* p = &peer;
    s->ice->on_candidate = [p](std::optional<Candidate> c) {
      if (!c || c->address != "127.0.0.1") return;  // loopback only
      boost::asio::post(p->io, [p, c = *c] { p->ice->AddRemoteCandidate(c); });
    };
    s->ice->on_state = [s](IceState st) {
      if (st == IceState::Connected && s->dtls) (void)s->dtls->Start();
    };
    s->ice->on_packet = [s](std::span<const uint8_t> d) { s->dtls->HandleDatagram(d); };
    s->dtls = std::make_unique<DtlsTransport>(s->io, s->cert, role, p->cert->fingerprint_sha256());
    s->dtls->send_datagram = [s](std::span<const uint8_t> d) { (void)s->ice->Send(d); };
    s->dtls->on_data = [s](std::span<const uint8_t> d) {
      if (s->sctp) s->sctp->HandlePacket(d);
    };
    s->dtls->on_connected = [this, s] {
      s->sctp = std::make_unique<SctpAssociation>(s->io, 5000, 5000, 256 * 1024);
      s->sctp->send_packet = [s](std::span<const uint8_t> d) { (void)s->dtls->Send(d); };
      s->sctp->on_connected = [s] { s->up = true; };
      s->sctp->on_writable = [this, s] {
        if (s == &a_) Pump();
      };
      s->sctp->on_message = [this, s](uint16_t, uint32_t, std::vector<uint8_t> data) {
        s->received += data.size();
        std::lock_guard lock(mu_);
        cv_.notify_all();
      };
      (void)s->sctp->Start();
    };
  }

  // On a's thread: as much as the association takes now; the rest when it is writable.
  void Pump() {
    while (to_send_ > 0) {
      size_t n = std::min(kMessage, to_send_);
      auto r = a_.sctp->Send(1, kPpidBinary, {}, std::span<const uint8_t>(message_.data(), n));
      if (r != SctpAssociation::SendResult::Ok) return;
      to_send_ -= n;
    }
  }

  End a_, b_;
  std::vector<uint8_t> message_ = std::vector<uint8_t>(kMessage, 0x5a);
  size_t to_send_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
};

Link& TheLink() {
  static Link* link = new Link();  // kept to the end of the process
  return *link;
}

}  // namespace

std::vector<double>& OursPerCpu() {
  static std::vector<double> v;
  return v;
}

namespace {

void BM_OursToOurs(benchmark::State& state) {
  Link& link = TheLink();
  double cpu = 0;
  for (auto _ : state) {
    double c = 0;
    state.SetIterationTime(link.Transfer(kTotal, &c));
    cpu += c;
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kTotal));
  // What one core would carry for both ends, the machine's other load aside.
  state.counters["MBps_per_cpu"] = double(state.iterations() * kTotal) / cpu / 1e6;
  OursPerCpu().push_back(state.counters["MBps_per_cpu"]);
}
BENCHMARK(BM_OursToOurs)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// The floor: plain datagrams over loopback, received by a thread of their own.
void BM_UdpFloor(benchmark::State& state) {
  int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
  int buf = 4 * 1024 * 1024;
  setsockopt(rx, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(rx, reinterpret_cast<sockaddr*>(&addr), &len);
  connect(tx, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const size_t count = kTotal / kDatagram;
  std::vector<uint8_t> data(kDatagram, 0x5a);
  for (auto _ : state) {
    std::atomic<size_t> got{0};
    std::atomic<bool> reading{true};
    auto start = std::chrono::steady_clock::now();
    std::thread reader([&] {
      std::vector<uint8_t> in(2048);
      timeval tv{0, 200000};
      setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      while (got < count) {
        if (recv(rx, in.data(), in.size(), 0) <= 0) break;  // a lost datagram ends it by time-out
        ++got;
      }
      reading = false;
    });
    for (size_t i = 0; i < count; ++i) {
      while (send(tx, data.data(), data.size(), 0) < 0) std::this_thread::yield();
      // Keeps the receiver's buffer from overflowing: at most ~1000 datagrams ahead.
      while (i > got.load() + 1000 && reading) std::this_thread::yield();
    }
    reader.join();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  close(rx);
  close(tx);
  state.SetBytesProcessed(int64_t(state.iterations() * count * kDatagram));
}
BENCHMARK(BM_UdpFloor)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
