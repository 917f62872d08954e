#include "winplat/input_queue.h"

namespace orvanta::winplat {

void InputOp::Apply(agent::Injector& inj) const {
  switch (kind) {
    case SetMonitor:
      inj.SetMonitor(a);
      break;
    case Move:
      inj.MouseMove(static_cast<int>(a), b);
      break;
    case Button:
      inj.MouseButton(static_cast<char>(a), down);
      break;
    case Wheel:
      inj.Wheel(static_cast<int>(a), b);
      break;
    case Key:
      inj.Key(static_cast<uint16_t>(a), b != 0, down);
      break;
    case Unicode:
      inj.Unicode(units);
      break;
  }
}

bool InputQueue::Push(InputOp op) {
  {
    std::lock_guard lock(mu_);
    if (q_.size() >= kCapacity) {
      if (!op.Kept()) return false;
      // Make room by dropping the newest operation that is not kept.
      auto it = q_.end();
      while (it != q_.begin() && (it - 1)->Kept()) --it;
      if (it != q_.begin()) {
        q_.erase(it - 1);
      } else if (q_.size() >= kCapacity + kReleaseSpare) {
        return false;
      }
    }
    q_.push_back(std::move(op));
  }
  cv_.notify_one();
  return true;
}

std::optional<InputOp> InputQueue::Pop(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (!cv_.wait(lock, stop, [&] { return !q_.empty(); })) return std::nullopt;
  InputOp op = std::move(q_.front());
  q_.pop_front();
  return op;
}

size_t InputQueue::Size() {
  std::lock_guard lock(mu_);
  return q_.size();
}

}  // namespace orvanta::winplat
